/*
 * Maps named text settings onto changes to an EmulatedController: key cells, event records, clock,
 * state, zone cells and faults. ApplySetting finds the entry, checks the argument count against
 * its minimum and maximum, then runs its handler, so handlers may index their arguments up to that
 * count without further checks. Each handler returns "" or a reason. It reads and checks every
 * argument before changing anything, with FirstError for the order and EditState or local copies
 * for the commit. The same table also produces the setting list and the help text.
 */
#include "emu/line/ControllerSettings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace emu::line {

namespace {

using Args = std::vector<std::string>;
using Apply = std::string (*)(EmulatedController&, const Args&);

// Byte addresses of 8-byte cells in a bank's main memory; zones and mode zones are arrays of such
// cells.
constexpr uint16_t kLockTimesAt = 0;
constexpr uint16_t kBank1ZonesInBank0At = 48;
constexpr uint16_t kModeZonesAt = 104;
constexpr uint16_t kZonesAt = 120;
// Equals kZonesAt + 8 * 6.
constexpr uint16_t kPowerZoneAt = 168;  // zone 6 of bank 0
constexpr uint16_t kApbAt = 176;
constexpr size_t kConfigImageMax = 240;  // what one reply line can carry
constexpr int kZones = 7;
constexpr int kModeZones = 2;
constexpr uint8_t kDefaultPassageCode = 4;  // key found, door opened

// ---------------------------------------------------------------- argument parsers

std::string Bad(const std::string& what, const std::string& text)
{
    // Every parser error shares this form, for example "bad bank (0 or 1): 2".
    return "bad " + what + ": " + text;
}

// Each parser returns "" or the reason.
std::string Num(const std::string& text, long long min, long long max, const char* what, long long* out)
{
    // Bounds are inclusive; the range is added so the user sees what would have been accepted.
    if (!ParseNumber(text, min, max, out))
        return Bad(what, text) + " (" + std::to_string(min) + ".." + std::to_string(max) + ")";
    return "";
}

template <typename T>
std::string Num(const std::string& text, long long min, long long max, const char* what, T* out)
{
    // The range is checked on a long long before the cast, so callers pick min and max that fit T.
    long long v = 0;
    std::string error = Num(text, min, max, what, &v);
    if (error.empty())
        *out = static_cast<T>(v);
    return error;
}

std::string OnOff(const std::string& text, bool* on)
{
    // Only these four exact words are accepted; "ON" or "yes" are errors.
    if (text == "on" || text == "1")
        *on = true;
    else if (text == "off" || text == "0")
        *on = false;
    else
        return Bad("switch (on or off)", text);
    return "";
}

// Exactly N bytes as 2 x N hex digits.
template <size_t N>
std::string HexArray(const std::string& text, const char* what, std::array<uint8_t, N>* out)
{
    std::vector<uint8_t> bytes;
    // ParseHexBytes wants exactly 2 × N hex digits, so a short or long text fails rather than
    // being padded.
    if (!ParseHexBytes(text, N, &bytes))
        return Bad(std::string(what) + " (" + std::to_string(2 * N) + " hex digits)", text);
    std::copy(bytes.begin(), bytes.end(), out->begin());
    return "";
}

std::string KeyNumber(const std::string& text, std::array<uint8_t, 6>* number)
{
    return HexArray(text, "key number", number);
}

// "HHMM", 0000 to 2359.
std::string Time(const std::string& text, uint8_t* hour, uint8_t* minute)
{
    // Both the length and digit checks run before stoi, so stoi cannot throw here.
    if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(c); }))
        return Bad("time (HHMM)", text);
    int h = std::stoi(text.substr(0, 2)), m = std::stoi(text.substr(2));
    // "2359" passes, while "2400" and "1260" fail.
    if (h > 23 || m > 59)
        return Bad("time (HHMM)", text);
    *hour = static_cast<uint8_t>(h);
    *minute = static_cast<uint8_t>(m);
    return "";
}

std::string Bank(const std::string& text, uint8_t* bank)
{
    return Num(text, 0, 1, "bank (0 or 1)", bank);
}

// Runs the checks in order and stops at the first failure.
template <typename... Checks>
std::string FirstError(Checks&&... checks)
{
    std::string error;
    ((error.empty() ? (void)(error = checks()) : (void)0), ...);
    return error;
}

// ---------------------------------------------------------------- memory cells

std::array<uint8_t, 8> ReadCell(EmulatedController& c, uint8_t bank, uint16_t address)
{
    // Starts zeroed, so any byte ReadMemory does not return stays 0.
    std::array<uint8_t, 8> cell{};
    auto bytes = c.ReadMemory(kAreaMain, bank, address, cell.size());
    std::copy(bytes.begin(), bytes.end(), cell.begin());
    return cell;
}

