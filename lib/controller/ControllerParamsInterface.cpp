// The flat interface of the controller commands for lock times, time zones,
// clock, switches, parameters, mode, configuration image and network address.
#include "bvtolva.h"
#include "controller/CBVTController.h"
#include "core/CBVTApp.h"
#include "link/CConverterAsyncCommand.h"
#include "core/OnHandle.h"

extern "C" {

BVT_API bvt_status bvt_controller_read_lines(bvt_handle controller, char* buffer, size_t* size)
{
    // Reads into the caller's buffer. size is passed by pointer, so ReadLines works on the
    // caller's own variable rather than on a copy of its value.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadLines(buffer, size); });
}

BVT_API bvt_status bvt_controller_begin_read_lines(bvt_handle controller, bvt_handle* command)
{
    // Starts the same read as a command. No buffer is taken here, and the handle written to
    // command is the one to pass to bvt_controller_end_read_lines.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadLines(command); });
}

BVT_API bvt_status bvt_controller_end_read_lines(bvt_handle command, const char** text)
{
    // Needs only the command handle, so the static End_ReadLines runs without a controller lookup.
    // The caller receives the text through a const char pointer instead of a buffer of its own.
    return CBVTController::End_ReadLines(command, text);
}

BVT_API bvt_status bvt_controller_read_lock_times(bvt_handle controller, uint8_t bank, uint16_t* open_time,
                                                  uint16_t* open_control, uint16_t* close_control, bvt_bool* wide)
{
    // The lock values for the given bank come back through four separate out-pointers: three
    // uint16_t values and a bvt_bool named wide.
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) {
        return ctr.ReadLockTimes(bank, open_time, open_control, close_control, wide);
    });
}

BVT_API bvt_status bvt_controller_begin_read_lock_times(bvt_handle controller, uint8_t bank, bvt_handle* command)
{
    // Only the bank is needed to start this read. The four values are collected later by
    // bvt_controller_end_read_lock_times using the command handle.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadLockTimes(bank, command); });
}

BVT_API bvt_status bvt_controller_end_read_lock_times(bvt_handle command, uint16_t* open_time, uint16_t* open_control,
                                                      uint16_t* close_control, bvt_bool* wide)
{
    // Fills the same four out-pointers as the direct read, taking them from the finished command
    // through the static End_ReadLockTimes.
    return CBVTController::End_ReadLockTimes(command, open_time, open_control, close_control, wide);
}

BVT_API bvt_status bvt_controller_write_lock_times(bvt_handle controller, uint8_t bank, uint16_t open_time,
                                                   uint16_t open_control, uint16_t close_control, bvt_bool wide)
{
    // Takes by value, in the same order, the same four values that the read returns. A set read
    // from a bank can therefore be passed straight back.
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) {
        return ctr.WriteLockTimes(bank, open_time, open_control, close_control, wide);
    });
}

BVT_API bvt_status bvt_controller_begin_write_lock_times(bvt_handle controller, uint8_t bank, uint16_t open_time,
                                                         uint16_t open_control, uint16_t close_control, bvt_bool wide,
                                                         bvt_handle* command)
{
    // Start form of the lock time write. All four values are given when the command begins, and
    // command receives its handle.
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) {
        return ctr.Begin_WriteLockTimes(bank, open_time, open_control, close_control, wide, command);
    });
}

BVT_API bvt_status bvt_controller_read_apb_time(bvt_handle controller, bvt_bool* on, uint16_t* minutes)
{
    // Reads a bvt_bool and a uint16_t named minutes through two out-pointers. No bank is involved
    // here, unlike the lock times.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadApbTime(on, minutes); });
}

BVT_API bvt_status bvt_controller_begin_read_apb_time(bvt_handle controller, bvt_handle* command)
{
    // Start form; the handle written to command is later passed to
    // bvt_controller_end_read_apb_time.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadApbTime(command); });
}

BVT_API bvt_status bvt_controller_end_read_apb_time(bvt_handle command, bvt_bool* on, uint16_t* minutes)
{
    // Static end call that fills on and minutes from the finished command.
    return CBVTController::End_ReadApbTime(command, on, minutes);
}

BVT_API bvt_status bvt_controller_write_apb_time(bvt_handle controller, bvt_bool on, uint16_t minutes)
{
    // Takes by value the same two values that the read returns.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.WriteApbTime(on, minutes); });
}

BVT_API bvt_status bvt_controller_begin_write_apb_time(bvt_handle controller, bvt_bool on, uint16_t minutes,
                                                       bvt_handle* command)
{
    // Start form of that write, with both values supplied when the command begins.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_WriteApbTime(on, minutes, command); });
}

