#include "bvtolva.h"
#include "controller/CBVTController.h"
#include "core/CBVTApp.h"

extern "C" {

BVT_API bvt_status bvt_controller_set_firmware(bvt_handle controller, const void* image,
                                               size_t size)
{
    CBVTController* ctr = CBVTApp::GetControllerByHandle(controller);
    if (!ctr)
        return BVT_E_HANDLE;
    return ctr->SetFirmware(image, size);
}

BVT_API bvt_status bvt_controller_begin_set_firmware(bvt_handle controller, const void* image,
                                                     size_t size, bvt_handle* command)
{
    CBVTController* ctr = CBVTApp::GetControllerByHandle(controller);
    if (!ctr)
        return BVT_E_HANDLE;
    return ctr->Begin_SetFirmware(image, size, command);
}

}  // extern "C"
