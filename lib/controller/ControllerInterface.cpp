// The flat functions of the controller handle: options, connection,
// description, messages; and opening a controller handle on a converter.
#include "bvtolva.h"
#include "controller/CBVTController.h"
#include "core/CBVTApp.h"
#include "link/CBVTConverter.h"

#define BVT_CONTROLLER_CALL(handle, call)                                \
    do                                                                   \
    {                                                                    \
        CBVTController* ctr = CBVTApp::GetControllerByHandle(handle);    \
        if (!ctr)                                                        \
            return BVT_E_HANDLE;                                         \
        return ctr->call;                                                \
    } while (0)

extern "C" {

BVT_API bvt_status bvt_converter_get_controller(bvt_handle converter, bvt_controller_model model,
                                                int serial_number, bvt_handle* controller)
{
    CBVTConverter* cvt = CBVTApp::GetConverterByHandle(converter);
    if (!cvt)
        return BVT_E_HANDLE;
    return CBVTController::Open(cvt->m_pOwner, cvt->GetWorker(), model, serial_number, controller);
}

BVT_API bvt_status bvt_controller_set_message_callback(bvt_handle controller,
                                                       bvt_controller_msg_callback callback,
                                                       void* user)
{
    BVT_CONTROLLER_CALL(controller, SetMessageCallback(callback, user));
}

BVT_API bvt_status bvt_controller_enable_message_queue(bvt_handle controller, bvt_bool enable)
{
    BVT_CONTROLLER_CALL(controller, EnableMessageQueue(enable));
}

BVT_API bvt_status bvt_controller_get_message(bvt_handle controller, bvt_controller_msg* code,
                                              const void** data, bvt_bool* found)
{
    BVT_CONTROLLER_CALL(controller, GetMessage(code, data, found));
}

BVT_API bvt_status bvt_controller_set_options(bvt_handle controller,
                                              const bvt_controller_options* options)
{
    BVT_CONTROLLER_CALL(controller, SetOptions(options));
}

BVT_API bvt_status bvt_controller_get_options(bvt_handle controller,
                                              bvt_controller_options* options)
{
    BVT_CONTROLLER_CALL(controller, GetOptions(options));
}

BVT_API bvt_status bvt_controller_connect(bvt_handle controller, bvt_bool reconnect)
{
    BVT_CONTROLLER_CALL(controller, Connect(reconnect));
}

BVT_API bvt_status bvt_controller_begin_connect(bvt_handle controller, bvt_bool reconnect,
                                                bvt_handle* command)
{
    BVT_CONTROLLER_CALL(controller, Begin_Connect(reconnect, command));
}

BVT_API bvt_status bvt_controller_disconnect(bvt_handle controller)
{
    BVT_CONTROLLER_CALL(controller, Disconnect());
}

BVT_API bvt_status bvt_controller_begin_disconnect(bvt_handle controller, bvt_handle* command)
{
    BVT_CONTROLLER_CALL(controller, Begin_Disconnect(command));
}

BVT_API bvt_status bvt_controller_get_connection_status(bvt_handle controller,
                                                        bvt_connection_status* status)
{
    BVT_CONTROLLER_CALL(controller, GetConnectionStatus(status));
}

BVT_API bvt_status bvt_controller_get_info(bvt_handle controller, bvt_controller_info* info)
{
    BVT_CONTROLLER_CALL(controller, GetControllerInfo(info));
}

BVT_API bvt_status bvt_controller_get_converter_info(bvt_handle controller,
                                                     bvt_converter_info* info)
{
    BVT_CONTROLLER_CALL(controller, GetConverterInfo(info));
}

BVT_API bvt_status bvt_controller_get_converter(bvt_handle controller, bvt_handle* converter)
{
    BVT_CONTROLLER_CALL(controller, GetConverter(converter));
}

}  // extern "C"
