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

// One controller firmware write: what every step needs, and how far it got.
struct CConverterThread::SCtrFlash
{
    uint32_t ctrId = 0;
    std::string logContext;
    const char* ctx = nullptr;
    const char* infoText = nullptr;
    CConverterAsyncCommand* cmd = nullptr;
    // The firmware area: the image's tail, its length field included.
    const uint8_t* area = nullptr;
    uint32_t areaSize = 0;
    size_t total = 0;
    // Progress never goes back: a bootloader may ask for a block again.
    size_t done = 0;
    uint16_t vardek = 0;
    bool eLock = false;
    uint32_t timeout = 0;
    uint32_t attempts = 0;
    size_t maxBlock = 0;
    // Offset of the last block sent shorter than asked for, because the
    // frame cannot carry it whole; the bootloader then asks for the rest.
    uint64_t shortenedAt = UINT64_MAX;
    bool areaSent = false;  // a block reaching the end of the area went out
    bool sendNext = true;   // the next wait starts with a "NEXT"

    void Advance(size_t step)
    {
        done = std::max(done, step);
        if (cmd)
            cmd->SetProgress(done, total);
    }
};

bool CConverterThread::_SetFirmware(uint32_t ctrId, const uint8_t* image, size_t length, const char* infoText)
{
    SCtrFlash f;
    f.ctrId = ctrId;
    f.logContext = m_sLogContext + " " + CBController::CtrIdToLogContext(ctrId);
    f.ctx = f.logContext.c_str();
    f.infoText = infoText ? infoText : "";
    f.cmd = m_pCurrCmd;

    // The image ends with the length of its firmware area, which is the
    // image's tail (the length field included).
    if (image && length > 3)
    {
        const uint8_t* t = image + length - 4;
        f.areaSize = static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
                     static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
    }
    if (f.areaSize == 0 || f.areaSize > length)
    {
        m_nLastError = BVT_E_FW_BAD_IMAGE;
        return false;
    }
    f.area = image + (length - f.areaSize);
    f.total = static_cast<size_t>(f.areaSize) + 2;
    f.Advance(0);

    f.vardek = CCvtProto::VardekAddressFromCtrId(ctrId);
    f.eLock = CCvtProto::ELockFromModelCode(static_cast<uint8_t>(ModelCodeFromCtrId(ctrId)));
    f.timeout = GetTimeoutOption();
    f.attempts = GetAttemptsOption();

    if (!_EnterCtrBootloader(f))
        return false;
    _Wait(kEnterPause);
    m_pPort->Clear();
    f.Advance(1);
    CBVTApp::LogMsg(BVT_LOG_DEBUG, f.ctx, "Start flashing");

    if (!_FlashCtrArea(f))
        return false;
    return _WaitCtrFirmwareStart(f);
}

bool CConverterThread::_EnterCtrBootloader(SCtrFlash& f)
{
    const bool advanced = GetCvtMode() == BVT_CVT_MODE_ADVANCED;
    const uint32_t progTimeout = advanced ? f.timeout : kNormalProgTimeout;
    const uint32_t progAttempts = advanced ? f.attempts : kNormalProgAttempts;

    uint8_t modelCode = 0, address = 0, lineCount = 0;
    uint32_t version = 0;
    bool inBootloader = false;
    if (!TrySendGetCtrInfoByVardekAddr(f.vardek, f.eLock, modelCode, address, version, lineCount, inBootloader,
                                       f.attempts))
        return false;
    if (inBootloader)
        return true;

    CCvtProto* proto = m_pProto.get();
    proto->StartCtrProg(f.vardek);
    for (uint32_t i = 0; i < f.attempts && !inBootloader; ++i)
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
        m_nLastError = BVT_E_FW_BOOTLOADER_NOT_STARTED;
    return inBootloader;
}

bool CConverterThread::_FlashCtrArea(SCtrFlash& f)
{
    CCvtProto* proto = m_pProto.get();
    // Only a bootloader request is usable; anything else on the line is
    // taken and passed over while the wait goes on: a late reply settles the
    // exchange given up that owed it, as anywhere else.
    auto usable = [this, proto](std::vector<uint8_t>& in) {
        return proto->GrabPackIf(in, [this, proto] {
            if (proto->GetStatus() == BVT_OK && proto->GetReplyCmd() == static_cast<uint8_t>(CCvtProto::CtrCmd::Prog) &&
                proto->GetReplyData().size() >= 2)
                return true;
            _DropReply(*proto, _Take(proto->TakenMark(), nullptr).whose);
            return false;
        });
    };
    f.maxBlock = proto->MaxProgData();

    int triesLeft = kUnhandledWaits;
    while (triesLeft > 0)
    {
        _CheckAbort();
        if (f.sendNext)
        {
            proto->NextCtrProg(f.vardek);
            _SendBuilt(f.timeout);
            f.sendNext = false;
        }
        BootStep step = BootStep::Unhandled;
        if (ReceiveFrame(usable, f.timeout))
        {
            // A copy: answering sends and waits, which may take in more.
            const std::vector<uint8_t> request = proto->GetReplyData();
            step = _AnswerBootRequest(f, request);
        }
        switch (step)
        {
        case BootStep::Complete: return true;
        case BootStep::Failed: return false;
        case BootStep::Resend: break;
        case BootStep::Handled: triesLeft = kUnhandledWaits; break;
        case BootStep::Unhandled:
            --triesLeft;
            m_nLastError = BVT_E_BAD_RESPONSE;
            break;
        }
    }
    // The bootloader stopped answering partway: the controller may have
    // restarted whatever firmware it had, so a start check proves nothing
    // about the image. Fail with the status the waits left.
    if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
        CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(f.ctx, "CtrFirmware").c_str(),
                           "Bootloader stopped answering (status %u)", static_cast<unsigned>(m_nLastError.load()));
    return false;
}

