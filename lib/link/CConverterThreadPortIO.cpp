// The converter worker's exchanges on the port: waiting in its one poll,
// sending and receiving bytes, sending a request with its retries, and the
// converter's own information request.
#include "link/CConverterThread.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "core/Utils.h"
#include "link/codecs/CvtInfo.h"
#include "ports/CCvtPort.h"

// ------------------------------------------------------------------- waiting

void CConverterThread::_CheckAbort()
{
    if (!m_fRunning.load())
        ThrowBVTException(BVT_E_ABORT);
    // A command cancelled while it waits (its handle is being closed, or the
    // caller cancelled it) stops here instead of running to its time-out,
    // unless its exchanges must end whole.
    if (!m_bWholeExchanges && m_pCurrCmd && m_pCurrCmd->Status() == BVT_E_ABORT)
        ThrowBVTException(BVT_E_ABORT);
}

void CConverterThread::_Wait(int timeoutMs)
{
    _CheckAbort();
    if (timeoutMs == -1)
    {
        if (poll(m_pollSet, m_nPollCount, -1) > 0)
            ProcessEvents();
        _CheckAbort();
        return;
    }
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        Clock::time_point now = Clock::now();
        if (now >= until)
            return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (poll(m_pollSet, m_nPollCount, static_cast<int>(left)) > 0)
            ProcessEvents();
        _CheckAbort();
    }
}

void CConverterThread::SendPort(const void* data, size_t size, uint32_t timeout)
{
    // Once a command has put something on the line it can no longer start
    // over: its later requests wait for owed replies in place.
    if (m_deferrable == UntilFirstSend)
        m_deferrable = Never;
    m_pPort->Send(data, size);
    m_tLastSend = Clock::now();
    _SetPollOut();
    while (m_fRunning.load())
    {
        if (m_pPort->m_outBuf.empty())
            return;
        uint32_t elapsed = MsSince(m_tLastSend);
        if (timeout != BVT_NO_LIMIT && elapsed >= timeout)
            ThrowBVTException(BVT_E_REQUEST_TIMEOUT);
        int n = poll(m_pollSet, m_nPollCount, timeout == BVT_NO_LIMIT ? -1 : ToPollTimeout(timeout - elapsed));
        if (n > 0)
            ProcessEvents();
        _CheckAbort();
    }
    ThrowBVTException(BVT_E_ABORT);
}

template <class Pred>
bool CConverterThread::ReceivePort(Pred pred, uint32_t timeout, const Clock::time_point* from)
{
    while (m_fRunning.load())
    {
        if (!m_pPort->m_inBuf.empty() && pred(m_pPort->m_inBuf))
            return true;
        uint32_t elapsed = MsSince(from ? *from : m_tLastSend);
        if (timeout != BVT_NO_LIMIT && elapsed >= timeout)
        {
            m_nLastError = BVT_E_REQUEST_TIMEOUT;
            return false;
        }
        int n = poll(m_pollSet, m_nPollCount, timeout == BVT_NO_LIMIT ? -1 : ToPollTimeout(timeout - elapsed));
        if (n > 0)
            ProcessEvents();
        _CheckAbort();
    }
    ThrowBVTException(BVT_E_ABORT);
}

// The worker's other source files (the controller requests, firmware writing)
// wait with predicates of this one type, since the template is defined here.
template bool CConverterThread::ReceivePort(std::function<bool(std::vector<uint8_t>&)>, uint32_t,
                                            const Clock::time_point*);

// ---------------------------------------------------- replies and requests
// Which reply is whose is decided in CReplyBook (see its header); here the
// worker takes the replies out of the port's input and acts on its verdicts.

namespace {

const char* VerdictText(CReplyBook::Verdict verdict)
{
    return verdict == CReplyBook::Verdict::Late ? "the late reply of an exchange given up" : "a reply nobody awaits";
}

}  // namespace

void CConverterThread::_DropReply(const CCvtProto& proto, CReplyBook::Verdict verdict)
{
    if (!CBVTApp::IsLoggable(BVT_LOG_WARNING))
        return;
    if (!m_droppedReplies.Add([this](uint32_t count) { _SummarizeDroppedReplies(count); }))
        return;
    const std::vector<uint8_t>& data = proto.GetReplyData();
    // The entry holds a few bytes of the payload; the codec's debug entry has it all.
    constexpr size_t kShown = 16;
    CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped %s (command %.2X, status %u, %lu bytes: %s%s)",
                       VerdictText(verdict), proto.GetReplyCmd(), static_cast<unsigned>(proto.GetStatus()),
                       static_cast<unsigned long>(data.size()),
                       CBVTApp::EncodeLogData(data.data(), std::min(data.size(), kShown), true),
                       data.size() > kShown ? "..." : "");
}

void CConverterThread::_SummarizeDroppedReplies(uint32_t count)
{
    if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
        CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped %u more replies", count);
}

