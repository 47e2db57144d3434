// A build without UPnP IGD: the gateway is asked over PCP and NAT-PMP alone.
#include "platform.h"

namespace {

int no_external_address(const unsigned char*, char*, int)
{
    return UPNP_NONE;
}

}  // namespace

upnp_ops upnp = {.built = false, .external_address = no_external_address};
