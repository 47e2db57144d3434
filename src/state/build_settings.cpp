// The build settings; CMake defines them for this file alone.
#include "state/state.h"

#ifndef ZEMORAL_UPDATE_HOST
#error "ZEMORAL_UPDATE_HOST is set by the build"
#endif
#ifndef ZEMORAL_UPDATE_PATH
#error "ZEMORAL_UPDATE_PATH is set by the build"
#endif
#ifndef ZEMORAL_HTTP_PORT
#error "ZEMORAL_HTTP_PORT is set by the build"
#endif

// Plain HTTP unless the build says otherwise.
#ifndef ZEMORAL_TLS_SETTING
#define ZEMORAL_TLS_SETTING 0
#endif

#ifndef ZEMORAL_FAMILY_HOLD_MS
#define ZEMORAL_FAMILY_HOLD_MS 600000
#endif

const char update_host[] = ZEMORAL_UPDATE_HOST;
const char update_path[] = ZEMORAL_UPDATE_PATH;
const int tls_setting = ZEMORAL_TLS_SETTING;
const int http_port_setting = ZEMORAL_HTTP_PORT;
const std::uint64_t family_hold_ms = ZEMORAL_FAMILY_HOLD_MS;
