#pragma once

#include <string>

#include "bvtolva.h"

// The port name as it may appear in a log entry. The name of a converter
// reached through a converter server may carry the server's access code
// ("sn:code@host:port"); the code is a secret and is shown as "****". Every
// other name is returned unchanged. Callers that need to open the port keep
// the real name.
std::string MaskPortName(bvt_port_type type, const std::string& name);
