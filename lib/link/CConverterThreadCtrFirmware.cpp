// Controller firmware writing: the controller is addressed by its serial
// number throughout, asked into its bootloader with "PROG" and then driven by
// "NEXT"; the bootloader answers each time with what it wants next (a data
// block, an information line, a wait, or the end with its result). Then the
// worker waits until the new firmware answers.
#include <algorithm>
#include <cstring>
#include <string>

#include "link/CBController.h"
#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "link/CConverterThread.h"
#include "link/codecs/CCvtProto.h"
#include "link/codecs/CtrId.h"
#include "ports/CCvtPort.h"
#include "ports/CCvtPortException.h"

namespace {

constexpr uint32_t kNormalProgTimeout = 400;
constexpr uint32_t kNormalProgAttempts = 3;
constexpr int kUnhandledWaits = 3;
constexpr int kEnterPause = 100;
constexpr int kBusyPause = 120;
constexpr int kStartPause = 1000;
constexpr int kStartChecks = 20;
constexpr uint32_t kStartCheckTimeout = 300;
constexpr uint32_t kStartCheckAttempts = 3;
constexpr int kStartCheckPause = 200;

// First payload byte of a bootloader reply.
constexpr uint8_t kBootData = 1;
constexpr uint8_t kBootInfoLine = 2;
constexpr uint8_t kBootBusy = 0x80;
constexpr uint8_t kBootEnd = 0xFF;

bool StartsWithBoot(const std::vector<uint8_t>& p)
{
    return p.size() > 3 && std::memcmp(p.data(), "BOOT", 4) == 0;
}

// The bootloader's own result codes 1-5 have statuses of their own.
bvt_status StatusOfBootResult(uint8_t result)
{
    if (result >= 1 && result <= 5)
        return static_cast<bvt_status>(BVT_E_FW_WRONG_MODEL + result - 1);
    return BVT_E_FW_OTHER;
}

}  // namespace

