// Controller scanning and the controller table of a converter worker.
//
// The table holds every controller heard behind the converter, sorted by
// controller id. Each scan marks every entry lost, refreshes or adds what it
// hears and drops what stayed lost, raising the found, lost and list-changed
// notices. Found and lost notices go out with the worker mutex released.
#include <algorithm>
#include <cstring>
#include <climits>
#include <utility>

#include "link/CBController.h"
#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "link/CBVTConverter.h"
#include "link/CConverterThread.h"
#include "link/codecs/CCvtProto.h"
#include "link/codecs/CtrId.h"
#include "ports/CCvtPortException.h"

namespace {

bool SameDescription(const bvt_controller_info& a, const bvt_controller_info& b, bool compareSerial)
{
    return a.firmware_version == b.firmware_version && a.bank_size == b.bank_size && a.pass_point == b.pass_point &&
           a.flags == b.flags && a.flags_mask == b.flags_mask && (!compareSerial || a.serial_number == b.serial_number);
}

}  // namespace

bool CConverterThread::SearchScanCtrInfo(uint32_t ctrId, size_t* index) const
{
    auto it = std::lower_bound(m_ctrTable.begin(), m_ctrTable.end(), ctrId,
                               [](const SCtrInfo& e, uint32_t id) { return e.ctrId < id; });
    if (index)
        *index = static_cast<size_t>(it - m_ctrTable.begin());
    return it != m_ctrTable.end() && it->ctrId == ctrId;
}

bool CConverterThread::FindCtrInfo(uint32_t ctrId, bvt_controller_info& info) const
{
    size_t index = 0;
    if (!SearchScanCtrInfo(ctrId, &index))
        return false;
    info = m_ctrTable[index].info;
    return true;
}

// ------------------------------------------------------------ the table

void CConverterThread::_SetScannedOnce(bool value)
{
    std::lock_guard<std::mutex> lock(m_oMutex);
    m_fScannedOnce = value;
}

// Under the mutex: an address leaves the occupied set only when no other
// entry still sits on it (two controllers may share one address).
void CConverterThread::_EraseCtrAddressLocked(uint8_t address)
{
    for (const SCtrInfo& e : m_ctrTable)
        if (e.info.address == address)
            return;
    m_ctrAddresses.erase(address);
}

void CConverterThread::_UpdateCtrTable(bvt_controller_info& desc, bool compareSerial)
{
    desc.model = CCvtProto::CtrModelFromCode(desc.model_code, desc.bank_size);
    const uint32_t id = MakeCtrId(desc.model_code, desc.serial_number, desc.address);
    size_t index = 0;
    if (SearchScanCtrInfo(id, &index))
    {
        SCtrInfo& entry = m_ctrTable[index];
        entry.lost = false;
        if (!SameDescription(entry.info, desc, compareSerial))
        {
            {
                std::lock_guard<std::mutex> lock(m_oMutex);
                entry.info.firmware_version = desc.firmware_version;
                entry.info.bank_size = desc.bank_size;
                entry.info.pass_point = desc.pass_point;
                entry.info.flags = desc.flags;
                entry.info.flags_mask = desc.flags_mask;
                entry.info.serial_number = desc.serial_number;
                entry.info.model = desc.model;
            }
            SetListChangedFlag();
        }
        if (entry.info.address != desc.address)
            SetCtrAddressInfo(id, desc.address);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        m_ctrTable.insert(m_ctrTable.begin() + static_cast<std::ptrdiff_t>(index), SCtrInfo{id, desc, false});
        m_ctrAddresses.insert(desc.address);
    }
    SetListChangedFlag();
    SendContollerFoundMsg(desc);
}

void CConverterThread::_MarkCtrsLost()
{
    // Only the worker reads the lost marks; interface threads read the
    // descriptions, which this does not touch.
    for (SCtrInfo& e : m_ctrTable)
        e.lost = true;
}

