// Converter firmware writing (command kind 9). Network converters take the
// image in 128-byte blocks over Advanced-mode lines on channel 29 and say
// which block they want next; USB converters are switched into their
// bootloader by a raw "PROG" text and then ask for blocks with "ASK" texts.
// Either way the converter restarts and the worker connects to it again.
#include "link/CConverterThread.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "link/codecs/CAdvancedProto.h"
#include "ports/CCvtPort.h"

namespace {

constexpr size_t kIpBlockSize = 128;
// The converter names blocks with 16-bit numbers counted from 1: an image
// beyond this could never be asked for whole.
constexpr uint64_t kIpMaxImage = 0xFFFFull * kIpBlockSize;
constexpr uint8_t kIpStart[4] = {0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kIpEnd[4] = {0xFF, 0xFF, 0x00, 0x00};
constexpr int kIpFailPause = 2000;
constexpr int kIpRestartWaits = 11;
constexpr int kIpRestartWait = 1000;
constexpr int kIpReconnects = 3;
constexpr int kIpReconnectPause = 1000;

const uint8_t kUsbProg[6] = {0x50, 0x52, 0x4F, 0x47, 0xC0, 0x0D};
constexpr int kUsbProgAttempts = 10;
constexpr uint32_t kUsbProgWait = 20;
// A converter that stops asking is given up after this many request
// time-outs of silence (the writer must not wait for ever).
constexpr uint32_t kUsbAskWaits = 3;
constexpr uint32_t kUsbFinalBlock = 999;
constexpr uint8_t kSlipEnd = 0xC0;
constexpr uint8_t kSlipEsc = 0xDB;
constexpr uint8_t kSlipEscEnd = 0xDC;
constexpr uint8_t kSlipEscEsc = 0xDD;

const uint8_t kAsk[3] = {'A', 'S', 'K'};
// "ASK", at least one size digit, a blank, three block digits and the CR.
constexpr size_t kAskMinSize = 9;

uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t>::const_iterator FindAsk(const std::vector<uint8_t>& in, std::vector<uint8_t>::const_iterator from)
{
    return std::search(from, in.end(), std::begin(kAsk), std::end(kAsk));
}

bool HasAsk(std::vector<uint8_t>& in)
{
    auto it = FindAsk(in, in.begin());
    return it != in.end() && static_cast<size_t>(in.end() - it) >= kAskMinSize;
}

// Size (hexadecimal) and block number (three decimal digits) of the first
// "ASK" in the buffer; false when the text cannot be read.
bool ParseAsk(const std::vector<uint8_t>& in, uint32_t& size, uint32_t& block)
{
    auto ask = FindAsk(in, in.begin());
    if (ask == in.end())
        return false;
    auto digits = ask + 3;
    auto blank = std::find(digits, in.end(), ' ');
    if (blank == in.end() || blank == digits || blank - digits > 8)
        return false;
    uint32_t s = 0;
    for (auto it = digits; it != blank; ++it)
    {
        uint8_t c = *it;
        uint32_t v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return false;
        s = s << 4 | v;
    }
    if (in.end() - blank < 4)
        return false;
    uint32_t n = 0;
    for (auto it = blank + 1; it != blank + 4; ++it)
    {
        if (*it < '0' || *it > '9')
            return false;
        n = n * 10 + static_cast<uint32_t>(*it - '0');
    }
    size = s;
    block = n;
    return true;
}

size_t CountAsks(const std::vector<uint8_t>& in)
{
    size_t count = 0;
    for (auto it = FindAsk(in, in.begin()); it != in.end(); it = FindAsk(in, it + 3))
        ++count;
    return count;
}

}  // namespace

void CConverterThread::DoSetFirmware()
{
    CConverterAsyncCommand* cmd = m_pCurrCmd;
    const uint8_t* image;
    size_t size;
    if (cmd->IsBlocking())
    {
        // The blocking caller's buffer, valid while it waits.
        image = cmd->CallerArg<const uint8_t>(0);
        size = static_cast<size_t>(cmd->m_input.imageSize);
    }
    else
    {
        image = cmd->m_data.data();
        size = cmd->m_data.size();
    }
    if (!image || size == 0)
        ThrowBVTException(BVT_E_INVALIDARG);

    SCvtDesc desc;
    uint32_t modelOpt;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        desc = m_desc;
        modelOpt = m_nModelOpt;
    }
    if (desc.mode != BVT_CVT_MODE_ADVANCED)
    {
        cmd->Finish(BVT_E_NOT_SUPPORTED);
        StopCmd();
        return;
    }
    bool network;
    if (desc.model != 0)
        network = desc.model > 4;
    else if (modelOpt != 0)
        network = modelOpt > 4;
    else
        network = m_portId.m_type > BVT_PORT_SERIAL;

