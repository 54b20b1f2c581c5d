#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "bvtolva.h"
#include "core/CBVTHandle.h"
#include "core/CHandleMessages.h"
#include "link/CConverterAsyncCommand.h"

class CBVTApp;
class CConverterThread;
class CController;

// The object behind a controller handle: one counted use of its port's
// worker, linked by the worker to the device object of its controller. It
// keeps what belongs to one caller (callback, pending messages, last
// finished command) and turns every controller operation into a command on
// the worker. Message state is guarded by the worker's mutex.
class CBVTController : public CBVTHandle
{
    friend class CConverterThread;

public:
    explicit CBVTController(CBVTApp* app);
    ~CBVTController() override;

    bvt_status Clone(void** result) override;

    bvt_status Initialize(CConverterThread* worker, bvt_controller_model model, int serialNumber);
    void Done();

    // ---- options, connection, description, messages
    bvt_status SetMessageCallback(bvt_controller_msg_callback callback, void* user);
    bvt_status EnableMessageQueue(bvt_bool enable);
    bvt_status GetMessage(bvt_controller_msg* code, const void** data, bvt_bool* found);
    bvt_status SetOptions(const bvt_controller_options* options);
    bvt_status GetOptions(bvt_controller_options* options);
    bvt_status Connect(bvt_bool reconnect);
    bvt_status Begin_Connect(bvt_bool reconnect, void** command);
    bvt_status Disconnect();
    bvt_status Begin_Disconnect(void** command);
    bvt_status GetConnectionStatus(bvt_connection_status* status);
    bvt_status GetControllerInfo(bvt_controller_info* info);
    bvt_status GetConverterInfo(bvt_converter_info* info);
    bvt_status GetConverter(void** converter);
    // ---- (end of options, connection, description, messages)

    // ---- keys and events
    bvt_status ReadKeys(uint8_t bank, size_t first, bvt_key* keys, size_t count, size_t* done);
    bvt_status Begin_ReadKeys(uint8_t bank, size_t first, size_t count, void** command);
    static bvt_status End_ReadKeys(void* command, const bvt_key** keys, size_t* count);
    bvt_status WriteKeys(uint8_t bank, size_t first, const bvt_key* keys, size_t count,
                         size_t* done, bvt_bool selected);
    bvt_status Begin_WriteKeys(uint8_t bank, size_t first, const bvt_key* keys, size_t count,
                               bvt_bool selected, void** command);
    static bvt_status End_WriteKeys(void* command, size_t* done);
    bvt_status EraseKeys(uint8_t bank, size_t first, size_t count, size_t* done);
    bvt_status Begin_EraseKeys(uint8_t bank, size_t first, size_t count, void** command);
    static bvt_status End_EraseKeys(void* command, size_t* done);
    bvt_status EraseKeys2(uint8_t bank, const size_t* cells, size_t count, size_t* done);
    bvt_status Begin_EraseKeys2(uint8_t bank, const size_t* cells, size_t count, void** command);
    static bvt_status End_EraseKeys2(void* command, size_t* done);
    bvt_status ReadKeyTopIdx(uint8_t bank, int64_t* index);
    bvt_status Begin_ReadKeyTopIdx(uint8_t bank, void** command);
    static bvt_status End_ReadKeyTopIdx(void* command, int64_t* index);
    bvt_status ReadEvents(size_t first, uint64_t* events, size_t count, size_t* done);
    bvt_status Begin_ReadEvents(size_t first, size_t count, void** command);
    static bvt_status End_ReadEvents(void* command, const uint64_t** events, size_t* count);
    bvt_status WriteEventReadIdx(size_t index);
    bvt_status Begin_WriteEventReadIdx(size_t index, void** command);

    // Guards the results that the worker stores into an asynchronous key or
    // event command against the end_ functions reading them: the worker
    // stores a piece only while the command is still pending, under this
    // lock, so once an end_ call has seen the command ended (cancelled
    // included) nothing it hands out changes any more. A lock of its own,
    // not the worker's, because a command outlives the handle that made it.
    static std::mutex& KeyResultMutex();
    // ---- (end of keys and events)

    // ---- lock times, time zones, clock, modes and parameters
    // ---- (end of parameters)

    // ---- firmware
    bvt_status SetFirmware(const void* image, size_t size);
    bvt_status Begin_SetFirmware(const void* image, size_t size, void** command);
    // ---- (end of firmware)

    CConverterThread* GetWorker() const { return m_pWorker; }
    uint32_t GetCtrId() const { return m_nCtrId; }
    bvt_controller_model GetModel() const { return m_nModel; }

    // Worker thread: notices (messages 0-5).
    void CallCmdFinish(CConverterAsyncCommand* cmd);
    void CallConnectionChanged();
    void CallAddressChanged();
    void CallClockOutOfSync();
    void CallRtcChanged();
    void CallExtAskChanged();

    // The two command paths.
    using FillFn = CConverterAsyncCommand::FillFn;
    bvt_status ExecBlockCmd(uint32_t kind) { return ExecBlockCmd2(kind, nullptr); }
    bvt_status ExecBlockCmd2(uint32_t kind, const FillFn& fill);
    bvt_status StartSyncCmd(uint32_t kind, void** command) { return StartSyncCmd2(kind, nullptr, command); }
    bvt_status StartSyncCmd2(uint32_t kind, const FillFn& fill, void** command);

    // Written by the worker under its mutex when it links the handle.
    CController* m_pController = nullptr;

private:
    CConverterThread* m_pWorker = nullptr;
    uint32_t m_nCtrId = 0;
    bvt_controller_model m_nModel = 0;
    // Pending flags (0 command finished .. 5 extended state changed), the
    // last finished command and the callback; guarded by the worker's mutex.
    CHandleMessages<bvt_controller_msg> m_messages;
};
