#include "discovery/MaskPortName.h"

std::string MaskPortName(bvt_port_type type, const std::string& name)
{
    if (type != BVT_PORT_PROXY)
        return name;
    const size_t at = name.find('@');
    const size_t colon = name.find(':');
    // Only a colon before the "@" introduces an access code; one after it
    // separates host and TCP port.
    if (colon == std::string::npos || (at != std::string::npos && colon > at))
        return name;
    const size_t end = at == std::string::npos ? name.size() : at;
    return name.substr(0, colon + 1) + "****" + name.substr(end);
}