void WriteCell(EmulatedController& c, uint8_t bank, uint16_t address, const std::array<uint8_t, 8>& cell)
{
    c.WriteMemory(kAreaMain, bank, address, {cell.begin(), cell.end()});
}

void SealWithCrc(std::array<uint8_t, 8>& cell)
{
    // Byte 7 checks bytes 0 to 6, so it has to be recomputed after any of them changes.
    cell[7] = DallasCrc8(cell.data(), 7);
}

bool Has(EmulatedController& c, uint32_t capability)
{
    return (c.Config().caps & capability) != 0;
}

// ---------------------------------------------------------------- keys and events

struct KeyEntry
{
    uint8_t bank = 0;
    uint32_t cell = 0;
    std::array<uint8_t, 6> number{};
    uint8_t flags = 0;
    uint8_t access = 0;
    uint8_t type = 0;
};

std::string ParseKey(EmulatedController& c, const Args& a, KeyEntry* k)
{
    // Cells count from 0 within a bank; the upper bound comes from the controller.
    const long long cells = c.KeysPerBank();
    return FirstError([&] { return Bank(a[0], &k->bank); }, [&] { return Num(a[1], 0, cells - 1, "cell", &k->cell); },
                      [&] { return KeyNumber(a[2], &k->number); },
                      [&] { return Num(a[3], 0, 255, "flags", &k->flags); },
                      [&] { return Num(a[4], 0, 255, "access", &k->access); },
                      [&] { return Num(a[5], 0, 2, "key type (0, 1 or 2)", &k->type); });
}

void StoreKey(EmulatedController& c, const KeyEntry& k)
{
    // The key type lives in flag bits 3 (type 1) and 4 (type 2) of the cell.
    uint8_t flags = static_cast<uint8_t>((k.flags & 0xE7) | (k.type == 1 ? 0x08 : k.type == 2 ? 0x10 : 0));
    c.SetKey(k.bank, k.cell, k.number, flags, k.access);
}

std::string SetKey(EmulatedController& c, const Args& a)
{
    KeyEntry k;
    std::string error = ParseKey(c, a, &k);
    if (error.empty())
        StoreKey(c, k);
    return error;
}

void EraseCells(EmulatedController& c, uint8_t bank, uint32_t first, uint32_t count)
{
    // Erased cells are filled with 0x55; the address skips the bank's header at kKeyCellsStart.
    std::vector<uint8_t> empty(static_cast<size_t>(count) * c.CellSize(), 0x55);
    c.WriteMemory(kAreaMain, bank, kKeyCellsStart + first * c.CellSize(), empty);
}

std::string EraseKeys(EmulatedController& c, const Args& a)
{
    uint8_t bank = 0;
    uint32_t cell = 0, count = 1;
    const long long cells = c.KeysPerBank();
    std::string error =
        FirstError([&] { return Bank(a[0], &bank); }, [&] { return Num(a[1], 0, cells - 1, "cell", &cell); },
                   [&] { return a.size() < 3 ? "" : Num(a[2], 1, cells - cell, "count", &count); });
    if (error.empty())
        EraseCells(c, bank, cell, count);
    return error;
}

std::string Keys(EmulatedController& c, const Args& a)
{
    // Any argument other than "none" is taken as a key file path.
    if (a[0] != "none")
        return LoadKeyFile(c, a[0]);
    // Both banks are erased whole.
    for (uint8_t bank = 0; bank < 2; ++bank)
        EraseCells(c, bank, 0, c.KeysPerBank());
    return "";
}

std::string Passage(EmulatedController& c, const Args& a)
{
    uint8_t bank = 0, code = kDefaultPassageCode;
    int cell = 0;
    bool exit = false;
    std::string error = FirstError(
        [&] { return Bank(a[0], &bank); },
        [&] { return Num(a[1], -1, static_cast<long long>(c.KeysPerBank()) - 1, "cell (-1: no key)", &cell); },
        [&] { return a[2] == "in" || a[2] == "out" ? std::string() : Bad("direction (in or out)", a[2]); },
        [&] { return a.size() < 4 ? "" : Num(a[3], 0, 255, "event code", &code); });
    if (!error.empty())
        return error;
    // The direction is turned into a flag only after every check has passed.
    exit = a[2] == "out";
    c.AddPassageEvent(code, exit, bank, cell);
    return "";
}

