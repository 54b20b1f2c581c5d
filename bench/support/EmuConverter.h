// The emulated converter of the table benchmarks in each frame format (a TCP
// server converter for the Normal and Advanced formats, a USB converter on a
// pseudo-terminal for Pelso) and the library's converter handle on it. Only
// the public interface and the emulator, header only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "bvtolva.h"
#include "emu/ControllerLine.h"
#include "emu/Converter.h"

namespace bench {

enum class Format
{
    Normal,
    Advanced,
    Pelso
};

inline const char* FormatName(Format f)
{
    switch (f)
    {
    case Format::Normal: return "Normal";
    case Format::Advanced: return "Advanced";
    case Format::Pelso: return "Pelso";
    }
    return "?";
}

// "normal", "advanced" or "pelso".
inline std::optional<Format> ParseFormat(const std::string& name)
{
    if (name == "normal")
        return Format::Normal;
    if (name == "advanced")
        return Format::Advanced;
    if (name == "pelso")
        return Format::Pelso;
    return std::nullopt;
}

// The formats named by the option's value, a list such as normal,advanced;
// an unknown name fails the command line.
inline std::vector<Format> FormatsArg(Args& args)
{
    std::vector<Format> formats;
    for (const std::string& item : Split(args.Value()))
    {
        const std::optional<Format> f = ParseFormat(item);
        if (!f)
            args.Fail("unknown format " + item);
        formats.push_back(*f);
    }
    return formats;
}

struct EmuConverter
{
    std::unique_ptr<emu::Converter> cvt;
    bvt_handle handle = nullptr;  // null when the library refused the port
};

// Starts the converter with `line` behind it, pacing its line or not, and
// opens a converter handle on its port (not connected yet). The handle's
// options name the model where the library cannot detect it (Pelso) and, when
// `baud` is not 0, the Normal format's line speed.
inline EmuConverter StartConverter(Format format, bool paced, std::shared_ptr<emu::ControllerLine> line,
                                   uint32_t baud = 0)
{
    emu::ConverterConfig cc;
    cc.serial = 4321;
    cc.pacing = paced;
    int optModel = 0;
    switch (format)
    {
    case Format::Normal:
        cc.model = emu::kModelIp;
        cc.mode = emu::CvtMode::Normal;
        break;
    case Format::Advanced:
        cc.model = emu::kModelQ4tWeb;
        cc.mode = emu::CvtMode::Advanced;
        break;
    case Format::Pelso:
        cc.model = emu::kModelPelso;
        optModel = emu::kModelPelso;  // a Pelso converter is known by the option only
        break;
    }
    EmuConverter c;
    c.cvt = std::make_unique<emu::Converter>(cc);
    c.cvt->SetControllerLine(std::move(line));
    bvt_port_type type = BVT_PORT_IP_SERVER;
    std::string name;
    if (format == Format::Pelso)
    {
        type = BVT_PORT_SERIAL;
        name = c.cvt->StartPty();
    }
    else
        name = "127.0.0.1:" + std::to_string(c.cvt->StartTcpServer());
    if (bvt_get_converter(type, name.c_str(), &c.handle) != BVT_OK)
    {
        c.handle = nullptr;
        return c;
    }
    bvt_converter_options co{};
    bvt_converter_get_options(c.handle, &co);
    co.model = optModel;
    if (baud)
        co.baud_rate = baud;
    bvt_converter_set_options(c.handle, &co);
    return c;
}

}  // namespace bench