BVT_API bvt_status bvt_controller_read_time_zones(bvt_handle controller, uint8_t bank, size_t first,
                                                  bvt_time_zone* zones, size_t count, size_t* done)
{
    // Reads count zone records of a bank, starting at position first, into zones. done is passed
    // by pointer to ReadTimeZones.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadTimeZones(bank, first, zones, count, done); });
}

BVT_API bvt_status bvt_controller_begin_read_time_zones(bvt_handle controller, uint8_t bank, size_t first, size_t count,
                                                        bvt_handle* command)
{
    // Start form: bank, first and count define the range, and no zone buffer is taken.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadTimeZones(bank, first, count, command); });
}

BVT_API bvt_status bvt_controller_end_read_time_zones(bvt_handle command, const bvt_time_zone** zones, size_t* count)
{
    // Gives back a pointer to const zones and their count, so the caller reads them in place
    // instead of supplying a buffer.
    return CBVTController::End_ReadTimeZones(command, zones, count);
}

BVT_API bvt_status bvt_controller_write_time_zones(bvt_handle controller, uint8_t bank, size_t first,
                                                   const bvt_time_zone* zones, size_t count, size_t* done)
{
    // Writes count records from zones into the bank, starting at position first. done is forwarded
    // to WriteTimeZones.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.WriteTimeZones(bank, first, zones, count, done); });
}

BVT_API bvt_status bvt_controller_begin_write_time_zones(bvt_handle controller, uint8_t bank, size_t first,
                                                         const bvt_time_zone* zones, size_t count, bvt_handle* command)
{
    // Start form of the write. The records are passed when the command begins, and the end call
    // reports only done.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_WriteTimeZones(bank, first, zones, count, command); });
}

BVT_API bvt_status bvt_controller_end_write_time_zones(bvt_handle command, size_t* done)
{
    // Static end call, keyed by the command handle alone.
    return CBVTController::End_WriteTimeZones(command, done);
}

BVT_API bvt_status bvt_controller_read_mode_time_zones(bvt_handle controller, size_t first, bvt_mode_time_zone* zones,
                                                       size_t count)
{
    // Mode time zones take neither a bank nor a done pointer, unlike the bank time zones. first
    // and count select the records read into zones.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadModeTimeZones(first, zones, count); });
}

BVT_API bvt_status bvt_controller_begin_read_mode_time_zones(bvt_handle controller, size_t first, size_t count,
                                                             bvt_handle* command)
{
    // Start form; it takes only first and count, and the records are collected by the end call.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadModeTimeZones(first, count, command); });
}

BVT_API bvt_status bvt_controller_end_read_mode_time_zones(bvt_handle command, const bvt_mode_time_zone** zones,
                                                           size_t* count)
{
    // Returns a pointer to const mode zone records and their count from the finished command.
    return CBVTController::End_ReadModeTimeZones(command, zones, count);
}

BVT_API bvt_status bvt_controller_write_mode_time_zones(bvt_handle controller, size_t first,
                                                        const bvt_mode_time_zone* zones, size_t count)
{
    // Writes count records from zones starting at first, again with no bank and no done pointer.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.WriteModeTimeZones(first, zones, count); });
}

BVT_API bvt_status bvt_controller_begin_write_mode_time_zones(bvt_handle controller, size_t first,
                                                              const bvt_mode_time_zone* zones, size_t count,
                                                              bvt_handle* command)
{
    // Start form of that write; command receives the handle.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_WriteModeTimeZones(first, zones, count, command); });
}

BVT_API bvt_status bvt_controller_read_rtc_params(bvt_handle controller, bvt_rtc_params* params)
{
    // Reads the parameters into a caller struct through ReadRtcParams.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadRtcParams(params); });
}

BVT_API bvt_status bvt_controller_begin_read_rtc_params(bvt_handle controller, bvt_handle* command)
{
    // Start form; the struct is filled later by the end call.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadRtcParams(command); });
}

BVT_API bvt_status bvt_controller_end_read_rtc_params(bvt_handle command, bvt_rtc_params* params)
{
    // Unlike the list reads, this end call takes a caller struct pointer instead of returning a
    // pointer to const data.
    return CBVTController::End_ReadRtcParams(command, params);
}

BVT_API bvt_status bvt_controller_read_extask_params(bvt_handle controller, bvt_extask_params* params)
{
    // Same pattern for the extask parameters. The member called is ReadExtAskParams.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadExtAskParams(params); });
}

