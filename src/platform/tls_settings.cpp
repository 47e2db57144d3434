// The TLS build's trusted authorities; CMake defines the file for this one.
#include "platform.h"

#ifndef ZEMORAL_CA_FILE
#error "ZEMORAL_CA_FILE is set by the build"
#endif

const char tls_ca_file[] = ZEMORAL_CA_FILE;