std::string Event(EmulatedController& c, const Args& a)
{
    // Omitted data bytes stay 0.
    uint8_t code = 0, b1 = 0, b2 = 0;
    std::string error = FirstError([&] { return Num(a[0], 0, 255, "event code", &code); },
                                   [&] { return a.size() < 2 ? "" : Num(a[1], 0, 255, "data byte", &b1); },
                                   [&] { return a.size() < 3 ? "" : Num(a[2], 0, 255, "data byte", &b2); });
    if (error.empty())
        c.AddEvent(code, b1, b2);
    return error;
}

std::string EventRaw(EmulatedController& c, const Args& a)
{
    std::array<uint8_t, 8> record{};
    std::string error = HexArray(a[0], "event record", &record);
    if (error.empty())
        c.AppendEvent(record);
    return error;
}

std::string KeyEvent(EmulatedController& c, const Args& a)
{
    std::array<uint8_t, 6> number{};
    std::string error = KeyNumber(a[0], &number);
    if (error.empty())
        c.AddKeyNumberEvent(number);
    return error;
}

std::string EventPointers(EmulatedController& c, const Args& a)
{
    const long long records = c.RingRecords();
    uint32_t write = 0, read = 0;
    std::string error = FirstError([&] { return Num(a[0], 0, records - 1, "write index", &write); },
                                   [&] { return Num(a[1], 0, records - 1, "read index", &read); });
    // Record indices become byte offsets of 8-byte records: index 3 gives 24.
    if (error.empty())
        c.SetEventPointers(static_cast<uint16_t>(write * 8), static_cast<uint16_t>(read * 8));
    return error;
}

// ---------------------------------------------------------------- clock

std::string ClockOffset(EmulatedController& c, const Args& a)
{
    long long offset = 0;
    // A century either way keeps the two-digit year meaningful.
    std::string error = Num(a[0], -3'155'760'000LL, 3'155'760'000LL, "clock offset (seconds)", &offset);
    if (error.empty())
        c.SetClockOffset(std::chrono::seconds(offset));
    return error;
}

std::string ClockRaw(EmulatedController& c, const Args& a)
{
    std::array<uint8_t, 7> raw{};
    std::string error = HexArray(a[0], "clock bytes", &raw);
    if (error.empty())
        c.SetClockRaw(raw);
    return error;
}

std::string LastKey(EmulatedController& c, const Args& a)
{
    std::array<uint8_t, 6> number{};
    number.fill(0x55);  // six 0x55 bytes: no key
    // "none" keeps the 0x55 fill; anything else has to be a 12-digit key number.
    std::string error = a[0] == "none" ? "" : KeyNumber(a[0], &number);
    if (error.empty())
        c.SetLastKey(number);
    return error;
}

std::string Emergency(EmulatedController& c, const Args& a)
{
    bool on = false;
    std::string error = OnOff(a[0], &on);
    // A single byte in the clock area: kEmergencyOn or 0.
    if (error.empty())
        c.WriteMemory(kAreaClock, 0, kEmergencyCell, {static_cast<uint8_t>(on ? kEmergencyOn : 0)});
    return error;
}

// ---------------------------------------------------------------- state and parameters

// Changes the controller's state once every argument has been read.
template <typename Parse>
std::string EditState(EmulatedController& c, Parse&& parse)
{
    // Parsing works on a copy of the state, so a failing argument leaves the controller's state as
    // it was.
    ControllerState s = c.State();
    std::string error = parse(s);
    if (error.empty())
        c.SetState(s);
    return error;
}

std::string Mode(EmulatedController& c, const Args& a)
{
    static const char* const kWords[] = {"normal", "block", "free", "wait"};
    return EditState(c, [&](ControllerState& s) {
        auto word = std::find(std::begin(kWords), std::end(kWords), a[0]);
        // A word's position in kWords is its mode number, so "free" gives 2; any other text must
        // be a number from 0 to 3.
        if (word != std::end(kWords))
            s.mode = static_cast<uint8_t>(word - std::begin(kWords));
        else if (auto e = Num(a[0], 0, 3, "mode (0-3 or normal, block, free, wait)", &s.mode); !e.empty())
            return e;
        // Mode flags are optional; without them the current ones are kept.
        return a.size() < 2 ? "" : Num(a[1], 0, 63, "mode flags", &s.modeFlags);
    });
}

std::string Ext(EmulatedController& c, const Args& a)
{
    return EditState(c, [&](ControllerState& s) {
        // Temperature is stored offset by 64, so -63..191 maps to 1..255 and "none" to 0: 25 °C is
        // stored as 89.
        int temp = -64;  // none: stored as 0
        std::string error = FirstError(
            [&] { return Num(a[0], 0, 255, "supply (tenths of a volt)", &s.extB3); },
            [&] { return a[1] == "none" ? "" : Num(a[1], -63, 191, "temperature (degrees Celsius or none)", &temp); },
            [&] { return Num(a[2], 0, 255, "battery (fiftieths of a volt, 0: none)", &s.extB5); },
            [&] { return a.size() < 4 ? "" : Num(a[3], 0, 255, "state flags", &s.extState); });
        // Runs even after a parse failure, but EditState then throws the copy away.
        s.extB4 = static_cast<uint8_t>(temp + 64);
        return error;
    });
}