BVT_API bvt_status bvt_controller_begin_read_extask_params(bvt_handle controller, bvt_handle* command)
{
    // Start form; the handle in command is later passed to bvt_controller_end_read_extask_params.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadExtAskParams(command); });
}

BVT_API bvt_status bvt_controller_end_read_extask_params(bvt_handle command, bvt_extask_params* params)
{
    // Fills the caller's struct from the finished command through the static End_ReadExtAskParams.
    return CBVTController::End_ReadExtAskParams(command, params);
}

BVT_API bvt_status bvt_controller_get_rtc_params(bvt_handle controller, bvt_rtc_params* params)
{
    // Goes to GetRtcParams, a different member from the ReadRtcParams used by
    // bvt_controller_read_rtc_params, though it writes the same struct type.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.GetRtcParams(params); });
}

BVT_API bvt_status bvt_controller_get_extask_params(bvt_handle controller, bvt_extask_params* params)
{
    // Goes to GetExtAskParams, a different member from the ReadExtAskParams used by the read
    // above, with the same struct type as output.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.GetExtAskParams(params); });
}

BVT_API bvt_status bvt_controller_sync_clock(bvt_handle controller)
{
    // Takes nothing beyond the controller handle, so SyncClock receives no caller data.
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) { return ctr.SyncClock(); });
}

BVT_API bvt_status bvt_controller_begin_sync_clock(bvt_handle controller, bvt_handle* command)
{
    // Start form of the clock sync; only the command handle comes back.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_SyncClock(command); });
}

BVT_API bvt_status bvt_controller_set_emergency_mode(bvt_handle controller, bvt_bool on)
{
    // Passes on to SetEmergencyMode, a separate member from the shared SetSwitch used by the door
    // and mode switches further down.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetEmergencyMode(on); });
}

BVT_API bvt_status bvt_controller_begin_set_emergency_mode(bvt_handle controller, bvt_bool on, bvt_handle* command)
{
    // Start form; on is given when the command begins.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_SetEmergencyMode(on, command); });
}

BVT_API bvt_status bvt_controller_read_anticovid(bvt_handle controller, uint16_t* first, uint16_t* second)
{
    // Reads two uint16_t values, named first and second, through out-pointers.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadAntiCovid(first, second); });
}

BVT_API bvt_status bvt_controller_begin_read_anticovid(bvt_handle controller, bvt_handle* command)
{
    // Start form; both values are collected later by bvt_controller_end_read_anticovid.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadAntiCovid(command); });
}

BVT_API bvt_status bvt_controller_end_read_anticovid(bvt_handle command, uint16_t* first, uint16_t* second)
{
    // Static end call that fills first and second from the finished command.
    return CBVTController::End_ReadAntiCovid(command, first, second);
}

BVT_API bvt_status bvt_controller_write_anticovid(bvt_handle controller, const uint16_t* table)
{
    // Takes a table pointer with no length, so how many uint16_t values are taken from it is
    // decided inside WriteAntiCovid.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.WriteAntiCovid(table); });
}

BVT_API bvt_status bvt_controller_begin_write_anticovid(bvt_handle controller, const uint16_t* table,
                                                        bvt_handle* command)
{
    // Start form that takes the same table pointer when the command begins.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_WriteAntiCovid(table, command); });
}

BVT_API bvt_status bvt_controller_open_door(bvt_handle controller, bvt_bool exit_side)
{
    // Opens the door through the shared SetSwitch member with the kOpenDoor command. exit_side
    // fills the bool slot that the mode switches below use for on.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetSwitch(CConverterAsyncCommand::kOpenDoor, exit_side); });
}

BVT_API bvt_status bvt_controller_begin_open_door(bvt_handle controller, bvt_bool exit_side, bvt_handle* command)
{
    // Start form of the same switch, through Begin_SetSwitch with the same command constant.
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) {
        return ctr.Begin_SetSwitch(CConverterAsyncCommand::kOpenDoor, exit_side, command);
    });
}

BVT_API bvt_status bvt_controller_set_fire_mode(bvt_handle controller, bvt_bool on)
{
    // Follows the same SetSwitch path as the door, differing only in the kSetFireMode command
    // constant; on is the switch value.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetSwitch(CConverterAsyncCommand::kSetFireMode, on); });
}

BVT_API bvt_status bvt_controller_begin_set_fire_mode(bvt_handle controller, bvt_bool on, bvt_handle* command)
{
    // Start form of the fire mode switch.
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) {
        return ctr.Begin_SetSwitch(CConverterAsyncCommand::kSetFireMode, on, command);
    });
}