CConverterThread::BootStep CConverterThread::_AnswerBootRequest(SCtrFlash& f, const std::vector<uint8_t>& p)
{
    CCvtProto* proto = m_pProto.get();
    switch (p[0])
    {
    case kBootEnd:
        if (p[1] == 0)
        {
            m_nLastError = BVT_OK;
            CBVTApp::LogMsg(BVT_LOG_DEBUG, f.ctx, "Flashing is complete");
            return BootStep::Complete;
        }
        m_nLastError = StatusOfBootResult(p[1]);
        if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
            CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(f.ctx, "CtrFirmware").c_str(), "Flashing error %u",
                               static_cast<unsigned>(p[1]));
        return BootStep::Failed;
    case kBootBusy:
        _Wait(kBusyPause);
        f.sendNext = true;
        return BootStep::Handled;
    case kBootData: return _SendBootBlock(f, p) ? BootStep::Handled : BootStep::Failed;
    case kBootInfoLine:
    {
        proto->ProgInfoLine(f.vardek, p[1], f.infoText);
        _SendBuilt(f.timeout);
        // A line asked for after the data means only the end is left; one
        // asked for before it says nothing of the data.
        if (f.areaSent)
            f.Advance(static_cast<size_t>(f.areaSize) + 1);
        return BootStep::Handled;
    }
    default:
        if (StartsWithBoot(p))
        {
            f.sendNext = true;
            return BootStep::Resend;
        }
        return BootStep::Unhandled;
    }
}

bool CConverterThread::_SendBootBlock(SCtrFlash& f, const std::vector<uint8_t>& p)
{
    if (p.size() < 5)
    {
        m_nLastError = BVT_E_BAD_RESPONSE;
        return false;
    }
    const uint32_t offset =
        static_cast<uint32_t>(p[1]) | static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]) << 16;
    const size_t size = p[4];
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, f.ctx, "Block# %lu, size %lu", static_cast<unsigned long>(offset),
                           static_cast<unsigned long>(size));
    if (static_cast<uint64_t>(offset) + size > f.areaSize)
    {
        m_nLastError = BVT_E_FW_FILE_SIZE;
        return false;
    }
    // A block the frame cannot carry whole goes out shortened and the
    // bootloader asks for the rest; one that asks again for the same offset
    // does not take short blocks.
    size_t send = size;
    if (size > f.maxBlock)
    {
        if (f.shortenedAt == offset)
        {
            m_nLastError = BVT_E_BAD_RESPONSE;
            if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
                CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(f.ctx, "CtrFirmware").c_str(),
                                   "Block of %lu bytes does not fit a frame", static_cast<unsigned long>(size));
            return false;
        }
        send = f.maxBlock;
        f.shortenedAt = offset;
    }
    CCvtProto* proto = m_pProto.get();
    proto->ProgData(f.vardek, offset, f.area + offset, send);
    _SendBuilt(f.timeout);
    f.Advance(static_cast<size_t>(offset) + 1);
    f.areaSent = f.areaSent || offset + send == f.areaSize;
    return true;
}

bool CConverterThread::_WaitCtrFirmwareStart(SCtrFlash& f)
{
    CBVTApp::LogMsg(BVT_LOG_DEBUG, f.ctx, "Waiting for the firmware to start...");
    _Wait(kStartPause);
    CCvtProto* proto = m_pProto.get();
    for (int i = 0; i < kStartChecks; ++i)
    {
        proto->CheckCtrAddressByVardekAddr(f.vardek, f.eLock);
        if (SendRequest(kStartCheckTimeout, kStartCheckAttempts, true))
        {
            f.Advance(f.total);
            m_nLastError = BVT_OK;
            CBVTApp::LogMsg(BVT_LOG_DEBUG, f.ctx, "Firmware is running");
            _StoreNewFirmwareVersion(f.ctrId, f.vardek, f.eLock, f.attempts);
            m_nLastError = BVT_OK;
            return true;
        }
        _Wait(kStartCheckPause);
    }
    m_nLastError = BVT_E_FW_NOT_RUNNING;
    if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
        CBVTApp::LogMsg(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(f.ctx, "CtrFirmware").c_str(), "Failed to start firmware");
    return false;
}

void CConverterThread::_StoreNewFirmwareVersion(uint32_t ctrId, uint16_t vardek, bool eLock, uint32_t attempts)
{
    size_t index = 0;
    if (!SearchScanCtrInfo(ctrId, &index))
        return;
    uint8_t modelCode = 0, address = 0, lineCount = 0;
    uint32_t version = 0;
    bool inBootloader = false;
    try
    {
        if (!TrySendGetCtrInfoByVardekAddr(vardek, eLock, modelCode, address, version, lineCount, inBootloader,
                                           attempts))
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
