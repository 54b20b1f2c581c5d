/*
 * Turns one control-command line into one reply line, "ok" with results or "error" with a reason,
 * against a shared EmulatedLine. Execute splits off the command word and turns any exception into
 * an error reply. _Execute answers commands about the whole line (help, quit, list, cvt-image,
 * usb-boot) itself; for the rest it checks the name and finds the controller by serial number,
 * plugged or not, before _OnController runs the per-controller commands or falls through to a
 * named setting. quit only sets a flag.
 */
#include "emu/ControlCommands.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "emu/Dump.h"
#include "emu/Sha256.h"
#include "emu/line/ControllerSettings.h"
#include "emu/line/ModelTable.h"

namespace emu {

using line::EmulatedController;
using line::ParseNumber;
using line::SplitArgs;

namespace {

const char kOk[] = "ok";

// Two upper-case digits per byte, most significant nibble first: {0x0A, 0xFF} gives "0AFF".
std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes)
    {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Gives "ok SIZE SHA256 STATE", the hash taken over the bytes.
std::string ImageLine(const std::vector<uint8_t>& bytes, const std::string& state)
{
    return std::string(kOk) + " " + std::to_string(bytes.size()) + " " + Sha256Hex(bytes) + " " + state;
}

std::string Info(line::EmulatedLine& line, EmulatedController& c)
{
    const line::ControllerConfig cfg = c.Config();
    // BySerial finds unplugged controllers too, so plugged is decided by looking for this very
    // object among the plugged ones.
    bool plugged = false;
    for (EmulatedController* p : line.Controllers())
        plugged |= p == &c;
    char code[8], caps[12];
    std::snprintf(code, sizeof code, "0x%02X", cfg.modelCode);
    std::snprintf(caps, sizeof caps, "0x%X", cfg.caps);
    std::ostringstream out;
    out << kOk << " sn=" << cfg.serial << " addr=" << int(cfg.address) << " model=" << cfg.model << " code=" << code
        << " fw=" << int(cfg.fwMajor) << "." << int(cfg.fwMinor) << " caps=" << caps << " bank=" << cfg.bankSize
        << " cells=" << c.KeysPerBank() << " ring=" << c.RingRecords() << " plugged=" << (plugged ? "yes" : "no")
        << " boot=" << (c.InBootloader() ? "yes" : "no");
    return out.str();
}

// What the host switched and how often it opened the door: the commands
// that leave no trace in memory.
std::string State(EmulatedController& c)
{
    const line::ControllerState st = c.State();
    auto onOff = [](bool on) { return on ? "on" : "off"; };
    std::ostringstream out;
    out << kOk << " mode=" << int(st.mode) << " fire=" << onOff(st.fireMode) << " security=" << onOff(st.securityMode)
        << " alarm=" << onOff(st.alarm) << " power=" << onOff(st.ecPower) << " opens=" << st.doorOpens
        << " exit-opens=" << st.exitOpens << " resets=" << st.resets;
    return out.str();
}

// dump SN AREA [ADDRESS [LENGTH]]
std::string DumpHex(EmulatedController& c, const std::vector<std::string>& a)
{
    // a holds the words after the serial number: area, then optional address and length.
    const MemoryArea* area = a.empty() ? nullptr : FindMemoryArea(a[0]);
    if (!area || a.size() > 3)
        return "error usage: dump SN main0|main1|main2|clock|extra [ADDRESS [LENGTH]]";
    const std::vector<uint8_t> all = c.Dump(area->area, area->bank);
    if (all.empty())
        return "error the controller has no " + a[0] + " area";
    long long address = 0, length = static_cast<long long>(all.size());
    // The address must lie inside the area and the length within what remains from it. Example: a
    // 256-byte area with address 250 allows lengths 0 to 6, and without a length all 6 bytes are
    // shown.
    if (a.size() > 1 && !ParseNumber(a[1], 0, length - 1, &address))
        return "error bad address: " + a[1];
    length -= address;
    if (a.size() > 2 && !ParseNumber(a[2], 0, length, &length))
        return "error bad length: " + a[2];
    return std::string(kOk) + " " + Hex({all.begin() + address, all.begin() + address + length});
}

// dump-file SN AREA PATH
std::string DumpFile(EmulatedController& c, const std::vector<std::string>& a)
{
    // The caller splits the rest into at most two pieces, so PATH is the remainder of the line.
    const MemoryArea* area = a.size() == 2 ? FindMemoryArea(a[0]) : nullptr;
    if (!area)
        return "error usage: dump-file SN main0|main1|main2|clock|extra PATH";
    const std::vector<uint8_t> all = c.Dump(area->area, area->bank);
    if (all.empty())
        return "error the controller has no " + a[0] + " area";
    std::string error = WriteFileBytes(a[1], all);
    return error.empty() ? std::string(kOk) + " " + std::to_string(all.size()) : "error " + error;
}

// usb-boot BLOCKS FINAL [SIZE] | off
std::string UsbBoot(line::EmulatedLine& line, const std::string& rest)
{
    // Splitting into up to four pieces puts any extra word in a[3], so the size check refuses it
    // instead of ignoring it.
    std::vector<std::string> a = SplitArgs(rest, ' ', 4);
    auto& usb = line.UsbFirmware();
    if (a.size() == 1 && a[0] == "off")
    {
        usb.Arm(false);
        return kOk;
    }
    // Block size defaults to 128 when SIZE is left out; blocks may be 0, but the final block size
    // must be at least 1.
    long long blocks = 0, final = 0, size = 128;
    if (a.size() < 2 || a.size() > 3)
        return "error usage: usb-boot BLOCKS FINAL [SIZE] | off";
    if (!ParseNumber(a[0], 0, 999, &blocks))
        return "error bad block count: " + a[0];
    if (!ParseNumber(a[1], 1, 65535, &final))
        return "error bad final block size: " + a[1];
    if (a.size() > 2 && !ParseNumber(a[2], 1, 65535, &size))
        return "error bad block size: " + a[2];
    line::UsbConverterBootloader::Config cfg;
    cfg.blocks = static_cast<uint32_t>(blocks);
    cfg.finalSize = static_cast<uint32_t>(final);
    cfg.blockSize = static_cast<uint32_t>(size);
    // The configuration is set before arming, so the bootloader is never armed with the old one.
    usb.SetConfig(cfg);
    usb.Arm(true);
    return kOk;
}

}  // namespace

ControlCommands::ControlCommands(std::shared_ptr<line::EmulatedLine> line) : m_line(std::move(line)) {}

// head[1] is the rest of the line unsplit; each command splits it as its arguments need.
std::string ControlCommands::Execute(const std::string& text)
{
    std::vector<std::string> head = SplitArgs(text, ' ', 2);
    if (head.empty())
        return "error empty command";
    try
    {
        return _Execute(head[0], head.size() > 1 ? head[1] : "");
    }
    catch (const std::exception& e)
    {
        return std::string("error ") + e.what();
    }
}

std::string ControlCommands::_Execute(const std::string& command, const std::string& rest)
{
    line::EmulatedLine& line = *m_line;
    if (command == "help")
    {
        // The fixed names are followed by every setting name, since settings are used as commands
        // too.
        std::string names = "ok help list info state dump dump-file config-image firmware-image cvt-image plug "
                            "unplug usb-boot quit";
        for (const auto& s : line::Settings())
            names += std::string(" ") + s.name;
        return names;
    }
    if (command == "quit")
    {
        m_quit = true;
        return kOk;
    }
    if (command == "list")
    {
        std::string reply = kOk;
        for (EmulatedController* c : line.Controllers())
            reply += " " + std::to_string(c->Serial());
        for (EmulatedController* c : line.Unplugged())
            reply += " " + std::to_string(c->Serial());
        return reply;
    }
    if (command == "cvt-image")
    {
        if (!rest.empty())
            return "error usage: cvt-image";
        ReceivedImage image = ConverterFirmware(line);
        return ImageLine(image.bytes, image.state);
    }
    if (command == "usb-boot")
        return UsbBoot(line, rest);

    std::vector<std::string> serial = SplitArgs(rest, ' ', 2);
    // The name is checked before the serial number, so an unknown command is reported as such even
    // without SN.
    const bool known = command == "info" || command == "state" || command == "dump" || command == "dump-file" ||
                       command == "config-image" || command == "firmware-image" || command == "plug" ||
                       command == "unplug" || line::FindSetting(command);
    if (!known)
        return "error unknown command " + command + " (help lists them)";
    long long sn = 0;
    if (serial.empty() || !ParseNumber(serial[0], 0, 999999999, &sn))
        return "error usage: " + command + " SN ...";
    // Unplugged controllers are found too, which is what lets plug reach them.
    EmulatedController* ctr = line.BySerial(static_cast<int>(sn));
    if (!ctr)
        return "error no controller " + serial[0];
    return _OnController(command, *ctr, serial.size() > 1 ? serial[1] : "");
}

std::string ControlCommands::_OnController(const std::string& command, EmulatedController& ctr, const std::string& rest)
{
    line::EmulatedLine& line = *m_line;
    // noArgs is called only when arguments were given, so it always returns the usage error there.
    const std::vector<std::string> args = SplitArgs(rest, ' ', 8);
    auto noArgs = [&](const char* usage) {
        return args.empty() ? std::string() : std::string("error usage: ") + usage;
    };
    if (command == "info")
        return args.empty() ? Info(line, ctr) : noArgs("info SN");
    if (command == "state")
        return args.empty() ? State(ctr) : noArgs("state SN");
    if (command == "dump")
        return DumpHex(ctr, args);
    // dump-file splits the rest again into two pieces so that PATH keeps its spaces.
    if (command == "dump-file")
        return DumpFile(ctr, SplitArgs(rest, ' ', 2));
    if (command == "config-image")
    {
        if (!args.empty())
            return noArgs("config-image SN");
        // "written" once the host has written the image, else "preset".
        return ImageLine(ctr.Config().configImage, ctr.ConfigWritten() ? "written" : "preset");
    }
    if (command == "firmware-image")
    {
        if (!args.empty())
            return noArgs("firmware-image SN");
        ReceivedImage image = ControllerFirmware(ctr);
        return ImageLine(image.bytes, image.state);
    }
    if (command == "plug" || command == "unplug")
    {
        if (!args.empty())
            return noArgs(command == "plug" ? "plug SN" : "unplug SN");
        if (command == "plug")
            line.Plug(ctr.Serial());
        else
            line.Unplug(ctr.Serial());
        return kOk;
    }
    // _Execute lets a name get this far only when it is one of the commands above or FindSetting
    // knows it, so s is not null here.
    const line::SettingInfo* s = line::FindSetting(command);
    // One more piece than a setting without arguments takes, so that extra
    // words are refused rather than dropped.
    std::string error = line::ApplySetting(ctr, command, SplitArgs(rest, ' ', std::max(s->maxArgs, 1)));
    return error.empty() ? kOk : "error " + error;
}

// Lists the same commands _Execute and _OnController dispatch; settings appear only as NAME SN
// ARGS.
std::string ControlCommands::Help()
{
    return "Control commands, one per line; each is answered with one line, \"ok\" and its results, or\n"
           "\"error <reason>\" having changed nothing (SN: a controller's serial number):\n"
           "  help                                 ok and the command names\n"
           "  list                                 ok and the serial numbers on the line, plugged first\n"
           "  info SN                              ok sn=N addr=N model=N code=0xNN fw=M.m caps=0xN bank=N\n"
           "                                       cells=N ring=N plugged=yes|no boot=yes|no\n"
           "  state SN                             ok mode=0-3 fire=on|off security=on|off alarm=on|off\n"
           "                                       power=on|off opens=N exit-opens=N resets=N: the switches\n"
           "                                       and the door openings the host asked for (exit ones count\n"
           "                                       in both)\n"
           "  NAME SN ARGS                         any controller setting above (blank-separated), ok\n"
           "  dump SN AREA [ADDRESS [LENGTH]]      ok and the bytes in upper-case hex; AREA main0, main1,\n"
           "                                       main2 (event ring), clock or extra\n"
           "  dump-file SN AREA PATH               writes the whole area to PATH; ok and its size\n"
           "  config-image SN                      ok SIZE SHA256 preset|written: the configuration image\n"
           "                                       held now, and whether the host wrote it\n"
           "  firmware-image SN                    ok SIZE SHA256 none|partial|complete: the firmware area\n"
           "                                       the bootloader stored\n"
           "  cvt-image                            ok SIZE SHA256 none|partial|complete: the converter\n"
           "                                       firmware received (as in the dump)\n"
           "  unplug SN, plug SN                   take a controller off the line (it keeps its memory but\n"
           "                                       hears and answers nothing) and back; ok\n"
           "  usb-boot BLOCKS FINAL [SIZE] | off   arm the USB converter's bootloader as --usb-boot does; ok\n"
           "  quit                                 ok, then the emulator ends as on SIGTERM\n";
}

}  // namespace emu