    try
    {
        if (network)
            _SetFirmwareIpCvt(image, size);
        else
            _SetFirmwareUsbCvt(image, size);
    }
    catch (const CBVTException& e)
    {
        if (e.m_status != BVT_E_ABORT && CBVTApp::IsLoggable(BVT_LOG_ERROR))
            CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(m_sLogContext.c_str(), "CBVTConverter").c_str(),
                               "Firmware writing failed: %s", CBVTApp::GetErrorText(e.m_status));
        throw;
    }
    if (cmd->Status() == BVT_E_PENDING)
        cmd->Finish(BVT_OK);
    StopCmd();
}

void CConverterThread::_SetFirmwareIpCvt(const uint8_t* image, size_t n)
{
    CConverterAsyncCommand* cmd = m_pCurrCmd;
    auto* proto = dynamic_cast<CAdvancedProto*>(m_pProto.get());
    if (!proto || !m_pPort)
        ThrowBVTException(BVT_E_NOT_SUPPORTED);
    if (n > kIpMaxImage)
        ThrowBVTException(BVT_E_FW_TOO_LARGE);
    const uint32_t timeout = GetTimeoutOption();

    proto->_BuildCmd(CAdvancedProto::Channel::Firmware, 0, 0, kIpStart, sizeof(kIpStart));
    if (!SendRequest(timeout, 1, false))
    {
        const bvt_status failure = m_nLastError.load();
        ThrowBVTException(failure == BVT_E_REQUEST_TIMEOUT ? bvt_status(BVT_E_FW_BOOTLOADER_NOT_STARTED) : failure);
    }

    size_t done = 0;
    cmd->SetProgress(done, n);
    std::vector<uint8_t> block;
    block.reserve(2 + kIpBlockSize);
    while (cmd->Status() == BVT_E_PENDING)
    {
        const std::vector<uint8_t>& reply = proto->GetReplyData();
        if (reply.size() < 2 || proto->GetReplyType() != static_cast<uint8_t>(CAdvancedProto::Channel::Firmware))
            ThrowBVTException(BVT_E_BAD_RESPONSE);
        const uint16_t b = static_cast<uint16_t>(reply[0] | reply[1] << 8);
        // Block 0 wraps to a huge offset, so it ends the transfer too.
        const uint64_t offset = static_cast<uint64_t>(static_cast<uint32_t>(b - 1u)) * kIpBlockSize;
        const int64_t left = static_cast<int64_t>(n) - static_cast<int64_t>(offset);
        if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
            CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_sLogContext.c_str(), "Block# %lu, size %lu",
                               static_cast<unsigned long>(b), static_cast<unsigned long>(left));
        if (left < 0)
            break;
        const size_t r = std::min(static_cast<size_t>(left), kIpBlockSize);
        // A converter that asks for an earlier block again does not move the
        // progress back.
        done = std::max(done, static_cast<size_t>(offset));
        cmd->SetProgress(done);

        block.assign({static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8)});
        block.insert(block.end(), image + offset, image + offset + r);
        proto->_BuildCmd(CAdvancedProto::Channel::Firmware, 0, 0, block.data(), block.size());
        if (!SendRequest(timeout, 1, false))
        {
            bvt_status failure = m_nLastError.load();
            // The converter is left to give up on the transfer before the link is used again.
            _Wait(kIpFailPause);
            ThrowBVTException(failure);
        }
        if (!m_fRunning.load())
            ThrowBVTException(BVT_E_ABORT);
    }
    if (cmd->Status() != BVT_E_PENDING)
        return;

    cmd->SetProgress(n);
    proto->_BuildCmd(CAdvancedProto::Channel::Firmware, 0, 0, kIpEnd, sizeof(kIpEnd));
    const std::vector<uint8_t>& end = proto->GetSendBuf();
    _SendUnawaited(end.data(), end.size(), timeout);
    ClosePort();
    Disconnect();

    // The converter restarts with its new firmware.
    for (int i = 0; i < kIpRestartWaits; ++i)
        _Wait(kIpRestartWait);
    for (int i = 0; i < kIpReconnects; ++i)
    {
        if (i != 0)
            _Wait(kIpReconnectPause);
        if (TryConnect())
            return;
    }
}

