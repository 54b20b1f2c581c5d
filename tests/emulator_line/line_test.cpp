// Several controllers on one line: scans, polls, the Advanced list, address
// clashes, the TolvaNet hub, and per-controller faults.
#include <gtest/gtest.h>

#include <thread>

#include "LineHost.h"

using namespace emu::line;
using emu::FrameFormat;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// Builds a Normal range probe: command 0xFC to network address 0, with the lowest and highest
// serial of the window as two little-endian byte pairs. Scan(32, 1000, 1005) carries E8 03 ED 03.
// The bounds are inclusive, as the window 1000 to 1000 below shows.
Bytes Scan(uint8_t channel, uint16_t from, uint16_t to)
{
    return EncodeNormalRequest(channel, 0, 0xFC,
                               {static_cast<uint8_t>(from), static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(to),
                                static_cast<uint8_t>(to >> 8)});
}

}  // namespace

// Serials 1000 and 1005 answer on channel 32. The lock at 1002 falls inside the wide window too,
// yet only a probe on channel 48 draws its reply.
TEST(Scanning, RangeProbesAreAnsweredByEveryControllerInTheWindow)
{
    EmulatedLine line;
    line.AddController(ControllerConfig::ForModel(3, 1000, 2));
    line.AddController(ControllerConfig::ForModel(6, 1005, 3));
    line.AddController(ControllerConfig::ForModel(10, 1002, 4));  // a lock: channel 48 only
    LineHost host{line};

    // No serial lies in 2000 to 65535, so nobody answers and not a single byte comes back.
    EXPECT_TRUE(host.Exchange(Scan(32, 2000, 65535)).empty());
    // Only serial 1000 fits the one-serial window, so exactly one frame decodes. Its address field
    // holds the serial, not the network address 2.
    auto one = host.Decode(host.Exchange(Scan(32, 1000, 1000)));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->address, 1000);
    // Two in one window answer together: bytes arrive, but no frame checks out.
    Bytes both = host.Exchange(Scan(32, 0, 32767));
    EXPECT_FALSE(both.empty());
    EXPECT_FALSE(host.Decode(both));
    // On channel 48 only the lock responds, so the same wide window now yields one clean frame,
    // carrying serial 1002.
    auto lock = host.Decode(host.Exchange(Scan(48, 0, 32767)));
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->address, 1002);
    // The connect probe itself.
    Bytes probe{0xFA, 0x20, 0x00, 0x00, 0xFC, 0x00, 0x00, 0xFF, 0x03, 0x7F, 0x7C, 0xF5};
    EXPECT_FALSE(host.Exchange(probe).empty());
}

// Serial 65535 is the largest that fits the two-byte bounds, and the inclusive window 65535 to
// 65535 still finds it.
TEST(Scanning, TopOfTheSerialRange)
{
    EmulatedLine line;
    line.AddController(ControllerConfig::ForModel(3, 65535, 2));
    LineHost host{line};
    EXPECT_TRUE(host.Decode(host.Exchange(Scan(32, 65535, 65535))));
    // Asked by serial-number address 0xFFFF, which also reads as "network address 0xFF".
    auto r = host.BySerial(32, 0xFFFF, 0xFD, {0});
    ASSERT_TRUE(r);
    // Reply data bytes 7 and 8 hold the serial, low byte first: FF FF gives 0xFFFF, showing the
    // controller with that serial answered.
    EXPECT_EQ(r->data[7] | r->data[8] << 8, 0xFFFF);
}

