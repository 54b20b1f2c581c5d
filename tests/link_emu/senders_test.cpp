// The controller request senders of the converter worker, end to end: the
// test thread plays the worker (ConverterThreadProbe) on a pseudo-terminal to
// an emulated converter, in each of the three frame formats, and compares
// what the senders decode with what the emulated controller holds, and what
// they write with the controller's memory and state afterwards.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../link/ConverterThreadProbe.h"
#include "bvtolva.h"
#include "core/CBVTException.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"
#include "emu/line/Frames.h"
#include "link/codecs/CAdvancedProto.h"
#include "ports/CCvtPortException.h"

namespace {

using Bytes = std::vector<uint8_t>;
using emu::FrameFormat;
using emu::line::EmulatedController;
using Mem = CCvtProto::CtrMemType;
namespace cap = emu::line::cap;

// kSerial and kAddr identify the one controller Start puts on the line: senders that address a
// controller by serial (the ...ByVardekAddr ones, GetCtrInfoLine, ScanRange) use kSerial, the
// others use kAddr, and the "nobody there" cases use 0x33 and 4321 because they match neither.
constexpr int kSerial = 1001;
constexpr uint8_t kAddr = 2;
constexpr uint8_t kModelCode = 0x25;
// Derived once from kModelCode and handed to every memory sender; RefusedWriteIs41 keys its
// refusal to kRW.write, so the refusal lands on the same write command these senders are given.
const CCvtProto::SCtrRWCmd kRW = CCvtProto::RWCmdFromModelCode(kModelCode);
// Capability bits the version reply carries.
constexpr uint32_t kVersionFlags = 0x2E6C;

// Bytes that the frame formats escape or that look like frame ends.
const Bytes kAwkward{0xFA, 0xF5, 0xFF, 0xC0, 0xDB, 0x0D, 0x0A, 0x55, 0xAA, 0x00, 0x80, 0x7F};

// Starts with as much of kAwkward as fits, then continues with seed + 13·i truncated to a byte.
// For example, Pattern(15, 1) is the 12 awkward bytes followed by 0x9D, 0xAA and 0xB7. Pattern(1,
// 1) is just {0xFA}, and n = 0 gives an empty vector.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = i < kAwkward.size() ? kAwkward[i] : static_cast<uint8_t>(seed + i * 13);
    return b;
}

// One row per frame format. Start sets up the converter from cvtModel and mode, gives modelOpt to
// the worker before it connects, and then asserts that the converter settled on format.
struct FormatCase
{
    const char* name;
    FrameFormat format;
    int cvtModel;  // the emulated converter
    emu::CvtMode mode;
    uint32_t modelOpt;  // the worker's model option (0: identify)
};

// Shared by both suites: SenderTable crosses it with the sender tables in Params, and
// SenderFormats runs each test once per row.
const FormatCase kFormats[] = {
    {"Normal", FrameFormat::Normal, emu::kModelUsbPlain, emu::CvtMode::Normal, 1},
    {"Pelso", FrameFormat::Pelso, emu::kModelPelso115, emu::CvtMode::Normal, 3},
    {"Advanced", FrameFormat::Advanced, emu::kModelUsbTolva, emu::CvtMode::Advanced, 0},
};

// The status a call failed with, or 0 when it returned.
bvt_status StatusOf(const std::function<void()>& call)
{
    // Only CBVTException is turned into a status. The call's own return value is dropped, so
    // callers that need it capture it inside the lambda, as TryFormsOnMissingController does with
    // result.
    try
    {
        call();
    }
    catch (const CBVTException& e)
    {
        return e.m_status;
    }
    return BVT_OK;
}

// Base fixture. Start takes the format explicitly instead of being SetUp, because SenderTable only
// knows its format inside the test body; SenderFormats calls it from SetUp.
class SendersTest : public ::testing::Test
{
protected:
    // The order matters: library init and options, then the emulated converter, its line and
    // controller, then the pty, and only then the probe that connects to it. An ASSERT failing
    // here only returns from Start, so callers must check HasFatalFailure before going on.
    void Start(const FormatCase& f)
    {
        m_format = f;
        // bvt_init here pairs with the bvt_cleanup in TearDown. Several tests later replace these
        // options with smaller second and third values.
        ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
        bvt_options o{0, 500, 2};
        ASSERT_EQ(bvt_set_options(&o), BVT_OK);
        emu::ConverterConfig cfg;
        cfg.model = f.cvtModel;
        cfg.mode = f.mode;
        m_cvt = std::make_unique<emu::Converter>(cfg);
        m_line = std::make_shared<emu::line::EmulatedLine>();
        // A model-3 controller at kSerial/kAddr, given the power-control capability so that
        // SendSetEcPower is accepted; RefusedWriteIs41 clears that bit again to get a refusal.
        auto cc = emu::line::ControllerConfig::ForModel(3, kSerial, kAddr);
        cc.caps |= cap::kPowerControl;
        // Non-owning pointer into the line that m_line keeps alive; tests change its state, faults
        // and capabilities through it.
        m_ctr = &m_line->AddController(cc);
        // The line is attached before the pty starts and before the worker connects, so the
        // controller is there for the first request the worker sends.
        m_cvt->SetControllerLine(m_line);
        m_path = m_cvt->StartPty();
        // The probe opens the pty path as a serial port; the test thread then drives the worker's
        // senders directly through W().
        m_probe = std::make_unique<CConverterThreadProbe>(theApp.load(), BVT_PORT_SERIAL, m_path.c_str());
        m_probe->SetModel(f.modelOpt);
        ASSERT_TRUE(m_probe->Connect()) << "status " << m_probe->LastError();
        // Confirms the model option and converter mode led to the intended frame format, since
        // every later expectation depends on it.
        ASSERT_EQ(m_cvt->CurrentFormat(), f.format);
    }