void CConverterThread::_SetFirmwareUsbCvt(const uint8_t* image, size_t n)
{
    CConverterAsyncCommand* cmd = m_pCurrCmd;
    if (!m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    // The firmware area is the last T bytes of the image, T stored at its end.
    const uint32_t total = n > 3 ? GetU32(image + n - 4) : 0;
    if (total == 0 || total > n)
        ThrowBVTException(BVT_E_FW_BAD_IMAGE);
    const uint32_t timeout = GetTimeoutOption();
    const std::function<bool(std::vector<uint8_t>&)> askIn = HasAsk;

    size_t done = 0;
    cmd->SetProgress(done, total);
    // The bootloader's questions are plain text that any reply could be
    // taken for: nothing owed may still come. The writing owns the line
    // from here on, every byte of it through this one exchange.
    CExchange ex(CExchange::Kind::Exclusive, {}, timeout);
    // Its answers are the bootloader's questions, taken as text below.
    ex.DoNotBook();
    CExchangeScope scope(*this, ex);
    _Gate(ex, false);
    m_pPort->Clear();

    int progs = 0;
    bool asked = false;
    for (int i = 0; i < kUsbProgAttempts && !asked; ++i)
    {
        _PutOnLine(ex, kUsbProg, sizeof(kUsbProg), kUsbProgWait);
        ++progs;
        asked = ReceivePort(askIn, kUsbProgWait);
    }
    if (!asked)
        ThrowBVTException(BVT_E_FW_BOOTLOADER_NOT_STARTED);
    // A bootloader that heard several "PROG" texts answers each with the same
    // question; such a late repeat must not pass for the question after the
    // block it asked for, or every later block would land one place off.
    size_t strayAsks = static_cast<size_t>(progs - 1);
    uint32_t lastBlock = 0xFFFFFFFF;

    std::vector<uint8_t> out;
    while (cmd->Status() == BVT_E_PENDING)
    {
        bool got = false;
        for (uint32_t w = 1; w <= kUsbAskWaits && !got; ++w)
        {
            uint64_t limit = static_cast<uint64_t>(timeout) * w;
            got = ReceivePort(askIn, timeout == BVT_NO_LIMIT
                                         ? timeout
                                         : static_cast<uint32_t>(std::min<uint64_t>(limit, 0xFFFFFFFE)));
        }
        if (!got)
            ThrowBVTException(BVT_E_REQUEST_TIMEOUT);

        std::vector<uint8_t>& in = m_pPort->m_inBuf;
        uint32_t s = 0, blockNo = 0;
        if (!ParseAsk(in, s, blockNo))
            ThrowBVTException(BVT_E_BAD_RESPONSE);
        if (blockNo == lastBlock && strayAsks > 0)
        {
            // Only this question is late: the one after it may have come in
            // the same read and is kept for the next turn.
            --strayAsks;
            in.erase(in.begin(), FindAsk(in, FindAsk(in, in.begin()) + 3));
            continue;
        }
        const size_t asks = CountAsks(in);
        in.clear();
        strayAsks -= std::min(strayAsks, asks - 1);
        if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
            CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_sLogContext.c_str(), "Block# %lu, size %lu",
                               static_cast<unsigned long>(blockNo), static_cast<unsigned long>(s));

        const uint8_t* src;
        if (blockNo == kUsbFinalBlock)
        {
            if (n < 8)
                ThrowBVTException(BVT_E_FW_FILE_SIZE);
            const uint32_t finalSize = GetU32(image + n - 8);
            if (finalSize > n - 8 || s > finalSize)
                ThrowBVTException(BVT_E_FW_FILE_SIZE);
            src = image + (n - 8 - finalSize);
        }
        else
        {
            const uint64_t offset = static_cast<uint64_t>(blockNo) * s;
            if (offset + s > total)
                ThrowBVTException(BVT_E_FW_FILE_SIZE);
            src = image + (n - total) + offset;
            done = std::max(done, static_cast<size_t>(offset));
            cmd->SetProgress(done);
        }

        out.clear();
        out.reserve(2 * static_cast<size_t>(s) + 1);
        for (uint32_t i = 0; i < s; ++i)
        {
            if (src[i] == kSlipEnd)
            {
                out.push_back(kSlipEsc);
                out.push_back(kSlipEscEnd);
            }
            else if (src[i] == kSlipEsc)
            {
                out.push_back(kSlipEsc);
                out.push_back(kSlipEscEsc);
            }
            else
                out.push_back(src[i]);
        }
        out.push_back(kSlipEnd);
        _PutOnLine(ex, out.data(), out.size(), timeout);
        lastBlock = blockNo;

        if (blockNo == kUsbFinalBlock)
        {
            cmd->SetProgress(total);
            Disconnect();
            TryConnect();
            return;
        }
    }
}
