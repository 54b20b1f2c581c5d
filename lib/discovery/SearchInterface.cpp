// The flat search functions: the first search handle, and for the others the
// handle lookup, then the search object's member.

#include "bvtolva.h"
#include "core/CBVTApp.h"
#include "core/OnHandle.h"
#include "discovery/CBVTSearch.h"
#include "discovery/CSearchAsyncCommand.h"

// The only search entry point that needs no existing handle. It fails with BVT_E_NOT_INITIALIZED
// while the library object is absent; otherwise it opens a search handle through CBVTSearch::Open,
// with true marking it as the caller's own handle rather than an internal one.
extern "C" BVT_API bvt_status bvt_get_search(bvt_handle* result)
{
    // The global is read once into a local, so the null check and the Open call use the same
    // pointer.
    CBVTApp* app = theApp;
    if (!app)
        return BVT_E_NOT_INITIALIZED;
    return CBVTSearch::Open(app, true, result);
}

extern "C" BVT_API bvt_status bvt_search_set_message_callback(bvt_handle h, bvt_search_message_callback callback,
                                                              void* user)
{
    // This and most of the functions below share one shape: GetSearchByHandle resolves the handle,
    // and OnHandle runs a lambda that forwards the arguments unchanged to the matching CBVTSearch
    // member. The member's status is what the caller gets back.
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.SetMessageCallback(callback, user); });
}

extern "C" BVT_API bvt_status bvt_search_enable_message_queue(bvt_handle h, bvt_bool enable)
{
    // Any nonzero bvt_bool counts as true; the same != 0 conversion is used for every flag below.
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.EnableMsgQueue(enable != 0); });
}

extern "C" BVT_API bvt_status bvt_search_get_message(bvt_handle h, bvt_search_msg* code, const void** data,
                                                     bvt_bool* found)
{
    // The three out pointers are passed on unchecked; checking them is left to the search object.
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.GetMessage(code, data, found); });
}

extern "C" BVT_API bvt_status bvt_search_set_options(bvt_handle h, const bvt_search_options* options)
{
    // The options arrive as a pointer and are forwarded as one, so a null pointer reaches
    // SetOptions, which decides the result.
    return OnHandle(CBVTApp::GetSearchByHandle(h), [&](CBVTSearch& search) { return search.SetOptions(options); });
}

extern "C" BVT_API bvt_status bvt_search_get_options(bvt_handle h, bvt_search_options* options)
{
    return OnHandle(CBVTApp::GetSearchByHandle(h), [&](CBVTSearch& search) { return search.GetOptions(options); });
}

extern "C" BVT_API bvt_status bvt_search_set_listen_ports(bvt_handle h, const uint16_t* ports, size_t count)
{
    // The port array and its count go through together; nothing here checks them against each
    // other.
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.SetListenTcpPorts(ports, count); });
}

extern "C" BVT_API bvt_status bvt_search_get_listen_ports(bvt_handle h, uint16_t* ports, size_t* count)
{
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.GetListenTcpPorts(ports, count); });
}

extern "C" BVT_API bvt_status bvt_search_get_listen_status(bvt_handle h, uint16_t port, bvt_status* status)
{
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.GetListenStatus(port, status); });
}

extern "C" BVT_API bvt_status bvt_search_scan(bvt_handle h, bvt_bool reset)
{
    // reset is turned into a C++ bool before the scan is run on the search object.
    return OnHandle(CBVTApp::GetSearchByHandle(h), [&](CBVTSearch& search) { return search.Scan(reset != 0); });
}

extern "C" BVT_API bvt_status bvt_search_begin_scan(bvt_handle h, bvt_bool reset, bvt_handle* command)
{
    // The Begin_ forms give back a command handle through command instead of the result. For the
    // open-port command, that result is collected later with bvt_search_end_open_port.
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.Begin_Scan(reset != 0, command); });
}

extern "C" BVT_API bvt_status bvt_search_get_converter_count(bvt_handle h, size_t* count)
{
    // The count comes from the search object; the index given to bvt_search_get_converter_info is
    // judged by that object.
    return OnHandle(CBVTApp::GetSearchByHandle(h), [&](CBVTSearch& search) { return search.GetConverterCount(count); });
}

extern "C" BVT_API bvt_status bvt_search_get_converter_info(bvt_handle h, size_t index, bvt_converter_info* info)
{
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.GetConverterInfo(index, info); });
}

// Another name for bvt_search_get_converter_info, with the same arguments; it adds no checks of
// its own.
BVT_API bvt_status bvt_search_get_reader_info(void* h, size_t index, bvt_converter_info* info)
{
    return bvt_search_get_converter_info(h, index, info);
}

extern "C" BVT_API bvt_status bvt_search_set_auto_scan(bvt_handle h, bvt_bool enable, bvt_bool wait)
{
    // wait is forwarded as its own flag, separate from enable, so the search object decides
    // whether the call blocks.
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.EnableAutoScan(enable != 0, wait != 0); });
}

extern "C" BVT_API bvt_status bvt_search_begin_set_auto_scan(bvt_handle h, bvt_bool enable, bvt_handle* command)
{
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.Begin_EnableAutoScan(enable != 0, command); });
}

extern "C" BVT_API bvt_status bvt_search_get_auto_scan(bvt_handle h, bvt_bool* enabled)
{
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.GetAutoScanEnabled(enabled); });
}

extern "C" BVT_API bvt_status bvt_search_open_port(bvt_handle h, bvt_port_type type, const char* name,
                                                   bvt_converter_info* info, int* descriptor)
{
    // On success the descriptor and the record are written by the search object through the two
    // out pointers.
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.OpenPort(type, name, info, descriptor); });
}

extern "C" BVT_API bvt_status bvt_search_begin_open_port(bvt_handle h, bvt_port_type type, const char* name,
                                                         bvt_handle* command)
{
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.Begin_OpenPort(type, name, command); });
}

extern "C" BVT_API bvt_status bvt_search_end_open_port(bvt_handle command, int* descriptor, bvt_converter_info* info)
{
    // The descriptor pointer is checked before the handle lookup, so a null descriptor gives
    // BVT_E_INVALIDARG even when the command handle is bad as well.
    if (!descriptor)
        return BVT_E_INVALIDARG;
    // Unlike the functions above, this one resolves a command handle rather than a search handle,
    // so it skips OnHandle. A failed lookup gives BVT_E_HANDLE, and the static End_OpenPort
    // receives the command itself.
    CSearchAsyncCommand* cmd = CBVTApp::GetSearchCommandByHandle(command);
    if (!cmd)
        return BVT_E_HANDLE;
    return CSearchAsyncCommand::End_OpenPort(cmd, descriptor, info);
}

extern "C" BVT_API bvt_status bvt_search_close_port(bvt_handle h, bvt_port_type type, const char* name, int descriptor)
{
    // The descriptor goes back together with the port type and name that identify the port it was
    // opened on.
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.ClosePort(type, name, descriptor); });
}

extern "C" BVT_API bvt_status bvt_search_begin_close_port(bvt_handle h, bvt_port_type type, const char* name,
                                                          int descriptor, bvt_handle* command)
{
    return OnHandle(CBVTApp::GetSearchByHandle(h),
                    [&](CBVTSearch& search) { return search.Begin_ClosePort(type, name, descriptor, command); });
}
