// The request engine, driven directly as a controller device object drives it,
// against an emulated converter with emulated controllers on its line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConverterThreadProbe.h"
#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"
#include "link/CReplyBook.h"
#include "link/codecs/CVoskProto.h"

using namespace std::chrono_literals;

namespace {

class RequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
        emu::ConverterConfig cfg;
        cfg.model = emu::kModelIp;
        cfg.mode = emu::CvtMode::Normal;
        m_cvt = std::make_unique<emu::Converter>(cfg);
        m_line = std::make_shared<emu::line::EmulatedLine>();
        m_line->AddController(emu::line::ControllerConfig::ForModel(3, 1001, 2));
        m_line->AddController(emu::line::ControllerConfig::ForModel(3, 1002, 3));
        m_cvt->SetControllerLine(m_line);
        m_name = "127.0.0.1:" + std::to_string(m_cvt->StartTcpServer());
        m_probe = std::make_unique<CConverterThreadProbe>(theApp.load(), BVT_PORT_IP_SERVER, m_name.c_str());
        ASSERT_TRUE(m_probe->Connect());
        ASSERT_EQ(m_probe->Mode(), BVT_CVT_MODE_NORMAL);
        m_proto = dynamic_cast<CVoskProto*>(m_probe->Proto());
        ASSERT_NE(m_proto, nullptr);
    }

    void TearDown() override
    {
        m_probe.reset();
        m_cvt.reset();
        EXPECT_EQ(bvt_cleanup(), BVT_OK);
    }

    int SerialOfReply()
    {
        uint8_t code = 0, lines = 0;
        int serial = -1;
        uint32_t version = 0;
        bool boot = false;
        EXPECT_TRUE(m_proto->DecodeCtrInfo(code, serial, version, lines, boot));
        return serial;
    }

    std::unique_ptr<emu::Converter> m_cvt;
    std::shared_ptr<emu::line::EmulatedLine> m_line;
    std::string m_name;
    std::unique_ptr<CConverterThreadProbe> m_probe;
    CVoskProto* m_proto = nullptr;
};

TEST_F(RequestTest, ReplyTakenAndDecoded)
{
    m_proto->GetCtrInfoByVardekAddr(1002, false);
    ASSERT_TRUE(m_probe->Request(1000, 2, true));
    EXPECT_EQ(m_probe->LastError(), BVT_OK);
    EXPECT_EQ(SerialOfReply(), 1002);
}

// A reply that comes after its request timed out is dropped: it never passes
// for the reply to the next request, even one that takes any frame.
TEST_F(RequestTest, LateReplyIsNotTakenForTheNextOne)
{
    // The reply comes a whole time-out after the request gave up (no pause
    // of a busy machine brings it in time), and well before it is owed no
    // longer (kBoundTimeouts time-outs from its send).
    constexpr uint32_t kTimeout = 1000;
    emu::Fault late;
    late.kind = emu::FaultKind::Late;
    late.target = emu::FaultTarget::Line;
    late.count = 1;
    static_assert(CReplyBook::kBoundTimeouts >= 3);
    late.late = std::chrono::milliseconds(2 * kTimeout);
    m_cvt->SetFault(late);

    m_proto->GetCtrInfoByVardekAddr(1001, false);
    EXPECT_FALSE(m_probe->Request(kTimeout, 1, false));
    EXPECT_EQ(m_probe->LastError(), BVT_E_REQUEST_TIMEOUT);
    // The late reply is on its way in before the next request goes out.
    ASSERT_TRUE(m_probe->WaitPortReadable(60000));

    m_proto->GetCtrInfoByVardekAddr(1002, false);
    ASSERT_TRUE(m_probe->Request(1000, 1, false));
    EXPECT_EQ(SerialOfReply(), 1002);
}

// Junk that came before a request is dropped with one warning, which encodes
// only as much of it as an entry holds, and the request takes its own reply.
TEST_F(RequestTest, LateJunkIsDroppedWithOneBoundedEntry)
{
    std::vector<std::string> warnings;
    bvt_set_log_level(BVT_LOG_WARNING);
    bvt_set_log_callback([](bvt_log_level, const char*, const char* text,
                            void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
                         &warnings);
    constexpr size_t kJunk = 20000;
    m_cvt->SendRawToHost(std::vector<uint8_t>(kJunk, 0x41));
    // All of it, so that none comes while the request waits.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (m_probe->PortBytesWaiting() < kJunk && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(m_probe->PortBytesWaiting(), kJunk);

    m_proto->GetCtrInfoByVardekAddr(1002, false);
    ASSERT_TRUE(m_probe->Request(1000, 1, true));
    EXPECT_EQ(SerialOfReply(), 1002);
    bvt_set_log_callback(nullptr, nullptr);
    bvt_set_log_level(BVT_LOG_NONE);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Dropped ", 0), 0u) << warnings[0];
    EXPECT_LT(warnings[0].size(), 511u) << "the entry was cut, so more was encoded than it holds";
    EXPECT_EQ(warnings[0].substr(warnings[0].size() - 3), "...");
}

// An identification attempt whose reply comes cut short fails, and its reply
// stays owed whatever the cut start shows (identification text or junk):
// noise can look like a reply's start, and the real reply may still come.
TEST_F(RequestTest, ACutIdentificationReplyLeavesItsReplyOwed)
{
    bvt_options o{0, 300, 1};
    ASSERT_EQ(bvt_set_options(&o), BVT_OK);
    for (const size_t cut : {size_t{40}, size_t{3}})
    {
        SCOPED_TRACE(cut);
        emu::Fault fault;
        fault.kind = emu::FaultKind::Cut;
        fault.target = emu::FaultTarget::Identification;
        fault.offset = cut;
        m_cvt->SetFault(fault);
        EXPECT_FALSE(m_probe->Identify());
        EXPECT_TRUE(m_probe->OwesIdentification());
        m_cvt->ClearFault();
    }
}

// A refused request has a reply but no answer: the engine reports it as a
// failure with 41 and does not ask again.
TEST_F(RequestTest, RefusalIsNoAnswerAndIsNotRetried)
{
    m_line->BySerial(1001)->SetFault({emu::line::FaultKind::Refuse, 1, -1, {}});
    m_line->ClearRequests();
    m_proto->GetCtrInfoByVardekAddr(1001, false);
    EXPECT_FALSE(m_probe->Request(1000, 2, true));
    EXPECT_EQ(m_probe->LastError(), BVT_E_REFUSED);
    EXPECT_EQ(m_line->Requests().size(), 1u);
}

// A silent controller is asked again, up to the attempts.
TEST_F(RequestTest, SilentRequestIsRetried)
{
    emu::Fault silent;
    silent.kind = emu::FaultKind::Silence;
    silent.target = emu::FaultTarget::Line;
    silent.count = 2;
    m_cvt->SetFault(silent);
    m_line->ClearRequests();

    m_proto->GetCtrInfoByVardekAddr(1001, false);
    EXPECT_FALSE(m_probe->Request(100, 2, true));
    EXPECT_EQ(m_probe->LastError(), BVT_E_REQUEST_TIMEOUT);
    EXPECT_EQ(m_line->Requests().size(), 2u);

    ASSERT_TRUE(m_probe->Request(1000, 2, true));
    EXPECT_EQ(SerialOfReply(), 1001);
}

}  // namespace
