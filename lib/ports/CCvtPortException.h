#pragma once

#include "core/CBVTException.h"

// A failure of a converter port (open refused, device gone, link lost). It is a
// CBVTException of its own type so that owners can tell a port failure, which
// ends only that port, from a failure of their own logic.
class CCvtPortException : public CBVTException
{
public:
    explicit CCvtPortException(bvt_status status) : CBVTException(status) {}
};