bool CConverterThread::_SetFirmware(uint32_t ctrId, const uint8_t* image, size_t length,
                                    const char* infoText)
{
    const std::string logContext = m_sLogContext + " " + CBController::CtrIdToLogContext(ctrId);
    const char* ctx = logContext.c_str();
    CConverterAsyncCommand* cmd = m_pCurrCmd;

    // The image ends with the length of its firmware area, which is the
    // image's tail (the length field included).
    uint32_t areaSize = 0;
    if (image && length > 3)
    {
        const uint8_t* t = image + length - 4;
        areaSize = static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
                   static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
    }
    if (areaSize == 0 || areaSize > length)
    {
        m_nLastError = BVT_E_FW_BAD_IMAGE;
        return false;
    }
    const uint8_t* area = image + (length - areaSize);
    const size_t total = static_cast<size_t>(areaSize) + 2;
    // Progress never goes back: a bootloader may ask for a block again.
    size_t done = 0;
    auto advance = [cmd, total, &done](size_t step) {
        done = std::max(done, step);
        if (cmd)
            cmd->SetProgress(done, total);
    };
    advance(0);

    const uint16_t vardek = CCvtProto::VardekAddressFromCtrId(ctrId);
    const bool eLock = CCvtProto::ELockFromModelCode(static_cast<uint8_t>(ModelCodeFromCtrId(ctrId)));
    const uint32_t timeout = GetTimeoutOption();
    const uint32_t attempts = GetAttemptsOption();
    const bool advanced = GetCvtMode() == BVT_CVT_MODE_ADVANCED;
    const uint32_t progTimeout = advanced ? timeout : kNormalProgTimeout;
    const uint32_t progAttempts = advanced ? attempts : kNormalProgAttempts;

    uint8_t modelCode = 0, address = 0, lineCount = 0;
    uint32_t version = 0;
    bool inBootloader = false;
    if (!TrySendGetCtrInfoByVardekAddr(vardek, eLock, modelCode, address, version, lineCount,
                                       inBootloader, attempts))
        return false;

    CCvtProto* proto = m_pProto.get();
    if (!inBootloader)
    {
        proto->StartCtrProg(vardek);
        for (uint32_t i = 0; i < attempts && !inBootloader; ++i)
        {
            if (!SendRequest(progTimeout, progAttempts, true))
            {
                if (m_nLastError.load() == BVT_E_NO_CONTROLLER)
                    continue;
                ThrowBVTException(m_nLastError.load());
            }
            inBootloader = proto->GetStatus() == BVT_OK && StartsWithBoot(proto->GetReplyData());
        }
        if (!inBootloader)
        {
            m_nLastError = BVT_E_FW_BOOTLOADER_NOT_STARTED;
            return false;
        }
    }

    _Wait(kEnterPause);
    m_pPort->Clear();
    advance(1);
    CBVTApp::LogMsg(BVT_LOG_DEBUG, ctx, "Start flashing");

    // Only a bootloader request is usable; anything else on the line is
    // taken and passed over while the wait goes on.
    auto usable = [proto](std::vector<uint8_t>& in) {
        while (proto->GrabPack(in, false))
        {
            if (proto->GetStatus() == BVT_OK &&
                proto->GetReplyCmd() == static_cast<uint8_t>(CCvtProto::CtrCmd::Prog) &&
                proto->GetReplyData().size() >= 2)
                return true;
        }
        return false;
    };
    const size_t maxBlock = proto->MaxProgData();
    // Offset of the last block sent shorter than asked for, because the
    // frame cannot carry it whole; the bootloader then asks for the rest.
    uint64_t shortenedAt = UINT64_MAX;
    bool areaSent = false;  // a block reaching the end of the area went out

    int triesLeft = kUnhandledWaits;
    bool sendNext = true;
    bool complete = false;
    while (triesLeft > 0)
    {
        _CheckAbort();
        if (sendNext)
        {
            proto->NextCtrProg(vardek);
            const auto& frame = proto->GetSendBuf();
            SendPort(frame.data(), frame.size(), timeout);
            sendNext = false;
        }
        bool handled = false;
        if (ReceiveFrame(usable, timeout))
        {
            const std::vector<uint8_t> p = proto->GetReplyData();
            switch (p[0])
            {
            case kBootEnd:
                if (p[1] == 0)
                {
                    m_nLastError = BVT_OK;
                    CBVTApp::LogMsg(BVT_LOG_DEBUG, ctx, "Flashing is complete");
                    complete = true;
                    break;
                }
                m_nLastError = StatusOfBootResult(p[1]);
                if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
                    CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(ctx, "CtrFirmware").c_str(),
                                       "Flashing error %u", static_cast<unsigned>(p[1]));
                return false;
            case kBootBusy:
                _Wait(kBusyPause);
                sendNext = true;
                handled = true;
                break;
            case kBootData:
            {
                if (p.size() < 5)
                {
                    m_nLastError = BVT_E_BAD_RESPONSE;
                    return false;
                }
                const uint32_t offset = static_cast<uint32_t>(p[1]) | static_cast<uint32_t>(p[2]) << 8 |
                                        static_cast<uint32_t>(p[3]) << 16;
                const size_t size = p[4];
                if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
                    CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, ctx, "Block# %lu, size %lu",
                                       static_cast<unsigned long>(offset),
                                       static_cast<unsigned long>(size));
                if (static_cast<uint64_t>(offset) + size > areaSize)
                {
                    m_nLastError = BVT_E_FW_FILE_SIZE;
                    return false;
                }
                // A block the frame cannot carry whole goes out shortened and
                // the bootloader asks for the rest; one that asks again for
                // the same offset does not take short blocks.
                size_t send = size;
                if (size > maxBlock)
                {
                    if (shortenedAt == offset)
                    {
                        m_nLastError = BVT_E_BAD_RESPONSE;
                        if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
                            CBVTApp::LogMsgFmt(BVT_LOG_ERROR,
                                               BVT_ERROR_CONTEXT(ctx, "CtrFirmware").c_str(),
                                               "Block of %lu bytes does not fit a frame",
                                               static_cast<unsigned long>(size));
                        return false;
                    }
                    send = maxBlock;
                    shortenedAt = offset;
                }
                proto->ProgData(vardek, offset, area + offset, send);
                const auto& frame = proto->GetSendBuf();
                SendPort(frame.data(), frame.size(), timeout);
                advance(static_cast<size_t>(offset) + 1);
                areaSent = areaSent || offset + send == areaSize;
                handled = true;
                break;
            }
            case kBootInfoLine:
            {
                proto->ProgInfoLine(vardek, p[1], infoText ? infoText : "");
                const auto& frame = proto->GetSendBuf();
                SendPort(frame.data(), frame.size(), timeout);
                // A line asked for after the data means only the end is
                // left; one asked for before it says nothing of the data.
                if (areaSent)
                    advance(static_cast<size_t>(areaSize) + 1);
                handled = true;
                break;
            }
            default:
                if (StartsWithBoot(p))
                {
                    sendNext = true;
                    continue;
                }
                break;
            }
            if (complete)
                break;
        }
        if (handled)
        {
            triesLeft = kUnhandledWaits;
        }
        else
        {
            --triesLeft;
            m_nLastError = BVT_E_BAD_RESPONSE;
        }
    }
    if (!complete)
    {
        // The bootloader stopped answering partway: the controller may have
        // restarted whatever firmware it had, so a start check proves
        // nothing about the image. Fail with the status the waits left.
        if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
            CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(ctx, "CtrFirmware").c_str(),
                               "Bootloader stopped answering (status %u)",
                               static_cast<unsigned>(m_nLastError.load()));
        return false;
    }

    CBVTApp::LogMsg(BVT_LOG_DEBUG, ctx, "Waiting for the firmware to start...");
    _Wait(kStartPause);
    for (int i = 0; i < kStartChecks; ++i)
    {
        proto->CheckCtrAddressByVardekAddr(vardek, eLock);
        if (SendRequest(kStartCheckTimeout, kStartCheckAttempts, true))
        {
            advance(total);
            m_nLastError = BVT_OK;
            CBVTApp::LogMsg(BVT_LOG_DEBUG, ctx, "Firmware is running");
            _StoreNewFirmwareVersion(ctrId, vardek, eLock, attempts);
            m_nLastError = BVT_OK;
            return true;
        }
        _Wait(kStartCheckPause);
    }
    m_nLastError = BVT_E_FW_NOT_RUNNING;
    if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
        CBVTApp::LogMsg(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(ctx, "CtrFirmware").c_str(),
                        "Failed to start firmware");
    return false;
}

void CConverterThread::_StoreNewFirmwareVersion(uint32_t ctrId, uint16_t vardek, bool eLock,
                                                uint32_t attempts)
{
    size_t index = 0;
    if (!SearchScanCtrInfo(ctrId, &index))
        return;
    uint8_t modelCode = 0, address = 0, lineCount = 0;
    uint32_t version = 0;
    bool inBootloader = false;
    try
    {
        if (!TrySendGetCtrInfoByVardekAddr(vardek, eLock, modelCode, address, version, lineCount,
                                           inBootloader, attempts))
            return;
    }
    catch (const CCvtPortException&)
    {
        throw;
    }
    catch (const CBVTException& e)
    {
        // The firmware runs; a version it will not tell keeps the old entry.
        if (e.m_status == BVT_E_ABORT)
            throw;
        return;
    }
    std::lock_guard<std::mutex> lock(m_oMutex);
    if (SearchScanCtrInfo(ctrId, &index))
        m_ctrTable[index].info.firmware_version = version;
}
