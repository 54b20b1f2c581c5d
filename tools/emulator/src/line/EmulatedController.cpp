/*
 * Emulates one access controller on the line. Its memory holds two key banks and an event ring
 * (main banks 0 to 2), a clock block and an optional extra area. It answers protocol requests
 * through OnCommand, OnInfo, OnAddressRequest, OnHubRequest and OnRangeProbe, each returning a
 * CtrAnswer. Public methods take the shared recursive mutex; the underscore helpers expect it to
 * be held already. The clock block is re-rendered from the time source plus an offset before it is
 * read, until a write freezes it or sets a new offset. Writes into key cells recompute the bank's
 * key top address. Command 254 drives a bootloader: _BootNext asks for info lines, then data
 * blocks, then reports a result, and on success the controller ignores a set number of address
 * requests while it "starts".
 */
#include "emu/line/EmulatedController.h"

#include <algorithm>
#include <cstring>

#include "emu/BoundedLog.h"
#include "emu/line/ModelTable.h"

namespace emu::line {

namespace {

// Both nibbles must be 0..9: 0x59 passes, 0x5A does not.
bool IsBcd(uint8_t b)
{
    return (b >> 4) <= 9 && (b & 15) <= 9;
}

// Marks unused key cells and the unused last-key bytes 12..17 of the clock block.
constexpr uint8_t kEmpty = 0x55;

// Capability flag bits carried by the capability byte of the version reply and
// of the Advanced information reply, from its bit 0 up.
constexpr int kCapByteBits[8] = {2, 3, 5, 6, 13, 9, 10, 11};

// Bit i of the result is set when caps has bit kCapByteBits[i]. For example, caps bits 2 and 9
// give 0x01|0x20 = 0x21.
uint8_t CapByte(uint32_t caps)
{
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i)
    {
        if (caps & (1u << kCapByteBits[i]))
            b |= static_cast<uint8_t>(1 << i);
    }
    return b;
}

}  // namespace

// Valid for 0..99: 59 gives 0x59.
uint8_t ToBcd(int n)
{
    return static_cast<uint8_t>((n / 10) << 4 | (n % 10));
}
// 0x59 gives 59. Non-BCD nibbles yield out-of-range digits, which is why _ClockWritten checks
// IsBcd first.
int FromBcd(uint8_t b)
{
    return (b >> 4 & 15) * 10 + (b & 15);
}

