// The TLS build: the stack carries TLS records over TCP.
#include "platform.h"

tcpip_ops tcpip = tcpip_tls;
