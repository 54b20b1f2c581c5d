// One emulated access controller on a converter's line: identity, capability
// flags, a real memory image (main memory banks, clock block, extra area), the
// event ring, its clock, its command set, its bootloader and its faults.
//
// Every public method is safe to call from a test thread while the converter's
// thread feeds the line: all state is guarded by the line's mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emu/line/Frames.h"

namespace emu::line {

// Memory areas of a controller.
constexpr uint8_t kAreaMain = 0xA0;   // banks 0 and 1: keys and settings; bank 2: event ring
constexpr uint8_t kAreaClock = 0xD0;  // clock, event pointers, last key, switches, address
constexpr uint8_t kAreaExtra = 0xD1;  // 32 bytes, present with capability bit 12

constexpr uint16_t kKeyCellsStart = 192;
constexpr uint16_t kKeyTopAddress = 190;
constexpr size_t kClockBlockSize = 64;
constexpr uint8_t kEmergencyCell = 21;  // clock block: the old emergency-open switch
constexpr uint8_t kEmergencyOn = 0x73;
constexpr size_t kExtraAreaSize = 32;

// The controller's own encodings: two-digit BCD, and the 1-Wire CRC-8 that
// protects wide lock times, the power-control zone and the anti-passback cell.
uint8_t ToBcd(int n);
int FromBcd(uint8_t b);
uint8_t DallasCrc8(const uint8_t* p, size_t n);

// Capability flags, bit meanings as in the controller information record.
namespace cap {
constexpr uint32_t kModel2F = 1u << 0;  // Advanced information reply bit
constexpr uint32_t kReversedKeys = 1u << 1;
constexpr uint32_t kBankInKeyAddress = 1u << 2;
constexpr uint32_t kShortCells = 1u << 3;  // 4-byte key cells
constexpr uint32_t kPowerControl = 1u << 4;
constexpr uint32_t kCtrMode = 1u << 5;
constexpr uint32_t kBank1ZonesInBank0 = 1u << 6;
constexpr uint32_t kOldEmergency = 1u << 7;
constexpr uint32_t kConfig = 1u << 8;
constexpr uint32_t kFireSecurity = 1u << 9;  // also the extended state
constexpr uint32_t kApb = 1u << 10;
constexpr uint32_t kWideLockTimes = 1u << 11;
constexpr uint32_t kExtraArea = 1u << 12;
constexpr uint32_t kBit13 = 1u << 13;
}  // namespace cap

struct ControllerConfig
{
    int model = 3;  // model number (ModelTable.h)
    uint8_t modelCode = 0x25;
    int serial = 1000;    // long form (code x 1000000 + n) for long-serial models
    uint8_t address = 2;  // network address
    uint8_t fwMajor = 3;
    uint8_t fwMinor = 1;
    uint32_t caps = 0;           // capability flags (cap::)
    uint32_t bankSize = 0x8000;  // bytes per bank; a multiple of 8192 up to 65536
    uint8_t passPoint = 1;       // pass point code of the version reply
    bool reportsNoBank = false;  // the version reply names a bank of 0 (a device keeping no events)
    std::vector<std::string> infoLines;
    std::vector<uint8_t> configImage;  // answered to command 13 with capability bit 8
    int hubSerial = -1;                // >= 0: sits behind the TolvaNet hub with that serial number