    void TearDown() override
    {
        // The probe, which holds the port on the pty, is released before the converter that serves
        // that pty; library cleanup comes last.
        m_probe.reset();
        m_cvt.reset();
        EXPECT_EQ(bvt_cleanup(), BVT_OK);
    }

    CConverterThread& W() { return m_probe->worker; }
    // Reads the format recorded by Start; tests use it where Advanced converters report missing
    // controllers and short replies differently.
    bool Advanced() const { return m_format.format == FrameFormat::Advanced; }

    // From now on the converter answers each request with `payload` as the
    // controller's reply, framed as the line would frame it.
    void AnswerWith(Bytes payload)
    {
        // One stateful reader per format, kept behind a shared_ptr captured by the handler, so a
        // frame split across several writes is still put together across handler calls.
        struct Readers
        {
            emu::line::NormalReader normal;
            emu::line::PelsoReader pelso;
            emu::line::AdvancedReader adv;
        };
        auto readers = std::make_shared<Readers>();
        FrameFormat format = m_format.format;
        // Replaces the emulated controller's answers. Every complete request the reader yields
        // gets exactly one reply carrying payload, whatever it asked for; SetRawHandler(nullptr)
        // returns the line to normal.
        m_cvt->SetRawHandler([readers, format, payload](const uint8_t* data, size_t size) {
            std::vector<emu::LineReply> out;
            std::vector<emu::line::Request> reqs;
            switch (format)
            {
            case FrameFormat::Normal: reqs = readers->normal.Feed(data, size); break;
            case FrameFormat::Pelso: reqs = readers->pelso.Feed(data, size); break;
            case FrameFormat::Advanced: reqs = readers->adv.Feed(data, size); break;
            }
            for (const auto& r : reqs)
            {
                // The reply repeats the request's channel, address and command so that the worker
                // matches it to its request.
                emu::line::Reply rep{r.channel, r.address, r.command, emu::line::ReplyPrefix::Plain, payload};
                switch (format)
                {
                case FrameFormat::Normal: out.push_back({emu::line::EncodeNormalReply(rep), {}}); break;
                case FrameFormat::Pelso:
                    // Pelso replies are encoded with the speed code the reader took from the
                    // request it just parsed.
                    out.push_back({emu::line::EncodePelsoReply(rep, readers->pelso.SpeedCode()), {}});
                    break;
                case FrameFormat::Advanced:
                    out.push_back(
                        {emu::line::EncodeAdvancedReply(r.channel, r.version, r.sequence, r.command, r.value, payload),
                         {}});
                    break;
                }
            }
            // Empty while a request is still incomplete, so nothing is written until a whole frame
            // has arrived.
            return out;
        });
    }

    FormatCase m_format{};
    std::unique_ptr<emu::Converter> m_cvt;
    std::shared_ptr<emu::line::EmulatedLine> m_line;
    EmulatedController* m_ctr = nullptr;
    std::string m_path;
    std::unique_ptr<CConverterThreadProbe> m_probe;
};

// ------------------------------------------------ reads and writes, by format

enum Formats : unsigned
{
    // Bit flags so a sender case can name any subset of formats; kAll is kNormal | kPelso | kAdv.
    kNormal = 1,
    kPelso = 2,
    kAdv = 4,
    kAll = 7
};

// A sender check: run gets the connected worker and the controller behind it, and formats says
// which rows of kFormats it is paired with.
struct SenderCase
{
    const char* name;
    unsigned formats;
    std::function<void(CConverterThread&, EmulatedController&)> run;
};

unsigned Bit(FrameFormat f)
{
    // Any format other than Normal and Pelso maps to kAdv.
    return f == FrameFormat::Normal ? kNormal : f == FrameFormat::Pelso ? kPelso : kAdv;
}