void CConverterThread::_DropLostCtrs()
{
    for (size_t i = m_ctrTable.size(); i-- > 0;)
    {
        if (i >= m_ctrTable.size() || !m_ctrTable[i].lost)
            continue;
        bvt_controller_info info;
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            info = m_ctrTable[i].info;
            m_ctrTable.erase(m_ctrTable.begin() + static_cast<std::ptrdiff_t>(i));
            _EraseCtrAddressLocked(info.address);
        }
        SetListChangedFlag();
        SendContollerLostMsg(info);
    }
}

void CConverterThread::SetCtrAddressInfo(uint32_t ctrId, uint8_t address)
{
    if (AddressFromCtrId(ctrId) == static_cast<int>(address))
        return;
    size_t index = 0;
    if (SearchScanCtrInfo(ctrId, &index))
    {
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            uint8_t old = m_ctrTable[index].info.address;
            m_ctrTable[index].info.address = address;
            _EraseCtrAddressLocked(old);
            m_ctrAddresses.insert(address);
        }
        SetListChangedFlag();
    }
    auto it = m_controllers.find(ctrId);
    if (it != m_controllers.end() && it->second)
        it->second->OnCtrAddressChanged(address);
}

void CConverterThread::SendContollerFoundMsg(const bvt_controller_info& info)
{
    // One message object for this notice, shared by every handle's queue.
    CRefPtr<CBVTMessage> msg;
    for (CBVTConverter* h : m_notifyCvtHandles)
        h->CallCtrFound(info, msg);
}

void CConverterThread::SendContollerLostMsg(const bvt_controller_info& info)
{
    CRefPtr<CBVTMessage> msg;
    for (CBVTConverter* h : m_notifyCvtHandles)
        h->CallCtrLost(info, msg);
}

// ------------------------------------------------------------ Normal mode

void CConverterThread::NormScanCtrs()
{
    m_fScanDue = false;
    uint32_t method;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        method = m_nScanMethod;
    }
    switch (method)
    {
    case 0:
    {
        bvt_converter_model model = m_desc.model;
        if ((model == 1 || model == 4) && m_fRangeScanAllowed)
            RangeScanCtrs();
        else
            StartPollScan();
        break;
    }
    case 1: RangeScanCtrs(); break;
    case 2: StartPollScan(); break;
    default: break;
    }
}

bool CConverterThread::_ScanPause()
{
    if (!m_pCurrCmd)
    {
        bool queued;
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            queued = !m_cmdQueue.empty();
        }
        if (queued)
            DoProcessCmds();
    }
    if (!m_fRunning.load())
        ThrowBVTException(BVT_E_ABORT);
    return m_nConnectStatus == BVT_CONNECTED;
}

bool CConverterThread::RangeScanAsk(uint16_t serialNumber, bool eLock, uint8_t& modelCode)
{
    bvt_controller_info d{};
    uint8_t code = 0, address = 0, lineCount = 0;
    uint32_t version = 0;
    bool bootloader = false;
    bool ok = TrySendGetCtrInfoByVardekAddr(CCvtProto::VardekAddressFromSn(serialNumber), eLock, code, address, version,
                                            lineCount, bootloader, GetAttemptsOption());
    uint32_t bankSize = 0, flags = 0;
    bvt_pass_point_type passPoint = 0;
    if (ok)
        ok = TrySendGetCtrVersion(address, GetTimeoutOption(), GetAttemptsOption(), bankSize, flags, passPoint);
    if (ok)
    {
        d.model_code = code;
        d.address = address;
        d.firmware_version = version;
        d.serial_number = serialNumber;
        d.bank_size = bankSize;
        d.pass_point = passPoint;
        uint32_t mask = CCvtProto::kVersionReplyFlagsMask;
        CCvtProto::CorrectCtrFlags(code, version, mask, flags);
        d.flags = flags;
        d.flags_mask = mask;
        _UpdateCtrTable(d, false);
        modelCode = code;
    }
    else if (IsNoAnswer(GetLastError()))
        SetLastError(BVT_OK);
    m_tLastScan = Now();
    return ok;
}

