// The converter worker's exchanges on the port: waiting in its one poll,
// sending and receiving bytes, sending a request with its retries, and the
// converter's own information request.
#include "link/CConverterThread.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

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
    // A periodic job that has put something on the line runs to its end
    // (every request passes the gate first, which says so already).
    _StartJob();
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

void CConverterThread::_ReadPort()
{
    if (!m_pPort->InputWaiting())
        return;
    const size_t before = m_pPort->m_inBuf.size();
    if (m_pPort->Receive())
        _WatchIdentification(before);
}

void CConverterThread::_WatchIdentification(size_t before)
{
    if (m_replies.Empty() || !m_pPort)
        return;
    const Clock::time_point now = Clock::now();
    if (!m_replies.Owes(CReplyBook::kIdentification, now))
    {
        m_identSeen.clear();
        return;
    }
    // The input keeps its newest bytes when it overflows: what was read is
    // its tail either way.
    const std::vector<uint8_t>& in = m_pPort->m_inBuf;
    const size_t fresh = in.size() > before ? in.size() - before : in.size();
    m_identSeen.insert(m_identSeen.end(), in.end() - static_cast<std::ptrdiff_t>(fresh), in.end());
    for (size_t end; (end = Cvt_InfoRespEnd(m_identSeen)) != 0;)
    {
        m_identSeen.erase(m_identSeen.begin(), m_identSeen.begin() + static_cast<std::ptrdiff_t>(end));
        if (m_replies.Settle(CReplyBook::kIdentification, now) != CReplyBook::Verdict::Late)
            break;
        if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
            CBVTApp::LogMsg(BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped a late identification reply");
    }
    if (m_identSeen.size() > kMaxCvtInfoSize)
        m_identSeen.erase(m_identSeen.begin(), m_identSeen.end() - static_cast<std::ptrdiff_t>(kMaxCvtInfoSize));
}

void CConverterThread::_SettleInput()
{
    _ReadPort();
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
    _ReadPort();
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

void CConverterThread::_Gate(uint64_t& key, bool anyReply)
{
    CCvtProto* proto = m_pProto.get();
    // Nothing owed (the common case): nothing to wait for, and what has come
    // is dropped before the request goes out anyway.
    if (!m_replies.Empty())
    {
        _SettleInput();
        for (;;)
        {
            const Clock::time_point now = Clock::now();
            // A request the codec built whose number an owed reply carries
            // takes the next free number rather than wait (the Advanced
            // format; the others cannot renumber).
            if (!anyReply && proto && key == proto->RequestKey())
            {
                for (int i = 0; i < 256 && m_replies.Owes(key, now) && proto->Renumber(); ++i)
                    key = proto->RequestKey();
            }
            const Clock::time_point until = m_replies.BusyUntil(key, now, anyReply);
            if (until <= now)
                break;
            if (m_jobWaiting)
                throw SDeferred{key, until};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            if (poll(m_pollSet, m_nPollCount, static_cast<int>(left)) > 0)
                ProcessEvents();
            _CheckAbort();
            _SettleInput();
        }
    }
    _StartJob();
}

void CConverterThread::_StartJob()
{
    if (!m_jobWaiting)
        return;
    m_jobWaiting = false;
    if (std::function<void()> start = std::exchange(m_jobStart, nullptr))
        start();
}

void CConverterThread::_SendBuilt(uint32_t timeout)
{
    CCvtProto* proto = m_pProto.get();
    if (!proto || !m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    uint64_t key = proto->RequestKey();
    _Gate(key, false);
    const std::vector<uint8_t>& frame = proto->GetSendBuf();
    SendPort(frame.data(), frame.size(), timeout);
}

void CConverterThread::JobDeferred(const SDeferred& d)
{
    const Clock::time_point now = Clock::now();
    LowerPollTimeout(d.until <= now
                         ? 0
                         : static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(d.until - now).count()));
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_sLogContext.c_str(),
                           "Periodic request put off while a reply of key %llX is owed",
                           static_cast<unsigned long long>(d.key));
}

void CConverterThread::_OweReplies(uint64_t key, uint32_t timeout, const std::vector<Clock::time_point>& sends,
                                   size_t answered)
{
    for (size_t i = std::min(answered, sends.size()); i < sends.size(); ++i)
        m_replies.Owe(key, sends[i], timeout);
}

bool CConverterThread::_AnsweredGarbled(uint64_t brokenBefore) const
{
    return m_pProto->BrokenReplies() != brokenBefore || m_pProto->HoldsReplyStart(m_pPort->m_inBuf);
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
    uint64_t key = proto->RequestKey();
    _Gate(key, !matchExpected);
    const std::vector<uint8_t>& frame = proto->GetSendBuf();
    // The sends of this exchange, and how many of its attempts were answered
    // (a reply taken, or one that came garbled): the rest still owe their
    // replies when the exchange ends. (A member, so that a request allocates
    // nothing.)
    std::vector<Clock::time_point>& sends = m_attemptSends;
    sends.clear();
    size_t answered = 0;
    for (uint32_t i = 0; i < attempts; ++i)
    {
        _DropLateInput();
        const uint64_t broken = proto->BrokenReplies();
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
            // request of its key pays the wait for them, not this command. (A
            // reply's start held now is not its end: the rest may still come.)
            if (m_pProto && m_pProto->BrokenReplies() != broken)
                ++answered;
            _OweReplies(key, timeout, sends, answered);
            throw;
        }
        if (replied)
        {
            _OweReplies(key, timeout, sends, answered + 1);
            m_nLastError = proto->GetStatus();
            return m_nLastError.load() == BVT_OK;
        }
        // A reply cut short is dropped with the input: its rest cannot make
        // a frame any more.
        if (_AnsweredGarbled(broken))
            ++answered;
        m_nLastError = BVT_E_REQUEST_TIMEOUT;
        m_pPort->Clear();
    }
    _OweReplies(key, timeout, sends, answered);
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
    uint64_t key = CReplyBook::kIdentification;
    _Gate(key, false);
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
                // sends, are settled as they come (_WatchIdentification):
                // meanwhile no request that any reply answers goes out.
                m_identSeen.clear();
                _OweReplies(CReplyBook::kIdentification, timeout, sends, heard);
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