const SenderCase kReads[] = {
    {"GetCtrVersion", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         uint32_t bank = 0, flags = 0;
         bvt_pass_point_type pass = 0;
         ASSERT_TRUE(w.TrySendGetCtrVersion(kAddr, 1000, 1, bank, flags, pass));
         EXPECT_EQ(bank, c.Config().bankSize);
         // Only the capability bits in kVersionFlags are compared, so other bits the worker
         // reports in flags are not checked.
         EXPECT_EQ(flags & kVersionFlags, c.Config().caps & kVersionFlags);
     }},
    {"GetCtrInfoByVardekAddr", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         uint8_t code = 0, address = 0, lines = 0;
         uint32_t version = 0;
         bool boot = true;
         // Asked by serial, the reply must name the controller's model code and its address kAddr.
         // The same version constant is expected here, in AdvGetCtrInfo and in NormGetCtrInfo.
         ASSERT_TRUE(w.TrySendGetCtrInfoByVardekAddr(kSerial, false, code, address, version, lines, boot, 1));
         EXPECT_EQ(code, kModelCode);
         EXPECT_EQ(address, kAddr);
         EXPECT_EQ(version, 0x03010000u);
         EXPECT_EQ(lines, c.Config().infoLines.size());
         EXPECT_FALSE(boot);
     }},
    {"GetCtrInfoLine", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         std::string text;
         // Line number 2 is checked against infoLines[1]: the sender counts lines from 1.
         w.SendGetCtrInfoLine(kSerial, false, 2, text);
         // The line decoder settles the last character by the converter model
         // (a byte the Tolva USB converter adds, or the Normal frame's
         // checksum); the rest is the controller's text.
         std::string expected = c.Config().infoLines[1];
         // With the last character dropped, only the prefix is compared, and up to two extra
         // characters are allowed. For example, for "ABC" the text must start with "AB" and be at
         // most 4 long.
         expected.pop_back();
         EXPECT_EQ(text.substr(0, expected.size()), expected);
         EXPECT_LE(text.size(), expected.size() + 2);
     }},
    // Pelso frames shorter than 6 bytes are dropped, and the emulator answers
    // these with 5: left to the Normal and Advanced formats.
    {"GetCtrMode", kNormal | kAdv,
     [](CConverterThread& w, EmulatedController& c) {
         // State is copied, changed and written back whole with SetState; the same pattern is used
         // by every case that plants state.
         auto s = c.State();
         s.mode = 2;
         s.modeFlags = 5;
         c.SetState(s);
         bvt_controller_mode mode = 0;
         uint8_t flags = 0;
         w.SendGetCtrMode(kAddr, mode, flags);
         // A stored mode of 2 reads back as 3. SetCtrMode and ExtAsk show the same offset of one
         // between the sender's value and the stored one.
         EXPECT_EQ(mode, 3);
         EXPECT_EQ(flags, 5);
     }},
    {"GetFireParams", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         auto s = c.State();
         s.fireMode = true;
         s.fireExtra = 0x11;
         s.fireA = 0x22;
         s.fireB = 0xF5;
         c.SetState(s);
         uint8_t a = 0, b = 0, cc = 0, d = 0;
         w.SendGetFireParams(kAddr, a, b, cc, d);
         // The order in which the fields come out: fireA, fireB, then 1 for the switched-on fire
         // mode, then fireExtra. 0xF5 is one of the awkward bytes.
         EXPECT_EQ(Bytes({a, b, cc, d}), Bytes({0x22, 0xF5, 1, 0x11}));
     }},
    {"GetSecurityParams", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         auto s = c.State();
         s.securityMode = true;
         s.alarm = true;
         s.securityA = 0x44;
         s.securityB = 0xFA;
         c.SetState(s);
         uint8_t a = 0, b = 0, cc = 0;
         w.SendGetSecurityParams(kAddr, a, b, cc);
         // 3 is expected with both the security mode and the alarm switched on; SetSecurityParams
         // expects 2 with only the alarm set.
         EXPECT_EQ(Bytes({a, b, cc}), Bytes({0x44, 0xFA, 3}));
     }},
    {"GetEcState", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         auto s = c.State();
         s.ecPower = true;
         s.ecB = 0x66;
         s.ecC = 0x0D;
         c.SetState(s);
         uint8_t a = 0, b = 0, cc = 0;
         w.SendGetEcState(kAddr, a, b, cc);
         EXPECT_EQ(Bytes({a, b, cc}), Bytes({1, 0x66, 0x0D}));
     }},
    {"GetCtrConfig", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         Bytes image;
         w.SendGetCtrConfig(kAddr, image);
         EXPECT_EQ(image, c.Config().configImage);
     }},
    {"CtrRead", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         Bytes bytes = Pattern(48, 3);
         // Bank 1 of the main area at 0x120. The 48 bytes begin with the awkward bytes, so the
         // reply has to pass them through the frame's escaping intact.
         c.WriteMemory(emu::line::kAreaMain, 1, 0x120, bytes);
         const uint8_t* p = nullptr;
         // p is set to the reply's bytes and is compared before the next request is sent.
         w.SendCtrRead(kAddr, kRW, 1, Mem::Main, 0x120, bytes.size(), p);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(Bytes(p, p + bytes.size()), bytes);

         Bytes extra = Pattern(32, 9);
         c.WriteMemory(emu::line::kAreaExtra, 0, 0, extra);
         p = nullptr;
         // The second read covers the Extra memory type on bank 0, through the Try form.
         ASSERT_TRUE(w.TrySendCtrRead(kAddr, kRW, 0, Mem::Extra, 0, 32, p));
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(Bytes(p, p + extra.size()), extra);
     }},
    {"ReadRtcParameters", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         // Sunday 2024-03-10 09:05:07.
         c.SetClockRaw({0x07, 0x05, 0x09, 0x07, 0x10, 0x03, 0x24});
         c.SetEventPointers(0x0128, 0x0040);
         c.SetLastKey({0x01, 0x02, 0xFA, 0x04, 0x05, 0x06});
         // Sets the emergency-open switch in the clock area: 0x73 at offset 21 of bank 0, the same
         // byte that SetOldEmergOpen writes for true.
         c.WriteMemory(emu::line::kAreaClock, 0, 21, {0x73});
         bvt_controller_time t{};
         bool stop = true, emergency = false;
         uint16_t wp = 0, rp = 0;
         bvt_key_number key{};
         // The emergency-open switch lies past the short block: only asked
         // for with capability bit 7.
         ASSERT_TRUE(w.TrySendReadRtcParameters(kAddr, kRW, 0x80, 2026, t, stop, wp, rp, key, &emergency));
         EXPECT_EQ(t.year, 2024);
         EXPECT_EQ(t.month, 3);
         EXPECT_EQ(t.day, 10);
         EXPECT_EQ(t.hour, 9);
         EXPECT_EQ(t.minute, 5);
         EXPECT_EQ(t.second, 7);
         EXPECT_FALSE(stop);
         EXPECT_EQ(wp, 0x0128);
         EXPECT_EQ(rp, 0x0040);
         EXPECT_EQ(Bytes(key.bytes, key.bytes + 6), Bytes({0x01, 0x02, 0xFA, 0x04, 0x05, 0x06}));
         EXPECT_TRUE(emergency);

         // Without bit 7 the sender sets emergency to false, even though it was left true by the
         // call above.
         ASSERT_TRUE(w.TrySendReadRtcParameters(kAddr, kRW, 0, 2026, t, stop, wp, rp, key, &emergency));
         EXPECT_FALSE(emergency);
     }},
    {"ReadKeyTopAddr", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         // The expected top address is whatever the emulator computes for bank 1 once a key is
         // stored there. The non-zero check stops the initial 0 from passing by itself.
         c.SetKey(1, 7, {1, 2, 3, 4, 5, 6}, 0, 0xFF);
         uint64_t top = 0;
         w.SendReadKeyTopAddr(kAddr, kRW, 1, top);
         EXPECT_EQ(top, c.KeyTopAddress(1));
         EXPECT_NE(top, 0u);
     }},
    {"ExtAsk", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         auto s = c.State();
         s.mode = 1;
         s.extB1 = 0x0A;
         s.extState = 0x02;
         s.extB3 = 3;
         s.extB4 = 0xFF;
         s.extB5 = 5;
         c.SetState(s);
         bvt_controller_mode mode = 0;
         uint8_t b1 = 0, b3 = 0, b4 = 0, b5 = 0, state = 0;
         ASSERT_TRUE(w.TrySendExtAsk(kAddr, mode, b1, b3, b4, b5, state));
         EXPECT_EQ(mode, 2);
         // The stored mode 1 reads back as 2, and the stored extState 0x02 comes back as 0x12 in
         // state.
         EXPECT_EQ(Bytes({b1, b3, b4, b5, state}), Bytes({0x0A, 3, 0xFF, 5, 0x12}));
     }},
    {"AdvGetCtrs", kAdv,
     [](CConverterThread& w, EmulatedController&) {
         uint8_t bitmap[13] = {};
         w.SendAdvGetCtrs(bitmap);
         // Controllers are reported from address 2 upward, one bit each, starting at bit 0 of byte
         // 0. kAddr 2 is bit 0, so byte 0 is 1. The 13-byte buffer holds 104 bits.
         EXPECT_EQ(bitmap[0], 1u << (kAddr - 2));
     }},
    {"AdvGetCtrInfo", kAdv,
     [](CConverterThread& w, EmulatedController& c) {
         uint8_t code = 0;
         int serial = 0;
         uint32_t version = 0, bank = 0, mask = 0, flags = 0;
         bvt_pass_point_type pass = 0;
         ASSERT_TRUE(w.TrySendAdvGetCtrInfo(kAddr, code, serial, version, bank, pass, mask, flags));
         EXPECT_EQ(code, kModelCode);
         EXPECT_EQ(serial, kSerial);
         EXPECT_EQ(version, 0x03010000u);
         EXPECT_EQ(bank, c.Config().bankSize);
     }},
    {"NormGetCtrInfo", kNormal | kPelso,
     [](CConverterThread& w, EmulatedController& c) {
         uint8_t code = 0, lines = 0;
         int serial = 0;
         uint32_t version = 0;
         bool boot = true;
         ASSERT_TRUE(w.TrySendNormGetCtrInfo(kAddr, false, code, serial, version, lines, boot));
         EXPECT_EQ(code, kModelCode);
         EXPECT_EQ(serial, kSerial);
         EXPECT_EQ(version, 0x03010000u);
         EXPECT_EQ(lines, c.Config().infoLines.size());
         EXPECT_FALSE(boot);
     }},
    {"ScanRange", kNormal | kPelso,
     [](CConverterThread& w, EmulatedController&) {
         // 1000..1003 contains kSerial, so the scan finds it. 2000..3000 holds nobody and ends in
         // a timeout, recorded in the last error.
         EXPECT_TRUE(w.SendScanRange(1000, 1003, false));
         EXPECT_FALSE(w.SendScanRange(2000, 3000, false));
         EXPECT_EQ(w.GetLastError(), BVT_E_REQUEST_TIMEOUT);
         // Locks listen on their own channel.
         EXPECT_FALSE(w.SendScanRange(1000, 1003, true));
     }},
    // Senders for another frame format refuse to run, and say so.
    {"WrongFormat", kAll,
     [](CConverterThread& w, EmulatedController&) {
         uint8_t code = 0, lines = 0;
         int serial = 0;
         uint32_t version = 0, bank = 0, mask = 0, flags = 0;
         bvt_pass_point_type pass = 0;
         bool boot = false;
         // The branch follows the worker's own protocol object rather than m_format, since that
         // object is what the senders check.
         bool advanced = dynamic_cast<CAdvancedProto*>(w.GetProto()) != nullptr;
         if (advanced)
         {
             EXPECT_FALSE(w.TrySendNormGetCtrInfo(kAddr, false, code, serial, version, lines, boot));
             EXPECT_EQ(w.GetLastError(), BVT_E_FAIL);
             // Cleared so that the check after the scan sees the scan's own error and not the one
             // left over from the call before.
             w.SetLastError(BVT_OK);
             EXPECT_FALSE(w.SendScanRange(0, 65535, false));
             EXPECT_EQ(w.GetLastError(), BVT_E_FAIL);
             bool ok = false;
             EXPECT_EQ(StatusOf([&] { w.SendScanTolvaNetCtrs(kSerial, ok, lines); }), BVT_E_FAIL);
         }
         else
         {
             EXPECT_FALSE(w.TrySendAdvGetCtrInfo(kAddr, code, serial, version, bank, pass, mask, flags));
             EXPECT_EQ(w.GetLastError(), BVT_E_FAIL);
             uint8_t bitmap[13];
             // Unlike the Try forms, SendAdvGetCtrs reports the wrong format by throwing.
             EXPECT_EQ(StatusOf([&] { w.SendAdvGetCtrs(bitmap); }), BVT_E_FAIL);
         }
     }},
};

