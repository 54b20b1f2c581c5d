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
#include "link/CBController.h"
#include "link/codecs/CvtInfo.h"
#include "ports/CCvtPort.h"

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
        if (_Poll(-1) > 0)
            ProcessEvents();
        _CheckAbort();
        return;
    }
    Clock::time_point until = Now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        Clock::time_point now = Now();
        if (now >= until)
            return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (_Poll(static_cast<int>(left)) > 0)
            ProcessEvents();
        _CheckAbort();
    }
}

void CConverterThread::SendPort(const void* data, size_t size, uint32_t timeout)
{
    m_pPort->Send(data, size);
    m_tLastSend = Now();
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
        int n = _Poll(timeout == BVT_NO_LIMIT ? -1 : ToPollTimeout(timeout - elapsed));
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
        int n = _Poll(timeout == BVT_NO_LIMIT ? -1 : ToPollTimeout(timeout - elapsed));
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
// worker takes the replies out of the port's input and acts on what it says.

namespace {

const char* WhoseText(CReplyBook::Whose whose)
{
    return whose == CReplyBook::Whose::GivenUp ? "the late reply of an exchange given up" : "a reply nobody awaits";
}

// More sends asked again at once than this in one request count as its
// attempts (each one settles a send owed before it, so the book bounds them
// anyway).
constexpr uint32_t kMaxAgain = 64;

}  // namespace

void CConverterThread::_DropReply(const CCvtProto& proto, CReplyBook::Whose whose)
{
    if (!CBVTApp::IsLoggable(BVT_LOG_WARNING))
        return;
    if (!m_droppedReplies.Add([this](uint32_t count) { _SummarizeDroppedReplies(count); }))
        return;
    const std::vector<uint8_t>& data = proto.GetReplyData();
    // The entry holds a few bytes of the payload; the codec's debug entry has it all.
    constexpr size_t kShown = 16;
    CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped %s (command %.2X, status %u, %lu bytes: %s%s)",
                       WhoseText(whose), proto.GetReplyCmd(), static_cast<unsigned>(proto.GetStatus()),
                       static_cast<unsigned long>(data.size()),
                       CBVTApp::EncodeLogData(data.data(), std::min(data.size(), kShown), true),
                       data.size() > kShown ? "..." : "");
}

void CConverterThread::_SummarizeDroppedReplies(uint32_t count)
{
    if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
        CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped %u more replies", count);
}

CReplyBook::STaken CConverterThread::_Take(const CCvtProto::SReplyMark& mark, const CExchange* waiting)
{
    const CReplyBook::STaken taken =
        m_replies.Take(mark, waiting && waiting->IsBooked() ? waiting->Id() : 0, m_tInputSince);
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsgFmt(
            BVT_LOG_DEBUG, m_sLogContext.c_str(), "Reply (key %llX%s, sent %lld ms ago) to %s%s",
            static_cast<unsigned long long>(mark.key), mark.garbled ? ", garbled" : "",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Now() - taken.sentAt).count()),
            taken.whose == CReplyBook::Whose::Own       ? "the request on the line"
            : taken.whose == CReplyBook::Whose::GivenUp ? "an exchange given up"
                                                        : "nobody",
            taken.ambiguous ? " (it may have been the waiting request's)" : "");
    if (taken.whose != CReplyBook::Whose::Stray)
        _Answered(taken, !mark.garbled);
    return taken;
}

void CConverterThread::_Answered(const CReplyBook::STaken& taken, bool whole)
{
    // A controller left alone after it stopped answering has answered: its
    // work goes again once it has answered all it was asked (a whole reply
    // settles what was asked before it; a slow controller's late replies
    // come first, so that nothing new is asked of it meanwhile).
    if (whole && taken.owner.ctrId != 0)
    {
        auto it = m_controllers.find(taken.owner.ctrId);
        if (it != m_controllers.end())
        {
            CBController& ctr = *it->second;
            if (ctr.m_tHeldUntil != Clock::time_point{} || ctr.m_tPollsHeldUntil != Clock::time_point{})
            {
                const Clock::time_point now = Now();
                const Clock::time_point owed = m_replies.OwedUntil(now, taken.owner.ctrId);
                for (Clock::time_point* held : {&ctr.m_tHeldUntil, &ctr.m_tPollsHeldUntil})
                    if (*held != Clock::time_point{})
                        *held = owed <= now ? Clock::time_point{} : std::min(*held, owed);
                // The worker's sleep this turn was reckoned with the hold as
                // it was: its work goes as soon as the hold is over.
                WakeBy(owed);
            }
        }
    }
    if (taken.owner.tag != 0)
        _ScanProbeAnswered(taken.owner.tag);
}

