// The flat functions of the controller handle: options, connection,
// description, messages; and opening a controller handle on a converter.
#include "bvtolva.h"
#include "controller/CBVTController.h"
#include "core/CBVTApp.h"
#include "core/OnHandle.h"
#include "link/CBVTConverter.h"

extern "C" {

// Resolves the converter handle and opens a controller of the given model and serial number on the
// converter's owner and worker; the new handle comes back through controller.
BVT_API bvt_status bvt_converter_get_controller(bvt_handle converter, bvt_controller_model model, int serial_number,
                                                bvt_handle* controller)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter), [&](CBVTConverter& cvt) {
        return CBVTController::Open(cvt.m_pOwner, cvt.GetWorker(), model, serial_number, controller);
    });
}

// Each function below looks up the controller handle and runs a lambda on the controller through
// OnHandle; OnHandle's status is returned unchanged.
BVT_API bvt_status bvt_controller_set_message_callback(bvt_handle controller, bvt_controller_msg_callback callback,
                                                       void* user)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetMessageCallback(callback, user); });
}

// The flag is passed to EnableMessageQueue as given.
BVT_API bvt_status bvt_controller_enable_message_queue(bvt_handle controller, bvt_bool enable)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.EnableMessageQueue(enable); });
}

// The outputs code, data and found are all passed to GetMessage, which fills them.
BVT_API bvt_status bvt_controller_get_message(bvt_handle controller, bvt_controller_msg* code, const void** data,
                                              bvt_bool* found)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.GetMessage(code, data, found); });
}

BVT_API bvt_status bvt_controller_set_options(bvt_handle controller, const bvt_controller_options* options)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetOptions(options); });
}

BVT_API bvt_status bvt_controller_get_options(bvt_handle controller, bvt_controller_options* options)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.GetOptions(options); });
}

// Runs Connect on the controller; reconnect is passed on as given.
BVT_API bvt_status bvt_controller_connect(bvt_handle controller, bvt_bool reconnect)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Connect(reconnect); });
}

// The Begin_ form of connect, which gets the same reconnect flag plus the command out-parameter
// for the started command.
BVT_API bvt_status bvt_controller_begin_connect(bvt_handle controller, bvt_bool reconnect, bvt_handle* command)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_Connect(reconnect, command); });
}

// Runs Disconnect with no arguments; its Begin_ pair below takes only the command out-parameter.
BVT_API bvt_status bvt_controller_disconnect(bvt_handle controller)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) { return ctr.Disconnect(); });
}

BVT_API bvt_status bvt_controller_begin_disconnect(bvt_handle controller, bvt_handle* command)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_Disconnect(command); });
}

// The status output is passed straight to GetConnectionStatus.
BVT_API bvt_status bvt_controller_get_connection_status(bvt_handle controller, bvt_connection_status* status)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.GetConnectionStatus(status); });
}

// Describes the controller itself, while the next function describes the converter it is reached
// through.
BVT_API bvt_status bvt_controller_get_info(bvt_handle controller, bvt_controller_info* info)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.GetControllerInfo(info); });
}

BVT_API bvt_status bvt_controller_get_converter_info(bvt_handle controller, bvt_converter_info* info)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.GetConverterInfo(info); });
}

// The converter out-parameter is handed to GetConverter, which fills it.
BVT_API bvt_status bvt_controller_get_converter(bvt_handle controller, bvt_handle* converter)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.GetConverter(converter); });
}

}  // extern "C"
