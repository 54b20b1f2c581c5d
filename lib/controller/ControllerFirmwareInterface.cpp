/*
 * Exposes firmware upload for a controller handle as two C functions. One blocks until the upload
 * ends; the other starts a command and passes its handle back through command. Both resolve the
 * handle through OnHandle and hand the image and its size to the controller.
 */
#include "bvtolva.h"
#include "controller/CBVTController.h"
#include "core/CBVTApp.h"
#include "core/OnHandle.h"

extern "C" {

BVT_API bvt_status bvt_controller_set_firmware(bvt_handle controller, const void* image, size_t size)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetFirmware(image, size); });
}

BVT_API bvt_status bvt_controller_begin_set_firmware(bvt_handle controller, const void* image, size_t size,
                                                     bvt_handle* command)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_SetFirmware(image, size, command); });
}

}  // extern "C"