// 1-Wire CRC-8: polynomial x^8 + x^5 + x^4 + 1, reflected.
uint8_t DallasCrc8(const uint8_t* p, size_t n)
{
    // Starts from 0 and shifts data LSB first; 0x8C is the reflected form of the polynomial.
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i)
    {
        uint8_t b = p[i];
        for (int k = 0; k < 8; ++k)
        {
            bool mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix)
                crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

// An unknown model number falls back to model 3. Every code except 0x21 gets the standard flag
// set, and further flags depend on the code and firmware. Code 0x24 with firmware 3.1 gains both
// the emergency switch and power control, while with 2.4 it gains neither.
ControllerConfig ControllerConfig::ForModel(int model, int serial, uint8_t address, uint8_t fwMajor, uint8_t fwMinor)
{
    ControllerConfig c;
    c.fwMajor = fwMajor;
    c.fwMinor = fwMinor;
    const ModelEntry* e = FindModel(model);
    if (!e)
        e = FindModel(3);
    c.model = e->model;
    c.modelCode = e->code;
    c.bankSize = e->bankSize;
    c.serial = serial;
    c.address = address;
    if (c.modelCode != 0x21)
    {
        c.caps = cap::kBankInKeyAddress | cap::kCtrMode | cap::kFireSecurity | cap::kApb | cap::kWideLockTimes |
                 cap::kExtraArea;
    }
    if (IsElectronicLockCode(c.modelCode))
        c.caps |= cap::kShortCells;
    if (c.modelCode == 0x2F)
        c.caps |= cap::kModel2F;
    if (HasConfigImage(c.modelCode))
        c.caps |= cap::kConfig;
    if ((c.modelCode == 0x24 || c.modelCode == 0x25) && (c.fwMajor > 2 || (c.fwMajor == 2 && c.fwMinor >= 5)))
        c.caps |= cap::kOldEmergency;
    if (c.modelCode == 0x24 && c.fwMajor == 3)
        c.caps |= cap::kPowerControl;
    c.infoLines = {std::string(e->name), "S/N " + std::to_string(serial)};
    if (c.caps & cap::kConfig)
    {
        // The image's fill pattern is 1, 8, 15, ... (i*7+1, wrapping at a byte).
        c.configImage.resize(32);
        for (size_t i = 0; i < c.configImage.size(); ++i)
            c.configImage[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return c;
}

// Only areaSize comes from the image (its last four bytes, little-endian); images under four bytes
// leave every field at its default.
BootloaderConfig BootloaderConfig::ForImage(const std::vector<uint8_t>& image)
{
    BootloaderConfig b;
    if (image.size() >= 4)
    {
        size_t n = image.size();
        b.areaSize = static_cast<uint32_t>(image[n - 4] | image[n - 3] << 8 | image[n - 2] << 16 |
                                           static_cast<uint32_t>(image[n - 1]) << 24);
    }
    return b;
}

EmulatedController::EmulatedController(const ControllerConfig& config, std::shared_ptr<std::recursive_mutex> mutex)
    : m_mutex(mutex ? std::move(mutex) : std::make_shared<std::recursive_mutex>()), m_cfg(config)
{
    // The bank size is clamped to 8192..65536 whatever the config says.
    if (m_cfg.bankSize < 8192)
        m_cfg.bankSize = 8192;
    if (m_cfg.bankSize > 0x10000)
        m_cfg.bankSize = 0x10000;
    for (int b = 0; b < 2; ++b)
    {
        auto& m = m_main[b];
        m.assign(m_cfg.bankSize, 0);
        // Key banks 0 and 1 start with every key cell empty and the key top address pointing at
        // the first cell.
        std::fill(m.begin() + kKeyCellsStart, m.end(), kEmpty);
        m[kKeyTopAddress] = 0;
        m[kKeyTopAddress + 1] = static_cast<uint8_t>(kKeyCellsStart);
        // Lock times: open 3, open control 10, close control 5.
        if (m_cfg.caps & cap::kWideLockTimes)
        {
            const uint8_t wide[7] = {3, 0, 10, 0, 5, 0, 0x55};
            std::copy(wide, wide + 7, m.begin());
            m[7] = DallasCrc8(wide, 7);
        }
        else
        {
            m[0] = 3;
            m[1] = 10;
            m[2] = 5;
        }
        m[_AddressCell()] = m_cfg.address;
    }
    m_main[2].assign(m_cfg.bankSize, 0);
    // Bank 2 is the event ring, zero-filled.
    m_clock.assign(kClockBlockSize, 0);
    std::fill(m_clock.begin() + 12, m_clock.begin() + 18, kEmpty);
    m_clock[_AddressCell()] = m_cfg.address;
    m_extra.assign(kExtraAreaSize, 0);
    // Fills the time bytes, so the first read already shows the current time.
    _RenderClock();
}

// ---------------------------------------------------------------- identity

ControllerConfig EmulatedController::Config() const
{
    Lock l(*m_mutex);
    return m_cfg;
}
int EmulatedController::Serial() const
{
    Lock l(*m_mutex);
    return m_cfg.serial;
}

uint16_t EmulatedController::VardekAddress() const
{
    Lock l(*m_mutex);
    // Long serial numbers (model code x 1000000 + n) are addressed by n.
    int n = m_cfg.serial > 65534 ? m_cfg.serial % 1000000 : m_cfg.serial;
    // For example, serial 36000123 is addressed as 123.
    return static_cast<uint16_t>(n & 0xFFFF);
}

uint8_t EmulatedController::Address() const
{
    Lock l(*m_mutex);
    return m_cfg.address;
}

// Copies the address into the clock block and both key banks; the event bank has no address cell.
void EmulatedController::SetAddress(uint8_t address)
{
    Lock l(*m_mutex);
    m_cfg.address = address;
    uint8_t cell = _AddressCell();
    m_clock[cell] = address;
    m_main[0][cell] = address;
    m_main[1][cell] = address;
}

bool EmulatedController::IsElectronicLock() const
{
    return IsElectronicLockCode(m_cfg.modelCode);
}
void EmulatedController::SetCaps(uint32_t caps)
{
    Lock l(*m_mutex);
    m_cfg.caps = caps;
}

void EmulatedController::SetFirmwareVersion(uint8_t major, uint8_t minor)
{
    Lock l(*m_mutex);
    m_cfg.fwMajor = major;
    m_cfg.fwMinor = minor;
}

void EmulatedController::SetInfoLines(const std::vector<std::string>& lines)
{
    Lock l(*m_mutex);
    m_cfg.infoLines = lines;
}

void EmulatedController::SetConfigImage(const std::vector<uint8_t>& image)
{
    Lock l(*m_mutex);
    m_cfg.configImage = image;
    m_configWritten = false;
}

bool EmulatedController::ConfigWritten() const
{
    Lock l(*m_mutex);
    return m_configWritten;
}

uint32_t EmulatedController::CellSize() const
{
    Lock l(*m_mutex);
    return (m_cfg.caps & cap::kShortCells) ? 4 : 8;
}

// For example, bank 8192 with 8-byte cells holds (8192 - kKeyCellsStart) / 8 keys.
uint32_t EmulatedController::KeysPerBank() const
{
    Lock l(*m_mutex);
    return (m_cfg.bankSize - kKeyCellsStart) / CellSize();
}

// ---------------------------------------------------------------- memory

std::vector<uint8_t>* EmulatedController::_Area(uint8_t area, uint8_t bank)
{
    if (area == kAreaMain && bank < 3)
        return &m_main[bank];
    if (area == kAreaClock && bank == 0)
        return &m_clock;
    if (area == kAreaExtra && bank == 0 && (m_cfg.caps & cap::kExtraArea))
        return &m_extra;
    return nullptr;
}

// A start inside the area is clipped to its end; a start past it returns empty.
std::vector<uint8_t> EmulatedController::ReadMemory(uint8_t area, uint8_t bank, uint32_t address, size_t length)
{
    Lock l(*m_mutex);
    auto* m = _Area(area, bank);
    if (!m || address >= m->size())
        return {};
    if (area == kAreaClock)
        _RenderClock();
    size_t n = std::min(length, m->size() - address);
    return {m->begin() + address, m->begin() + static_cast<long>(address + n)};
}

// Not logged as a host write, but it still updates the clock offset and the key top address like a
// protocol write.
void EmulatedController::WriteMemory(uint8_t area, uint8_t bank, uint32_t address, const std::vector<uint8_t>& bytes)
{
    Lock l(*m_mutex);
    _Write(area, bank, address, bytes.data(), bytes.size(), false);
}

std::vector<uint8_t> EmulatedController::Dump(uint8_t area, uint8_t bank)
{
    Lock l(*m_mutex);
    auto* m = _Area(area, bank);
    if (!m)
        return {};
    if (area == kAreaClock)
        _RenderClock();
    return *m;
}

std::vector<MemoryWrite> EmulatedController::HostWrites() const
{
    Lock l(*m_mutex);
    return m_hostWrites;
}
void EmulatedController::ClearHostWrites()
{
    Lock l(*m_mutex);
    m_hostWrites.clear();
}

// Clips at the area end. The clock is rendered first, so time bytes not covered by the write keep
// the current time before bytes 0..6 are interpreted. Host writes are logged and trimmed to the
// last kHostWritesKept.
void EmulatedController::_Write(uint8_t area, uint8_t bank, uint32_t address, const uint8_t* p, size_t n, bool host)
{
    auto* m = _Area(area, bank);
    if (!m || address >= m->size())
        return;
    n = std::min(n, m->size() - address);
    if (area == kAreaClock)
        _RenderClock();
    std::memcpy(m->data() + address, p, n);
    if (host)
    {
        m_hostWrites.push_back({area, bank, static_cast<uint16_t>(address), {p, p + n}});
        KeepRecent(m_hostWrites, kHostWritesKept);
    }
    if (area == kAreaClock && address < 7)
        _ClockWritten();
    // The firmware keeps the key top address current as keys come and go,
    // unless the write itself set it.
    if (area == kAreaMain && bank < 2 && address + n > kKeyCellsStart &&
        !(address <= kKeyTopAddress && address + n > kKeyTopAddress))
        _UpdateKeyTop(bank);
}

// Scans from the last cell down to the highest non-empty one; holes below it are ignored. For
// example, with 8-byte cells and cells 0 and 5 used, top = 6 and the address is kKeyCellsStart +
// 48. A full bank stores 0, big-endian.
void EmulatedController::_UpdateKeyTop(uint8_t bank)
{
    auto& m = m_main[bank];
    uint32_t cell = (m_cfg.caps & cap::kShortCells) ? 4 : 8;
    uint32_t count = (static_cast<uint32_t>(m.size()) - kKeyCellsStart) / cell;
    uint32_t top = 0;  // cells up to here are in use
    for (uint32_t i = count; i > 0; --i)
    {
        const uint8_t* c = m.data() + kKeyCellsStart + (i - 1) * cell;
        if (!std::all_of(c, c + cell, [](uint8_t b) { return b == kEmpty; }))
        {
            top = i;
            break;
        }
    }
    uint32_t addr = kKeyCellsStart + top * cell;
    if (top == count)
        addr = 0;  // the bank is full
    m[kKeyTopAddress] = static_cast<uint8_t>(addr >> 8);
    m[kKeyTopAddress + 1] = static_cast<uint8_t>(addr);
}

// ---------------------------------------------------------------- keys

void EmulatedController::SetKey(uint8_t bank, uint32_t index, const std::array<uint8_t, 6>& number, uint8_t flags,
                                uint8_t access)
{
    Lock l(*m_mutex);
    bool rev = m_cfg.caps & cap::kReversedKeys;
    std::vector<uint8_t> c;
    if (CellSize() == 8)
    {
        c.assign(8, 0);
        for (int i = 0; i < 6; ++i)
            c[rev ? 5 - i : i] = number[i];
        c[6] = flags;
        c[7] = access;
    }
    else
    {
        c.assign(4, 0);
        for (int i = 0; i < 3; ++i)
            c[rev ? 2 - i : i] = number[i];
        c[3] = access;
    }
    _Write(kAreaMain, bank, kKeyCellsStart + index * CellSize(), c.data(), c.size(), false);
}

// Fills the cell with kEmpty, so _UpdateKeyTop treats it as free.
void EmulatedController::EraseKey(uint8_t bank, uint32_t index)
{
    Lock l(*m_mutex);
    std::vector<uint8_t> c(CellSize(), kEmpty);
    _Write(kAreaMain, bank, kKeyCellsStart + index * CellSize(), c.data(), c.size(), false);
}

std::vector<uint8_t> EmulatedController::KeyCell(uint8_t bank, uint32_t index)
{
    Lock l(*m_mutex);
    return ReadMemory(kAreaMain, bank, kKeyCellsStart + index * CellSize(), CellSize());
}

// Read big-endian; banks above 1 have no key top and return 0.
uint16_t EmulatedController::KeyTopAddress(uint8_t bank)
{
    Lock l(*m_mutex);
    if (bank > 1)
        return 0;
    return static_cast<uint16_t>(m_main[bank][kKeyTopAddress] << 8 | m_main[bank][kKeyTopAddress + 1]);
}

// The last presented key goes into clock bytes 12..17, reversed with kReversedKeys.
void EmulatedController::SetLastKey(const std::array<uint8_t, 6>& number)
{
    Lock l(*m_mutex);
    bool rev = m_cfg.caps & cap::kReversedKeys;
    for (int i = 0; i < 6; ++i)
        m_clock[12 + (rev ? 5 - i : i)] = number[i];
}

// ---------------------------------------------------------------- clock

void EmulatedController::_RenderClock()
{
    if (m_clockFrozen)
        return;
    std::time_t t = m_now() + static_cast<std::time_t>(m_clockOffset);
    std::tm tm{};
    localtime_r(&t, &tm);
    m_clock[0] = ToBcd(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    m_clock[1] = ToBcd(tm.tm_min);
    m_clock[2] = ToBcd(tm.tm_hour);
    m_clock[3] = static_cast<uint8_t>(tm.tm_wday == 0 ? 7 : tm.tm_wday);  // Monday 1 .. Sunday 7
    m_clock[4] = ToBcd(tm.tm_mday);
    m_clock[5] = ToBcd(tm.tm_mon + 1);
    m_clock[6] = ToBcd(tm.tm_year % 100);
}

// Bit 7 of the seconds byte stops the clock, as does any non-BCD or out-of-range field; both
// freeze it. Otherwise the written time becomes an offset from now, so later renders run on from
// it. The weekday byte is ignored and the year is taken as 20yy. For example, writing 12:00:00 at
// 11:00:00 gives an offset of +3600.
void EmulatedController::_ClockWritten()
{
    const uint8_t* c = m_clock.data();
    bool stop = c[0] & 0x80;
    uint8_t secB = c[0] & 0x7F;
    bool bcd = IsBcd(secB) && IsBcd(c[1]) && IsBcd(c[2]) && IsBcd(c[4]) && IsBcd(c[5]) && IsBcd(c[6]);
    int sec = FromBcd(secB), min = FromBcd(c[1]), hour = FromBcd(c[2]);
    int day = FromBcd(c[4]), mon = FromBcd(c[5]), year = FromBcd(c[6]);
    bool valid = bcd && sec <= 59 && min <= 59 && hour <= 23 && day >= 1 && day <= 31 && mon >= 1 && mon <= 12;
    if (stop || !valid)
    {
        m_clockFrozen = true;
        return;
    }
    std::tm tm{};
    tm.tm_sec = sec;
    tm.tm_min = min;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = mon - 1;
    tm.tm_year = 100 + year;
    // -1 lets mktime decide whether daylight saving applies.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    m_clockOffset = static_cast<long long>(t) - static_cast<long long>(m_now());
    m_clockFrozen = false;
}

void EmulatedController::SetTimeSource(std::function<std::time_t()> now)
{
    Lock l(*m_mutex);
    m_now = std::move(now);
}

void EmulatedController::SetClockOffset(std::chrono::seconds offset)
{
    Lock l(*m_mutex);
    m_clockOffset = offset.count();
    m_clockFrozen = false;
    _RenderClock();
}

std::chrono::seconds EmulatedController::ClockOffset() const
{
    Lock l(*m_mutex);
    return std::chrono::seconds(m_clockOffset);
}

// The bytes are not validated, and the clock stays frozen until SetClockOffset or a valid clock
// write.
void EmulatedController::SetClockRaw(const std::array<uint8_t, 7>& bytes)
{
    Lock l(*m_mutex);
    std::copy(bytes.begin(), bytes.end(), m_clock.begin());
    m_clockFrozen = true;
}

std::tm EmulatedController::ClockTime()
{
    Lock l(*m_mutex);
    _RenderClock();
    std::tm tm{};
    tm.tm_sec = FromBcd(m_clock[0] & 0x7F);
    tm.tm_min = FromBcd(m_clock[1]);
    tm.tm_hour = FromBcd(m_clock[2]);
    // Byte value 7 (Sunday) maps to tm_wday 0.
    tm.tm_wday = m_clock[3] % 7;
    tm.tm_mday = FromBcd(m_clock[4]);
    tm.tm_mon = FromBcd(m_clock[5]) - 1;
    tm.tm_year = 100 + FromBcd(m_clock[6]);
    return tm;
}

// ---------------------------------------------------------------- events

uint32_t EmulatedController::RingRecords() const
{
    Lock l(*m_mutex);
    // Each event record is 8 bytes, so an 8192-byte bank holds 1024 records.
    return static_cast<uint32_t>(m_main[2].size() / 8);
}

uint16_t EmulatedController::EventWritePointer()
{
    Lock l(*m_mutex);
    // Clock bytes 8..9 hold the write pointer and 10..11 the read pointer, big-endian byte offsets
    // into bank 2.
    return static_cast<uint16_t>(m_clock[8] << 8 | m_clock[9]);
}

uint16_t EmulatedController::EventReadPointer()
{
    Lock l(*m_mutex);
    return static_cast<uint16_t>(m_clock[10] << 8 | m_clock[11]);
}

void EmulatedController::SetEventPointers(uint16_t write, uint16_t read)
{
    Lock l(*m_mutex);
    m_clock[8] = static_cast<uint8_t>(write >> 8);
    m_clock[9] = static_cast<uint8_t>(write);
    m_clock[10] = static_cast<uint8_t>(read >> 8);
    m_clock[11] = static_cast<uint8_t>(read);
}

void EmulatedController::AppendEvent(const std::array<uint8_t, 8>& record)
{
    Lock l(*m_mutex);
    uint32_t ring = static_cast<uint32_t>(m_main[2].size());
    uint32_t w = EventWritePointer();
    uint32_t r = EventReadPointer();
    // A misaligned or out-of-range write pointer restarts at 0. With an 8192-byte ring, writing at
    // 8184 wraps the pointer to 0.
    if (w % 8 != 0 || w + 8 > ring)
        w = 0;
    std::copy(record.begin(), record.end(), m_main[2].begin() + w);
    w = (w + 8) % ring;
    // A full ring loses its oldest record.
    if (w == r)
        r = (r + 8) % ring;
    SetEventPointers(static_cast<uint16_t>(w), static_cast<uint16_t>(r));
}

// Returns month, day, hour, minute and second in BCD. With ago 0 or a frozen clock the stamp is
// copied from the clock block, so a frozen clock ignores ago.
std::array<uint8_t, 5> EmulatedController::_Stamp(std::chrono::seconds ago)
{
    _RenderClock();
    if (ago.count() == 0 || m_clockFrozen)
        return {m_clock[5], m_clock[4], m_clock[2], m_clock[1], static_cast<uint8_t>(m_clock[0] & 0x7F)};
    std::time_t t = m_now() + static_cast<std::time_t>(m_clockOffset - ago.count());
    std::tm tm{};
    localtime_r(&t, &tm);
    return {ToBcd(tm.tm_mon + 1), ToBcd(tm.tm_mday), ToBcd(tm.tm_hour), ToBcd(tm.tm_min),
            ToBcd(tm.tm_sec > 59 ? 59 : tm.tm_sec)};
}

void EmulatedController::AddEvent(uint8_t code, uint8_t b1, uint8_t b2, std::chrono::seconds ago)
{
    Lock l(*m_mutex);
    auto s = _Stamp(ago);
    // A record is the code, two data bytes, then the five stamp bytes.
    AppendEvent({code, b1, b2, s[0], s[1], s[2], s[3], s[4]});
}

// Bit 0 of the code carries the direction, and the key cell address goes big-endian in b1 and b2.
// With kBankInKeyAddress the bank is ORed into bit 0 of that address. For example, cell 2 with
// 8-byte cells in bank 1 gives kKeyCellsStart+16 | 1. A negative cell gives address 0.
void EmulatedController::AddPassageEvent(uint8_t code, bool exit, uint8_t bank, int cell, std::chrono::seconds ago)
{
    Lock l(*m_mutex);
    uint32_t address = 0;
    if (cell >= 0)
    {
        address = kKeyCellsStart + static_cast<uint32_t>(cell) * CellSize();
        if (m_cfg.caps & cap::kBankInKeyAddress)
            address |= bank & 1u;
    }
    AddEvent(static_cast<uint8_t>((code & 0xFE) | (exit ? 1 : 0)), static_cast<uint8_t>(address >> 8),
             static_cast<uint8_t>(address), ago);
}

void EmulatedController::AddKeyNumberEvent(const std::array<uint8_t, 6>& number)
{
    Lock l(*m_mutex);
    // Code 85 with no time stamp: the number fills bytes 2..7, or runs 7..2 with kReversedKeys.
    std::array<uint8_t, 8> r{85, 0, 0, 0, 0, 0, 0, 0};
    bool rev = m_cfg.caps & cap::kReversedKeys;
    for (int i = 0; i < 6; ++i)
        r[rev ? 7 - i : 2 + i] = number[i];
    AppendEvent(r);
}

// ---------------------------------------------------------------- state, faults

ControllerState EmulatedController::State() const
{
    Lock l(*m_mutex);
    return m_state;
}
void EmulatedController::SetState(const ControllerState& state)
{
    Lock l(*m_mutex);
    m_state = state;
}
void EmulatedController::SetFault(const Fault& fault)
{
    Lock l(*m_mutex);
    m_fault = fault;
}
void EmulatedController::ClearFault()
{
    Lock l(*m_mutex);
    m_fault = Fault{};
}
void EmulatedController::SetTurnaround(std::chrono::milliseconds d)
{
    Lock l(*m_mutex);
    m_turnaround = d;
}
std::chrono::milliseconds EmulatedController::Turnaround() const
{
    Lock l(*m_mutex);
    return m_turnaround;
}

// A negative command matches every command. skip lets that many matching calls pass before firing,
// and a negative count is never decremented, so it keeps firing. The copy returned holds the count
// after decrementing.
bool EmulatedController::TakeFault(uint8_t command, Fault* out)
{
    Lock l(*m_mutex);
    if (m_fault.kind == FaultKind::None || m_fault.count == 0)
        return false;
    if (m_fault.command >= 0 && m_fault.command != command)
        return false;
    if (m_fault.skip > 0)
    {
        --m_fault.skip;
        return false;
    }
    if (m_fault.count > 0)
        --m_fault.count;
    *out = m_fault;
    return true;
}

bool EmulatedController::AnswersRangeProbe() const
{
    Lock l(*m_mutex);
    // Only controllers without a hub serial (negative) answer, and not while in the bootloader or
    // starting.
    return m_cfg.hubSerial < 0 && !m_inBoot && !m_starting;
}

// ---------------------------------------------------------------- commands

CtrAnswer EmulatedController::OnCommand(uint8_t command, const std::vector<uint8_t>& data)
{
    Lock l(*m_mutex);
    // Command 254 reaches the bootloader even while it is active; every other command is silent in
    // boot or while starting.
    if (command == 254)
        return _Program(data);
    if (m_inBoot || m_starting)
        return CtrAnswer::Silence();
    const uint32_t caps = m_cfg.caps;
    const bool oldMem = UsesOldMemoryCommands(m_cfg.modelCode);
    // A missing byte counts as off.
    auto on = [&](size_t i) { return data.size() > i && data[i] != 0; };
    switch (command)
    {
    case 1:
    {
        if (!(caps & cap::kFireSecurity))
            return CtrAnswer::Nack();
        // The state flags follow the modes the host switched: security (bit
        // 3), fire (bit 6) and the old emergency-open switch (bit 7).
        uint8_t state = static_cast<uint8_t>((m_state.extState & ~0x30) | (m_state.mode & 3) << 4);
        if (m_state.securityMode)
            state |= 0x08;
        if (m_state.fireMode)
            state |= 0x40;
        if (m_clock[kEmergencyCell] == kEmergencyOn)
            state |= 0x80;
        return CtrAnswer::Data({5, m_state.extB1, state, m_state.extB3, m_state.extB4, m_state.extB5});
    }
    case 2:
    case 4:
        // Models with old memory commands use 4 and 5 instead of 2 and 3; the other pair answers
        // Nack.
        if ((command == 4) != oldMem)
            return CtrAnswer::Nack();
        return _MemoryRead(data);
    case 3:
    case 5:
        if ((command == 5) != oldMem)
            return CtrAnswer::Nack();
        return _MemoryWrite(data);
    case 7:
        ++m_state.doorOpens;
        if (on(0))
            ++m_state.exitOpens;
        return CtrAnswer::Ack();
    case 9:
    {
        uint8_t rev = 0;
        if (caps & cap::kReversedKeys)
            rev = (caps & cap::kBank1ZonesInBank0) ? 0x01 : 0x10;
        const uint32_t banks = m_cfg.reportsNoBank ? 0 : m_cfg.bankSize / 8192;
        return CtrAnswer::Data({static_cast<uint8_t>(banks << 4), rev, CapByte(caps), 0, m_cfg.passPoint});
    }
    case 11:
    {
        ++m_state.resets;
        // A reset takes the network address stored in the clock block.
        uint8_t a = m_clock[_AddressCell()];
        if (a != m_cfg.address)
            SetAddress(a);
        return CtrAnswer::Ack();
    }
    case 13:
        if (!(caps & cap::kConfig))
            return CtrAnswer::Nack();
        // Empty data reads the image; any data replaces it whole and marks it written.
        if (data.empty())
            return CtrAnswer::Data(m_cfg.configImage);
        m_cfg.configImage = data;
        m_configWritten = true;
        return CtrAnswer::Ack();
    case 16:
        if (!(caps & cap::kPowerControl))
            return CtrAnswer::Nack();
        m_state.ecPower = on(0);
        return CtrAnswer::Ack();
    case 17:
        if (!(caps & cap::kPowerControl))
            return CtrAnswer::Nack();
        return CtrAnswer::Data({static_cast<uint8_t>(m_state.ecPower ? 1 : 0), m_state.ecB, m_state.ecC});
    case 18:
        if (!(caps & cap::kFireSecurity))
            return CtrAnswer::Nack();
        m_state.fireMode = on(0);
        return CtrAnswer::Ack();
    case 19:
        if (!(caps & cap::kFireSecurity))
            return CtrAnswer::Nack();
        if (data.size() >= 2)
        {
            m_state.fireA = data[0];
            m_state.fireB = data[1];
        }
        return CtrAnswer::Data(
            {static_cast<uint8_t>(m_state.fireMode ? 1 : 0), m_state.fireExtra, m_state.fireA, m_state.fireB});
    case 20:
        if (!(caps & cap::kFireSecurity) || data.empty() || data[0] > 3)
            return CtrAnswer::Nack();
        // 0 or 1 switches security mode off or on; 2 or 3 switches the alarm off or on.
        if (data[0] < 2)
            m_state.securityMode = data[0] == 1;
        else
            m_state.alarm = data[0] == 3;
        return CtrAnswer::Ack();
    case 21:
        if (!(caps & cap::kFireSecurity))
            return CtrAnswer::Nack();
        if (data.size() >= 2)
        {
            m_state.securityA = data[0];
            m_state.securityB = data[1];
        }
        return CtrAnswer::Data({static_cast<uint8_t>((m_state.securityMode ? 1 : 0) | (m_state.alarm ? 2 : 0)),
                                m_state.securityA, m_state.securityB});
    case 22:
        if (!(caps & cap::kCtrMode))
            return CtrAnswer::Nack();
        if (data.empty())
            return CtrAnswer::Data({static_cast<uint8_t>((m_state.mode & 3) | m_state.modeFlags << 2)});
        m_state.mode = data[0] & 3;
        return CtrAnswer::Data({m_state.mode});
    default: return CtrAnswer::Nack();
    }
}

// The request is bank, area, length and a big-endian address. Unlike ReadMemory, a range that runs
// past the area is refused rather than clipped.
CtrAnswer EmulatedController::_MemoryRead(const std::vector<uint8_t>& d)
{
    if (d.size() < 5)
        return CtrAnswer::Nack();
    uint8_t bank = d[0], area = d[1];
    size_t length = d[2];
    uint32_t address = static_cast<uint32_t>(d[3] << 8 | d[4]);
    auto* m = _Area(area, bank);
    if (!m || address + length > m->size())
        return CtrAnswer::Nack();
    if (area == kAreaClock)
        _RenderClock();
    return CtrAnswer::Data({m->begin() + address, m->begin() + static_cast<long>(address + length)});
}

CtrAnswer EmulatedController::_MemoryWrite(const std::vector<uint8_t>& d)
{
    if (d.size() < 5)
        return CtrAnswer::Nack();
    uint8_t bank = d[0], area = d[1];
    size_t length = d[2];
    uint32_t address = static_cast<uint32_t>(d[3] << 8 | d[4]);
    auto* m = _Area(area, bank);
    // The payload must hold at least length bytes; extra bytes are ignored.
    if (!m || d.size() - 5 < length || address + length > m->size())
        return CtrAnswer::Nack();
    _Write(area, bank, address, d.data() + 5, length, true);
    return CtrAnswer::Ack();
}

CtrAnswer EmulatedController::OnInfo(uint8_t line)
{
    Lock l(*m_mutex);
    if (m_starting)
        return CtrAnswer::Silence();
    if (line == 0)
    {
        uint16_t sn = VardekAddress();
        uint8_t lines = static_cast<uint8_t>(std::min<size_t>(m_cfg.infoLines.size(), 0x3F));
        return CtrAnswer::Data({0, m_cfg.modelCode, m_cfg.fwMajor, m_cfg.fwMinor,
                                static_cast<uint8_t>(lines | (m_inBoot ? 0x80 : 0)), m_cfg.address, 0,
                                static_cast<uint8_t>(sn), static_cast<uint8_t>(sn >> 8)});
    }
    if (m_inBoot)
        return CtrAnswer::Silence();
    std::vector<uint8_t> p{line};
    if (line <= m_cfg.infoLines.size())
    {
        const std::string& t = m_cfg.infoLines[line - 1];
        p.insert(p.end(), t.begin(), t.end());
    }
    return CtrAnswer::Data(std::move(p));
}

// While starting, the first startChecksLeft requests stay silent and the next one ends the start;
// neverStarts keeps it silent. Otherwise data[0] must be 1, and an optional data[1] sets a new
// address before the reply {1, address}.
CtrAnswer EmulatedController::OnAddressRequest(const std::vector<uint8_t>& data)
{
    Lock l(*m_mutex);
    if (m_inBoot)
        return CtrAnswer::Silence();
    if (m_starting)
    {
        if (m_boot.neverStarts)
            return CtrAnswer::Silence();
        if (m_startChecksLeft > 0)
        {
            --m_startChecksLeft;
            return CtrAnswer::Silence();
        }
        m_starting = false;
    }
    if (data.empty() || data[0] != 1)
        return CtrAnswer::Nack();
    if (data.size() >= 2)
        SetAddress(data[1]);
    return CtrAnswer::Data({1, m_cfg.address});
}

// Only model code 0x27 answers. 0,0,0,1 returns the scan status and the number of subordinates. A
// request with d[1] == 1 returns subordinate d[0]'s serial, low 16 bits little-endian.
CtrAnswer EmulatedController::OnHubRequest(const std::vector<uint8_t>& d, const std::vector<int>& subs)
{
    Lock l(*m_mutex);
    if (m_cfg.modelCode != 0x27 || m_inBoot || m_starting || d.size() < 4)
        return CtrAnswer::Silence();
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1)
        return CtrAnswer::Data({m_state.hubScanStatus, static_cast<uint8_t>(subs.size())});
    if (d[1] == 1)
    {
        if (d[0] >= subs.size())
            return CtrAnswer::Nack();
        int sn = subs[d[0]];
        return CtrAnswer::Data({static_cast<uint8_t>(sn), static_cast<uint8_t>(sn >> 8)});
    }
    return CtrAnswer::Nack();
}

CtrAnswer EmulatedController::OnRangeProbe()
{
    Lock l(*m_mutex);
    if (!AnswersRangeProbe())
        return CtrAnswer::Silence();
    return CtrAnswer::Data({m_cfg.modelCode});
}

std::vector<uint8_t> EmulatedController::AdvancedInfo() const
{
    Lock l(*m_mutex);
    uint8_t bankCode = 0;
    // Counts how many doublings of 16384 reach the bank size: 8192 and 16384 give 0, 32768 gives
    // 1, 65536 gives 2.
    while (bankCode < 3 && (16384u << bankCode) < m_cfg.bankSize)
        ++bankCode;
    // The long-serial form applies only to models with long serials; byte 13 then carries n's bits
    // above 16.
    bool longSn = m_cfg.serial > 65534 && HasLongSerial(m_cfg.modelCode);
    uint32_t n = static_cast<uint32_t>(longSn ? m_cfg.serial % 1000000 : m_cfg.serial);
    std::vector<uint8_t> p(16, 0);
    p[0] = m_cfg.modelCode;
    p[1] = static_cast<uint8_t>(bankCode | ((m_cfg.caps & cap::kReversedKeys) ? 0x08 : 0) |
                                ((m_cfg.caps & cap::kModel2F) ? 0x40 : 0));
    p[2] = m_cfg.fwMajor;
    p[3] = m_cfg.fwMinor;
    p[10] = CapByte(m_cfg.caps);
    p[11] = longSn ? 0x08 : 0;
    p[12] = m_cfg.passPoint;
    p[13] = static_cast<uint8_t>(n >> 16);
    return p;
}

uint32_t EmulatedController::AdvancedInfoValue() const
{
    Lock l(*m_mutex);
    uint32_t n = static_cast<uint32_t>(m_cfg.serial > 65534 ? m_cfg.serial % 1000000 : m_cfg.serial);
    // For example, serial 1000 at address 2 gives 0x03E802.
    return (n & 0xFFFF) << 8 | m_cfg.address;
}

// ---------------------------------------------------------------- bootloader

void EmulatedController::SetBootloader(const BootloaderConfig& config)
{
    Lock l(*m_mutex);
    m_boot = config;
}

BootloaderConfig EmulatedController::Bootloader() const
{
    Lock l(*m_mutex);
    return m_boot;
}

bool EmulatedController::InBootloader() const
{
    Lock l(*m_mutex);
    return m_inBoot;
}

// Restarts the upload from offset 0 with a zeroed flash image of areaSize bytes and clears the
// starting state.
void EmulatedController::EnterBootloader()
{
    Lock l(*m_mutex);
    m_inBoot = true;
    m_starting = false;
    m_bootOffset = 0;
    m_bootInfoAsked = 0;
    m_bootBusyLeft = m_boot.busyReplies;
    m_bootBlocks = 0;
    m_flashDone = false;
    m_flash.assign(m_boot.areaSize, 0);
    m_flashLines.clear();
}

std::vector<uint8_t> EmulatedController::FlashedImage() const
{
    Lock l(*m_mutex);
    return m_flash;
}
std::map<int, std::string> EmulatedController::FlashedInfoLines() const
{
    Lock l(*m_mutex);
    return m_flashLines;
}
bool EmulatedController::FlashComplete() const
{
    Lock l(*m_mutex);
    return m_flashDone;
}

// PROG answers NOPE, silence or BOOT as configured, entering the bootloader on BOOT. Other
// requests need the bootloader to be active. Type 1 carries a 3-byte little-endian offset and a
// count capped to the payload; bytes are stored only if they fit. Type 2 stores an info line by
// number.
CtrAnswer EmulatedController::_Program(const std::vector<uint8_t>& d)
{
    auto is = [&](const char* word) { return d.size() >= 4 && std::memcmp(d.data(), word, 4) == 0; };
    if (is("PROG"))
    {
        if (m_boot.silentProg)
            return CtrAnswer::Silence();
        if (m_boot.refuseProg)
            return CtrAnswer::Data({'N', 'O', 'P', 'E'});
        if (!m_inBoot)
            EnterBootloader();
        return CtrAnswer::Data({'B', 'O', 'O', 'T'});
    }
    if (!m_inBoot)
        return CtrAnswer::Nack();
    if (is("NEXT"))
        return _BootNext();
    if (!d.empty() && d[0] == 1 && d.size() >= 5)
    {
        uint32_t off = static_cast<uint32_t>(d[1] | d[2] << 8 | d[3] << 16);
        size_t n = std::min<size_t>(d[4], d.size() - 5);
        if (off + n <= m_flash.size())
            std::copy(d.begin() + 5, d.begin() + 5 + static_cast<long>(n), m_flash.begin() + off);
        // A block other than the one asked for is asked for again.
        const uint32_t asked = std::min<uint32_t>(m_boot.blockSize, m_boot.areaSize - m_bootOffset);
        // Progress advances only for a block at the asked offset, and under wholeBlocksOnly only
        // for a full-length one.
        if (off == m_bootOffset && (!m_boot.wholeBlocksOnly || n >= asked))
            m_bootOffset = off + static_cast<uint32_t>(n);
        // silentAfterBlock counts received data blocks from 0, including ones asked for again.
        int block = m_bootBlocks++;
        if (block == m_boot.silentAfterBlock)
            return CtrAnswer::Silence();
        return _BootNext();
    }
    if (!d.empty() && d[0] == 2 && d.size() >= 2)
    {
        m_flashLines[d[1]] = std::string(d.begin() + 2, d.end());
        return _BootNext();
    }
    return CtrAnswer::Nack();
}

// Requests go in this order: busy replies {0x80,0}, info lines {2,n} for n = 1..infoLines, data
// blocks {1, offset little-endian, length}, then {0xFF, result}. With areaSize 600 and blockSize
// 256, it asks 256 bytes at 0, 256 at 256 and 88 at 512. Result 0 leaves boot for the starting
// state and applies the new firmware version if either part is nonzero; any other result stays in
// boot.
CtrAnswer EmulatedController::_BootNext()
{
    if (m_bootBusyLeft > 0)
    {
        --m_bootBusyLeft;
        return CtrAnswer::Data({0x80, 0});
    }
    if (m_bootInfoAsked < m_boot.infoLines)
    {
        ++m_bootInfoAsked;
        return CtrAnswer::Data({2, static_cast<uint8_t>(m_bootInfoAsked)});
    }
    if (m_bootOffset < m_boot.areaSize)
    {
        uint32_t n = std::min<uint32_t>(m_boot.blockSize, m_boot.areaSize - m_bootOffset);
        return CtrAnswer::Data({1, static_cast<uint8_t>(m_bootOffset), static_cast<uint8_t>(m_bootOffset >> 8),
                                static_cast<uint8_t>(m_bootOffset >> 16), static_cast<uint8_t>(n)});
    }
    m_flashDone = true;
    if (m_boot.result == 0)
    {
        m_inBoot = false;
        m_starting = true;
        m_startChecksLeft = m_boot.startChecksIgnored;
        if (m_boot.newMajor || m_boot.newMinor)
        {
            m_cfg.fwMajor = m_boot.newMajor;
            m_cfg.fwMinor = m_boot.newMinor;
        }
    }
    return CtrAnswer::Data({0xFF, m_boot.result});
}

}  // namespace emu::line