const SenderCase kWrites[] = {
    {"SetCtrMode", kNormal | kAdv,
     [](CConverterThread& w, EmulatedController& c) {
         // Writing mode 3 stores 2, the same offset that GetCtrMode shows when reading.
         w.SendSetCtrMode(kAddr, 3);
         EXPECT_EQ(c.State().mode, 2);
     }},
    {"OpenDoor", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         w.SendOpenDoor(kAddr, false);
         w.SendOpenDoor(kAddr, true);
         // Two opens are counted, and the one with the flag set is counted again as an exit open.
         EXPECT_EQ(c.State().doorOpens, 2u);
         EXPECT_EQ(c.State().exitOpens, 1u);
     }},
    // The reply to the write is the whole record; its first two values (fire
    // mode and the extra byte) are what the write reports back.
    {"SetFireParams", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         auto s = c.State();
         s.fireMode = true;
         s.fireExtra = 0x5A;
         c.SetState(s);
         uint8_t outC = 0, outD = 0;
         // The written values go into fireA and fireB. The reported outC is 1 from the fire mode
         // set above, and outD is the planted 0x5A.
         w.SendSetFireParams(kAddr, 7, 0xFF, outC, outD);
         EXPECT_EQ(c.State().fireA, 7);
         EXPECT_EQ(c.State().fireB, 0xFF);
         EXPECT_EQ(outC, 1);
         EXPECT_EQ(outD, 0x5A);
     }},
    {"SetSecurityParams", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         auto s = c.State();
         s.alarm = true;
         c.SetState(s);
         uint8_t outC = 0;
         w.SendSetSecurityParams(kAddr, 4, 0xF5, outC);
         EXPECT_EQ(c.State().securityA, 4);
         EXPECT_EQ(c.State().securityB, 0xF5);
         // outC is 2 with only the alarm set.
         EXPECT_EQ(outC, 2);
     }},
    {"Switches", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         // All four switches are turned on before the state is read once, then two are turned off
         // to show that false is carried as well.
         w.SendSetFireMode(kAddr, true);
         w.SendSetSecurityMode(kAddr, true);
         w.SendSetAlarmMode(kAddr, true);
         w.SendSetEcPower(kAddr, true);
         auto s = c.State();
         EXPECT_TRUE(s.fireMode);
         EXPECT_TRUE(s.securityMode);
         EXPECT_TRUE(s.alarm);
         EXPECT_TRUE(s.ecPower);
         w.SendSetEcPower(kAddr, false);
         w.SendSetAlarmMode(kAddr, false);
         EXPECT_FALSE(c.State().ecPower);
         EXPECT_FALSE(c.State().alarm);
     }},
    // An image read back and written again stays the same size.
    {"SetCtrConfig", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         // 40 bytes that include the awkward ones. Writing back the image that was read must leave
         // the stored image unchanged, so the read neither adds nor drops bytes.
         Bytes image = Pattern(40, 1);
         w.SendSetCtrConfig(kAddr, image.data(), image.size());
         EXPECT_EQ(c.Config().configImage, image);
         Bytes back;
         w.SendGetCtrConfig(kAddr, back);
         w.SendSetCtrConfig(kAddr, back.data(), back.size());
         EXPECT_EQ(c.Config().configImage, image);
     }},
    {"CtrWrite", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         Bytes bytes = Pattern(24, 5);
         // Cleared so that the count below covers only this call: 24 bytes go out as one host
         // write.
         c.ClearHostWrites();
         w.SendCtrWrite(kAddr, kRW, 1, Mem::Main, 0x140, bytes.data(), bytes.size());
         EXPECT_EQ(c.ReadMemory(emu::line::kAreaMain, 1, 0x140, bytes.size()), bytes);
         EXPECT_EQ(c.HostWrites().size(), 1u);
     }},
    {"SetOldEmergOpen", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         w.SendSetOldEmergOpen(kAddr, kRW, true);
         // true stores 0x73 and false stores 0x00 at offset 21 of clock bank 0, the byte that
         // ReadRtcParameters reads back as the emergency switch.
         EXPECT_EQ(c.ReadMemory(emu::line::kAreaClock, 0, 21, 1), Bytes{0x73});
         w.SendSetOldEmergOpen(kAddr, kRW, false);
         EXPECT_EQ(c.ReadMemory(emu::line::kAreaClock, 0, 21, 1), Bytes{0x00});
     }},
    {"WriteClock", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         // Sunday 2025-06-15 13:45:30.
         bvt_controller_time t{2025, 6, 0, 15, 13, 45, 30};
         // false is passed as the sender's last argument; the test then only compares the clock's
         // time of day and date.
         w.SendWriteClock(kAddr, kRW, t, false);
         std::tm got = c.ClockTime();
         std::tm want{};
         // std::tm counts years from 1900 and months from 0: 2025 is 125 and June is 5.
         want.tm_year = 125;
         want.tm_mon = 5;
         want.tm_mday = 15;
         want.tm_hour = 13;
         want.tm_min = 45;
         want.tm_sec = 30;
         // Both sides leave daylight saving to mktime, so neither is moved by an hour relative to
         // the other.
         want.tm_isdst = -1;
         got.tm_isdst = -1;
         // The emulated clock runs on from the time written.
         double drift = std::difftime(std::mktime(&got), std::mktime(&want));
         EXPECT_GE(drift, 0);
         EXPECT_LE(drift, 5);
     }},
    {"WriteEventAddrs", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         w.SendWriteEventAddrs(kAddr, kRW, 0x0208, 0x0010);
         EXPECT_EQ(c.EventWritePointer(), 0x0208);
         EXPECT_EQ(c.EventReadPointer(), 0x0010);
     }},
    {"LockTimes", kAll,
     [](CConverterThread& w, EmulatedController&) {
         uint16_t open = 0, openControl = 0, closeControl = 0;
         bool wide = false;
         // Channel 0 is written with the last flag true and values above 255, and channel 1 with
         // false and small values. Each is read back with the wide capability bit passed, and the
         // flag must come back as written.
         w.SendWriteLockTimes(kAddr, kRW, 0, 300, 5, 1000, true);
         w.SendReadLockTimes(kAddr, kRW, 0, cap::kWideLockTimes, open, openControl, closeControl, wide);
         EXPECT_TRUE(wide);
         EXPECT_EQ(open, 300);
         EXPECT_EQ(openControl, 5);
         EXPECT_EQ(closeControl, 1000);
         w.SendWriteLockTimes(kAddr, kRW, 1, 7, 8, 9, false);
         w.SendReadLockTimes(kAddr, kRW, 1, cap::kWideLockTimes, open, openControl, closeControl, wide);
         EXPECT_FALSE(wide);
         EXPECT_EQ(open, 7);
         EXPECT_EQ(openControl, 8);
         EXPECT_EQ(closeControl, 9);
     }},
    {"CtrReset", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         w.SendCtrReset(kAddr);
         EXPECT_EQ(c.State().resets, 1u);
     }},
    // The address goes to the clock block and both main banks, and the
    // controller takes it up at the reset.
    {"SetCtrAddr", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         c.ClearHostWrites();
         // The controller moves from kAddr to 9. The expectations below fix the order of the
         // writes: clock bank 0, main bank 0, then main bank 1, each writing the single byte 9 at
         // 0x20, followed by one reset.
         w.SendSetCtrAddr(kAddr, 9, kModelCode);
         EXPECT_EQ(c.Address(), 9);
         auto writes = c.HostWrites();
         ASSERT_EQ(writes.size(), 3u);
         const uint8_t areas[3] = {emu::line::kAreaClock, emu::line::kAreaMain, emu::line::kAreaMain};
         for (size_t i = 0; i < 3; ++i)
         {
             EXPECT_EQ(writes[i].area, areas[i]);
             // Only the third write, the second one to the main area, goes to bank 1.
             EXPECT_EQ(writes[i].bank, i == 2 ? 1 : 0);
             EXPECT_EQ(writes[i].address, 0x20);
             EXPECT_EQ(writes[i].bytes, Bytes{9});
         }
         EXPECT_EQ(c.State().resets, 1u);
         uint8_t a = 0, b = 0, cc = 0, d = 0;
         // It has no expectation of its own: it throws unless the controller now answers at
         // address 9.
         w.SendGetFireParams(9, a, b, cc, d);
     }},
    {"SetCtrAddrByVardekAddr", kAll,
     [](CConverterThread& w, EmulatedController& c) {
         w.SendSetCtrAddrByVardekAddr(kSerial, false, 7);
         EXPECT_EQ(c.Address(), 7);
     }},
};

