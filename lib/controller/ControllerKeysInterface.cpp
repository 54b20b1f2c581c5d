// The flat interface of the controller key and event commands.
#include "controller/CBVTController.h"
#include "core/CBVTApp.h"
#include "core/OnHandle.h"

extern "C" {

BVT_API bvt_status bvt_controller_read_keys(bvt_handle controller, uint8_t bank, size_t first, bvt_key* keys,
                                            size_t count, size_t* done)
{
    // Finds the controller by its handle and hands the call to CBVTController::ReadKeys through
    // OnHandle. The lambda captures bank, first, keys, count and done by reference and passes them
    // on unchanged. The member's status becomes this function's result.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.ReadKeys(bank, first, keys, count, done); });
}

BVT_API bvt_status bvt_controller_begin_read_keys(bvt_handle controller, uint8_t bank, size_t first, size_t count,
                                                  bvt_handle* command)
{
    // Starts the same key read as a command. No key buffer is taken here; bank, first and count
    // are enough to begin. The handle written to command is the one that
    // bvt_controller_end_read_keys later receives.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.Begin_ReadKeys(bank, first, count, command); });
}

BVT_API bvt_status bvt_controller_end_read_keys(bvt_handle command, const bvt_key** keys, size_t* count)
{
    // Needs only the command handle, not the controller handle, so the static End_ReadKeys is
    // called directly with no controller lookup. The caller gets a pointer to const keys plus
    // their count, rather than filling a buffer of its own as the direct read does.
    return CBVTController::End_ReadKeys(command, keys, count);
}

BVT_API bvt_status bvt_controller_write_keys(bvt_handle controller, uint8_t bank, size_t first, const bvt_key* keys,
                                             size_t count, size_t* done, bvt_bool selected)
{
    // Same routing as the read. The extra selected flag is passed through unchanged as the last
    // argument of WriteKeys.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.WriteKeys(bank, first, keys, count, done, selected); });
}

BVT_API bvt_status bvt_controller_begin_write_keys(bvt_handle controller, uint8_t bank, size_t first,
                                                   const bvt_key* keys, size_t count, bvt_bool selected,
                                                   bvt_handle* command)
{
    // Unlike the start of a read, the keys to write are handed over when the command begins. The
    // matching end call reports only done.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.Begin_WriteKeys(bank, first, keys, count, selected, command); });
}

BVT_API bvt_status bvt_controller_end_write_keys(bvt_handle command, size_t* done)
{
    // Static end call, reached with the command handle alone.
    return CBVTController::End_WriteKeys(command, done);
}

BVT_API bvt_status bvt_controller_erase_keys(bvt_handle controller, uint8_t bank, size_t first, size_t count,
                                             size_t* done)
{
    // Names the cells to erase as a run: a start position first and a count within the bank.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.EraseKeys(bank, first, count, done); });
}

BVT_API bvt_status bvt_controller_begin_erase_keys(bvt_handle controller, uint8_t bank, size_t first, size_t count,
                                                   bvt_handle* command)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.Begin_EraseKeys(bank, first, count, command); });
}

BVT_API bvt_status bvt_controller_end_erase_keys(bvt_handle command, size_t* done)
{
    return CBVTController::End_EraseKeys(command, done);
}

BVT_API bvt_status bvt_controller_erase_keys2(bvt_handle controller, uint8_t bank, const size_t* cells, size_t count,
                                              size_t* done)
{
    // Takes cells, an array of count size_t values, where bvt_controller_erase_keys takes a start
    // position and a count.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.EraseKeys2(bank, cells, count, done); });
}

BVT_API bvt_status bvt_controller_begin_erase_keys2(bvt_handle controller, uint8_t bank, const size_t* cells,
                                                    size_t count, bvt_handle* command)
{
    // Start form of the array erase; the same cells pointer and count are passed when the command
    // begins.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.Begin_EraseKeys2(bank, cells, count, command); });
}

BVT_API bvt_status bvt_controller_end_erase_keys2(bvt_handle command, size_t* done)
{
    // Static end call that reports done for the array erase.
    return CBVTController::End_EraseKeys2(command, done);
}

BVT_API bvt_status bvt_controller_read_key_top_idx(bvt_handle controller, uint8_t bank, int64_t* index)
{
    // The result index is int64_t, a signed type, while the key positions everywhere else in this
    // interface are size_t.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.ReadKeyTopIdx(bank, index); });
}

BVT_API bvt_status bvt_controller_begin_read_key_top_idx(bvt_handle controller, uint8_t bank, bvt_handle* command)
{
    // Start form; only the bank is needed, and the index is collected later with the command
    // handle.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.Begin_ReadKeyTopIdx(bank, command); });
}

BVT_API bvt_status bvt_controller_end_read_key_top_idx(bvt_handle command, int64_t* index)
{
    return CBVTController::End_ReadKeyTopIdx(command, index);
}

BVT_API bvt_status bvt_controller_read_events(bvt_handle controller, size_t first, uint64_t* events, size_t count,
                                              size_t* done)
{
    // Event reads take no bank argument, unlike the key commands. Each event is a single uint64_t,
    // the unit that the event decoding functions accept through a pointer.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.ReadEvents(first, events, count, done); });
}

BVT_API bvt_status bvt_controller_begin_read_events(bvt_handle controller, size_t first, size_t count,
                                                    bvt_handle* command)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.Begin_ReadEvents(first, count, command); });
}

BVT_API bvt_status bvt_controller_end_read_events(bvt_handle command, const uint64_t** events, size_t* count)
{
    // Returns a pointer to const events and their count from the finished command, instead of
    // filling a caller buffer.
    return CBVTController::End_ReadEvents(command, events, count);
}

BVT_API bvt_status bvt_controller_write_event_read_idx(bvt_handle controller, size_t index)
{
    // Sends one index to the controller. The next function is its start form, which hands back a
    // command handle.
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.WriteEventReadIdx(index); });
}

BVT_API bvt_status bvt_controller_begin_write_event_read_idx(bvt_handle controller, size_t index, bvt_handle* command)
{
    return OnHandle(CBVTApp::GetControllerByHandle(controller),
                    [&](CBVTController& c) { return c.Begin_WriteEventReadIdx(index, command); });
}

}  // extern "C"