void CConverterThread::_Receive(bool event)
{
    // The bytes this read brings came after the last read that emptied the
    // port; those still in the input came no earlier than theirs did.
    const Clock::time_point since = m_pPort->m_inBuf.empty() ? m_tDrained : m_tInputSince;
    const size_t before = m_pPort->m_inBuf.size();
    bool got;
    if (event)
    {
        m_pPort->ProcessReceiveEvent();
        got = m_pPort->m_inBuf.size() != before;
    }
    else
        got = m_pPort->Receive();
    m_tDrained = Now();
    if (!got)
        return;
    m_tInputSince = since;
    _WatchIdentification(before);
}

void CConverterThread::_ReadPort()
{
    if (!m_pPort || !m_pPort->InputWaiting())
        return;
    _Receive(false);
}

void CConverterThread::_WatchIdentification(size_t before)
{
    if (m_replies.Empty() || !m_pPort)
        return;
    if (!m_replies.OwesIdentification(Now()))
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
        // The identification request on the line takes its reply itself.
        const CExchange* waiting =
            m_pExchange && m_pExchange->GetKind() == CExchange::Kind::Identification ? m_pExchange : nullptr;
        if (waiting)
            break;
        if (_Take(ident, nullptr).whose != CReplyBook::Whose::GivenUp)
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
            _DropReply(*proto, _Take(proto->TakenMark(), nullptr).whose);
            return false;
        },
        [this](const CCvtProto::SReplyMark& mark) { _Take(mark, nullptr); });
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
    // start of a reply owed settles its send: its rest can make no frame any
    // more.
    const uint64_t garbage = m_pProto ? m_pProto->GarbageSeen() : 0;
    _SettleInput();
    CCvtProto::SReplyMark held;
    if (m_pProto && m_pProto->ReadHeldMark(in, held))
        _Take(held, nullptr);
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
    m_ex.SetId(m_worker.m_replies.NewExchange());
    m_worker.m_pExchange = &ex;
}

CConverterThread::CExchangeScope::~CExchangeScope()
{
    // What its sends still owe stays in the book until each one's bound.
    m_ex.End();
    m_worker.m_pExchange = m_saved;
}

bool CConverterThread::_Renumber(CExchange& ex, Clock::time_point now)
{
    CCvtProto* proto = m_pProto.get();
    const int format = ex.Awaited().format;
    if (!proto || ex.Awaited().key != proto->RequestKey() || !m_replies.HoldsKey(format, ex.Awaited().key, now))
        return true;
    // A number a send still holds is not taken again: its reply may come.
    // The exchange follows the codec's number at every step, so that the
    // frame that goes is the one it awaits the reply of.
    for (int i = 1; i < 256; ++i)
    {
        if (!proto->Renumber())
            return true;
        ex.Rekey(proto->RequestKey());
        if (!m_replies.HoldsKey(format, proto->RequestKey(), now))
            return true;
    }
    return false;
}