// Both pointers point into the static tables, so they stay valid for every instantiated test.
struct TableParam
{
    const FormatCase* format;
    const SenderCase* sender;
};

// The cross product of formats and sender cases, grouped by format, keeping a pair only where the
// case's mask has the format's bit. For example, GetCtrMode is paired with Normal and Advanced but
// not with Pelso.
std::vector<TableParam> Params(const SenderCase* begin, const SenderCase* end)
{
    std::vector<TableParam> v;
    for (const FormatCase& f : kFormats)
        for (const SenderCase* s = begin; s != end; ++s)
            if (s->formats & Bit(f.format))
                v.push_back({&f, s});
    return v;
}

class SenderTable : public SendersTest, public ::testing::WithParamInterface<TableParam>
{};

TEST_P(SenderTable, AgreesWithController)
{
    // Start runs in the body because the format is only known from the parameter. An ASSERT that
    // fails inside Start returns only from Start, hence the check that follows.
    Start(*GetParam().format);
    if (HasFatalFailure())
        return;
    GetParam().sender->run(W(), *m_ctr);
}

std::string TableName(const ::testing::TestParamInfo<TableParam>& info)
{
    // Produces names such as "Pelso_CtrRead". Reads and Writes get separate prefixes, so a case
    // name only has to be unique within its own table.
    return std::string(info.param.format->name) + "_" + info.param.sender->name;
}