void CConverterThread::RangeScanCtrs()
{
    uint32_t types;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        types = m_nScanTypes;
    }
    _MarkCtrsLost();
    for (int bit = 0; bit < 2; ++bit)
    {
        if (!(types & (1u << bit)))
            continue;
        const bool eLock = bit == 1;
        uint16_t from = 0, to = 0;
        CCvtProto::InitScanRangeAddrs(from, to);
        bool narrowing = false;
        for (;;)
        {
            int step;
            if (SendScanRange(from, to, eLock))
            {
                narrowing = true;
                if (from == to)
                {
                    narrowing = false;
                    uint8_t code = 0;
                    if (RangeScanAsk(from, eLock, code) && code == kTolvaNetModelCode)
                    {
                        bool ok = false;
                        uint8_t count = 0;
                        SendScanTolvaNetCtrs(from, ok, count);
                        if (ok && count != 0)
                            for (uint8_t i = 0; i < count; ++i)
                            {
                                uint16_t sn = 0;
                                SendGetTolvaNetCtrSn(from, i, sn);
                                uint8_t subCode = 0;
                                RangeScanAsk(sn, eLock, subCode);
                            }
                    }
                    // The search never wraps back to 0.
                    if (from == 65535)
                        break;
                    step = 8;
                }
                else
                    step = 0;
            }
            else
            {
                if (IsNoAnswer(GetLastError()))
                    SetLastError(BVT_OK);
                if (to == 65535)
                    break;
                if (from == to)
                    narrowing = false;
                step = narrowing ? 1 : 8;
            }
            CCvtProto::GetNextScanRangeAddr(step, from, to);
            // A scan cut short leaves the lost marks for the next one to settle.
            if (!_ScanPause())
                return;
        }
    }
    _DropLostCtrs();
    if (m_ctrTable.empty())
        m_fRangeScanAllowed = false;
    else
    {
        bool reassign;
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            reassign = m_fReassign;
        }
        if (reassign)
            DoReassign01();
    }
    m_tLastScan = Now();
    _SetScannedOnce(true);
}

void CConverterThread::StartPollScan()
{
    m_tLastScan = Now();
    uint32_t types;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        types = m_nScanTypes;
    }
    // One kind per scan: ordinary controllers, or locks when only they are asked for.
    if (types & 1)
        m_nPollScanState = 1;
    else if (types & 2)
        m_nPollScanState = 2;
    else
        return;
    m_nPollScanError = BVT_OK;
    _MarkCtrsLost();
    m_nNextPollAddr = 0;
    m_fPollAllAsked = false;
    m_scanPending.clear();
    m_scanHeard.clear();
}

void CConverterThread::StopPollScan()
{
    m_nPollScanState = 0;
    m_scanPending.clear();
    m_scanHeard.clear();
    m_tLastScan = Now();
    uint32_t period;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        period = m_nScanPeriod;
    }
    LowerPollTimeout(period);
}

void CConverterThread::PollScan_Clean()
{
    _DropLostCtrs();
}