void CConverterThread::_Gate(CExchange& ex, bool renumber)
{
    // A cancel that came before anything of it went ends it: nothing unsent
    // goes out after a cancel.
    _CheckAbort();
    // Bytes whose answer nobody awaits wait for nothing; nor does anything
    // when nothing is owed.
    const bool anyReply = ex.GetKind() == CExchange::Kind::AnyReply || ex.GetKind() == CExchange::Kind::Exclusive;
    if (ex.GetKind() != CExchange::Kind::Unawaited && !m_replies.Empty())
    {
        _SettleInput();
        for (;;)
        {
            const Clock::time_point now = Now();
            Clock::time_point until = now;
            if (anyReply)
                until = m_replies.OwedUntil(now);
            else if (renumber && !_Renumber(ex, now))
                until = m_replies.FirstKeyFree(now);
            if (until <= now)
                break;
            if (m_unit.mayBePutOff && !m_unit.sent)
                throw SDeferred{ex.Awaited().key, until, false};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            if (_Poll(static_cast<int>(left)) > 0)
                ProcessEvents();
            _CheckAbort();
            _SettleInput();
        }
    }
    ex.PassedGate();
}

void CConverterThread::_PutOnLine(CExchange& ex, const void* data, size_t size, uint32_t timeout)
{
    m_pEnv->Between(CEngineEnv::EStep::BeforeSend);
    if (!m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    // A piece written to a controller: the command's count is final only
    // once it has come back (see CConverterAsyncCommand::m_bWriting). It is
    // marked before the last look at a cancel, so that a cancel either comes
    // before that look (nothing goes) or finds the piece writing (its end
    // function waits for it).
    CConverterAsyncCommand* cmd = m_pCurrCmd;
    const bool marked = ex.IsWhole() && cmd && !cmd->m_bWriting.exchange(true);
    if (cmd && cmd->IsCancelled())
    {
        if (marked)
            cmd->m_bWriting.store(false);
        ThrowBVTException(BVT_E_ABORT);
    }
    // The work's first byte on the line: from here on it runs to its end.
    if (!m_unit.sent)
    {
        m_unit.sent = true;
        if (std::function<void()> first = std::exchange(m_unit.onFirstSend, nullptr))
            first();
    }
    if (ex.IsBooked())
        m_replies.Sent(ex.Id(), ex, Now(), m_unit.owner);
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

CConverterThread::EAwait CConverterThread::_AwaitOwnReply(CExchange& ex, uint32_t timeout)
{
    CCvtProto& proto = *m_pProto;
    std::vector<uint8_t>& in = m_pPort->m_inBuf;
    EAwait other = EAwait::TimedOut;
    CReplyBook::Whose whose = CReplyBook::Whose::Stray;
    // A reply not its own may still show that its own went to an older send:
    // then it asks again at once. A request that any reply answers (it owes
    // nothing in the book) takes what nobody else is owed.
    auto own = [this, &ex, &other, &whose](const CCvtProto::SReplyMark& mark) {
        const CReplyBook::STaken t = _Take(mark, &ex);
        whose = t.whose;
        if (t.whose == CReplyBook::Whose::Own ||
            (t.whose == CReplyBook::Whose::Stray && !ex.IsBooked() && ex.MayBeAnsweredBy(mark)))
            return true;
        if (t.ambiguous && other == EAwait::TimedOut)
            other = EAwait::Again;
        return false;
    };
    auto takeOwn = [this, &proto, &own, &whose] {
        if (own(proto.TakenMark()))
        {
            m_droppedReplies.End([this](uint32_t count) { _SummarizeDroppedReplies(count); });
            return true;
        }
        _DropReply(proto, whose);
        return false;
    };
    auto garbled = [this, &ex, &own, &other](const CCvtProto::SReplyMark& mark) {
        if (own(mark))
        {
            other = EAwait::Garbled;
            if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
                CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_sLogContext.c_str(),
                                   "A garbled reply (key %llX) answered the request on the line",
                                   static_cast<unsigned long long>(ex.Awaited().key));
        }
    };
    const Clock::time_point sent = m_tLastSend;
    while (m_fRunning.load())
    {
        if (!in.empty() && proto.GrabPackIf(in, takeOwn, garbled))
            return EAwait::Reply;
        if (other != EAwait::TimedOut)
            return other;
        const uint32_t elapsed = MsSince(sent);
        if (timeout != BVT_NO_LIMIT && elapsed >= timeout)
        {
            // A reply cut short is dropped with the input (its rest cannot
            // make a frame any more): it answered somebody's send, garbled.
            CCvtProto::SReplyMark held;
            if (proto.ReadHeldMark(in, held))
                _Take(held, &ex);
            return EAwait::TimedOut;
        }
        // A job that gives way at once to a command ends its wait: its reply
        // stays owed, and the job is asked again later. A command held now
        // counts once its hold ends: the wait wakes for it.
        int pollMs = timeout == BVT_NO_LIMIT ? -1 : ToPollTimeout(timeout - elapsed);
        if (m_unit.yield == EYield::AtOnce)
        {
            Clock::time_point heldUntil = Clock::time_point::max();
            if (CmdsWaiting(&heldUntil))
                throw SDeferred{ex.Awaited().key, Now(), true};
            const int holdMs = PollMsUntil(heldUntil);
            if (holdMs >= 0)
                pollMs = pollMs < 0 ? holdMs : std::min(pollMs, holdMs);
        }
        if (_Poll(pollMs) > 0)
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
    uint32_t again = 0;
    for (uint32_t i = 0, sends = 0; i < attempts; ++sends)
    {
        if (sends > 0)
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
                throw SDeferred{ex.Awaited().key, Now(), true};
            }
        }
        _DropLateInput();
        _PutOnLine(ex, frame.data(), frame.size(), timeout);
        switch (_AwaitOwnReply(ex, timeout))
        {
        case EAwait::Reply: m_nLastError = proto->GetStatus(); return m_nLastError.load() == BVT_OK;
        case EAwait::Again:
            // Its reply may have gone to a send owed before it: asked again,
            // not counted as an attempt.
            if (++again > kMaxAgain)
                ++i;
            break;
        case EAwait::Garbled: ++i; break;
        case EAwait::TimedOut:
            ++i;
            m_pPort->Clear();
            break;
        }
    }
    // A garbled answer is no answer: the request counts as unanswered.
    m_nLastError = BVT_E_REQUEST_TIMEOUT;
    return false;
}

