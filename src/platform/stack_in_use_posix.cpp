// The plain build: the stack speaks HTTP over bare TCP.
#include "platform.h"

tcpip_ops tcpip = tcpip_posix;
