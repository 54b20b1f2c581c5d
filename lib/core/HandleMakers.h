#pragma once

#include "bvtolva.h"
#include "core/CBVTHandle.h"
#include "core/CRefCounted.h"

class CBVTApp;

// Makers of the handles that bvt_get_search and bvt_get_converter hand out.
// Each creates its object with MakeRefPtr, calls its Initialize and, when that
// gives 0, stores the object in `out`; otherwise it returns Initialize's
// status (the object goes with `out` empty). Exceptions pass through; the
// caller maps them. They run with no library lock held.
//
// The search object comes with the discovery code and the converter object
// with the converter link; until then both report 4.
bvt_status MakeSearchHandle(CBVTApp* app, bool user, CRefPtr<CBVTHandle>& out);
bvt_status MakeConverterHandle(CBVTApp* app, bvt_port_type type, const char* name, CRefPtr<CBVTHandle>& out);