BVT_API bvt_status bvt_controller_set_security_mode(bvt_handle controller, bvt_bool on)
{
    // SetSwitch with kSetSecurityMode; everything else matches the other switches.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetSwitch(CConverterAsyncCommand::kSetSecurityMode, on); });
}

BVT_API bvt_status bvt_controller_begin_set_security_mode(bvt_handle controller, bvt_bool on, bvt_handle* command)
{
    // Start form of the security mode switch.
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) {
        return ctr.Begin_SetSwitch(CConverterAsyncCommand::kSetSecurityMode, on, command);
    });
}

BVT_API bvt_status bvt_controller_set_alarm_mode(bvt_handle controller, bvt_bool on)
{
    // SetSwitch with kSetAlarmMode.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetSwitch(CConverterAsyncCommand::kSetAlarmMode, on); });
}

BVT_API bvt_status bvt_controller_begin_set_alarm_mode(bvt_handle controller, bvt_bool on, bvt_handle* command)
{
    // Start form of the alarm mode switch.
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) {
        return ctr.Begin_SetSwitch(CConverterAsyncCommand::kSetAlarmMode, on, command);
    });
}

BVT_API bvt_status bvt_controller_set_ec_power(bvt_handle controller, bvt_bool on)
{
    // SetSwitch with kSetEcPower; on is the switch value, as for the mode switches.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetSwitch(CConverterAsyncCommand::kSetEcPower, on); });
}

BVT_API bvt_status bvt_controller_begin_set_ec_power(bvt_handle controller, bvt_bool on, bvt_handle* command)
{
    // Start form of the power switch.
    return OnHandle(CBVTApp::GetControllerByHandle(controller), [&](CBVTController& ctr) {
        return ctr.Begin_SetSwitch(CConverterAsyncCommand::kSetEcPower, on, command);
    });
}

BVT_API bvt_status bvt_controller_read_fire_params(bvt_handle controller, uint8_t* flags, uint8_t* temperature,
                                                   uint8_t* state1, uint8_t* state2)
{
    // Four uint8_t values come back through out-pointers.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadFireParams(flags, temperature, state1, state2); });
}

BVT_API bvt_status bvt_controller_begin_read_fire_params(bvt_handle controller, bvt_handle* command)
{
    // Start form; the four bytes are collected later by bvt_controller_end_read_fire_params.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadFireParams(command); });
}

BVT_API bvt_status bvt_controller_end_read_fire_params(bvt_handle command, uint8_t* flags, uint8_t* temperature,
                                                       uint8_t* state1, uint8_t* state2)
{
    // Static end call filling all four bytes from the finished command.
    return CBVTController::End_ReadFireParams(command, flags, temperature, state1, state2);
}

BVT_API bvt_status bvt_controller_write_fire_params(bvt_handle controller, uint8_t flags, uint8_t temperature,
                                                    uint8_t* state1, uint8_t* state2)
{
    // flags and temperature go in by value while state1 and state2 are pointers. One call both
    // writes the two values and passes the two state slots to WriteFireParams.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.WriteFireParams(flags, temperature, state1, state2); });
}

BVT_API bvt_status bvt_controller_begin_write_fire_params(bvt_handle controller, uint8_t flags, uint8_t temperature,
                                                          bvt_handle* command)
{
    // The start form takes only the two written values. The state bytes are collected by
    // bvt_controller_end_write_fire_params.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_WriteFireParams(flags, temperature, command); });
}

BVT_API bvt_status bvt_controller_end_write_fire_params(bvt_handle command, uint8_t* state1, uint8_t* state2)
{
    // Static end call that fills state1 and state2 for the finished write.
    return CBVTController::End_WriteFireParams(command, state1, state2);
}

BVT_API bvt_status bvt_controller_read_security_params(bvt_handle controller, uint8_t* flags, uint8_t* siren_time,
                                                       uint8_t* state)
{
    // Three uint8_t values come back through out-pointers.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadSecurityParams(flags, siren_time, state); });
}

BVT_API bvt_status bvt_controller_begin_read_security_params(bvt_handle controller, bvt_handle* command)
{
    // Start form; the three bytes are collected by the end call.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadSecurityParams(command); });
}

BVT_API bvt_status bvt_controller_end_read_security_params(bvt_handle command, uint8_t* flags, uint8_t* siren_time,
                                                           uint8_t* state)
{
    // Fills flags, siren_time and state from the finished command.
    return CBVTController::End_ReadSecurityParams(command, flags, siren_time, state);
}

