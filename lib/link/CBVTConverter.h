#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "core/CBVTHandle.h"
#include "core/CBVTMessage.h"
#include "core/CHandleMessages.h"
#include "core/PortID.h"
#include "core/CRefCounted.h"
#include "link/CConverterAsyncCommand.h"

class CBVTApp;
class CConverterThread;

// The object behind a converter handle: one counted use of its port's worker,
// plus what belongs to one caller (options are the port's, messages are the
// handle's). Message state is guarded by the worker's mutex.
class CBVTConverter : public CBVTHandle
{
    friend class CConverterThread;

public:
    explicit CBVTConverter(CBVTApp* app);
    ~CBVTConverter() override;

    // A new converter handle on a port (bvt_get_converter, cloning).
    static bvt_status Open(CBVTApp* app, bvt_port_type type, const char* name, void** result);

    bvt_status Clone(void** result) override;
    bool IsServingThread() const override;

    bvt_status Initialize(bvt_port_type type, const char* name);
    void Done();

    bvt_status SetMessageCallback(bvt_converter_msg_callback callback, void* user);
    bvt_status EnableMessageQueue(bvt_bool enable);
    bvt_status GetMessage(bvt_converter_msg* code, const void** data, bvt_bool* found);
    bvt_status SetOptions(const bvt_converter_options* options);
    bvt_status GetOptions(bvt_converter_options* options);
    bvt_status Connect(bvt_bool reconnect);
    bvt_status Begin_Connect(bvt_bool reconnect, void** command);
    bvt_status Disconnect();
    bvt_status Begin_Disconnect(void** command);
    bvt_status GetConnectionStatus(bvt_connection_status* status);
    bvt_status GetConverterInfo(bvt_converter_info* info);
    bvt_status SetAutoScan(bvt_bool enable, bvt_bool wait);
    bvt_status Begin_SetAutoScan(bvt_bool enable, void** command);
    bvt_status GetAutoScan(bvt_bool* enable);

    // ---- converter firmware (lib/link/CBVTConverterFirmware.cpp)
    bvt_status SetFirmware(const void* image, size_t size);
    bvt_status Begin_SetFirmware(const void* image, size_t size, void** command);
    // ---- (end of converter firmware)

    // ---- controller scanning and the controller list
    bvt_status Scan(bvt_bool reset, bvt_bool force);
    bvt_status Begin_Scan(bvt_bool reset, bvt_bool force, void** command);
    bvt_status GetControllerCount(size_t* count);
    bvt_status GetControllerInfo(size_t index, bvt_controller_info* info);
    // Worker thread: messages 2 and 3, one shared message object per notice.
    void CallCtrFound(const bvt_controller_info& info, CRefPtr<CBVTMessage>& message);
    void CallCtrLost(const bvt_controller_info& info, CRefPtr<CBVTMessage>& message);
    // ---- (end of controller scanning)

    CConverterThread* GetWorker() const { return m_pWorker; }
    const PortID& GetPortId() const;

    // Worker thread: notices.
    void CallCmdFinish(CConverterAsyncCommand* cmd);
    void CallConnectionChanged();
    void CallCtrListChanged();

    // The two command paths shared with the controller handle's shape.
    using FillFn = CConverterAsyncCommand::FillFn;
    bvt_status ExecBlockCmd(uint32_t kind) { return ExecBlockCmd2(kind, nullptr); }
    bvt_status ExecBlockCmd2(uint32_t kind, const FillFn& fill);
    bvt_status StartSyncCmd(uint32_t kind, void** command) { return StartSyncCmd2(kind, nullptr, command); }
    bvt_status StartSyncCmd2(uint32_t kind, const FillFn& fill, void** command);

    // Fills a converter record from the worker; shared with controller handles.
    static void FillConverterInfo(CConverterThread* worker, bvt_converter_info* info);

private:
    CConverterThread* m_pWorker = nullptr;
    // Pending flags (0 command finished, 1 connection changed, 4 list
    // changed), the last finished command, the found/lost queue and the
    // callback; guarded by the worker's mutex.
    CHandleMessages<bvt_converter_msg> m_messages;

    // ---- controller scanning: the copy of the worker's table made by the
    // last GetControllerCount; belongs to one caller thread at a time.
    void _CallCtrExistMsg(bool found, const bvt_controller_info& info, CRefPtr<CBVTMessage>& message);
    std::vector<bvt_controller_info> m_ctrSnapshot;
    // ---- (end of controller scanning)
};
