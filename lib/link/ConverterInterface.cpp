// The flat functions of the converter handle: opening one on a port, its
// messages and options, the link, the controller scan and list, and the
// converter's firmware. Each looks the handle up and calls its member.
#include "bvtolva.h"
#include "core/CBVTApp.h"
#include "core/OnHandle.h"
#include "link/CBVTConverter.h"

extern "C" {

// Opens a converter on the named port through the application object and writes its handle through
// `result`; each function below takes such a handle as its first argument.
BVT_API bvt_status bvt_get_converter(bvt_port_type type, const char* port_name, bvt_handle* result)
{
    // The global is read once into a local, so the null check and the call below use the same
    // pointer.
    CBVTApp* app = theApp;
    // With no application object there is nothing to open the port through, so the caller gets
    // BVT_E_NOT_INITIALIZED and `result` is not written here.
    if (!app)
        return BVT_E_NOT_INITIALIZED;
    return CBVTConverter::Open(app, type, port_name, result);
}

BVT_API bvt_status bvt_converter_set_message_callback(bvt_handle converter, bvt_converter_msg_callback callback,
                                                      void* user)
{
    // Every function from here on looks the handle up again on each call and gives OnHandle the
    // converter found together with a lambda that forwards the caller's arguments unchanged to one
    // member; the status the member returns is the lambda's result.
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.SetMessageCallback(callback, user); });
}

BVT_API bvt_status bvt_converter_enable_message_queue(bvt_handle converter, bvt_bool enable)
{
    // `enable` goes through as a bvt_bool; no conversion to bool happens at this layer.
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.EnableMessageQueue(enable); });
}

BVT_API bvt_status bvt_converter_get_message(bvt_handle converter, bvt_converter_msg* code, const void** data,
                                             bvt_bool* found)
{
    // All three out-pointers (`code`, `data`, `found`) are passed on as given; this layer neither
    // checks them for null nor fills them itself.
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.GetMessage(code, data, found); });
}

BVT_API bvt_status bvt_converter_set_options(bvt_handle converter, const bvt_converter_options* options)
{
    // The caller's options pointer goes to the member as is; nothing is read or copied here.
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.SetOptions(options); });
}

BVT_API bvt_status bvt_converter_get_options(bvt_handle converter, bvt_converter_options* options)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.GetOptions(options); });
}

BVT_API bvt_status bvt_converter_connect(bvt_handle converter, bvt_bool reconnect)
{
    // The plain and Begin_ forms come in pairs: both pass the same flags, and the Begin_ form adds
    // `command`, a handle pointer that is handed to the member for it to fill.
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.Connect(reconnect); });
}

BVT_API bvt_status bvt_converter_begin_connect(bvt_handle converter, bvt_bool reconnect, bvt_handle* command)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.Begin_Connect(reconnect, command); });
}

BVT_API bvt_status bvt_converter_disconnect(bvt_handle converter)
{
    // Disconnect takes no argument besides the handle; its Begin_ form below only adds the
    // `command` out-pointer.
    return OnHandle(CBVTApp::GetConverterByHandle(converter), [&](CBVTConverter& cvt) { return cvt.Disconnect(); });
}

BVT_API bvt_status bvt_converter_begin_disconnect(bvt_handle converter, bvt_handle* command)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.Begin_Disconnect(command); });
}

BVT_API bvt_status bvt_converter_get_connection_status(bvt_handle converter, bvt_connection_status* status)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.GetConnectionStatus(status); });
}

BVT_API bvt_status bvt_converter_get_info(bvt_handle converter, bvt_converter_info* info)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.GetConverterInfo(info); });
}

BVT_API bvt_status bvt_converter_set_auto_scan(bvt_handle converter, bvt_bool enable, bvt_bool wait)
{
    // `wait` exists only in the plain form; the Begin_ form below has `command` in its place.
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.SetAutoScan(enable, wait); });
}

BVT_API bvt_status bvt_converter_begin_set_auto_scan(bvt_handle converter, bvt_bool enable, bvt_handle* command)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.Begin_SetAutoScan(enable, command); });
}

BVT_API bvt_status bvt_converter_get_auto_scan(bvt_handle converter, bvt_bool* enable)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.GetAutoScan(enable); });
}

// ---- converter: controller scanning and the controller list

BVT_API bvt_status bvt_converter_scan(bvt_handle converter, bvt_bool reset, bvt_bool force)
{
    // `reset` and `force` are forwarded in the same order by both scan forms; what they change is
    // decided by the member, not here.
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.Scan(reset, force); });
}

BVT_API bvt_status bvt_converter_begin_scan(bvt_handle converter, bvt_bool reset, bvt_bool force, bvt_handle* command)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.Begin_Scan(reset, force, command); });
}

BVT_API bvt_status bvt_converter_get_controller_count(bvt_handle converter, size_t* count)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.GetControllerCount(count); });
}

BVT_API bvt_status bvt_converter_get_controller_info(bvt_handle converter, size_t index, bvt_controller_info* info)
{
    // `index` reaches the member as is: nothing here compares it with the count that
    // bvt_converter_get_controller_count reports.
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.GetControllerInfo(index, info); });
}

// ---- (end of converter scanning)

// ---- converter firmware

BVT_API bvt_status bvt_converter_set_firmware(bvt_handle converter, const void* image, size_t size)
{
    // The image pointer and its size go to the member unchanged; this layer neither copies nor
    // checks the bytes, and the Begin_ form below does the same plus `command`.
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.SetFirmware(image, size); });
}

BVT_API bvt_status bvt_converter_begin_set_firmware(bvt_handle converter, const void* image, size_t size,
                                                    bvt_handle* command)
{
    return OnHandle(CBVTApp::GetConverterByHandle(converter),
                    [&](CBVTConverter& cvt) { return cvt.Begin_SetFirmware(image, size, command); });
}

// ---- (end of converter firmware)

}  // extern "C"
