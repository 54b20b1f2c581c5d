#pragma once

#include "bvtolva.h"
#include "core/CBVTMessage.h"

// A controller found (2) or lost (3) notice of converter handles. Made once
// per event and shared by the queues of every converter handle of the port;
// its data points at its own copy of the controller's description.
class CCtrExistMsg : public CBVTMessage
{
public:
    CCtrExistMsg(bool found, const bvt_controller_info& info)
        : CBVTMessage(found ? BVT_CVT_MSG_CONTROLLER_FOUND : BVT_CVT_MSG_CONTROLLER_LOST, nullptr), m_info(info)
    {
        SetData(&m_info);
    }

private:
    const bvt_controller_info m_info;
};