std::string StateFlags(EmulatedController& c, const Args& a)
{
    return EditState(c, [&](ControllerState& s) { return Num(a[0], 0, 255, "state flags", &s.extState); });
}

std::string Fire(EmulatedController& c, const Args& a)
{
    return EditState(c, [&](ControllerState& s) {
        return FirstError([&] { return Num(a[0], 0, 255, "fire flags", &s.fireA); },
                          [&] { return Num(a[1], 0, 255, "temperature", &s.fireB); });
    });
}

std::string Security(EmulatedController& c, const Args& a)
{
    return EditState(c, [&](ControllerState& s) {
        return FirstError([&] { return Num(a[0], 0, 255, "security flags", &s.securityA); },
                          [&] { return Num(a[1], 0, 255, "siren time", &s.securityB); });
    });
}

std::string FireMode(EmulatedController& c, const Args& a)
{
    return EditState(c, [&](ControllerState& s) { return OnOff(a[0], &s.fireMode); });
}
std::string SecurityMode(EmulatedController& c, const Args& a)
{
    return EditState(c, [&](ControllerState& s) { return OnOff(a[0], &s.securityMode); });
}
std::string Alarm(EmulatedController& c, const Args& a)
{
    return EditState(c, [&](ControllerState& s) { return OnOff(a[0], &s.alarm); });
}
std::string PowerOn(EmulatedController& c, const Args& a)
{
    return EditState(c, [&](ControllerState& s) { return OnOff(a[0], &s.ecPower); });
}

std::string Power(EmulatedController& c, const Args& a)
{
    // The capability is checked before any argument is parsed.
    if (!Has(c, cap::kPowerControl))
        return "no power control (capability bit 4)";
    uint8_t flags = 0, delay = 0;
    std::string error = FirstError([&] { return Num(a[0], 0, 255, "power flags", &flags); },
                                   [&] { return Num(a[1], 0, 255, "off delay", &delay); });
    if (!error.empty())
        return error;
    // Read-modify-write: only the two power bytes change, and the check byte is recomputed over
    // the zone's other bytes.
    auto cell = ReadCell(c, 0, kPowerZoneAt);
    cell[5] = flags;
    cell[6] = delay;
    SealWithCrc(cell);
    WriteCell(c, 0, kPowerZoneAt, cell);
    return "";
}

// ---------------------------------------------------------------- memory settings

std::string LockTimes(EmulatedController& c, const Args& a)
{
    const bool wide = Has(c, cap::kWideLockTimes);
    uint8_t bank = 0;
    uint16_t t[3] = {};
    // With the wide capability each time is a 16-bit value; otherwise one byte.
    const long long max = wide ? 65535 : 255;
    std::string error =
        FirstError([&] { return Bank(a[0], &bank); }, [&] { return Num(a[1], 0, max, "open time", &t[0]); },
                   [&] { return Num(a[2], 0, max, "open control time", &t[1]); },
                   [&] { return Num(a[3], 0, max, "close control time", &t[2]); });
    if (!error.empty())
        return error;
    std::array<uint8_t, 8> cell{};
    if (wide)
    {
        for (int i = 0; i < 3; ++i)
        {
            // Little-endian pairs in bytes 0 to 5: 300 gives 0x2C then 0x01; byte 6 is 0x55 and
            // byte 7 the check byte.
            cell[2 * i] = static_cast<uint8_t>(t[i]);
            cell[2 * i + 1] = static_cast<uint8_t>(t[i] >> 8);
        }
        cell[6] = 0x55;
        SealWithCrc(cell);
    }
    else
    {
        // Narrow layout: the three times in bytes 0 to 2, the rest zero, no check byte.
        for (int i = 0; i < 3; ++i)
            cell[i] = static_cast<uint8_t>(t[i]);
    }
    WriteCell(c, bank, kLockTimesAt, cell);
    return "";
}

// Reads DAYS, BEGIN and END from a[at] on: DAYS, a 7-bit day mask, goes into byte 0, and BEGIN's
// and END's hours and minutes go through ToBcd into bytes 1 to 4.
std::string ZoneTimes(const Args& a, size_t at, std::array<uint8_t, 8>& cell)
{
    uint8_t h[2] = {}, m[2] = {};
    std::string error =
        FirstError([&] { return Num(a[at], 0, 127, "days", &cell[0]); }, [&] { return Time(a[at + 1], &h[0], &m[0]); },
                   [&] { return Time(a[at + 2], &h[1], &m[1]); });
    cell[1] = ToBcd(h[0]);
    cell[2] = ToBcd(m[0]);
    cell[3] = ToBcd(h[1]);
    cell[4] = ToBcd(m[1]);
    return error;
}

