// Lines and frames that are no reply of the waiting request: a stray one
// arrives ahead of the reply of every request of a command, and the command
// still returns what the controller answered. In the Advanced format the stray
// is a CR-ended line of a type no reply has, or one starting with a printable
// character; in Normal and Pelso it is a good frame that answers something
// else: another controller's reply to the same request, or this controller's
// reply to another command. And a configuration write that the controller
// refuses fails with 41 in every format.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "CtrEmuFixture.h"
#include "LateReplies.h"
#include "bvtolva.h"

using namespace std::chrono_literals;
namespace line = emu::line;

namespace {

using Bytes = std::vector<uint8_t>;
using ctremu::Format;

constexpr size_t kOtherFirst = 300;
constexpr size_t kWritten = 400;
// The stray goes out when the reply would have; the reply this much later.
constexpr std::chrono::milliseconds kGap = 60ms;

enum class Stray
{
    UnknownType,      // Advanced: "\x07ABCDE" CR
    Printable,        // Advanced: "OK 15" CR
    OtherController,  // Normal, Pelso: another controller's reply to the same request
    OtherCommand,     // Normal, Pelso: this controller's reply to another command
};

enum class Command
{
    Lines,
    ReadConfiguration,
    WriteKey,
    OpenDoor,
    ReadKeys,
};

const char* StrayName(Stray s)
{
    switch (s)
    {
    case Stray::UnknownType: return "UnknownType";
    case Stray::Printable: return "Printable";
    case Stray::OtherController: return "OtherController";
    case Stray::OtherCommand: return "OtherCommand";
    }
    return "?";
}

const char* CommandName(Command c)
{
    switch (c)
    {
    case Command::Lines: return "Lines";
    case Command::ReadConfiguration: return "ReadConfiguration";
    case Command::WriteKey: return "WriteKey";
    case Command::OpenDoor: return "OpenDoor";
    case Command::ReadKeys: return "ReadKeys";
    }
    return "?";
}

uint8_t CommandByte(Command c)
{
    switch (c)
    {
    case Command::Lines: return late::kInfo;
    case Command::ReadConfiguration: return late::kConfig;
    case Command::WriteKey: return late::kMemWrite;
    case Command::OpenDoor: return late::kOpenDoor;
    case Command::ReadKeys: return late::kMemRead;
    }
    return 0;
}

Bytes ConfigImage()
{
    Bytes image(24);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(0x80 + i);
    return image;
}

line::ControllerConfig Controller(int serial, uint8_t address)
{
    auto c = line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, serial, address);
    c.caps |= line::cap::kConfig;
    c.configImage = ConfigImage();
    c.infoLines = {"Alpha", "Beta"};
    return c;
}

// A good reply frame of a controller like `config` to `r` sent with the
// command byte `command`, as a line in that framing would give it.
Bytes ReplyOf(Format format, const line::ControllerConfig& config, line::Request r, uint8_t command, bool toConfig)
{
    line::EmulatedLine other(format == Format::Pelso ? emu::FrameFormat::Pelso : emu::FrameFormat::Normal);
    line::EmulatedController& c = other.AddController(config);
    if (toConfig)
        r.address = r.channel < 32 ? c.Address() : c.VardekAddress();
    if (command != r.command)
    {
        r.command = command;
        r.data.clear();
    }
    const Bytes request = format == Format::Pelso ? line::EncodePelsoRequest(3, r.channel, r.address, r.command, r.data)
                                                  : line::EncodeNormalRequest(r.channel, r.address, r.command, r.data);
    Bytes out;
    for (const auto& rep : other.OnHostBytes(request.data(), request.size()))
        out.insert(out.end(), rep.bytes.begin(), rep.bytes.end());
    return out;
}

using Param = std::tuple<Format, Stray, Command>;