INSTANTIATE_TEST_SUITE_P(Reads, SenderTable, ::testing::ValuesIn(Params(std::begin(kReads), std::end(kReads))),
                         TableName);
INSTANTIATE_TEST_SUITE_P(Writes, SenderTable, ::testing::ValuesIn(Params(std::begin(kWrites), std::end(kWrites))),
                         TableName);

// --------------------------------------------------- failures, by format

class SenderFormats : public SendersTest, public ::testing::WithParamInterface<FormatCase>
{
protected:
    // A fatal failure in SetUp keeps gtest from running the test body.
    void SetUp() override { Start(GetParam()); }
};

// A refused write is 41 in every format: the Normal envelope says so in its
// prefix, the Advanced converter by the controller's answer byte.
TEST_P(SenderFormats, RefusedWriteIs41)
{
    emu::line::Fault refuse;
    refuse.kind = emu::line::FaultKind::Refuse;
    // Only the controller's memory-write command for this model is refused; the worker's other
    // requests are answered normally.
    refuse.command = static_cast<int>(kRW.write);
    m_ctr->SetFault(refuse);
    // Cleared so that Requests() afterwards counts only the attempts made for this one write.
    m_line->ClearRequests();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(StatusOf([&] { W().SendCtrWrite(kAddr, kRW, 0, Mem::Main, 0x40, bytes, 4); }), BVT_E_REFUSED);
    EXPECT_EQ(W().GetLastError(), BVT_E_REFUSED);
    // A refusal is an answer: it is not asked again.
    EXPECT_EQ(m_line->Requests().size(), 1u);
    // The refusal is still in place, so the address change fails: the address and the reset count
    // are both left as they were.
    EXPECT_EQ(StatusOf([&] { W().SendSetCtrAddr(kAddr, 9, kModelCode); }), BVT_E_REFUSED);
    EXPECT_EQ(m_ctr->Address(), kAddr);
    EXPECT_EQ(m_ctr->State().resets, 0u);

    // A controller without the power-control capability refuses on its own.
    m_ctr->ClearFault();
    // With the refusal removed, the only remaining reason to refuse is the missing capability bit.
    m_ctr->SetCaps(m_ctr->Config().caps & ~cap::kPowerControl);
    EXPECT_EQ(StatusOf([&] { W().SendSetEcPower(kAddr, true); }), BVT_E_REFUSED);
}