std::string Zone(EmulatedController& c, const Args& a)
{
    uint8_t bank = 0, index = 0;
    std::array<uint8_t, 8> cell{};
    std::string error =
        FirstError([&] { return Bank(a[0], &bank); }, [&] { return Num(a[1], 0, kZones - 1, "zone (0-6)", &index); },
                   [&] { return ZoneTimes(a, 2, cell); });
    if (!error.empty())
        return error;
    // Bank 1's zones may live in bank 0; the power-control zone keeps its
    // two settings bytes under a fresh check byte.
    uint8_t memBank = bank;
    uint16_t address = static_cast<uint16_t>(kZonesAt + 8 * index);
    // Remapping example: bank 1, zone 2 with the capability goes to bank 0, address 48 + 16 = 64;
    // without it, to bank 1, address 120 + 16 = 136.
    if (bank == 1 && Has(c, cap::kBank1ZonesInBank0))
    {
        memBank = 0;
        address = static_cast<uint16_t>(kBank1ZonesInBank0At + 8 * index);
    }
    // Only bank 0's zone 6 sits at kPowerZoneAt; a remapped bank 1 zone 6 lands at 96 and is
    // written as parsed.
    if (memBank == 0 && address == kPowerZoneAt && Has(c, cap::kPowerControl))
    {
        auto old = ReadCell(c, 0, address);
        cell[5] = old[5];
        cell[6] = old[6];
        SealWithCrc(cell);
    }
    WriteCell(c, memBank, address, cell);
    return "";
}

std::string ModeZone(EmulatedController& c, const Args& a)
{
    uint8_t index = 0;
    std::array<uint8_t, 8> cell{};
    std::string error =
        FirstError([&] { return Num(a[0], 0, kModeZones - 1, "mode zone (0 or 1)", &index); },
                   [&] { return ZoneTimes(a, 1, cell); }, [&] { return Num(a[4], 0, 3, "mode byte (0-3)", &cell[5]); });
    if (error.empty())
        WriteCell(c, 0, static_cast<uint16_t>(kModeZonesAt + 8 * index), cell);
    return error;
}

std::string Apb(EmulatedController& c, const Args& a)
{
    std::array<uint8_t, 8> cell{};  // all zero: off
    if (a[0] != "off")
    {
        uint16_t minutes = 0;
        if (auto e = Num(a[0], 0, 65535, "anti-passback minutes (or off)", &minutes); !e.empty())
            return e;
        // Little-endian minutes with a check byte: 90 gives 0x5A, 0x00.
        cell[0] = static_cast<uint8_t>(minutes);
        cell[1] = static_cast<uint8_t>(minutes >> 8);
        SealWithCrc(cell);
    }
    WriteCell(c, 0, kApbAt, cell);
    return "";
}

// ---------------------------------------------------------------- identity, images, faults

std::string Lines(EmulatedController& c, const Args& a)
{
    // At most 63 lines; the 63rd keeps the rest of the text, separators included.
    std::vector<std::string> lines = SplitArgs(a[0], '|', 63);
    c.SetInfoLines(lines);
    return "";
}

std::string ReadWholeFile(const std::string& path, size_t max, std::vector<uint8_t>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot read " + path;
    // The whole file is read first, then its size is checked against max.
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (out->size() > max)
        return path + " is longer than " + std::to_string(max) + " bytes";
    return "";
}

std::string Config(EmulatedController& c, const Args& a)
{
    if (!Has(c, cap::kConfig))
        return "no configuration image (capability bit 8)";
    std::vector<uint8_t> image;
    // A leading '@' names a file, whose content is used as raw bytes.
    if (a[0].rfind('@', 0) == 0)
    {
        if (auto e = ReadWholeFile(a[0].substr(1), kConfigImageMax, &image); !e.empty())
            return e;
    }
    else if (a[0].size() % 2 || a[0].size() / 2 > kConfigImageMax || !ParseHexBytes(a[0], a[0].size() / 2, &image))
    {
        return Bad("configuration image (hex bytes, at most 240, or @FILE)", a[0]);
    }
    c.SetConfigImage(image);
    return "";
}