void CConverterThread::PollScan()
{
    try
    {
        switch (m_nPollScanState)
        {
        case 1:
        case 2:
        {
            const bool eLock = m_nPollScanState == 2;
            uint32_t timeout, last;
            {
                std::lock_guard<std::mutex> lock(m_oMutex);
                timeout = m_nPollScanTimeout;
                last = std::min(m_nPollScanLastAddr, kPollScanMaxAddr);
            }
            const Clock::time_point now = Now();
            std::erase_if(m_scanPending, [now](const SScanProbe& p) { return p.until <= now; });
            // An address whose probe gave way but was answered in time is
            // asked again first; when every address has been asked, the pass
            // ends once no probe that gave way may still be answered.
            uint8_t address;
            bool known;
            const bool heard = !m_scanHeard.empty();
            if (heard)
            {
                address = m_scanHeard.front();
                m_scanHeard.erase(m_scanHeard.begin());
                known = true;
            }
            else if (m_fPollAllAsked)
            {
                if (!m_scanPending.empty())
                {
                    WakeBy(m_scanPending.front().until);
                    break;
                }
                m_nPollScanState = 3;
                LowerPollTimeout(0);
                break;
            }
            else
            {
                address = m_nNextPollAddr;
                known = m_ctrAddresses.count(address) != 0;
            }
            // The automatic scan's probe of an address where no controller
            // is known gives way at once to a command queued meanwhile: it
            // then counts as asked, and its reply, should one come in time,
            // has the address asked again. While commands keep coming, such
            // a probe goes out once per reply time-out, so that the scan
            // takes a small share of the line and still moves on. A known
            // address is asked as a known one: a controller there answers
            // at once, and one lost reply must not drop it (a second try).
            const bool mayGiveWay = !known && m_unit.mayBePutOff;
            if (mayGiveWay && now < m_tLastGaveWay + std::chrono::milliseconds(timeout))
            {
                WakeBy(m_tLastGaveWay + std::chrono::milliseconds(timeout));
                break;
            }
            const uint32_t attempts = known ? 2 : 1;
            uint32_t bankSize = 0, flags = 0;
            bvt_pass_point_type passPoint = 0;
            uint8_t code = 0, lineCount = 0;
            int serial = 0;
            uint32_t version = 0;
            bool bootloader = false;
            bool ok = false, gaveWay = false;
            {
                const EYield yield = m_unit.yield;
                const uint32_t tag = m_unit.owner.tag;
                if (mayGiveWay)
                {
                    m_unit.yield = EYield::AtOnce;
                    m_unit.owner.tag = kScanProbeTag | address;
                }
                try
                {
                    ok = TrySendGetCtrVersion(address, timeout, attempts, bankSize, flags, passPoint);
                    if (ok)
                        ok = TrySendNormGetCtrInfo(address, eLock, code, serial, version, lineCount, bootloader);
                }
                catch (const SDeferred& d)
                {
                    m_unit.yield = yield;
                    m_unit.owner.tag = tag;
                    // Put off before it asked anything: the same address next time.
                    if (!d.sent)
                        throw;
                    gaveWay = true;
                }
                m_unit.yield = yield;
                m_unit.owner.tag = tag;
            }
            if (gaveWay)
            {
                m_scanPending.push_back({address, m_tLastSend + std::chrono::milliseconds(timeout)});
                m_tLastGaveWay = now;
            }
            else if (ok)
            {
                bvt_controller_info d{};
                d.address = address;
                d.model_code = code;
                d.serial_number = serial;
                d.firmware_version = version;
                d.bank_size = bankSize;
                d.pass_point = passPoint;
                uint32_t mask = CCvtProto::kVersionReplyFlagsMask;
                CCvtProto::CorrectCtrFlags(code, version, mask, flags);
                d.flags = flags;
                d.flags_mask = mask;
                _UpdateCtrTable(d, true);
            }
            else if (IsNoAnswer(GetLastError()))
                SetLastError(BVT_OK);
            if (!heard)
            {
                if (address >= last)
                    m_fPollAllAsked = true;
                else
                    m_nNextPollAddr = static_cast<uint8_t>(address + 1);
            }
            LowerPollTimeout(0);
            break;
        }
        case 3:
        {
            PollScan_Clean();
            bool reassign;
            {
                std::lock_guard<std::mutex> lock(m_oMutex);
                reassign = m_fReassign;
            }
            if (reassign)
            {
                m_nPollScanState = 4;
                LowerPollTimeout(0);
            }
            else
            {
                _SetScannedOnce(true);
                StopPollScan();
            }
            break;
        }
        case 4:
            DoReassign01();
            _SetScannedOnce(true);
            StopPollScan();
            break;
        default: m_nPollScanState = 0; break;
        }
    }
    catch (const std::exception& e)
    {
        StopPollScan();
        m_nPollScanError = BVT_E_FAIL;
        if (auto* be = dynamic_cast<const CBVTException*>(&e))
            m_nPollScanError = be->m_status;
        // A failed port and a stopping worker are the loop's business: the
        // link must be dropped, the command ended.
        if (dynamic_cast<const CCvtPortException*>(&e) || m_nPollScanError == BVT_E_ABORT)
            throw;
        if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
            CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "Poll scan stopped: %s",
                               CBVTApp::GetErrorText(m_nPollScanError));
    }
}