// The version request reports every failure as false, a refusal included.
TEST_P(SenderFormats, GetCtrVersionFalseOnRefusal)
{
    emu::line::Fault refuse;
    refuse.kind = emu::line::FaultKind::Refuse;
    // Only the version command is refused, so the 0x33 call below fails because nobody is at that
    // address, not because of this refusal.
    refuse.command = static_cast<int>(CCvtProto::CtrCmd::Version);
    m_ctr->SetFault(refuse);
    uint32_t bank = 0, flags = 0;
    bvt_pass_point_type pass = 0;
    EXPECT_FALSE(W().TrySendGetCtrVersion(kAddr, 300, 1, bank, flags, pass));
    // Advanced converters pass the refusal on as the controller's answer byte,
    // which is no version record.
    EXPECT_EQ(W().GetLastError(), Advanced() ? BVT_E_BAD_RESPONSE : BVT_E_REFUSED);
    EXPECT_FALSE(W().TrySendGetCtrVersion(0x33, 300, 1, bank, flags, pass));
    EXPECT_EQ(W().GetLastError(), Advanced() ? BVT_E_NO_CONTROLLER : BVT_E_REQUEST_TIMEOUT);
}

// Silence from a controller the extended state request expects is a failure
// of the link, in every format.
TEST_P(SenderFormats, ExtAskThrowsSilence)
{
    // Options made smaller than Start's {0, 500, 2} before the controller falls silent.
    bvt_options o{0, 200, 2};
    ASSERT_EQ(bvt_set_options(&o), BVT_OK);
    bvt_controller_mode mode = 0;
    uint8_t b1 = 0, b3 = 0, b4 = 0, b5 = 0, state = 0;
    emu::line::Fault silent;
    silent.kind = emu::line::FaultKind::Silent;
    m_ctr->SetFault(silent);
    // The Try form still throws for silence instead of returning false.
    EXPECT_EQ(StatusOf([&] { W().TrySendExtAsk(kAddr, mode, b1, b3, b4, b5, state); }), BVT_E_REQUEST_TIMEOUT);
}

// Nobody at the address: the Try forms the scans and status reads use report
// it as false (20 after silence, 23 from an Advanced converter); the extended
// state request alone throws silence.
TEST_P(SenderFormats, TryFormsOnMissingController)
{
    bvt_options o{0, 200, 1};
    ASSERT_EQ(bvt_set_options(&o), BVT_OK);
    constexpr uint8_t kNobody = 0x33;
    // The error expected from every applicable case below.
    const bvt_status missing = Advanced() ? BVT_E_NO_CONTROLLER : BVT_E_REQUEST_TIMEOUT;
    uint8_t code = 0, address = 0, lines = 0, b = 0;
    uint32_t version = 0, bank = 0, mask = 0, flags = 0;
    int serial = 0;
    bool boot = false, stop = false;
    bvt_pass_point_type pass = 0;
    bvt_controller_time t{};
    uint16_t wp = 0, rp = 0;
    bvt_key_number key{};
    bvt_controller_mode mode = 0;
    const uint8_t* p = nullptr;
    struct Case
    {
        const char* name;
        std::function<bool()> call;
        bool applies;
    } cases[] = {
        {"GetCtrVersion", [&] { return W().TrySendGetCtrVersion(kNobody, 200, 1, bank, flags, pass); }, true},
        {"GetCtrInfoByVardekAddr",
         [&] { return W().TrySendGetCtrInfoByVardekAddr(4321, false, code, address, version, lines, boot, 1); }, true},
        {"ReadRtcParameters",
         [&] { return W().TrySendReadRtcParameters(kNobody, kRW, 0, 2026, t, stop, wp, rp, key, nullptr); }, true},
        {"CtrRead", [&] { return W().TrySendCtrRead(kNobody, kRW, 0, Mem::Main, 0, 8, p); }, true},
        {"NormGetCtrInfo",
         [&] { return W().TrySendNormGetCtrInfo(kNobody, false, code, serial, version, lines, boot); }, !Advanced()},
        {"AdvGetCtrInfo",
         [&] { return W().TrySendAdvGetCtrInfo(kNobody, code, serial, version, bank, pass, mask, flags); }, Advanced()},
        {"ExtAsk", [&] { return W().TrySendExtAsk(kNobody, mode, b, b, b, b, b); }, Advanced()},
    };
    for (const Case& c : cases)
    {
        if (!c.applies)
            continue;
        SCOPED_TRACE(c.name);
        // Reset before each call so that an error left by the previous case cannot satisfy the
        // check.
        W().SetLastError(BVT_OK);
        bool result = true;
        // Each Try form must return false without throwing, and its result is kept through the
        // lambda.
        EXPECT_EQ(StatusOf([&] { result = c.call(); }), BVT_OK);
        EXPECT_FALSE(result);
        EXPECT_EQ(W().GetLastError(), missing);
    }
    if (!Advanced())
    {
        // Outside the Advanced format, ExtAsk is left out of the table because it throws for
        // silence instead of returning false.
        EXPECT_EQ(StatusOf([&] { W().TrySendExtAsk(kNobody, mode, b, b, b, b, b); }), BVT_E_REQUEST_TIMEOUT);
    }
}