std::string Bootloader(EmulatedController& c, const Args& a)
{
    // Starts from the current bootloader settings, so omitted block size and result keep their
    // values.
    BootloaderConfig b = c.Bootloader();
    uint8_t major = 0, minor = 0;
    std::string error =
        FirstError([&] { return Num(a[0], 0, 0xFFFFFF, "firmware area", &b.areaSize); },
                   [&] { return a.size() < 2 ? "" : Num(a[1], 1, 255, "block size", &b.blockSize); },
                   [&] { return a.size() < 3 ? "" : Num(a[2], 0, 255, "result", &b.result); },
                   [&] {
                       if (a.size() < 4)
                           return std::string();
                       auto dot = a[3].find('.');
                       if (dot == std::string::npos)
                           return Bad("version (MAJ.MIN)", a[3]);
                       // "2.10" gives major 2 and minor 10; each part is checked on its own.
                       return FirstError([&] { return Num(a[3].substr(0, dot), 0, 255, "major version", &major); },
                                         [&] { return Num(a[3].substr(dot + 1), 0, 255, "minor version", &minor); });
                   });
    if (!error.empty())
        return error;
    b.newMajor = major;
    b.newMinor = minor;
    c.SetBootloader(b);
    return "";
}

std::string Silent(EmulatedController& c, const Args&)
{
    Fault f;
    // Stays in effect until another fault replaces it or ClearFault runs.
    f.kind = FaultKind::Silent;
    c.SetFault(f);
    return "";
}

std::string Answer(EmulatedController& c, const Args&)
{
    c.ClearFault();
    return "";
}

std::string Turnaround(EmulatedController& c, const Args& a)
{
    int ms = 0;
    std::string error = Num(a[0], 0, 60000, "turnaround (ms)", &ms);
    if (error.empty())
        c.SetTurnaround(std::chrono::milliseconds(ms));
    return error;
}

// ---------------------------------------------------------------- the table

struct Entry
{
    SettingInfo info;
    Apply apply;
    // True for the settings that add event records ("passage", "event", "event-raw", "key-event");
    // IsEventSetting reports it.
    bool event;
};

const std::vector<Entry>& Table()
{
    // Built once on first use; its order is the order of the setting list and of the help, and the
    // lookup takes the first entry with a matching name. Each info holds name, argument pattern,
    // help text, then minimum and maximum argument counts.
    static const std::vector<Entry> kTable = {
        {{"key", "BANK CELL NUMBER FLAGS ACCESS TYPE",
          "a key in a cell: NUMBER 12 hex digits (key number bytes 0-5; a 4-byte cell keeps 0-2), "
          "FLAGS the cell's flag byte (bits 3, 4 come from TYPE), ACCESS the time-zone mask, TYPE 0, 1 or 2",
          6, 6},
         SetKey,
         false},
        {{"erase", "BANK CELL [COUNT]", "erase COUNT key cells (default 1) from CELL on", 2, 3}, EraseKeys, false},
        {{"keys", "FILE|none", "replace the keys of both banks by a key file's (none: erase them all)", 1, 1},
         Keys,
         false},
        {{"passage", "BANK CELL in|out [CODE]",
          "a passage event of the key in CELL (-1: no key), event code CODE (default 4, key found and door "
          "opened; bit 0 set for out)",
          3, 4},
         Passage,
         true},
        {{"event", "CODE [B1 [B2]]", "an event record: code and two data bytes", 1, 3}, Event, true},
        {{"event-raw", "HEX", "an 8-byte event record as 16 hex digits", 1, 1}, EventRaw, true},
        {{"key-event", "NUMBER", "a key-number event (code 85) for a 12-digit key number", 1, 1}, KeyEvent, true},
        {{"event-pointers", "WRITE READ", "the event ring's write and read record indices", 2, 2},
         EventPointers,
         false},
        {{"clock", "OFFSET", "the clock runs OFFSET seconds from the host's local time", 1, 1}, ClockOffset, false},
        {{"clock-raw", "HEX",
          "the clock frozen at 7 raw bytes (14 hex digits: second, minute, hour, weekday, day, month, year, "
          "BCD but the weekday; may be invalid) until the host writes it",
          1, 1},
         ClockRaw,
         false},
        {{"last-key", "NUMBER|none", "the last key presented, kept in the clock block", 1, 1}, LastKey, false},
        {{"emergency", "on|off", "the old emergency-open switch of the clock block", 1, 1}, Emergency, false},
        {{"mode", "MODE [FLAGS]",
          "controller mode 0-3 or normal, block, free, wait; FLAGS (0-63) above the mode bits of its reply", 1, 2},
         Mode,
         false},
        {{"ext", "SUPPLY TEMP BATTERY [FLAGS]",
          "extended state: supply in tenths of a volt, temperature in degrees Celsius or none, battery in "
          "fiftieths of a volt (0: none), state flags",
          3, 4},
         Ext,
         false},
        {{"state-flags", "FLAGS",
          "state flags: bit 0 door open, 1 exit button, 2 door locked, 3 security, 6 fire, 7 emergency "
          "(3, 6 and 7 also follow those modes)",
          1, 1},
         StateFlags,
         false},
        {{"fire", "FLAGS TEMP", "fire parameters: flags and threshold temperature", 2, 2}, Fire, false},
        {{"fire-mode", "on|off", "fire mode", 1, 1}, FireMode, false},
        {{"security", "FLAGS SIREN", "security parameters: flags and siren time in seconds", 2, 2}, Security, false},
        {{"security-mode", "on|off", "security mode", 1, 1}, SecurityMode, false},
        {{"alarm", "on|off", "the alarm", 1, 1}, Alarm, false},
        {{"power", "FLAGS DELAY",
          "power-control settings (capability bit 4): flags and off delay in seconds, in zone 6 of bank 0", 2, 2},
         Power,
         false},
        {{"power-on", "on|off", "the power-control output", 1, 1}, PowerOn, false},
        {{"lock", "BANK OPEN OPENCTL CLOSECTL",
          "lock times in tenths of a second (16-bit with capability bit 11, else up to 255)", 4, 4},
         LockTimes,
         false},
        {{"zone", "BANK INDEX DAYS BEGIN END",
          "time zone 0-6 of a bank: DAYS bit 0 Monday .. bit 6 Sunday, BEGIN and END as HHMM", 5, 5},
         Zone,
         false},
        {{"mode-zone", "INDEX DAYS BEGIN END MODE", "mode time zone 0 or 1 with its mode byte 0-3", 5, 5},
         ModeZone,
         false},
        {{"apb", "MINUTES|off", "anti-passback time", 1, 1}, Apb, false},
        {{"lines", "TEXT[|TEXT...]", "the information lines, separated by |", 1, 1}, Lines, false},
        {{"config", "HEX|@FILE", "the configuration image (capability bit 8), at most 240 bytes", 1, 1}, Config, false},
        {{"bootloader", "AREA [BLOCK [RESULT [MAJ.MIN]]]",
          "firmware area the bootloader asks for (default 4096; 0: nothing), bytes per data request "
          "(default 64), its end result (0 done, else an error code), the version after a good write",
          1, 4},
         Bootloader,
         false},
        {{"turnaround", "MS", "delay before each reply", 1, 1}, Turnaround, false},
        {{"silent", "", "answer nothing until \"answer\"", 0, 0}, Silent, false},
        {{"answer", "", "answer again (ends any fault)", 0, 0}, Answer, false},
    };
    return kTable;
}

