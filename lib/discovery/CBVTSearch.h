#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bvtolva.h"
#include "core/CBVTHandle.h"
#include "core/CHandleMessages.h"
#include "core/CRefCounted.h"
#include "discovery/CSearchAsyncCommand.h"
#include "discovery/SConverter.h"

class CSearchThread;
class CBVTMessage;

// The caller's view of converter discovery (and a converter worker's internal
// one, with the user-mode flag off). Every search handle is served by the one
// discovery thread: the handle queues commands on it and the thread calls the
// handle's notifiers.
class CBVTSearch : public CBVTHandle
{
public:
    CBVTSearch(CBVTApp* app, bool user);
    ~CBVTSearch() override;

    // A new search handle: the caller's (bvt_get_search, cloning) or, with
    // user false, a converter worker's internal one.
    static bvt_status Open(CBVTApp* app, bool user, void** result);

    // Attaches to the discovery thread; the status of bvt_get_search.
    bvt_status Initialize();
    bvt_status Clone(void** result) override;
    bool IsServingThread() const override;

    // ------------------------------------------- interface, caller threads
    bvt_status SetMessageCallback(bvt_search_message_callback callback, void* user);
    bvt_status EnableMsgQueue(bool enable);
    bvt_status GetMessage(bvt_search_msg* code, const void** data, bvt_bool* found);
    bvt_status SetOptions(const bvt_search_options* options);
    bvt_status GetOptions(bvt_search_options* options);
    bvt_status SetListenTcpPorts(const uint16_t* ports, size_t count);
    bvt_status GetListenTcpPorts(uint16_t* ports, size_t* count);
    bvt_status GetListenStatus(uint16_t port, bvt_status* status);
    bvt_status Scan(bool reset);
    bvt_status Begin_Scan(bool reset, void** command);
    bvt_status GetConverterCount(size_t* count);
    bvt_status GetConverterInfo(size_t index, bvt_converter_info* info);
    bvt_status EnableAutoScan(bool enable, bool wait);
    bvt_status Begin_EnableAutoScan(bool enable, void** command);
    bvt_status GetAutoScanEnabled(bvt_bool* enabled);
    bvt_status OpenPort(bvt_port_type type, const char* name, bvt_converter_info* info, int* descriptor);
    bvt_status Begin_OpenPort(bvt_port_type type, const char* name, void** command);
    bvt_status ClosePort(bvt_port_type type, const char* name, int descriptor);
    bvt_status Begin_ClosePort(bvt_port_type type, const char* name, int descriptor, void** command);

    // ------------------------------------------- on the discovery thread
    void CallCmdFinish(CSearchAsyncCommand* cmd);
    void CallListChanged();
    void CallConverterFound(const bvt_converter_info& info, CRefPtr<CBVTMessage>& shared);
    void CallConverterLost(const bvt_converter_info& info, CRefPtr<CBVTMessage>& shared);
    void CallListenPortOpen(uint16_t port, CRefPtr<CBVTMessage>& shared);
    void CallListenPortClosed(uint16_t port, CRefPtr<CBVTMessage>& shared);
    void CallListenError(uint16_t port, bvt_status status, CRefPtr<CBVTMessage>& shared);
    bool IsUserMode() const { return m_bUser; }

    // Texts of the record of the last blocking open (written by the discovery
    // thread while the caller waits for that open).
    std::string m_openPortName;
    std::string m_openConnection;

    // Called by the discovery thread when it goes while this handle is still
    // registered (the library ends with handles left open).
    void Orphan() { m_pThread = nullptr; }

private:
    void Done();
    // Fill step gets the new command; the blocking form returns its status.
    template <class Fill>
    bvt_status ExecBlockCmd(CSearchAsyncCommand::CmdKind kind, Fill&& fill);
    template <class Fill>
    bvt_status StartAsyncCmd(CSearchAsyncCommand::CmdKind kind, void** command, Fill&& fill);
    void _CallConverterExistMsg(bool found, const bvt_converter_info& info, CRefPtr<CBVTMessage>& shared);
    void _CallListenPort(bool opened, uint16_t port, CRefPtr<CBVTMessage>& shared);

    std::vector<SConverter> m_snapshot;
    // Message state, callback and user data, under the discovery mutex.
    CHandleMessages<bvt_search_msg> m_msgs;
    CSearchThread* m_pThread = nullptr;
    const bool m_bUser;
};