// The configuration image is whatever the controller sends, of any length.
TEST_P(SenderFormats, CtrConfigOfAnyLength)
{
    // Empty, one byte, two bytes and a long image. Pelso skips the first two sizes because the
    // frames would be too short.
    for (size_t n : {0, 1, 2, 150})
    {
        // Pelso frames of fewer than 6 bytes are dropped.
        if (GetParam().format == FrameFormat::Pelso && n < 2)
            continue;
        Bytes image = Pattern(n, static_cast<uint8_t>(n));
        // The image is only kept from a write, so write it first.
        W().SendSetCtrConfig(kAddr, image.data(), image.size());
        // Seeded with a byte no image here starts with, so a reply that leaves got unfilled cannot
        // match, even the empty one.
        Bytes got{0xEE};
        if (n == 0)
        {
            // An empty write asks for the image instead; plant it by hand.
            AnswerWith({});
        }
        W().SendGetCtrConfig(kAddr, got);
        EXPECT_EQ(got, image) << n << " bytes";
        // Removed every round so that the next round's write reaches the emulated controller
        // again.
        m_cvt->SetRawHandler(nullptr);
    }
}

// Replies that frame well but carry too little: a read shorter than asked
// and records the decoders cannot use are 21. In Normal and Pelso mode a
// read's reply says nothing but its length of which read it answers: one of
// another length is another read's, passed over, and the read times out (20).
TEST_P(SenderFormats, ShortRepliesAre21)
{
    const bvt_status shortRead = Advanced() ? BVT_E_BAD_RESPONSE : BVT_E_REQUEST_TIMEOUT;
    // From here on every reply carries 15 bytes.
    AnswerWith(Pattern(15, 1));
    // p starts pointing at itself, so the check below shows the sender set it to null and did not
    // just leave it alone.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&p);
    EXPECT_EQ(StatusOf([&] { W().SendCtrRead(kAddr, kRW, 0, Mem::Main, 0x100, 16, p); }), shortRead);
    EXPECT_EQ(W().GetLastError(), shortRead);
    EXPECT_EQ(p, nullptr);

    p = reinterpret_cast<const uint8_t*>(&p);
    EXPECT_FALSE(W().TrySendCtrRead(kAddr, kRW, 0, Mem::Main, 0x100, 16, p));
    EXPECT_EQ(W().GetLastError(), shortRead);
    EXPECT_EQ(p, nullptr);
    // Exactly as long as asked is good.
    EXPECT_TRUE(W().TrySendCtrRead(kAddr, kRW, 0, Mem::Main, 0x100, 15, p));
    EXPECT_EQ(W().GetLastError(), BVT_OK);

    // Two bytes are too few for the fire parameters and for the version record.
    AnswerWith({0x01, 0x02});
    uint8_t a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(StatusOf([&] { W().SendGetFireParams(kAddr, a, b, c, d); }), BVT_E_BAD_RESPONSE);
    uint32_t bank = 0, flags = 0;
    bvt_pass_point_type pass = 0;
    EXPECT_FALSE(W().TrySendGetCtrVersion(kAddr, 300, 1, bank, flags, pass));
    EXPECT_EQ(W().GetLastError(), BVT_E_BAD_RESPONSE);
    // The clock block is a read too.
    bvt_controller_time t{};
    bool stop = false;
    uint16_t wp = 0, rp = 0;
    bvt_key_number key{};
    bool read = false;
    const bvt_status clock =
        StatusOf([&] { read = W().TrySendReadRtcParameters(kAddr, kRW, 0, 2026, t, stop, wp, rp, key, nullptr); });
    EXPECT_FALSE(read);
    // In the Advanced format the status the call threw is checked; in the others, the error the
    // call recorded.
    EXPECT_EQ(Advanced() ? clock : W().GetLastError(), shortRead);
}

// A port that fails under a request is the port's failure, not the request's.
TEST_P(SenderFormats, PortFailurePassesThrough)
{
    // The converter's line hangs up at offset 0, as soon as the request arrives.
    emu::Fault hangUp;
    hangUp.kind = emu::FaultKind::HangUp;
    hangUp.target = emu::FaultTarget::Line;
    hangUp.offset = 0;
    m_cvt->SetFault(hangUp);
    bvt_controller_mode mode = 0;
    uint8_t flags = 0;
    // The port's own exception reaches the caller instead of being turned into a request status.
    EXPECT_THROW(W().SendGetCtrMode(kAddr, mode, flags), CCvtPortException);
}

// A TolvaNet controller lists the controllers of its own sub-network.
TEST_P(SenderFormats, TolvaNetSubControllers)
{
    if (Advanced())
        GTEST_SKIP() << "the Advanced converter lists sub-controllers itself";
    // A model-7 hub with serial 3000 at address 4. The subs 3001 and 3002 get addresses 11 and 12
    // and name 3000 as their hub.
    m_line->AddController(emu::line::ControllerConfig::ForModel(7, 3000, 4));
    for (int sn : {3001, 3002})
    {
        auto sub = emu::line::ControllerConfig::ForModel(3, sn, static_cast<uint8_t>(sn - 2990));
        sub.hubSerial = 3000;
        m_line->AddController(sub);
    }
    bool ok = false;
    uint8_t count = 0;
    // The scan counts only the two controllers that name 3000 as their hub.
    W().SendScanTolvaNetCtrs(3000, ok, count);
    EXPECT_TRUE(ok);
    EXPECT_EQ(count, 2);
    uint16_t sn = 0;
    // Index 1 yields 3002, the second sub added, so indices start at 0. Index 2, past the count of
    // 2, is refused.
    W().SendGetTolvaNetCtrSn(3000, 1, sn);
    EXPECT_EQ(sn, 3002);
    EXPECT_EQ(StatusOf([&] { W().SendGetTolvaNetCtrSn(3000, 2, sn); }), BVT_E_REFUSED);
}

std::string FormatName(const ::testing::TestParamInfo<FormatCase>& p)
{
    return p.param.name;
}

// Each SenderFormats test runs once per row of kFormats, named after the row.
INSTANTIATE_TEST_SUITE_P(Formats, SenderFormats, ::testing::ValuesIn(kFormats), FormatName);

}  // namespace