// Both controllers sit at network address 7. Their different models make their replies differ, so
// the overlaid bytes cannot form one valid frame.
TEST(Scanning, TwoControllersOnOneAddressClashOnPollsButNotBySerial)
{
    EmulatedLine line;
    line.AddController(ControllerConfig::ForModel(3, 1000, 7));
    line.AddController(ControllerConfig::ForModel(4, 2000, 7));  // another bank size: another reply
    LineHost host{line};
    // (Identical replies would overlay into one good frame, as on a real line.)
    Bytes clash = host.Exchange(EncodeNormalRequest(1, 7, 9, {}));
    EXPECT_FALSE(clash.empty());
    EXPECT_FALSE(host.Decode(clash));
    // Addressing by 0xFF07 gets no decodable reply, unlike addressing by the two real serials
    // below.
    EXPECT_FALSE(host.BySerial(32, 0xFF07, 0xFD, {0}));
    auto a = host.BySerial(32, 1000, 0xFD, {0});
    auto b = host.BySerial(32, 2000, 0xFD, {0});
    ASSERT_TRUE(a && b);
    // Byte 5 of each reply holds 7 for both, so each controller answers alone when named by
    // serial, despite the shared address.
    EXPECT_EQ(a->data[5], 7);
    EXPECT_EQ(b->data[5], 7);
    // Reassigning one of them ends the clash.
    ASSERT_TRUE(host.BySerial(33, 2000, 0xF0, {1, 8}));
    EXPECT_TRUE(host.Cmd(7, 9));
    EXPECT_TRUE(host.Cmd(8, 9));
}

TEST(Scanning, AdvancedListAndInformation)
{
    EmulatedLine line(FrameFormat::Advanced);
    line.AddController(ControllerConfig::ForModel(3, 1234, 2));
    auto cfg = ControllerConfig::ForModel(16, 46 * 1000000 + 123456, 105);  // long serial number
    cfg.caps |= cap::kReversedKeys;
    line.AddController(cfg);
    line.AddController(ControllerConfig::ForModel(3, 5, 50));
    line.AddController(ControllerConfig::ForModel(3, 6, 50));
    LineHost host{line};

    // Arguments as used here: type 32, then 5, sequence 1, command 0 and network address 0.
    // Command 0 to address 0 returns the address list, while to a real address it returns that
    // controller's information.
    auto list = host.Decode(host.Exchange(EncodeAdvancedRequest(32, 5, 1, 0, 0, {})));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->type, 32);
    EXPECT_EQ(list->sequence, 1);
    // Bit n of the 13 bytes, counted from bit 0 of byte 0, marks address n + 2, which covers
    // addresses 2 to 105. Address 50 is bit 48, so byte 6 bit 0. Address 105 is bit 103, so byte
    // 12 bit 7. The two controllers at 50 share one bit.
    Bytes expect(13, 0);
    expect[0] = 0x01;   // address 2
    expect[12] = 0x80;  // address 105
    expect[6] = 0x01;   // address 50
    EXPECT_EQ(list->data, expect);

    auto info = host.Decode(host.Exchange(EncodeAdvancedRequest(32, 5, 2, 0, 105, {})));
    ASSERT_TRUE(info);
    ASSERT_GE(info->data.size(), 15u);
    // 0x2E is 46, the millions part of the long serial.
    EXPECT_EQ(info->data[0], 0x2E);
    EXPECT_EQ(info->data[1], 0x02 | 0x08) << "64 KiB bank, reversed keys";
    EXPECT_EQ(info->data[11] & 0x08, 0x08);
    // The serial is rebuilt from three parts. 123456 is 1 * 65536 + 57920, so data[13] holds 1,
    // value shifted right by 8 holds 57920 and data[0] holds 46, giving 46123456.
    int sn = static_cast<int>(info->value >> 8) + info->data[0] * 1000000 + info->data[13] * 65536;
    EXPECT_EQ(sn, 46 * 1000000 + 123456);
    EXPECT_EQ(info->value & 0x80, 0u);

    // Address 9 has no controller and address 50 has two. Both get the error text HC, and so does
    // a command to the empty address 77.
    auto none = host.Decode(host.Exchange(EncodeAdvancedRequest(32, 5, 3, 0, 9, {})));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->errorText, "HC");
    auto clash = host.Decode(host.Exchange(EncodeAdvancedRequest(32, 5, 4, 0, 50, {})));
    EXPECT_EQ(clash->errorText, "HC");
    auto missing = host.Cmd(77, 9);
    EXPECT_EQ(missing->errorText, "HC");

    // With CR LF switched on, the Advanced reply ends in 0x0D 0x0A.
    line.SetAdvancedCrLf(true);
    Bytes crlf = host.Exchange(EncodeAdvancedRequest(32, 5, 5, 0, 0, {}));
    ASSERT_GE(crlf.size(), 2u);
    EXPECT_EQ(crlf[crlf.size() - 2], 0x0D);
    EXPECT_EQ(crlf.back(), 0x0A);
}