    // Defaults for a model: its code, bank size and the capabilities such a
    // controller typically has with that firmware (power control and the
    // old emergency switch depend on the version, as the host's tables say).
    static ControllerConfig ForModel(int model, int serial, uint8_t address, uint8_t fwMajor = 3, uint8_t fwMinor = 1);
};

// Parameters that commands read and write, besides memory.
struct ControllerState
{
    uint8_t mode = 0;       // controller mode 0..3 (normal, blocking, free, waiting)
    uint8_t modeFlags = 0;  // reported above the mode bits of command 22
    uint8_t extB1 = 0, extState = 0, extB3 = 0, extB4 = 0, extB5 = 0;  // extended state
    bool fireMode = false;
    uint8_t fireExtra = 0, fireA = 0, fireB = 0;
    bool securityMode = false;
    bool alarm = false;
    uint8_t securityA = 0, securityB = 0;
    bool ecPower = false;
    uint8_t ecB = 0, ecC = 0;
    unsigned doorOpens = 0, exitOpens = 0, resets = 0;
    uint8_t hubScanStatus = 1;  // first byte of the hub's sub-network reply
};

enum class FaultKind
{
    None,
    Silent,        // no reply at all
    Refuse,        // a refusal in place of the reply
    Cut,           // the reply's first half only
    Garble,        // one byte in the middle of the reply flipped
    Late,          // the reply after `delay`
    WrongAddress,  // Normal/Pelso: another address; Advanced: another sequence number
};

struct Fault
{
    FaultKind kind = FaultKind::None;
    int count = -1;    // replies it applies to; -1: until cleared
    int command = -1;  // only requests with this command byte; -1: every request
    std::chrono::milliseconds delay{0};
    int skip = 0;  // replies (of that command) passed untouched first
};

// Firmware area a controller's bootloader asks for unless told otherwise: a
// write really transfers and stores an image whose trailer says 4096.
constexpr uint32_t kDefaultFirmwareArea = 4096;

// What the controller's bootloader does when firmware is written to it.
struct BootloaderConfig
{
    uint32_t areaSize = kDefaultFirmwareArea;  // firmware area length it asks for (the image's trailer value)
    uint8_t blockSize = 64;                    // bytes per data request
    int infoLines = 0;                         // information lines asked for before the data
    uint8_t result = 0;                        // end result: 0 done, else the bootloader's error code
    int busyReplies = 0;                       // "busy" answers before the first request
    bool refuseProg = false;                   // answers "PROG" without "BOOT"
    bool silentProg = false;                   // does not answer "PROG"
    int silentAfterBlock = -1;                 // swallows its answer to this data block (0-based)
    bool wholeBlocksOnly = false;              // a block shorter than asked for is asked for again
    int startChecksIgnored = 0;                // address checks left unanswered while the new firmware starts
    bool neverStarts = false;
    uint8_t newMajor = 0, newMinor = 0;  // version after a good write (0.0: unchanged)

    // A bootloader that asks for exactly the firmware area of this image
    // (its last 4 bytes, little-endian, give the area length).
    static BootloaderConfig ForImage(const std::vector<uint8_t>& image);
};

struct MemoryWrite
{
    uint8_t area;
    uint8_t bank;
    uint16_t address;
    std::vector<uint8_t> bytes;
};

// A controller's answer before framing.
struct CtrAnswer
{
    bool silent = true;
    ReplyPrefix prefix = ReplyPrefix::Plain;
    std::vector<uint8_t> payload;

    static CtrAnswer Data(std::vector<uint8_t> p) { return {false, ReplyPrefix::Plain, std::move(p)}; }
    static CtrAnswer Ack() { return {false, ReplyPrefix::Ack, {}}; }
    static CtrAnswer Nack() { return {false, ReplyPrefix::Nack, {}}; }
    static CtrAnswer Silence() { return {}; }
};

class EmulatedController
{
public:
    EmulatedController(const ControllerConfig& config, std::shared_ptr<std::recursive_mutex> mutex);

    // Identity
    ControllerConfig Config() const;
    int Serial() const;
    uint16_t VardekAddress() const;  // the 16-bit serial-number address
    uint8_t Address() const;
    void SetAddress(uint8_t address);
    bool IsElectronicLock() const;
    void SetCaps(uint32_t caps);
    void SetFirmwareVersion(uint8_t major, uint8_t minor);
    void SetInfoLines(const std::vector<std::string>& lines);
    // The configuration image of command 13; ConfigWritten tells whether the
    // host has written the one it holds now.
    void SetConfigImage(const std::vector<uint8_t>& image);
    bool ConfigWritten() const;
    uint32_t CellSize() const;  // 4 or 8
    uint32_t KeysPerBank() const;