void CConverterThread::_SendBuilt(uint32_t timeout)
{
    CCvtProto* proto = m_pProto.get();
    if (!proto || !m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    CExchange ex(CExchange::Kind::Matched, proto->AwaitedMark(), timeout);
    // Its answer is the bootloader's next request, taken as such: it owes
    // nothing.
    ex.DoNotBook();
    CExchangeScope scope(*this, ex);
    _Gate(ex, true);
    const std::vector<uint8_t>& frame = proto->GetSendBuf();
    _PutOnLine(ex, frame.data(), frame.size(), timeout);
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
    const Clock::time_point from = Now();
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
            // One converter's identification texts are alike: whichever of
            // its sends this answered, it is the converter's.
            CCvtProto::SReplyMark ident;
            ident.key = CReplyBook::kIdentification;
            _Take(ident, &ex);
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
            {
                CCvtProto::SReplyMark ident;
                ident.key = CReplyBook::kIdentification;
                ident.garbled = true;
                _Take(ident, &ex);
            }
        }
        m_pPort->Clear();
    }
    // Complete replies that never parse are a converter we do not understand,
    // not a silent one.
    m_nLastError = replied ? BVT_E_BAD_RESPONSE : BVT_E_REQUEST_TIMEOUT;
    return false;
}

// ------------------------------------------------------------ periodic work

bool CConverterThread::RunPeriodic(EYield yield, const std::function<void()>& job, uint32_t ctrId)
{
    // While commands wait, one job a turn: the others are due again at once.
    if (!_PeriodicJobMayStart())
    {
        LowerPollTimeout(0);
        return false;
    }
    ++m_nPeriodicJobs;
    try
    {
        CUnitScope unit(*this, true, yield, ctrId);
        job();
        return true;
    }
    catch (const SDeferred& d)
    {
        // Put off before it sent, or gave way to a command: due again once
        // it may go.
        WakeBy(d.until);
        if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
            CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_sLogContext.c_str(), "Periodic request put off (key %llX)",
                               static_cast<unsigned long long>(d.key));
        return false;
    }
}