// Sub-controllers carry the hub's serial in hubSerial. The range probe finds only the hub, and the
// hub's own 0xFC command on channel 39 reports them.
TEST(Scanning, HubListsItsSubControllers)
{
    EmulatedLine line;
    line.AddController(ControllerConfig::ForModel(7, 3000, 2));  // hub, code 0x27
    auto sub = ControllerConfig::ForModel(3, 3001, 3);
    sub.hubSerial = 3000;
    line.AddController(sub);
    sub.serial = 3002;
    sub.address = 4;
    line.AddController(sub);
    LineHost host{line};
    auto probe = host.Decode(host.Exchange(Scan(32, 0, 32767)));
    ASSERT_TRUE(probe) << "only the hub answers the range probe";
    EXPECT_EQ(probe->address, 3000);
    auto scan = host.BySerial(39, 3000, 0xFC, {0, 0, 0, 1});
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->data, (Bytes{1, 2}));
    // This query returns serial 3002 as BA 0B, low byte first: 0x0BBA.
    auto second = host.BySerial(39, 3000, 0xFC, {1, 1, 0, 0});
    EXPECT_EQ(second->data, (Bytes{0xBA, 0x0B}));  // 3002
    // Though hidden from the range probe, a sub-controller still answers when named by its own
    // serial.
    EXPECT_TRUE(host.BySerial(32, 3002, 0xFD, {0}));
}

// Each case arms one fault on the controller at address 5 and sends command 9 once. The fields
// anyBytes, decodes and refused state what that exchange must show. The field address is the
// network address the decoded reply must carry, and it goes unused when nothing decodes.
TEST(Faults, PerControllerFaultsInNormalMode)
{
    struct Case
    {
        FaultKind kind;
        bool anyBytes, decodes, refused;
        uint16_t address;
    };
    std::vector<Case> cases{
        {FaultKind::None, true, true, false, 5},         {FaultKind::Silent, false, false, false, 0},
        {FaultKind::Refuse, true, true, true, 5},        {FaultKind::Cut, true, false, false, 0},
        {FaultKind::Garble, true, false, false, 0},      {FaultKind::Late, true, true, false, 5},
        {FaultKind::WrongAddress, true, true, false, 6},
    };
    for (const auto& c : cases)
    {
        EmulatedLine line;
        auto& ctr = line.AddController(ControllerConfig::ForModel(3, 1000, 5));
        line.AddController(ControllerConfig::ForModel(3, 1001, 9));  // a bystander without faults
        // Fault fields as these cases use them: the kind, how many times it fires (1), the command
        // it applies to (9) and a delay that only Late shows.
        ctr.SetFault({c.kind, 1, 9, 250ms});
        LineHost host{line};
        Bytes b = host.Exchange(EncodeNormalRequest(1, 5, 9, {}));
        // The kind as a number, printed with each failed expectation to tell the cases apart.
        int k = static_cast<int>(c.kind);
        EXPECT_EQ(!b.empty(), c.anyBytes) << k;
        auto r = host.Decode(b);
        EXPECT_EQ(r.has_value(), c.decodes) << k;
        if (r)
        {
            EXPECT_EQ(r->refused, c.refused) << k;
            EXPECT_EQ(r->address, c.address) << k;
        }
        // host.last holds the pieces of the last reply together with their delays. It stays empty
        // when the Silent controller sends nothing.
        if (!host.last.empty())
        {
            EXPECT_EQ(host.last[0].delay, c.kind == FaultKind::Late ? 250ms : 0ms) << k;
        }
        // Once only, for that command only, and never for the bystander.
        EXPECT_TRUE(host.Cmd(5, 9)) << k;
        EXPECT_TRUE(host.Cmd(9, 9)) << k;
    }
}

