/*
 * Declares the controller handle. Many operations come as a blocking call plus a Begin_ call that
 * starts a command and returns it through *command. Many also have a static End_ call that reads
 * results from that command alone. Connect and Disconnect go through the two command paths at the
 * end. The worker reports back through the Call notices into the private message state, which
 * GetMessage and the message callback serve.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "bvtolva.h"
#include "core/CHandleMessages.h"
#include "link/CBCtrHandle.h"
#include "link/CConverterAsyncCommand.h"

// Only pointers to these appear here, so forward declarations suffice.
class CBVTApp;
class CConverterThread;

// The object behind a controller handle: one counted use of its port's
// worker, linked by the worker to the device object of its controller (a
// CController, which this handle makes). It keeps what belongs to one caller
// (callback, pending messages, last finished command) and turns every
// controller operation into a command on the worker. Message state is
// guarded by the worker's mutex.
class CBVTController : public CBCtrHandle
{
    // The friend can reach the private m_nModel and m_messages.
    friend struct CEngineSimProbe;

public:
    // Sets only the message take order; no worker is attached until Initialize, which Open calls
    // next.
    explicit CBVTController(CBVTApp* app);
    // Runs Done, so destroying the handle unlinks it and gives back its use of the worker.
    ~CBVTController() override;

    // A new controller handle on a converter's worker (model 1..22,
    // serial >= 0): bvt_converter_get_controller and cloning.
    static bvt_status Open(CBVTApp* app, CConverterThread* worker, bvt_controller_model model, int serial,
                           void** result);

    // Opens a new handle for the same controller; messages and callback are not copied.
    bvt_status Clone(void** result) override;
    // Compares the caller's thread with the worker's thread; false while no worker is attached.
    bool IsServingThread() const override;
    // Builds a CController carrying this handle's controller id and model.
    std::unique_ptr<CBController> MakeDevice(CConverterThread* worker) const override;

    // Returns BVT_E_BLOCKING_IN_HANDLER when called on the worker's own thread, before anything is
    // registered.
    bvt_status Initialize(CConverterThread* worker, bvt_controller_model model, int serialNumber);
    // Returns at once when no worker is attached, so a second call does nothing.
    void Done();

    // ---- options, connection, description, messages
    bvt_status SetMessageCallback(bvt_controller_msg_callback callback, void* user);
    // Any nonzero enable turns the queue on.
    bvt_status EnableMessageQueue(bvt_bool enable);
    // Takes one pending notice, choosing among all six kinds in the take order set up by the
    // constructor.
    bvt_status GetMessage(bvt_controller_msg* code, const void** data, bvt_bool* found);
    // Fails with BVT_E_FAIL until a device object is linked; on success it also calls the worker's
    // UpdateThread.
    bvt_status SetOptions(const bvt_controller_options* options);
    // Writes all three fields or none.
    bvt_status GetOptions(bvt_controller_options* options);
    // Blocking form: returns once the connect command has ended; reconnect is true for any nonzero
    // value.
    bvt_status Connect(bvt_bool reconnect);
    // Same command as Connect, returned through *command instead of awaited.
    bvt_status Begin_Connect(bvt_bool reconnect, void** command);
    // Blocking disconnect; the command carries no inputs.
    bvt_status Disconnect();
    bvt_status Begin_Disconnect(void** command);
    // Returns BVT_OK for any non-null status, reporting BVT_DISCONNECTED when no device object
    // exists.
    bvt_status GetConnectionStatus(bvt_connection_status* status);
    // Model code and serial come from the handle's id and the rest from the device object; the
    // result is BVT_E_FAIL when none is linked.
    bvt_status GetControllerInfo(bvt_controller_info* info);
    // Filled by the converter code straight from the worker; no device object is needed.
    bvt_status GetConverterInfo(bvt_converter_info* info);
    // Opens a separate converter handle from the worker's port type and name.
    bvt_status GetConverter(void** converter);
    // ---- (end of options, connection, description, messages)

    // ---- keys and events
    bvt_status ReadKeys(uint8_t bank, size_t first, bvt_key* keys, size_t count, size_t* done);
    // Starts the read and returns the command; the keys are then fetched with End_ReadKeys.
    bvt_status Begin_ReadKeys(uint8_t bank, size_t first, size_t count, void** command);
    // End_ forms are static: they read the results kept in the command, so the handle itself is
    // not needed.
    static bvt_status End_ReadKeys(void* command, const bvt_key** keys, size_t* count);
    bvt_status WriteKeys(uint8_t bank, size_t first, const bvt_key* keys, size_t count, size_t* done,
                         bvt_bool selected);
    bvt_status Begin_WriteKeys(uint8_t bank, size_t first, const bvt_key* keys, size_t count, bvt_bool selected,
                               void** command);
    static bvt_status End_WriteKeys(void* command, size_t* done);
    bvt_status EraseKeys(uint8_t bank, size_t first, size_t count, size_t* done);
    // Erases count cells from first; EraseKeys2 instead takes a list of cell numbers.
    bvt_status Begin_EraseKeys(uint8_t bank, size_t first, size_t count, void** command);
    static bvt_status End_EraseKeys(void* command, size_t* done);
    bvt_status EraseKeys2(uint8_t bank, const size_t* cells, size_t count, size_t* done);
    bvt_status Begin_EraseKeys2(uint8_t bank, const size_t* cells, size_t count, void** command);
    static bvt_status End_EraseKeys2(void* command, size_t* done);
    bvt_status ReadKeyTopIdx(uint8_t bank, int64_t* index);
    bvt_status Begin_ReadKeyTopIdx(uint8_t bank, void** command);
    static bvt_status End_ReadKeyTopIdx(void* command, int64_t* index);
    // Events are 8-byte records passed as uint64_t, the same form the Decode methods take.
    bvt_status ReadEvents(size_t first, uint64_t* events, size_t count, size_t* done);
    bvt_status Begin_ReadEvents(size_t first, size_t count, void** command);
    static bvt_status End_ReadEvents(void* command, const uint64_t** events, size_t* count);
    // No End_ form is declared; Begin_WriteEventReadIdx only hands back the command.
    bvt_status WriteEventReadIdx(size_t index);
    bvt_status Begin_WriteEventReadIdx(size_t index, void** command);

    // (The results of asynchronous key and event commands are guarded by
    // CConverterAsyncCommand::ResultMutex.)
    // ---- (end of keys and events)

    // ---- lock times, time zones, clock, modes and parameters
    // Blocking forms, begin_ forms and (static, on a command handle) end_ forms.
    bvt_status ReadLines(char* buffer, size_t* size);
    bvt_status Begin_ReadLines(void** command);
    static bvt_status End_ReadLines(void* command, const char** text);
    bvt_status ReadLockTimes(uint8_t bank, uint16_t* open, uint16_t* openControl, uint16_t* closeControl,
                             bvt_bool* wide);
    bvt_status Begin_ReadLockTimes(uint8_t bank, void** command);
    static bvt_status End_ReadLockTimes(void* command, uint16_t* open, uint16_t* openControl, uint16_t* closeControl,
                                        bvt_bool* wide);
    bvt_status WriteLockTimes(uint8_t bank, uint16_t open, uint16_t openControl, uint16_t closeControl, bvt_bool wide);
    bvt_status Begin_WriteLockTimes(uint8_t bank, uint16_t open, uint16_t openControl, uint16_t closeControl,
                                    bvt_bool wide, void** command);
    bvt_status ReadApbTime(bvt_bool* on, uint16_t* minutes);
    bvt_status Begin_ReadApbTime(void** command);
    static bvt_status End_ReadApbTime(void* command, bvt_bool* on, uint16_t* minutes);
    bvt_status WriteApbTime(bvt_bool on, uint16_t minutes);
    bvt_status Begin_WriteApbTime(bvt_bool on, uint16_t minutes, void** command);
    // Time zones follow the same bank, first and count pattern as keys.
    bvt_status ReadTimeZones(uint8_t bank, size_t first, bvt_time_zone* zones, size_t count, size_t* done);
    bvt_status Begin_ReadTimeZones(uint8_t bank, size_t first, size_t count, void** command);
    static bvt_status End_ReadTimeZones(void* command, const bvt_time_zone** zones, size_t* count);
    bvt_status WriteTimeZones(uint8_t bank, size_t first, const bvt_time_zone* zones, size_t count, size_t* done);
    bvt_status Begin_WriteTimeZones(uint8_t bank, size_t first, const bvt_time_zone* zones, size_t count,
                                    void** command);
    static bvt_status End_WriteTimeZones(void* command, size_t* done);
    bvt_status ReadModeTimeZones(size_t first, bvt_mode_time_zone* zones, size_t count);
    bvt_status Begin_ReadModeTimeZones(size_t first, size_t count, void** command);
    static bvt_status End_ReadModeTimeZones(void* command, const bvt_mode_time_zone** zones, size_t* count);
    bvt_status WriteModeTimeZones(size_t first, const bvt_mode_time_zone* zones, size_t count);
    bvt_status Begin_WriteModeTimeZones(size_t first, const bvt_mode_time_zone* zones, size_t count, void** command);
    bvt_status ReadRtcParams(bvt_rtc_params* params);
    bvt_status Begin_ReadRtcParams(void** command);
    static bvt_status End_ReadRtcParams(void* command, bvt_rtc_params* params);
    bvt_status ReadExtAskParams(bvt_extask_params* params);
    bvt_status Begin_ReadExtAskParams(void** command);
    static bvt_status End_ReadExtAskParams(void* command, bvt_extask_params* params);
    // Unlike ReadRtcParams and ReadExtAskParams, the Get forms have no Begin_ or End_ counterpart.
    bvt_status GetRtcParams(bvt_rtc_params* params);
    bvt_status GetExtAskParams(bvt_extask_params* params);
    // Takes no arguments; SyncClock and Begin_SyncClock return only a status or a command.
    bvt_status SyncClock();
    bvt_status Begin_SyncClock(void** command);
    bvt_status SetEmergencyMode(bvt_bool on);
    bvt_status Begin_SetEmergencyMode(bvt_bool on, void** command);
    bvt_status ReadAntiCovid(uint16_t* first, uint16_t* second);
    bvt_status Begin_ReadAntiCovid(void** command);
    static bvt_status End_ReadAntiCovid(void* command, uint16_t* first, uint16_t* second);
    bvt_status WriteAntiCovid(const uint16_t* table);
    bvt_status Begin_WriteAntiCovid(const uint16_t* table, void** command);
    // Kinds 34-38: one switch each, s0 the flag.
    bvt_status SetSwitch(uint32_t kind, bvt_bool on);
    bvt_status Begin_SetSwitch(uint32_t kind, bvt_bool on, void** command);
    bvt_status ReadFireParams(uint8_t* flags, uint8_t* temperature, uint8_t* state1, uint8_t* state2);
    bvt_status Begin_ReadFireParams(void** command);
    static bvt_status End_ReadFireParams(void* command, uint8_t* flags, uint8_t* temperature, uint8_t* state1,
                                         uint8_t* state2);
    // The blocking write also reports state1 and state2; for the Begin_ form, End_WriteFireParams
    // reads them from the command.
    bvt_status WriteFireParams(uint8_t flags, uint8_t temperature, uint8_t* state1, uint8_t* state2);
    bvt_status Begin_WriteFireParams(uint8_t flags, uint8_t temperature, void** command);
    static bvt_status End_WriteFireParams(void* command, uint8_t* state1, uint8_t* state2);
    bvt_status ReadSecurityParams(uint8_t* flags, uint8_t* sirenTime, uint8_t* state);
    bvt_status Begin_ReadSecurityParams(void** command);
    static bvt_status End_ReadSecurityParams(void* command, uint8_t* flags, uint8_t* sirenTime, uint8_t* state);
    // As with the fire parameters, the blocking form reports state directly and
    // End_WriteSecurityParams reads it after Begin_.
    bvt_status WriteSecurityParams(uint8_t flags, uint8_t sirenTime, uint8_t* state);
    bvt_status Begin_WriteSecurityParams(uint8_t flags, uint8_t sirenTime, void** command);
    static bvt_status End_WriteSecurityParams(void* command, uint8_t* state);
    bvt_status ReadEcParams(uint8_t* param1, uint8_t* param2, uint8_t* param3);
    bvt_status Begin_ReadEcParams(void** command);
    static bvt_status End_ReadEcParams(void* command, uint8_t* param1, uint8_t* param2, uint8_t* param3);
    bvt_status WriteMode(bvt_controller_mode mode);
    bvt_status Begin_WriteMode(bvt_controller_mode mode, void** command);
    // ReadMode returns flags beside the mode, while WriteMode takes only the mode.
    bvt_status ReadMode(bvt_controller_mode* mode, uint8_t* flags);
    bvt_status Begin_ReadMode(void** command);
    static bvt_status End_ReadMode(void* command, bvt_controller_mode* mode, uint8_t* flags);
    bvt_status WriteConfiguration(const void* data, size_t size);
    bvt_status Begin_WriteConfiguration(const void* data, size_t size, void** command);
    // Buffer and size serve the blocking form; the Begin_ form leaves the data in the command,
    // read with End_ReadConfiguration.
    bvt_status ReadConfiguration(uint8_t* buffer, size_t* size);
    bvt_status Begin_ReadConfiguration(void** command);
    static bvt_status End_ReadConfiguration(void* command, const uint8_t** data, size_t* size);
    bvt_status SetNetworkAddress(uint8_t address);
    bvt_status Begin_SetNetworkAddress(uint8_t address, void** command);
    // ---- (end of parameters)

    // ---- firmware
    bvt_status SetFirmware(const void* image, size_t size);
    bvt_status Begin_SetFirmware(const void* image, size_t size, void** command);
    // ---- (end of firmware)

    // ---- event decoding
    // Pure decoding of one 8-byte event record; the passage and key-number
    // decoders read the controller's capability flags (0 before it was
    // first connected).
    bvt_status DecodeCtrEventType(const uint64_t* event, bvt_event_format* format, bvt_event_type* type);
    bvt_status DecodePassageEvent(const uint64_t* event, bvt_controller_time* time, bvt_direction* direction,
                                  uint8_t* bank, int64_t* cell);
    bvt_status DecodeDateTimeEvent(const uint64_t* event, bvt_controller_time* time);
    bvt_status DecodeCtrModeEvent(const uint64_t* event, bvt_controller_time* time, bvt_controller_mode* mode,
                                  uint8_t* flags, uint8_t* trigger);
    bvt_status DecodeStateEvent(const uint64_t* event, bvt_controller_time* time, uint8_t* flags, uint8_t* trigger);
    bvt_status DecodeKeyNumberEvent(const uint64_t* event, bvt_key_number* number);
    // ---- (end of event decoding)

    bvt_controller_model GetModel() const { return m_nModel; }

    // Worker thread: notices (messages 0-5).
    void CallCmdFinish(CConverterAsyncCommand* cmd) override;
    // Each of these posts one notice kind to m_messages under the worker's mutex.
    void CallConnectionChanged();
    void CallAddressChanged();
    void CallClockOutOfSync();
    void CallRtcChanged();
    void CallExtAskChanged();

    // The two command paths.
    using FillFn = CConverterAsyncCommand::FillFn;
    // An empty fill means the command carries no inputs, as for Disconnect.
    bvt_status ExecBlockCmd(uint32_t kind) { return ExecBlockCmd2(kind, nullptr); }
    bvt_status ExecBlockCmd2(uint32_t kind, const FillFn& fill);
    // Start form of ExecBlockCmd, handing the command back through *command.
    bvt_status StartSyncCmd(uint32_t kind, void** command) { return StartSyncCmd2(kind, nullptr, command); }
    // Like ExecBlockCmd2, but it does not wait for the command to end.
    bvt_status StartSyncCmd2(uint32_t kind, const FillFn& fill, void** command);

private:
    // 0 until Initialize sets it; Open admits only 1..22.
    bvt_controller_model m_nModel = 0;
    // Pending flags (0 command finished .. 5 extended state changed), the
    // last finished command and the callback; guarded by the worker's mutex.
    CHandleMessages<bvt_controller_msg> m_messages;
};