    // Memory: banks 0..2 of the main area, bank 0 of the clock block and extra area.
    std::vector<uint8_t> ReadMemory(uint8_t area, uint8_t bank, uint32_t address, size_t length);
    void WriteMemory(uint8_t area, uint8_t bank, uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Dump(uint8_t area, uint8_t bank);
    // Memory writes made by the host (not by the test), in order; the most
    // recent kHostWritesKept.
    static constexpr size_t kHostWritesKept = 100000;
    std::vector<MemoryWrite> HostWrites() const;
    void ClearHostWrites();

    // Keys, in the controller's own cell format.
    void SetKey(uint8_t bank, uint32_t index, const std::array<uint8_t, 6>& number, uint8_t flags, uint8_t access);
    void EraseKey(uint8_t bank, uint32_t index);
    std::vector<uint8_t> KeyCell(uint8_t bank, uint32_t index);
    uint16_t KeyTopAddress(uint8_t bank);
    void SetLastKey(const std::array<uint8_t, 6>& number);

    // Clock: host time plus an offset, or frozen raw bytes. The host time
    // may come from elsewhere (a simulated clock, so that a run repeats).
    void SetTimeSource(std::function<std::time_t()> now);
    void SetClockOffset(std::chrono::seconds offset);
    std::chrono::seconds ClockOffset() const;
    void SetClockRaw(const std::array<uint8_t, 7>& bytes);  // frozen as given (may be invalid)
    std::tm ClockTime();

    // Event ring (bank 2), 8-byte records; pointers are byte addresses.
    uint32_t RingRecords() const;
    void AppendEvent(const std::array<uint8_t, 8>& record);
    // A record stamped with the controller's clock (`ago` before its time
    // now): code, two data bytes, month, day, hour, minute, second.
    void AddEvent(uint8_t code, uint8_t b1, uint8_t b2, std::chrono::seconds ago = {});
    // A passage: code with the direction in bit 0, key address of the cell
    // (bank in bit 0 with capability bit 2); a negative cell: no key.
    void AddPassageEvent(uint8_t code, bool exit, uint8_t bank, int cell, std::chrono::seconds ago = {});
    void AddKeyNumberEvent(const std::array<uint8_t, 6>& number);
    uint16_t EventWritePointer();
    uint16_t EventReadPointer();
    void SetEventPointers(uint16_t write, uint16_t read);

    ControllerState State() const;
    void SetState(const ControllerState& state);

    // Faults and timing.
    void SetFault(const Fault& fault);
    void ClearFault();
    void SetTurnaround(std::chrono::milliseconds delay);
    std::chrono::milliseconds Turnaround() const;

    // Bootloader.
    void SetBootloader(const BootloaderConfig& config);
    BootloaderConfig Bootloader() const;
    bool InBootloader() const;
    void EnterBootloader();
    std::vector<uint8_t> FlashedImage() const;  // firmware area as received
    std::map<int, std::string> FlashedInfoLines() const;
    bool FlashComplete() const;

    // ---- used by the line (mutex held by the caller) ----
    CtrAnswer OnCommand(uint8_t command, const std::vector<uint8_t>& data);
    CtrAnswer OnInfo(uint8_t line);                                // command 0xFD
    CtrAnswer OnAddressRequest(const std::vector<uint8_t>& data);  // command 0xF0
    CtrAnswer OnHubRequest(const std::vector<uint8_t>& data, const std::vector<int>& subSerials);
    CtrAnswer OnRangeProbe();
    std::vector<uint8_t> AdvancedInfo() const;  // payload of the Advanced information reply
    uint32_t AdvancedInfoValue() const;         // value field of that reply
    bool TakeFault(uint8_t command, Fault* out);
    bool AnswersRangeProbe() const;

private:
    using Lock = std::lock_guard<std::recursive_mutex>;
    std::vector<uint8_t>* _Area(uint8_t area, uint8_t bank);
    void _RenderClock();
    void _ClockWritten();
    void _UpdateKeyTop(uint8_t bank);
    void _Write(uint8_t area, uint8_t bank, uint32_t address, const uint8_t* p, size_t n, bool host);
    std::array<uint8_t, 5> _Stamp(std::chrono::seconds ago);
    CtrAnswer _MemoryRead(const std::vector<uint8_t>& data);
    CtrAnswer _MemoryWrite(const std::vector<uint8_t>& data);
    CtrAnswer _Program(const std::vector<uint8_t>& data);
    CtrAnswer _BootNext();
    uint8_t _AddressCell() const { return IsElectronicLock() ? 0x30 : 0x20; }

    std::shared_ptr<std::recursive_mutex> m_mutex;
    ControllerConfig m_cfg;
    ControllerState m_state;
    std::array<std::vector<uint8_t>, 3> m_main;
    std::vector<uint8_t> m_clock;
    std::vector<uint8_t> m_extra;
    std::vector<MemoryWrite> m_hostWrites;
    std::function<std::time_t()> m_now = [] { return std::time(nullptr); };
    long long m_clockOffset = 0;
    bool m_clockFrozen = false;
    bool m_configWritten = false;
    Fault m_fault;
    std::chrono::milliseconds m_turnaround{0};

    BootloaderConfig m_boot;
    bool m_inBoot = false;
    bool m_starting = false;  // new firmware starting: address checks left unanswered
    int m_startChecksLeft = 0;
    uint32_t m_bootOffset = 0;
    int m_bootInfoAsked = 0;
    int m_bootBusyLeft = 0;
    int m_bootBlocks = 0;
    bool m_flashDone = false;
    std::vector<uint8_t> m_flash;
    std::map<int, std::string> m_flashLines;
};

}  // namespace emu::line