BVT_API bvt_status bvt_controller_write_security_params(bvt_handle controller, uint8_t flags, uint8_t siren_time,
                                                        uint8_t* state)
{
    // Follows the same pattern as the fire write: flags and siren_time go in by value, and state
    // is a pointer passed to WriteSecurityParams.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.WriteSecurityParams(flags, siren_time, state); });
}

BVT_API bvt_status bvt_controller_begin_write_security_params(bvt_handle controller, uint8_t flags, uint8_t siren_time,
                                                              bvt_handle* command)
{
    // The start form takes only the two written values; state is collected by the end call.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_WriteSecurityParams(flags, siren_time, command); });
}

BVT_API bvt_status bvt_controller_end_write_security_params(bvt_handle command, uint8_t* state)
{
    // Static end call that fills state for the finished write.
    return CBVTController::End_WriteSecurityParams(command, state);
}

BVT_API bvt_status bvt_controller_read_ec_params(bvt_handle controller, uint8_t* param1, uint8_t* param2,
                                                 uint8_t* param3)
{
    // Three uint8_t values, named param1 to param3, come back through out-pointers.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadEcParams(param1, param2, param3); });
}

BVT_API bvt_status bvt_controller_begin_read_ec_params(bvt_handle controller, bvt_handle* command)
{
    // Start form; the bytes are collected by bvt_controller_end_read_ec_params.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadEcParams(command); });
}

BVT_API bvt_status bvt_controller_end_read_ec_params(bvt_handle command, uint8_t* param1, uint8_t* param2,
                                                     uint8_t* param3)
{
    // Fills the three bytes from the finished command.
    return CBVTController::End_ReadEcParams(command, param1, param2, param3);
}

BVT_API bvt_status bvt_controller_write_mode(bvt_handle controller, bvt_controller_mode mode)
{
    // Sends the mode by value.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.WriteMode(mode); });
}

BVT_API bvt_status bvt_controller_begin_write_mode(bvt_handle controller, bvt_controller_mode mode, bvt_handle* command)
{
    // Start form of the mode write.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_WriteMode(mode, command); });
}

BVT_API bvt_status bvt_controller_read_mode(bvt_handle controller, bvt_controller_mode* mode, uint8_t* flags)
{
    // The read returns the mode plus a flags byte that the write does not take.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadMode(mode, flags); });
}

BVT_API bvt_status bvt_controller_begin_read_mode(bvt_handle controller, bvt_handle* command)
{
    // Start form; mode and flags are collected by the end call.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadMode(command); });
}

BVT_API bvt_status bvt_controller_end_read_mode(bvt_handle command, bvt_controller_mode* mode, uint8_t* flags)
{
    // Fills mode and flags from the finished command.
    return CBVTController::End_ReadMode(command, mode, flags);
}

BVT_API bvt_status bvt_controller_write_configuration(bvt_handle controller, const void* data, size_t size)
{
    // The image is passed as untyped const void* with a byte size, while the read side returns
    // uint8_t bytes.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.WriteConfiguration(data, size); });
}

BVT_API bvt_status bvt_controller_begin_write_configuration(bvt_handle controller, const void* data, size_t size,
                                                            bvt_handle* command)
{
    // Start form; data and size are given when the command begins.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_WriteConfiguration(data, size, command); });
}

BVT_API bvt_status bvt_controller_read_configuration(bvt_handle controller, uint8_t* buffer, size_t* size)
{
    // Reads into the caller's byte buffer. size is passed by pointer to ReadConfiguration, as in
    // bvt_controller_read_lines.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.ReadConfiguration(buffer, size); });
}

BVT_API bvt_status bvt_controller_begin_read_configuration(bvt_handle controller, bvt_handle* command)
{
    // Start form; no buffer is taken here.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_ReadConfiguration(command); });
}

BVT_API bvt_status bvt_controller_end_read_configuration(bvt_handle command, const uint8_t** data, size_t* size)
{
    // Returns a pointer to const bytes and their size from the finished command.
    return CBVTController::End_ReadConfiguration(command, data, size);
}

BVT_API bvt_status bvt_controller_set_network_address(bvt_handle controller, uint8_t address)
{
    // The address is a uint8_t, so 0 to 255 is the range a caller can pass.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.SetNetworkAddress(address); });
}

BVT_API bvt_status bvt_controller_begin_set_network_address(bvt_handle controller, uint8_t address, bvt_handle* command)
{
    // Start form of the address change.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& ctr) { return ctr.Begin_SetNetworkAddress(address, command); });
}

}  // extern "C"