void CConverterThread::_SettleInput()
{
    if (m_pPort->InputWaiting())
        m_pPort->Receive();
    CCvtProto* proto = m_pProto.get();
    if (!proto)
        return;
    std::vector<uint8_t>& in = m_pPort->m_inBuf;
    if (in.empty())
        return;
    proto->GrabPackIf(in, [this, proto] {
        _DropReply(*proto, m_replies.Settle(proto->ReplyKeyTaken(), Clock::now()));
        return false;
    });
}

void CConverterThread::_DropLateInput()
{
    if (m_pPort->InputWaiting())
        m_pPort->Receive();
    std::vector<uint8_t>& in = m_pPort->m_inBuf;
    if (in.empty())
        return;
    // What came is logged as far as an entry holds it: an entry holds 511
    // bytes, and a byte takes three characters as hex, so encoding more of up
    // to 64 KiB of input would only be cut away.
    constexpr size_t kShown = 128;
    uint8_t shown[kShown];
    const size_t came = in.size();
    std::memcpy(shown, in.data(), std::min(came, kShown));
    // Whole replies go one by one (late or stray); the rest is junk, a reply's
    // start that will not now end, or an LF after a line's CR (no news).
    const uint64_t garbage = m_pProto ? m_pProto->GarbageSeen() : 0;
    _SettleInput();
    const uint64_t junk = (m_pProto ? m_pProto->GarbageSeen() - garbage : 0) +
                          (!m_pProto || m_pProto->HoldsFrameStart(in) ? in.size() : 0);
    if (junk != 0 && CBVTApp::IsLoggable(BVT_LOG_WARNING))
        CBVTApp::LogMsgFmt(
            BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped %lu late bytes: %s%s", static_cast<unsigned long>(junk),
            CBVTApp::EncodeLogData(shown, std::min(came, kShown), m_pPort->m_logHex), came > kShown ? "..." : "");
    in.clear();
}

bool CConverterThread::_TakeOwnReply(CCvtProto& proto, std::vector<uint8_t>& in, bool matchExpected)
{
    return proto.GrabPackIf(in, [this, &proto, matchExpected] {
        if (!matchExpected)
            return true;
        const CReplyBook::Verdict verdict =
            m_replies.Classify(proto.ReplyKeyTaken(), proto.IsAwaitedReply(), Clock::now());
        if (verdict == CReplyBook::Verdict::Own)
        {
            m_droppedReplies.End([this](uint32_t count) { _SummarizeDroppedReplies(count); });
            return true;
        }
        _DropReply(proto, verdict);
        return false;
    });
}

void CConverterThread::_AwaitOwed(uint64_t key, bool anyKey)
{
    // Nothing owed (the common case): nothing to wait for, and what has come
    // is dropped before the request goes out anyway.
    while (!m_replies.Empty())
    {
        _SettleInput();
        const Clock::time_point now = Clock::now();
        const Clock::time_point until = m_replies.BusyUntil(key, now, anyKey);
        if (until <= now)
            return;
        if (m_deferrable != Never)
            throw SDeferred{key, until};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (poll(m_pollSet, m_nPollCount, static_cast<int>(left)) > 0)
            ProcessEvents();
        _CheckAbort();
    }
}

