// The flat frame of the interface: version, status texts, library start and
// end, logging settings, handles, library options, commands. The first
// handles come with their classes: bvt_get_search with the search handle,
// bvt_get_converter with the converter handle.
#include <cstdlib>

#include "bvtolva.h"
#include "core/CAsyncCommand.h"
#include "core/CBVTApp.h"
#include "core/CBVTHandle.h"

namespace {

// Reads the kind tag through the caller's pointer. Only the five kinds listed pass; any other tag,
// such as the zero the destructor leaves, fails.
bool IsKnownHandle(const CBVTHandle* h)
{
    if (!h)
        return false;
    switch (h->m_handleType)
    {
    case BVT_HT_SEARCH:
    case BVT_HT_SEARCH_COMMAND:
    case BVT_HT_CONVERTER:
    case BVT_HT_CONVERTER_COMMAND:
    case BVT_HT_CONTROLLER: return true;
    default: return false;
    }
}

}  // namespace

extern "C" BVT_API uint32_t bvt_get_version(void)
{
    return BVT_VERSION;
}

extern "C" BVT_API const char* bvt_get_error_text(bvt_status status)
{
    return CBVTApp::GetErrorText(status);
}

// Frees blocks the library allocated with malloc for callers, such as results copied out with the
// allocate size; free accepts null.
extern "C" BVT_API bvt_status bvt_free_memory(void* block)
{
    std::free(block);
    return BVT_OK;
}

extern "C" BVT_API bvt_status bvt_init(uint32_t version)
{
    // The top byte must be 1 and the second byte 0 or 1: 0x01010000 passes, while 0x01020000 and
    // 0x02000000 give BVT_E_VERSION. The low 16 bits are not checked.
    if ((version >> 24) != 1 || ((version >> 16) & 0xFE) != 0)
        return BVT_E_VERSION;
    return CBVTApp::GlobalInit();
}

extern "C" BVT_API bvt_status bvt_cleanup(void)
{
    return CBVTApp::GlobalCleanup();
}

// The log settings are static calls and need no bvt_init.
extern "C" BVT_API bvt_status bvt_set_log_level(bvt_log_level level)
{
    CBVTApp::SetLogLevel(level);
    return BVT_OK;
}

extern "C" BVT_API bvt_status bvt_set_log_callback(bvt_log_callback callback, void* user)
{
    CBVTApp::SetLogCallback(callback, user);
    return BVT_OK;
}

extern "C" BVT_API bvt_status bvt_close_handle(bvt_handle handle)
{
    // Checked before the handle is touched, so a call after cleanup reports not initialized.
    if (!theApp.load())
        return BVT_E_NOT_INITIALIZED;
    auto* h = static_cast<CBVTHandle*>(handle);
    if (!IsKnownHandle(h))
        return BVT_E_HANDLE;
    if (h->IsServingThread())
        return BVT_E_BLOCKING_IN_HANDLER;
    // Drops the caller's reference; if it was the last one, the object is destroyed here, on the
    // caller's thread.
    h->Release();
    return BVT_OK;
}

extern "C" BVT_API bvt_status bvt_clone_handle(bvt_handle handle, bvt_handle* result)
{
    if (!theApp.load())
        return BVT_E_NOT_INITIALIZED;
    auto* h = static_cast<CBVTHandle*>(handle);
    if (!IsKnownHandle(h))
        return BVT_E_HANDLE;
    // Each handle kind answers with its own Clone.
    return h->Clone(result);
}

extern "C" BVT_API bvt_status bvt_set_filter_port_callback(bvt_filter_port_callback callback, void* user)
{
    // One read of the app pointer, used for the rest of the call.
    CBVTApp* app = theApp;
    if (!app)
        return BVT_E_NOT_INITIALIZED;
    app->SetFilterPortCallback(callback, user);
    return BVT_OK;
}

extern "C" BVT_API bvt_status bvt_set_options(const bvt_options* options)
{
    CBVTApp* app = theApp;
    if (!app)
        return BVT_E_NOT_INITIALIZED;
    return app->SetOptions(options);
}

extern "C" BVT_API bvt_status bvt_get_options(bvt_options* options)
{
    CBVTApp* app = theApp;
    if (!app)
        return BVT_E_NOT_INITIALIZED;
    return app->GetOptions(options);
}

extern "C" BVT_API bvt_status bvt_command_cancel(bvt_handle command)
{
    // The command functions skip the init check: the lookup alone decides, and a null result gives
    // BVT_E_HANDLE.
    CAsyncCommand* cmd = CBVTApp::GetCommandByHandle(command);
    if (!cmd)
        return BVT_E_HANDLE;
    return cmd->Cancel();
}

extern "C" BVT_API bvt_status bvt_command_get_status(bvt_handle command, bvt_status* status)
{
    CAsyncCommand* cmd = CBVTApp::GetCommandByHandle(command);
    if (!cmd)
        return BVT_E_HANDLE;
    return cmd->GetStatus(status);
}

extern "C" BVT_API bvt_status bvt_command_get_progress(bvt_handle command, size_t* done, size_t* total)
{
    CAsyncCommand* cmd = CBVTApp::GetCommandByHandle(command);
    if (!cmd)
        return BVT_E_HANDLE;
    return cmd->GetProgress(done, total);
}
