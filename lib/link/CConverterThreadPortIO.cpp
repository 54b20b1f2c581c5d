// The converter worker's exchanges on the port: waiting in its one poll,
// sending and receiving bytes, sending a request with its retries, and the
// converter's own information request.
#include "link/CConverterThread.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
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

void CConverterThread::_DropLateInput()
{
    // A reply that came after its request timed out must not pass for the
    // reply to the next request: take in what has arrived and drop it.
    if (m_pPort->InputWaiting())
        m_pPort->Receive();
    if (m_pPort->m_inBuf.empty())
        return;
    if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
        CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped %u late bytes: %s",
                           static_cast<unsigned>(m_pPort->m_inBuf.size()),
                           CBVTApp::EncodeLogData(m_pPort->m_inBuf.data(), m_pPort->m_inBuf.size(), m_pPort->m_logHex));
    m_pPort->m_inBuf.clear();
}

bool CConverterThread::SendRequest()
{
    return SendRequest(GetTimeoutOption(), GetAttemptsOption(), true);
}

namespace {

// The most replies of abandoned exchanges kept in mind: more than any
// sensible attempts option gives.
constexpr size_t kAbandonedKept = 64;
// How long the reply of an exchange without a time-out is awaited.
constexpr uint32_t kUnlimitedReplyWait = 10000;

std::chrono::milliseconds ReplyWait(uint32_t timeout)
{
    return std::chrono::milliseconds(timeout == BVT_NO_LIMIT ? kUnlimitedReplyWait : timeout);
}

}  // namespace

void CConverterThread::_Abandon(uint64_t key, uint32_t count, Clock::time_point until)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        if (m_abandoned.size() >= kAbandonedKept)
            m_abandoned.erase(m_abandoned.begin());
        m_abandoned.push_back({key, until});
    }
}

void CConverterThread::_SettleAbandoned(CCvtProto& proto, const uint64_t* key)
{
    while (!m_abandoned.empty())
    {
        // Every reply that has come settles one abandoned exchange of its key.
        if (m_pPort->InputWaiting())
            m_pPort->Receive();
        std::vector<uint8_t>& in = m_pPort->m_inBuf;
        while (!in.empty() && proto.GrabPack(in, false))
        {
            const uint64_t replyKey = proto.ReplyKeyTaken();
            auto it = std::find_if(m_abandoned.begin(), m_abandoned.end(),
                                   [replyKey](const SAbandoned& a) { return a.key == replyKey; });
            if (it != m_abandoned.end())
                m_abandoned.erase(it);
            if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
                CBVTApp::LogMsg(BVT_LOG_WARNING, m_sLogContext.c_str(),
                                "Dropped the late reply of an abandoned request");
        }
        const Clock::time_point now = Clock::now();
        std::erase_if(m_abandoned, [now](const SAbandoned& a) { return a.until <= now; });
        // The earliest time at which every reply that could pass for this
        // request's has come or is no longer awaited.
        Clock::time_point until = now;
        for (const SAbandoned& a : m_abandoned)
        {
            if (!key || a.key == *key)
                until = std::max(until, a.until);
        }
        if (until <= now)
            return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (poll(m_pollSet, m_nPollCount, static_cast<int>(left)) > 0)
            ProcessEvents();
        _CheckAbort();
    }
}

bool CConverterThread::SendRequest(uint32_t timeout, uint32_t attempts, bool matchExpected)
{
    CCvtProto* proto = m_pProto.get();
    if (!proto || !m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    const std::vector<uint8_t>& frame = proto->GetSendBuf();
    const uint64_t key = proto->RequestKey();
    // A late reply to an abandoned request of the same key would pass for
    // this one's: the request waits until it has come or cannot come any more.
    _SettleAbandoned(*proto, &key);
    uint32_t unanswered = 0;
    for (uint32_t i = 0; i < attempts; ++i)
    {
        _DropLateInput();
        bool replied;
        try
        {
            SendPort(frame.data(), frame.size(), timeout);
            replied = ReceivePort(
                [proto, matchExpected](std::vector<uint8_t>& in) { return proto->GrabPack(in, matchExpected); },
                timeout);
        }
        catch (...)
        {
            // Cancelled or stopped while the request is on its way: its reply,
            // and those of the attempts before it, may still come. The next
            // request pays the wait for them, not this command.
            _Abandon(key, unanswered + 1, m_tLastSend + ReplyWait(timeout));
            throw;
        }
        if (replied)
        {
            // The reply taken may be an earlier attempt's: as many replies
            // as there were silent attempts may still come.
            _Abandon(key, unanswered, Clock::now() + ReplyWait(timeout));
            m_nLastError = proto->GetStatus();
            return m_nLastError.load() == BVT_OK;
        }
        ++unanswered;
        m_nLastError = BVT_E_REQUEST_TIMEOUT;
        m_pPort->Clear();
    }
    // A reply later than its time-out is awaited one time-out more.
    _Abandon(key, unanswered, Clock::now() + ReplyWait(timeout));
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
    for (uint32_t i = 0; i < attempts; ++i)
    {
        _DropLateInput();
        SendPort(kCvtInfoRequest, kCvtInfoRequestSize, timeout);
        auto complete = [](std::vector<uint8_t>& in) {
            Cvt_DropJunkBeforeInfo(in);
            return Cvt_CheckGetInfoResp(in);
        };
        if (ReceivePort(complete, timeout))
        {
            replied = true;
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
                m_nLastError = BVT_OK;
                return true;
            }
            if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
                CBVTApp::LogMsg(BVT_LOG_WARNING, m_sLogContext.c_str(), "Converter identification not recognized");
        }
        m_pPort->Clear();
    }
    // Complete replies that never parse are a converter we do not understand,
    // not a silent one.
    m_nLastError = replied ? BVT_E_BAD_RESPONSE : BVT_E_REQUEST_TIMEOUT;
    return false;
}