bool CConverterThread::WouldWait(uint64_t key)
{
    if (!m_pPort || !m_pProto || m_replies.Empty())
        return false;
    _SettleInput();
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = m_replies.BusyUntil(key, now);
    if (until <= now)
        return false;
    LowerPollTimeout(static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    return true;
}

void CConverterThread::_OweReplies(uint64_t key, uint32_t timeout, const std::vector<Clock::time_point>& sends,
                                   size_t answered)
{
    for (size_t i = std::min(answered, sends.size()); i < sends.size(); ++i)
        m_replies.Owe(key, sends[i], timeout);
}

bool CConverterThread::SendRequest()
{
    return SendRequest(GetTimeoutOption(), GetAttemptsOption(), true);
}

bool CConverterThread::SendRequest(uint32_t timeout, uint32_t attempts, bool matchExpected)
{
    CCvtProto* proto = m_pProto.get();
    if (!proto || !m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    const std::vector<uint8_t>& frame = proto->GetSendBuf();
    uint64_t key = proto->RequestKey();
    if (matchExpected && !m_replies.Empty())
    {
        // A request whose number an owed reply carries takes the next free
        // number rather than wait.
        _SettleInput();
        auto busy = [this](uint64_t k) {
            const Clock::time_point now = Clock::now();
            return m_replies.BusyUntil(k, now) > now;
        };
        for (int i = 0; i < 256 && busy(key) && proto->Renumber(); ++i)
            key = proto->RequestKey();
        _AwaitOwed(key, false);
    }
    // The sends of this exchange, and how many of its attempts were answered
    // (a reply taken, or something heard that may have been a garbled or cut
    // one): the rest still owe their replies when the exchange ends.
    // (A member, so that a request allocates nothing.)
    std::vector<Clock::time_point>& sends = m_attemptSends;
    sends.clear();
    size_t heard = 0;
    auto heardSince = [&](uint64_t garbage) {
        return proto->GarbageSeen() != garbage || proto->HoldsFrameStart(m_pPort->m_inBuf);
    };
    for (uint32_t i = 0; i < attempts; ++i)
    {
        _DropLateInput();
        const uint64_t garbage = proto->GarbageSeen();
        bool replied;
        try
        {
            // A cancelled command asks no more.
            if (i > 0)
                _CheckAbort();
            sends.push_back(Clock::now());
            SendPort(frame.data(), frame.size(), timeout);
            replied = ReceivePort([this, proto, matchExpected](
                                      std::vector<uint8_t>& in) { return _TakeOwnReply(*proto, in, matchExpected); },
                                  timeout);
        }
        catch (...)
        {
            // Cancelled or stopped while the request is on its way: its reply,
            // and those of the attempts before it, may still come. The next
            // request of its key pays the wait for them, not this command.
            if (m_pPort && heardSince(garbage))
                ++heard;
            _OweReplies(key, timeout, sends, heard);
            throw;
        }
        if (replied)
        {
            _OweReplies(key, timeout, sends, heard + 1);
            m_nLastError = proto->GetStatus();
            return m_nLastError.load() == BVT_OK;
        }
        if (heardSince(garbage))
            ++heard;
        m_nLastError = BVT_E_REQUEST_TIMEOUT;
        m_pPort->Clear();
    }
    _OweReplies(key, timeout, sends, heard);
    return false;
}

bool CConverterThread::ReceiveFrame(const std::function<bool(std::vector<uint8_t>&)>& accept, uint32_t timeout)
{
    if (!m_pProto || !m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    const Clock::time_point from = Clock::now();
    return ReceivePort(accept, timeout, &from);
}

bool CConverterThread::TrySendGetInfo(SCvtDesc& desc)
{
    uint32_t timeout = GetTimeoutOption();
    uint32_t attempts = GetAttemptsOption();
    bool replied = false;
    std::vector<Clock::time_point> sends;
    size_t heard = 0;
    for (uint32_t i = 0; i < attempts; ++i)
    {
        _DropLateInput();
        sends.push_back(Clock::now());
        SendPort(kCvtInfoRequest, kCvtInfoRequestSize, timeout);
        auto complete = [](std::vector<uint8_t>& in) {
            Cvt_DropJunkBeforeInfo(in);
            return Cvt_CheckGetInfoResp(in);
        };
        if (ReceivePort(complete, timeout))
        {
            replied = true;
            ++heard;
            std::string text = GetAsString(m_pPort->m_inBuf);
            m_pPort->m_inBuf.clear();
            bvt_converter_model model = 0;
            int serial = -1;
            uint32_t version = 0;
            long buildTime = 0;
            bvt_converter_mode mode = 0;
            long extra = -1;
            if (Cvt_ParseInfo(text.c_str(), model, serial, version, buildTime, mode, extra))
            {
                desc.model = model;
                desc.serial = serial;
                desc.version = version;
                desc.buildTime = buildTime;
                desc.mode = mode;
                desc.extra = extra;
                // The replies of the attempts before, owed for the latest
                // sends, would pass for the reply of whatever comes next.
                if (heard < sends.size())
                    _AwaitLateIdentification(std::vector<Clock::time_point>(sends.begin() + heard, sends.end()),
                                             timeout);
                m_nLastError = BVT_OK;
                return true;
            }
            if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
                CBVTApp::LogMsg(BVT_LOG_WARNING, m_sLogContext.c_str(), "Converter identification not recognized");
        }
        else if (!m_pPort->m_inBuf.empty())
            ++heard;
        m_pPort->Clear();
    }
    // Complete replies that never parse are a converter we do not understand,
    // not a silent one.
    m_nLastError = replied ? BVT_E_BAD_RESPONSE : BVT_E_REQUEST_TIMEOUT;
    return false;
}

void CConverterThread::_AwaitLateIdentification(const std::vector<Clock::time_point>& sends, uint32_t timeout)
{
    std::vector<Clock::time_point> owed;
    for (Clock::time_point sent : sends)
        owed.push_back(CReplyBook::OwedUntil(sent, timeout));
    std::vector<uint8_t>& in = m_pPort->m_inBuf;
    for (;;)
    {
        if (m_pPort->InputWaiting())
            m_pPort->Receive();
        Cvt_DropJunkBeforeInfo(in);
        for (size_t end; !owed.empty() && (end = Cvt_InfoRespEnd(in)) != 0;)
        {
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(end));
            owed.erase(owed.begin());
            if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
                CBVTApp::LogMsg(BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped a late identification reply");
        }
        const Clock::time_point now = Clock::now();
        std::erase_if(owed, [now](Clock::time_point until) { return until <= now; });
        if (owed.empty())
            return;
        const Clock::time_point until = *std::max_element(owed.begin(), owed.end());
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (poll(m_pollSet, m_nPollCount, static_cast<int>(left)) > 0)
            ProcessEvents();
        _CheckAbort();
    }
}