class StrayTest : public ctremu::CtrEmuFixture, public ::testing::WithParamInterface<Param>
{
protected:
    // Runs the command and checks what it returns; `round` tells the runs apart.
    void Run(Command command, int round)
    {
        line::EmulatedController& ctr = EmuCtr();
        switch (command)
        {
        case Command::Lines:
        {
            char text[64] = {};
            size_t size = sizeof text;
            ASSERT_EQ(bvt_controller_read_lines(Ctr(), text, &size), BVT_OK);
            EXPECT_EQ(std::string(text), "Alpha\nBeta\n");
            break;
        }
        case Command::ReadConfiguration:
        {
            uint8_t image[64] = {};
            size_t size = sizeof image;
            ASSERT_EQ(bvt_controller_read_configuration(Ctr(), image, &size), BVT_OK);
            EXPECT_EQ(Bytes(image, image + size), ConfigImage());
            break;
        }
        case Command::WriteKey:
        {
            const size_t cell = kWritten + static_cast<size_t>(round);
            const bvt_key want = late::KeyOf(static_cast<uint8_t>(3 + round), cell);
            ASSERT_EQ(bvt_controller_write_keys(Ctr(), 0, cell, &want, 1, nullptr, 0), BVT_OK);
            const Bytes stored = ctr.KeyCell(0, static_cast<uint32_t>(cell));
            ASSERT_GE(stored.size(), 6u);
            // The controller keeps the number in its own cell order: compare as sets of bytes.
            Bytes number(want.number.bytes, want.number.bytes + 6);
            Bytes got(stored.begin(), stored.begin() + 6);
            std::sort(number.begin(), number.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, number);
            break;
        }
        case Command::OpenDoor:
        {
            const unsigned before = ctr.State().doorOpens;
            ASSERT_EQ(bvt_controller_open_door(Ctr(), 0), BVT_OK);
            EXPECT_EQ(ctr.State().doorOpens, before + 1);
            break;
        }
        case Command::ReadKeys:
        {
            bvt_key got[late::kPiece];
            ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kOtherFirst, got, late::kPiece, nullptr), BVT_OK);
            EXPECT_TRUE(late::IsPiece(got, kOtherFirst, 2));
            break;
        }
        }
    }
};

TEST_P(StrayTest, CommandTakesItsOwnReply)
{
    const auto [format, stray, command] = GetParam();
    ctremu::CtrEmuConfig cfg;
    cfg.format = format;
    cfg.controllers = {Controller(1000, 2)};
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kOtherFirst, 2));

    // Once without a stray: the request it makes, and what it returns.
    Line().ClearRequests();
    ASSERT_NO_FATAL_FAILURE(Run(command, 0));
    const auto sent = late::RequestsFor(Line().Requests(), EmuCtr(), CommandByte(command));
    ASSERT_FALSE(sent.empty());

    Bytes bytes;
    switch (stray)
    {
    case Stray::UnknownType: bytes = {0x07, 'A', 'B', 'C', 'D', 'E', 0x0D}; break;
    case Stray::Printable: bytes = {'O', 'K', ' ', '1', '5', 0x0D}; break;
    case Stray::OtherController:
        bytes = ReplyOf(format, Controller(1007, 7), sent.back().request, CommandByte(command), true);
        break;
    case Stray::OtherCommand: bytes = ReplyOf(format, Controller(1000, 2), sent.back().request, 9, false); break;
    }
    ASSERT_FALSE(bytes.empty());
    Line().SetStray({bytes, CommandByte(command), -1, kGap});
    ASSERT_NO_FATAL_FAILURE(Run(command, 1));
    EXPECT_GT(late::RequestsFor(Line().Requests(), EmuCtr(), CommandByte(command)).size(), sent.size());
    Line().ClearStray();
    // And nothing was left over for the same command after it.
    ASSERT_NO_FATAL_FAILURE(Run(command, 2));
}

std::vector<Param> Params()
{
    std::vector<Param> v;
    for (Format f : ctremu::kAllFormats)
        for (Stray s : {Stray::UnknownType, Stray::Printable, Stray::OtherController, Stray::OtherCommand})
        {
            if ((f == Format::Advanced) != (s == Stray::UnknownType || s == Stray::Printable))
                continue;
            for (Command c :
                 {Command::Lines, Command::ReadConfiguration, Command::WriteKey, Command::OpenDoor, Command::ReadKeys})
                v.emplace_back(f, s, c);
        }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Strays, StrayTest, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return std::string(ctremu::FormatName(std::get<0>(p.param))) +
                                    StrayName(std::get<1>(p.param)) + CommandName(std::get<2>(p.param));
                         });

class RefusedConfigurationTest : public ctremu::CtrEmuFixture, public ::testing::WithParamInterface<Format>
{};

TEST_P(RefusedConfigurationTest, WriteFailsWith41)
{
    ctremu::CtrEmuConfig cfg;
    cfg.format = GetParam();
    cfg.controllers = {Controller(1000, 2)};
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    const Bytes image(16, 0x3C);
    EmuCtr().SetFault({line::FaultKind::Refuse, -1, late::kConfig});
    EXPECT_EQ(bvt_controller_write_configuration(Ctr(), image.data(), image.size()), BVT_E_REFUSED);
    // Accepted once the controller takes it.
    EmuCtr().ClearFault();
    EXPECT_EQ(bvt_controller_write_configuration(Ctr(), image.data(), image.size()), BVT_OK);
    EXPECT_TRUE(EmuCtr().ConfigWritten());
}

INSTANTIATE_TEST_SUITE_P(AllFormats, RefusedConfigurationTest, ::testing::ValuesIn(ctremu::kAllFormats),
                         [](const ::testing::TestParamInfo<Format>& p) {
                             return std::string(ctremu::FormatName(p.param));
                         });

}  // namespace