const Entry* FindEntry(const std::string& name)
{
    for (const Entry& e : Table())
        if (name == e.info.name)
            return &e;
    return nullptr;
}

}  // namespace

bool ParseNumber(const std::string& text, long long min, long long max, long long* out)
{
    // Hex only after "0x" or "0X" with at least one more character, so "0x1F" gives 31, while a
    // bare "0x" is read as decimal and fails at the 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoll would skip leading blanks, so they are rejected here; trailing characters are caught
    // by *end.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    // errno catches values out of long long's range; the bounds are inclusive.
    if (errno || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool ParseHexBytes(const std::string& text, size_t count, std::vector<uint8_t>* out)
{
    // Exactly count × 2 hex digits; anything else leaves out unchanged.
    if (text.size() != count * 2 || !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c); }))
        return false;
    out->clear();
    for (size_t i = 0; i < count; ++i)
        out->push_back(static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16)));
    return true;
}

const std::vector<SettingInfo>& Settings()
{
    // Copied once from the table, in its order.
    static const std::vector<SettingInfo> kInfos = [] {
        std::vector<SettingInfo> v;
        for (const Entry& e : Table())
            v.push_back(e.info);
        return v;
    }();
    return kInfos;
}

const SettingInfo* FindSetting(const std::string& name)
{
    const Entry* e = FindEntry(name);
    return e ? &e->info : nullptr;
}

bool IsEventSetting(const std::string& name)
{
    const Entry* e = FindEntry(name);
    return e && e->event;
}

std::string ApplySetting(EmulatedController& ctr, const std::string& name, const Args& args)
{
    const Entry* e = FindEntry(name);
    if (!e)
        return "unknown setting " + name;
    const int n = static_cast<int>(args.size());
    if (n < e->info.minArgs || n > e->info.maxArgs)
        return std::string("usage: ") + e->info.name + (*e->info.args ? " " : "") + e->info.args;
    return e->apply(ctr, args);
}