void CConverterThread::_ScanProbeAnswered(uint32_t tag)
{
    if ((tag & kScanProbeTag) == 0)
        return;
    const uint8_t address = static_cast<uint8_t>(tag & 0xFF);
    auto it = std::find_if(m_scanPending.begin(), m_scanPending.end(),
                           [address](const SScanProbe& p) { return p.address == address; });
    if (it == m_scanPending.end())
        return;
    m_scanPending.erase(it);
    m_scanHeard.push_back(address);
}

bvt_status CConverterThread::_RunPollScan()
{
    while (m_nPollScanState != 0)
    {
        PollScan();
        _CheckAbort();
    }
    return m_nPollScanError;
}

void CConverterThread::DoReassign01()
{
    struct SAddr
    {
        uint8_t address;
        uint32_t id;
    };
    std::vector<SAddr> order;
    order.reserve(m_ctrTable.size());
    for (const SCtrInfo& e : m_ctrTable)
        order.push_back({e.info.address, e.ctrId});
    std::stable_sort(order.begin(), order.end(), [](const SAddr& a, const SAddr& b) { return a.address < b.address; });

    unsigned candidate = 2;
    int previous = -1;
    size_t cursor = 0;
    for (const SAddr& e : order)
    {
        int now = e.address;
        // An id made from an address has no serial number to be reached by.
        if ((e.address < 2 || e.address == previous) && SnFromCtrId(e.id) >= 0)
        {
            while (cursor < order.size() && candidate >= order[cursor].address)
            {
                if (candidate == order[cursor].address)
                    ++candidate;
                ++cursor;
            }
            if (candidate >= 255)
                break;
            const auto code = static_cast<uint8_t>(ModelCodeFromCtrId(e.id));
            SendSetCtrAddrByVardekAddr(CCvtProto::VardekAddressFromCtrId(e.id), CCvtProto::ELockFromModelCode(code),
                                       static_cast<uint8_t>(candidate));
            SetCtrAddressInfo(e.id, static_cast<uint8_t>(candidate));
            now = static_cast<int>(candidate);
            ++candidate;
        }
        previous = now;
    }
}

// ---------------------------------------------------------- Advanced mode

void CConverterThread::AdvScanCtrs()
{
    // A whole scan stands for a pass of the automatic one under way.
    m_advScan.active = false;
    m_fScanDue = false;
    _MarkCtrsLost();
    uint8_t bitmap[13] = {};
    SendAdvGetCtrs(bitmap);
    for (int i = 0; i < 104; ++i)
    {
        if (!(bitmap[i / 8] & (1u << (i % 8))))
            continue;
        const auto address = static_cast<uint8_t>(i + 2);
        bvt_controller_info d{};
        uint8_t code = 0;
        int serial = 0;
        uint32_t version = 0, bankSize = 0, mask = 0, flags = 0;
        bvt_pass_point_type passPoint = 0;
        // Nobody answering there (23) only means the address is empty now.
        if (!TrySendAdvGetCtrInfo(address, code, serial, version, bankSize, passPoint, mask, flags))
        {
            if (IsNoAnswer(GetLastError()))
                SetLastError(BVT_OK);
            continue;
        }
        d.address = address;
        d.model_code = code;
        d.serial_number = serial;
        d.firmware_version = version;
        d.bank_size = bankSize;
        d.pass_point = passPoint;
        d.flags = flags;
        d.flags_mask = mask;
        _UpdateCtrTable(d, false);
    }
    _DropLostCtrs();
    m_tLastScan = Now();
    _SetScannedOnce(true);
}

