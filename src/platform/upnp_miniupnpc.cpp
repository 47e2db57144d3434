// UPnP IGD over Debian's libminiupnpc: discovery, then the external address
// from the WAN IP or PPP connection service, of the gateway's own device only.
#include "platform.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

namespace {

// url is http://host[:port]/... with host the gateway's dotted address.
bool at_gateway(const char* url, const char* gateway)
{
    const char scheme[] = "http://";
    if (url == nullptr || std::strncmp(url, scheme, sizeof scheme - 1) != 0)
        return false;
    const char* host = url + sizeof scheme - 1;
    std::size_t len = std::strlen(gateway);
    return std::strncmp(host, gateway, len) == 0 && (host[len] == ':' || host[len] == '/' || host[len] == '\0');
}

int miniupnpc_external_address(const unsigned char* gateway, char* out, int size)
{
    char gw[INET_ADDRSTRLEN] = {};
    if (size < 16 || ::inet_ntop(AF_INET, gateway, gw, sizeof gw) == nullptr)
        return UPNP_NONE;
    int error = 0;
    UPNPDev* devices = ::upnpDiscover(UPNP_DISCOVERY_MS, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    int result = UPNP_NONE;
    for (UPNPDev* d = devices; d != nullptr && result == UPNP_NONE; d = d->pNext) {
        if (!at_gateway(d->descURL, gw))
            continue;
        UPNPUrls urls{};
        IGDdatas data{};
        char lan[64] = {};
        if (::UPNP_GetIGDFromUrl(d->descURL, &urls, &data, lan, sizeof lan) != 1)
            continue;
        char address[40] = {};
        // The description names the control URL: asked only where it is the gateway's too.
        if (at_gateway(urls.controlURL, gw) &&
            ::UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, address) == UPNPCOMMAND_SUCCESS) {
            address[sizeof address - 1] = '\0';
            result = address[0] != '\0' ? UPNP_FOUND : UPNP_EMPTY;
            if (result == UPNP_FOUND)
                std::snprintf(out, static_cast<std::size_t>(size), "%s", address);
        }
        ::FreeUPNPUrls(&urls);
    }
    ::freeUPNPDevlist(devices);
    return result;
}

}  // namespace

upnp_ops upnp = {.built = true, .external_address = miniupnpc_external_address};