std::vector<std::string> SplitArgs(const std::string& text, char sep, int maxArgs)
{
    std::vector<std::string> parts;
    // A space separator means any run of spaces or tabs with the ends trimmed; any other separator
    // splits at every occurrence and keeps empty fields, so "a||b" on '|' gives "a", "", "b".
    const bool blanks = sep == ' ';
    auto isSep = [&](char c) { return blanks ? (c == ' ' || c == '\t') : c == sep; };
    size_t i = 0;
    if (blanks)
        while (i < text.size() && isSep(text[i]))
            ++i;
    while (i < text.size() && maxArgs > 0)
    {
        // The last allowed part takes the rest of the text, so SplitArgs("a  b c d", ' ', 3) gives
        // "a", "b", "c d". A maxArgs of 0 or less, or empty text, gives no parts.
        if (static_cast<int>(parts.size()) == maxArgs - 1)
        {
            std::string rest = text.substr(i);
            if (blanks)
                while (!rest.empty() && isSep(rest.back()))
                    rest.pop_back();
            parts.push_back(rest);
            break;
        }
        size_t end = i;
        while (end < text.size() && !isSep(text[end]))
            ++end;
        parts.push_back(text.substr(i, end - i));
        i = end;
        if (i < text.size())
            ++i;
        if (blanks)
            while (i < text.size() && isSep(text[i]))
                ++i;
        else if (i == text.size() && isSep(text.back()))
            parts.emplace_back();  // "a:" has an empty last argument
    }
    return parts;
}

std::string LoadKeyFile(EmulatedController& ctr, const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return "cannot read key file " + path;
    std::vector<KeyEntry> keys;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number)
    {
        // Everything from '#' on is a comment; a line left blank gives no arguments and is
        // skipped.
        text = text.substr(0, text.find('#'));
        // Splitting into up to 7 parts lets a line with more than six fields be detected and
        // rejected instead of silently cut.
        Args args = SplitArgs(text, ' ', 7);
        if (args.empty())
            continue;
        KeyEntry k;
        std::string error = args.size() == 6 ? ParseKey(ctr, args, &k) : "expected BANK CELL NUMBER FLAGS ACCESS TYPE";
        // The first bad line stops loading with "path:line: reason"; lines count from 1.
        if (!error.empty())
            return path + ":" + std::to_string(number) + ": " + error;
        keys.push_back(k);
    }
    // Keys are erased and stored only after the whole file has parsed, so a bad file leaves the
    // controller's keys as they were; lines are stored in file order.
    for (uint8_t bank = 0; bank < 2; ++bank)
        EraseCells(ctr, bank, 0, ctr.KeysPerBank());
    for (const KeyEntry& k : keys)
        StoreKey(ctr, k);
    return "";
}

std::string HelpEntry(const std::string& head, const std::string& text, size_t column, size_t width)
{
    std::string out = "  " + head;
    size_t at = out.size();
    // The text needs at least one space after the head; a head reaching the column goes on its own
    // line and the text starts on the next one.
    if (at + 1 > column)
    {
        out += "\n";
        at = 0;
    }
    out += std::string(column - at, ' ');
    at = column;
    std::istringstream paragraphs(text);
    std::string paragraph;
    bool firstParagraph = true;
    // Each line of the help text starts a new line at the column.
    while (std::getline(paragraphs, paragraph))
    {
        if (!firstParagraph)
        {
            out += "\n" + std::string(column, ' ');
            at = column;
        }
        firstParagraph = false;
        std::istringstream words(paragraph);
        std::string word;
        bool first = true;
        while (words >> word)
        {
            // Wraps before a word that would pass width; a single word longer than the space left
            // stays on its line whole.
            if (!first && at + 1 + word.size() > width)
            {
                out += "\n" + std::string(column, ' ');
                at = column;
                first = true;
            }
            if (!first)
            {
                out += ' ';
                ++at;
            }
            out += word;
            at += word.size();
            first = false;
        }
    }
    return out + "\n";
}

std::string SettingsHelp()
{
    std::ostringstream out;
    for (const Entry& e : Table())
        out << HelpEntry(std::string(e.info.name) + (*e.info.args ? " " : "") + e.info.args, e.info.help);
    out << "  Numbers are decimal, or hex after 0x. Cells count from 0 after the bank's 192-byte header.\n"
           "  A key file holds one key per line: BANK CELL NUMBER FLAGS ACCESS TYPE, as \"key\" takes them,\n"
           "  separated by blanks; \"#\" starts a comment, blank lines are skipped. For example:\n"
           "    # bank cell number       flags access type\n"
           "      0    0    0102A0B1C2D3 0x00  0xFF   0\n"
           "      1    4    0102A0B1C2D4 0x20  0x03   2\n";
    return out.str();
}

}  // namespace emu::line