CBController* CConverterThread::_DeviceAt(uint8_t address)
{
    for (auto& [id, ctr] : m_controllers)
        if (ctr->m_nAddress == address && ctr->m_nConnectStatus == BVT_CONNECTED)
            return ctr.get();
    return nullptr;
}

void CConverterThread::_KeepCtrAt(uint8_t address)
{
    for (SCtrInfo& e : m_ctrTable)
        if (e.info.address == address)
            e.lost = false;
}

void CConverterThread::_AdvScanStep()
{
    // The automatic scan in Advanced mode: the converter's list, then one
    // listed controller a turn, so that the pass goes on where it left off
    // when commands come between its steps.
    if (!m_advScan.active)
    {
        uint8_t bitmap[13] = {};
        try
        {
            SendAdvGetCtrs(bitmap);
        }
        catch (const CCvtPortException&)
        {
            throw;
        }
        catch (const CBVTException& e)
        {
            if (e.m_status == BVT_E_ABORT)
                throw;
            _ListNotRead(e.m_status);
            return;
        }
        m_fScanDue = false;
        _MarkCtrsLost();
        std::memcpy(m_advScan.bitmap, bitmap, sizeof bitmap);
        m_advScan.next = 0;
        m_advScan.active = true;
        LowerPollTimeout(0);
        return;
    }
    int i = m_advScan.next;
    while (i < 104 && !(m_advScan.bitmap[i / 8] & (1u << (i % 8))))
        ++i;
    if (i >= 104)
    {
        m_advScan.active = false;
        _DropLostCtrs();
        m_tLastScan = Now();
        _SetScannedOnce(true);
        return;
    }
    m_advScan.next = i + 1;
    LowerPollTimeout(0);
    const auto address = static_cast<uint8_t>(i + 2);
    // A controller left alone after it stopped answering (a command, a poll
    // or this scan went unanswered) is not asked either: its entry stays.
    const Clock::time_point now = Now();
    CBController* dev = _DeviceAt(address);
    const Clock::time_point held =
        dev ? std::max(dev->m_tHeldUntil, dev->m_tPollsHeldUntil) : m_advScan.heldUntil[address];
    if (held > now)
    {
        _KeepCtrAt(address);
        return;
    }
    bvt_controller_info d{};
    uint8_t code = 0;
    int serial = 0;
    uint32_t version = 0, bankSize = 0, mask = 0, flags = 0;
    bvt_pass_point_type passPoint = 0;
    if (TrySendAdvGetCtrInfo(address, code, serial, version, bankSize, passPoint, mask, flags))
    {
        m_advScan.misses.erase(address);
        d.address = address;
        d.model_code = code;
        d.serial_number = serial;
        d.firmware_version = version;
        d.bank_size = bankSize;
        d.pass_point = passPoint;
        d.flags = flags;
        d.flags_mask = mask;
        _UpdateCtrTable(d, false);
        return;
    }
    const bvt_status status = GetLastError();
    if (IsNoAnswer(status))
        SetLastError(BVT_OK);
    // Silence (not the converter's "no controller"): a known controller is
    // kept once and left alone for the request's bound; silent again after
    // that, it is lost.
    if (status != BVT_E_REQUEST_TIMEOUT || ++m_advScan.misses[address] > 1)
    {
        m_advScan.misses.erase(address);
        return;
    }
    _KeepCtrAt(address);
    const Clock::time_point until =
        m_tLastSend + std::chrono::milliseconds(uint64_t{GetTimeoutOption()} * CReplyBook::kBoundTimeouts);
    if (dev)
        dev->m_tPollsHeldUntil = until;
    else
        m_advScan.heldUntil[address] = until;
}