TEST(Faults, CommandFilterAndTurnaround)
{
    EmulatedLine line(FrameFormat::Advanced);
    auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 5));
    // A count of -1 keeps the fault armed for every command 2, so both requests below, with
    // sequences 1 and 2, go unanswered.
    c.SetFault({FaultKind::Silent, -1, 2});
    c.SetTurnaround(15ms);
    line.SetTurnaround(5ms);
    LineHost host{line};
    EXPECT_TRUE(host.Exchange(EncodeAdvancedRequest(31, 5, 1, 2, 5, {0, 0xA0, 8, 0, 0})).empty());
    EXPECT_TRUE(host.Exchange(EncodeAdvancedRequest(31, 5, 2, 2, 5, {0, 0xA0, 8, 0, 0})).empty());
    ASSERT_TRUE(host.Cmd(5, 9));
    // The controller's 15 ms turnaround and the line's 5 ms turnaround add up to the 20 ms delay
    // before the reply.
    EXPECT_EQ(host.last[0].delay, 20ms);
    c.SetFault({FaultKind::WrongAddress, 1});
    auto r = host.Cmd(5, 9);
    ASSERT_TRUE(r);
    // The WrongAddress reply decodes, but its sequence differs from the host's last request.
    EXPECT_NE(r->sequence, host.seq) << "an answer to some other request";
    c.ClearFault();
    EXPECT_EQ(host.Read(5, 0, kAreaMain, 0, 8)->data.size(), 8u);
}

// The fifth fault field, 2, lets two matching replies pass unchanged before the fault fires.
TEST(Faults, SkippedRepliesComeFirst)
{
    EmulatedLine line;
    auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 5));
    c.SetFault({FaultKind::Late, 1, 9, 250ms, 2});
    LineHost host{line};
    // Read is a different command, so it neither gets the delay nor uses up one of the two skips.
    ASSERT_TRUE(host.Read(5, 0, kAreaMain, 0, 8));  // another command passes and skips nothing
    EXPECT_EQ(host.last[0].delay, 0ms);
    // Four commands 9: the first two are skipped, the third is delayed by 250 ms and the fourth is
    // normal, because the count of 1 is spent.
    for (auto want : {0ms, 0ms, 250ms, 0ms})
    {
        ASSERT_TRUE(host.Cmd(5, 9));
        EXPECT_EQ(host.last[0].delay, want);
    }
}

