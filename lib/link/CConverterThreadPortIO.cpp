// The converter worker's exchanges on the port: waiting in its one poll, the
// one gate every request passes, putting bytes on the line, taking replies
// in, a request with its retries, and the converter's own information
// request. Every byte that reaches the port goes through an exchange
// (link/CExchange.h) that passed the gate; the book of exchanges given up
// (link/CReplyBook.h) says whose each reply is.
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
#include "link/codecs/ByteVector.h"
#include "link/codecs/CvtInfo.h"
#include "ports/CCvtPort.h"

namespace {

// At most this many attempts are added to a request whose reply an exchange
// given up may have taken (each such reply settles one of those exchanges,
// so the book bounds it anyway).
constexpr uint32_t kMaxExtraAttempts = 16;

}  // namespace

// ------------------------------------------------------------------- waiting

void CConverterThread::_CheckAbort()
{
    if (!m_fRunning.load())
        ThrowBVTException(BVT_E_ABORT);
    // A command cancelled while it waits (its handle is being closed, or the
    // caller cancelled it) stops here, unless a piece it writes is on the
    // line: that one is waited for whole.
    if (m_pCurrCmd && m_pCurrCmd->Status() == BVT_E_ABORT && (!m_pExchange || m_pExchange->EndsAtCancel()))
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
    m_pPort->Send(data, size);
    m_tLastSend = Clock::now();
    _SetPollOut();
    // Once its first byte is out, a frame goes out whole: half a frame would
    // garble the line for the next one. Only a stopping worker cuts it.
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

// ---------------------------------------------------- replies taken in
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

void CConverterThread::_TakeGarbled(const CCvtProto::SReplyMark& mark, CExchange* waiting, bool* claimed)
{
    bool took = false;
    const CReplyBook::Verdict verdict = m_replies.Classify(mark, waiting, Clock::now(), claimed ? &took : nullptr);
    if (claimed)
        *claimed = *claimed || took;
    if (verdict == CReplyBook::Verdict::Own)
        waiting->Answered();
    if (verdict == CReplyBook::Verdict::Stray || !CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        return;
    CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_sLogContext.c_str(), "A garbled reply (key %llX) answered %s",
                       static_cast<unsigned long long>(mark.key),
                       verdict == CReplyBook::Verdict::Own ? "the request on the line" : "an exchange given up");
}

void CConverterThread::_ReadPort()
{
    if (!m_pPort || !m_pPort->InputWaiting())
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
    if (!m_replies.OwesIdentification(now))
    {
        m_identSeen.clear();
        return;
    }
    // The input keeps its newest bytes when it overflows: what was read is
    // its tail either way.
    const std::vector<uint8_t>& in = m_pPort->m_inBuf;
    const size_t fresh = in.size() > before ? in.size() - before : in.size();
    m_identSeen.insert(m_identSeen.end(), in.end() - static_cast<std::ptrdiff_t>(fresh), in.end());
    CCvtProto::SReplyMark ident;
    ident.key = CReplyBook::kIdentification;
    for (size_t end; (end = Cvt_InfoRespEnd(m_identSeen)) != 0;)
    {
        m_identSeen.erase(m_identSeen.begin(), m_identSeen.begin() + static_cast<std::ptrdiff_t>(end));
        if (m_replies.Classify(ident, nullptr, now) != CReplyBook::Verdict::Late)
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
    if (!proto || !m_pPort)
        return;
    std::vector<uint8_t>& in = m_pPort->m_inBuf;
    if (in.empty())
        return;
    proto->GrabPackIf(
        in,
        [this, proto] {
            _DropReply(*proto, m_replies.Classify(proto->TakenMark(), nullptr, Clock::now()));
            return false;
        },
        [this](const CCvtProto::SReplyMark& mark) { _TakeGarbled(mark, nullptr, nullptr); });
}

void CConverterThread::_DropLateInput()
{
    _ReadPort();
    if (!m_pPort)
        return;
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
    // start that will not now end, or an LF after a line's CR (no news). The
    // start of a reply owed settles its exchange: its rest can make no frame
    // any more.
    const uint64_t garbage = m_pProto ? m_pProto->GarbageSeen() : 0;
    _SettleInput();
    CCvtProto::SReplyMark held;
    if (m_pProto && m_pProto->ReadHeldMark(in, held))
        _TakeGarbled(held, nullptr, nullptr);
    const uint64_t junk = (m_pProto ? m_pProto->GarbageSeen() - garbage : 0) +
                          (!m_pProto || m_pProto->HoldsFrameStart(in) ? in.size() : 0);
    if (junk != 0 && CBVTApp::IsLoggable(BVT_LOG_WARNING))
        CBVTApp::LogMsgFmt(
            BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped %lu late bytes: %s%s", static_cast<unsigned long>(junk),
            CBVTApp::EncodeLogData(shown, std::min(came, kShown), m_pPort->m_logHex), came > kShown ? "..." : "");
    in.clear();
}

// ------------------------------------------------------------ one exchange

CConverterThread::CExchangeScope::CExchangeScope(CConverterThread& worker, CExchange& ex)
    : m_worker(worker), m_ex(ex), m_saved(worker.m_pExchange)
{
    m_worker.m_pExchange = &ex;
}

CConverterThread::CExchangeScope::~CExchangeScope()
{
    m_ex.End();
    m_worker.m_pExchange = m_saved;
    try
    {
        m_worker.m_replies.Keep(m_ex);
    }
    catch (...)
    {
        // Out of memory: the replies it owes cannot be kept; they will be
        // dropped as stray or taken by a request of their key, as a reply
        // past its bound is.
    }
}

void CConverterThread::_Renumber(CExchange& ex, Clock::time_point now)
{
    CCvtProto* proto = m_pProto.get();
    const int format = ex.Awaited().format;
    const uint64_t key = ex.Awaited().key;
    if (!proto || key != proto->RequestKey())
        return;
    const CReplyBook::Use current = m_replies.KeyUse(format, key, now);
    if (current == CReplyBook::Use::Free)
        return;
    // A number whose reply is owed, or kept past its bound, is not taken
    // while a free one exists; one only kept is better than waiting.
    int steps = 0;
    for (int i = 1; i < 256; ++i)
    {
        const CReplyBook::Use use = m_replies.KeyUse(format, (key + static_cast<uint64_t>(i)) & 0xFF, now);
        if (use == CReplyBook::Use::Free)
        {
            steps = i;
            break;
        }
        if (use == CReplyBook::Use::Kept && steps == 0 && current == CReplyBook::Use::Owed)
            steps = i;
    }
    for (int i = 0; i < steps; ++i)
    {
        if (!proto->Renumber())
            return;
    }
    ex.Rekey(proto->RequestKey());
}

void CConverterThread::_Gate(CExchange& ex, bool renumber)
{
    // A cancel that came before anything of it went ends it: nothing unsent
    // goes out after a cancel.
    _CheckAbort();
    // Bytes whose answer nobody awaits wait for nothing; nor does anything
    // when nothing is owed (the common case: what has come is dropped before
    // the request goes out anyway).
    if (ex.GetKind() != CExchange::Kind::Unawaited && !m_replies.Empty())
    {
        _SettleInput();
        for (;;)
        {
            const Clock::time_point now = Clock::now();
            if (renumber)
                _Renumber(ex, now);
            const Clock::time_point until = m_replies.BusyUntil(ex, now);
            if (until <= now)
                break;
            if (m_unit.mayBePutOff && !m_unit.sent)
                throw SDeferred{ex.Awaited().key, until};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            if (poll(m_pollSet, m_nPollCount, static_cast<int>(left)) > 0)
                ProcessEvents();
            _CheckAbort();
            _SettleInput();
        }
    }
    ex.PassedGate();
}

void CConverterThread::_PutOnLine(CExchange& ex, const void* data, size_t size, uint32_t timeout)
{
    if (!m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    // The work's first byte on the line: from here on it runs to its end.
    if (!m_unit.sent)
    {
        m_unit.sent = true;
        if (std::function<void()> first = std::exchange(m_unit.onFirstSend, nullptr))
            first();
    }
    // A piece written to a controller: the command's count is final only
    // once it has come back (see CConverterAsyncCommand::m_bWriting).
    if (ex.IsWhole() && m_pCurrCmd)
        m_pCurrCmd->m_bWriting.store(true, std::memory_order_release);
    ex.Sent(Clock::now());
    SendPort(data, size, timeout);
}

CConverterThread::CWhenSending::CWhenSending(CConverterThread& worker, std::function<void()> report) : m_worker(worker)
{
    if (m_worker.m_unit.sent)
        report();
    else
        m_worker.m_unit.onFirstSend = std::move(report);
}

CConverterThread::CWhenSending::~CWhenSending()
{
    m_worker.m_unit.onFirstSend = nullptr;
}

bool CConverterThread::_AwaitOwnReply(CExchange& ex, uint32_t timeout, bool& claimed)
{
    CCvtProto& proto = *m_pProto;
    std::vector<uint8_t>& in = m_pPort->m_inBuf;
    auto takeOwn = [this, &proto, &ex, &claimed] {
        bool took = false;
        const CReplyBook::Verdict verdict = m_replies.Classify(proto.TakenMark(), &ex, Clock::now(), &took);
        claimed = claimed || took;
        if (verdict == CReplyBook::Verdict::Own)
        {
            m_droppedReplies.End([this](uint32_t count) { _SummarizeDroppedReplies(count); });
            return true;
        }
        _DropReply(proto, verdict);
        return false;
    };
    auto garbled = [this, &ex, &claimed](const CCvtProto::SReplyMark& mark) { _TakeGarbled(mark, &ex, &claimed); };
    const Clock::time_point sent = m_tLastSend;
    while (m_fRunning.load())
    {
        if (!in.empty() && proto.GrabPackIf(in, takeOwn, garbled))
            return true;
        const uint32_t elapsed = MsSince(sent);
        if (timeout != BVT_NO_LIMIT && elapsed >= timeout)
            return false;
        // A job that gives way at once to a command ends its wait: its reply
        // stays owed, and the job is asked again later.
        if (m_unit.yield == EYield::AtOnce && CmdsWaiting())
            throw SDeferred{ex.Awaited().key, Clock::now()};
        if (poll(m_pollSet, m_nPollCount, timeout == BVT_NO_LIMIT ? -1 : ToPollTimeout(timeout - elapsed)) > 0)
            ProcessEvents();
        _CheckAbort();
    }
    ThrowBVTException(BVT_E_ABORT);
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
    CExchange ex(matchExpected ? CExchange::Kind::Matched : CExchange::Kind::Exclusive, proto->AwaitedMark(), timeout,
                 m_bWholeExchanges);
    CExchangeScope scope(*this, ex);
    _Gate(ex, true);
    const std::vector<uint8_t>& frame = proto->GetSendBuf();
    uint32_t extra = 0;
    for (uint32_t i = 0; i < attempts + extra; ++i)
    {
        if (i > 0)
        {
            // A cancelled command asks no more, whatever it writes; a poll
            // gives up its remaining attempts to a command that waits.
            _CheckAbort();
            if (m_pCurrCmd && m_pCurrCmd->IsCancelled())
                ThrowBVTException(BVT_E_ABORT);
            if (m_unit.yield != EYield::Never && CmdsWaiting())
            {
                if (m_unit.yield == EYield::AfterAttempt)
                    break;
                throw SDeferred{ex.Awaited().key, Clock::now()};
            }
        }
        _DropLateInput();
        _PutOnLine(ex, frame.data(), frame.size(), timeout);
        bool claimed = false;
        if (_AwaitOwnReply(ex, timeout, claimed))
        {
            ex.Answered();
            m_nLastError = proto->GetStatus();
            return m_nLastError.load() == BVT_OK;
        }
        // A reply cut short is dropped with the input (its rest cannot make a
        // frame any more): it answered this attempt, garbled, only when it
        // shows this request's own command (and length).
        CCvtProto::SReplyMark held;
        if (proto->ReadHeldMark(m_pPort->m_inBuf, held))
            _TakeGarbled(held, &ex, &claimed);
        // An exchange given up may have taken this one's own reply: it asks
        // once more before it fails.
        if (claimed && extra < kMaxExtraAttempts)
            ++extra;
        m_nLastError = BVT_E_REQUEST_TIMEOUT;
        m_pPort->Clear();
    }
    m_nLastError = BVT_E_REQUEST_TIMEOUT;
    return false;
}

void CConverterThread::_SendBuilt(uint32_t timeout)
{
    CCvtProto* proto = m_pProto.get();
    if (!proto || !m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    CExchange ex(CExchange::Kind::Matched, proto->AwaitedMark(), timeout);
    CExchangeScope scope(*this, ex);
    _Gate(ex, true);
    const std::vector<uint8_t>& frame = proto->GetSendBuf();
    _PutOnLine(ex, frame.data(), frame.size(), timeout);
    // Its answer is the bootloader's next request, taken as such: it owes
    // nothing.
    ex.Answered();
}

void CConverterThread::_SendUnawaited(const void* data, size_t size, uint32_t timeout)
{
    CExchange ex(CExchange::Kind::Unawaited, {}, timeout);
    CExchangeScope scope(*this, ex);
    _Gate(ex, false);
    _PutOnLine(ex, data, size, timeout);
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
    const uint32_t timeout = GetTimeoutOption();
    const uint32_t attempts = GetAttemptsOption();
    CExchange ex(CExchange::Kind::Identification, {}, timeout);
    CExchangeScope scope(*this, ex);
    _Gate(ex, false);
    bool replied = false;
    for (uint32_t i = 0; i < attempts; ++i)
    {
        if (i > 0)
            _CheckAbort();
        _DropLateInput();
        _PutOnLine(ex, kCvtInfoRequest, kCvtInfoRequestSize, timeout);
        auto complete = [](std::vector<uint8_t>& in) {
            Cvt_DropJunkBeforeInfo(in);
            return Cvt_CheckGetInfoResp(in);
        };
        if (ReceivePort(complete, timeout))
        {
            replied = true;
            ex.Answered();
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
                m_nLastError = BVT_OK;
                return true;
            }
            if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
                CBVTApp::LogMsg(BVT_LOG_WARNING, m_sLogContext.c_str(), "Converter identification not recognized");
        }
        else
        {
            // A reply cut short answered this attempt only when it holds
            // identification text; junk at the time-out owes still.
            Cvt_DropJunkBeforeInfo(m_pPort->m_inBuf);
            if (Pos(m_pPort->m_inBuf, "S/N:") != std::string::npos)
                ex.Answered();
        }
        m_pPort->Clear();
    }
    // Complete replies that never parse are a converter we do not understand,
    // not a silent one.
    m_nLastError = replied ? BVT_E_BAD_RESPONSE : BVT_E_REQUEST_TIMEOUT;
    return false;
}

// ------------------------------------------------------------ periodic work

bool CConverterThread::RunPeriodic(EYield yield, const std::function<void()>& job)
{
    try
    {
        CUnitScope unit(*this, true, yield);
        job();
        return true;
    }
    catch (const SDeferred& d)
    {
        // Put off before it sent, or gave way to a command: due again once
        // it may go.
        const Clock::time_point now = Clock::now();
        LowerPollTimeout(d.until <= now ? 0
                                        : static_cast<uint32_t>(
                                              std::chrono::ceil<std::chrono::milliseconds>(d.until - now).count()));
        if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
            CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_sLogContext.c_str(), "Periodic request put off (key %llX)",
                               static_cast<unsigned long long>(d.key));
        return false;
    }
}