void CConverterThread::_ScanKeepingLink(bool advanced)
{
    try
    {
        if (advanced)
            AdvScanCtrs();
        else
            NormScanCtrs();
    }
    catch (const CCvtPortException&)
    {
        throw;
    }
    catch (const CBVTException& e)
    {
        if (e.m_status == BVT_E_ABORT)
            throw;
        _ListNotRead(e.m_status);
    }
}

void CConverterThread::_ListNotRead(bvt_status status)
{
    // The link itself works; the list is asked for again after a period,
    // not on the next turn (which would hold the line and every poll).
    m_fScanDue = false;
    m_tLastScan = Now();
    if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
        CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "Controller list not read: %s",
                           CBVTApp::GetErrorText(status));
}

// ------------------------------------------------- worker loop and command

void CConverterThread::_AutoScanTurn()
{
    bool autoScan;
    uint32_t period;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        autoScan = m_fAutoScan;
        period = m_nScanPeriod;
    }
    if (!autoScan)
        return;
    if (m_nPollScanState != 0)
    {
        // One address a turn (PollScan says how it gives way to commands).
        RunPeriodic(EYield::Never, [this] { PollScan(); });
        return;
    }
    if (m_advScan.active)
    {
        // One listed controller a turn; it asks no more after its attempt
        // once a command waits (silence is then a miss).
        RunPeriodic(EYield::AfterAttempt, [this] { _AdvScanStep(); });
        return;
    }
    if (period != BVT_NO_LIMIT)
    {
        uint32_t elapsed = MsSince(m_tLastScan);
        if (elapsed >= period)
        {
            m_fScanDue = true;
            LowerPollTimeout(period);
        }
        else
            LowerPollTimeout(period - elapsed);
    }
    if (!m_fScanDue)
        return;
    // Put off, like any periodic job, while its first request would wait at
    // the gate (a range probe while a reply is owed): due again when it may
    // go. A range scan runs the queued commands between its steps; the
    // Advanced scan goes one step a turn (_AdvScanStep).
    if (m_desc.mode == BVT_CVT_MODE_NORMAL)
        RunPeriodic(EYield::Never, [this] { _ScanKeepingLink(false); });
    else if (m_desc.mode == BVT_CVT_MODE_ADVANCED)
        RunPeriodic(EYield::AfterAttempt, [this] { _AdvScanStep(); });
}

void CConverterThread::DoScan()
{
    CConverterAsyncCommand* cmd = m_pCurrCmd;
    const bool reset = cmd->m_input.resetScan;
    const bool force = cmd->m_input.forceScan;
    m_fScanDue = false;
    if (reset)
    {
        bool hadEntries;
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            hadEntries = !m_ctrTable.empty();
            m_fRangeScanAllowed = true;
            m_fScannedOnce = false;
            m_ctrAddresses.clear();
            m_ctrTable.clear();
        }
        // No lost notices for a reset, but the list did change.
        if (hadEntries)
            SetListChangedFlag();
    }
    bool autoScan;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        autoScan = m_fAutoScan;
    }
    bvt_status status = BVT_OK;
    if (force || !autoScan || !m_fScannedOnce)
    {
        if (m_desc.mode == BVT_CVT_MODE_NORMAL)
        {
            if (m_nPollScanState != 0)
                StopPollScan();
            NormScanCtrs();
            // A poll scan that this command started belongs to it: the
            // command ends with the scan, whether or not the automatic scan
            // would carry it on in later turns.
            if (m_nPollScanState != 0)
                status = _RunPollScan();
        }
        else if (m_desc.mode == BVT_CVT_MODE_ADVANCED)
            AdvScanCtrs();
        if (status == BVT_OK && m_nConnectStatus != BVT_CONNECTED)
            status = BVT_E_CONNECTION_LOST;
    }
    // The caller of a blocking scan finds the list-changed notice waiting.
    if (m_fListChanged)
        ProcessListChanged();
    cmd->Finish(status);
    StopCmd();
}