TEST(Faults, StrayBytesGoOutAheadOfTheReply)
{
    for (auto fmt : {FrameFormat::Normal, FrameFormat::Pelso, FrameFormat::Advanced})
    {
        const int f = static_cast<int>(fmt);
        EmulatedLine line(fmt);
        auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 5));
        c.SetTurnaround(15ms);
        LineHost host{line};
        const Bytes stray{'X', 'Y', 0x0D};
        // Stray fields: the bytes, the command they precede (9), how many times (1) and the gap
        // from the stray to the reply (40 ms).
        line.SetStray({stray, 9, 1, 40ms});
        // Another command: no stray.
        ASSERT_TRUE(host.Read(5, 0, kAreaMain, 0, 8)) << f;
        ASSERT_EQ(host.last.size(), 1u) << f;
        // Its command: the stray first, at the reply's time; the reply later by the gap.
        host.Exchange(host.Frame(1, 5, 9, {}));
        ASSERT_EQ(host.last.size(), 2u) << f;
        EXPECT_EQ(host.last[0].bytes, stray) << f;
        EXPECT_EQ(host.last[0].delay, 15ms) << f;
        // The stray goes out at the controller's 15 ms turnaround, and the reply follows 40 ms
        // later, at 55 ms.
        EXPECT_EQ(host.last[1].delay, 55ms) << f;
        EXPECT_TRUE(host.Decode(host.last[1].bytes)) << f;
        // Once only.
        ASSERT_TRUE(host.Cmd(5, 9)) << f;
        EXPECT_EQ(host.last.size(), 1u) << f;
        // Ahead of a silent controller's reply, too, until cleared.
        line.SetStray({stray, -1, -1});
        c.SetFault({FaultKind::Silent, 1});
        host.Exchange(host.Frame(1, 5, 9, {}));
        ASSERT_EQ(host.last.size(), 1u) << f;
        EXPECT_EQ(host.last[0].bytes, stray) << f;
        // The Silent fault fired only once, so this time the reply follows the stray: two pieces.
        host.Exchange(host.Frame(1, 5, 9, {}));
        EXPECT_EQ(host.last.size(), 2u) << f;
        line.ClearStray();
        ASSERT_TRUE(host.Cmd(5, 9)) << f;
        EXPECT_EQ(host.last.size(), 1u) << f;
        // The request log says when each request came.
        auto log = line.Requests();
        // Six requests reached the line: Read, the first Exchange, Cmd, two more Exchanges and the
        // last Cmd. Their recorded times never go backwards.
        ASSERT_EQ(log.size(), 6u) << f;
        for (size_t i = 1; i < log.size(); ++i)
            EXPECT_LE(log[i - 1].at, log[i].at) << f;
    }
}

// Address 0xC0 needs escaping, so the request is longer than its fields. Feeding it one byte at a
// time must still give exactly one reply, and only on the last byte.
TEST(Line, RequestsSplitAtEveryByteInEveryFormat)
{
    for (auto fmt : {FrameFormat::Normal, FrameFormat::Pelso, FrameFormat::Advanced})
    {
        EmulatedLine line(fmt);
        line.AddController(ControllerConfig::ForModel(3, 1000, 0xC0));  // an address that needs escaping
        LineHost host{line};
        Bytes req = host.Frame(1, 0xC0, 2, {0, 0xA0, 8, 0, 0xFA});
        Bytes whole = host.Exchange(req);
        ASSERT_TRUE(host.Decode(whole)) << static_cast<int>(fmt);
        for (size_t i = 0; i < req.size(); ++i)
        {
            // Each call passes a single byte, so the line must hold a partial request across
            // calls.
            auto part = line.OnHostBytes(&req[i], 1);
            if (i + 1 < req.size())
            {
                EXPECT_TRUE(part.empty());
            }
            else
            {
                ASSERT_EQ(part.size(), 1u);
            }
            if (fmt == FrameFormat::Advanced)
                continue;  // same sequence number resent: same reply
            if (i + 1 == req.size())
            {
                // In Normal and Pelso format, the byte-wise request gets exactly the bytes the
                // whole request got.
                EXPECT_EQ(part[0].bytes, whole);
            }
        }
        // The whole request and its byte-wise copy count as two requests, so both byte counters
        // are doubled.
        EXPECT_EQ(line.Requests().size(), 2u);
        EXPECT_EQ(line.HostBytes(), 2 * req.size());
        EXPECT_EQ(line.ReplyBytes(), 2 * whole.size());
    }
}

TEST(Line, ThreadedUseIsSafe)
{
    EmulatedLine line;
    auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 5));
    std::thread feeder([&] {
        LineHost host{line};
        for (int i = 0; i < 200; ++i)
            host.Read(5, 2, kAreaMain, 0, 48);
    });
    for (int i = 0; i < 200; ++i)
        c.AddEvent(20, 0, 0);
    feeder.join();
    // A feeder thread polls address 5 while this thread adds 200 events. Each event takes 8 bytes,
    // so the write pointer must reach 1600 with no addition lost.
    EXPECT_EQ(c.EventWritePointer(), 200 * 8);
}
