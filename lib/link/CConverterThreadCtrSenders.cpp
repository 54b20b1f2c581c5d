// The controller requests of a converter worker: the link's codec builds each
// request, SendRequest carries it, and the reply is checked and decoded here.
//
// Every failure leaves its status in the worker's last error. A refused
// request is 41, a reply that cannot be used or a read shorter than asked is
// 21, silence on every attempt is 20 and the error replies of an Advanced
// converter are 22 and 23. (In Normal and Pelso mode a read's reply of
// another length than asked is another read's: the codec passes it over.) A port failure (CCvtPortException) and a stopping
// worker (6) pass through untouched.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>

#include "core/CBVTException.h"
#include "link/codecs/CAdvancedProto.h"
#include "link/CConverterThread.h"
#include "link/codecs/CVoskProto.h"
#include "ports/CCvtPort.h"

namespace {

constexpr uint32_t kScanRangeWait = 60;
// Character times of silence after a frame's end marker that end the
// replies to a range probe. A pause after a byte inside a frame must be
// longer before it counts: a USB adapter or a network converter may deliver a
// frame in pieces.
constexpr unsigned kQuietChars = 4;
constexpr auto kPauseInFrame = std::chrono::milliseconds(20);

// The codec of the link. The builders write into it, so a worker without a
// link must fail before anything is built.
CCvtProto& LinkProto(const CConverterThread& worker)
{
    CCvtProto* proto = worker.GetProto();
    if (!proto)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    return *proto;
}

[[noreturn]] void Fail(CConverterThread& worker, bvt_status status)
{
    worker.SetLastError(status);
    ThrowBVTException(status);
}

// A request of one frame format only: a link in another format gets 1.
template <class Proto>
Proto& LinkProtoOf(CConverterThread& worker)
{
    Proto* proto = dynamic_cast<Proto*>(&LinkProto(worker));
    if (!proto)
        Fail(worker, BVT_E_FAIL);
    return *proto;
}

// The outcome of one exchange: true on an accepted reply; false when it
// failed with one of the statuses in `soft`; any other failure is thrown.
bool Settle(CConverterThread& worker, bool accepted, std::initializer_list<bvt_status> soft)
{
    if (accepted)
        return true;
    bvt_status status = worker.GetLastError();
    if (std::find(soft.begin(), soft.end(), status) != soft.end())
        return false;
    ThrowBVTException(status);
}

// Carries the request the codec built last with the library's time-out and
// attempts, settled as above.
bool Carry(CConverterThread& worker, std::initializer_list<bvt_status> soft = {})
{
    return Settle(worker, worker.SendRequest(), soft);
}

// A reply the decoder could not use.
void CheckDecoded(CConverterThread& worker, bool decoded)
{
    if (!decoded)
        Fail(worker, BVT_E_BAD_RESPONSE);
}

// The controller acknowledged the request rather than refusing it.
void CheckAccepted(CConverterThread& worker)
{
    if (worker.GetProto()->CheckNack())
        Fail(worker, BVT_E_REFUSED);
}

}  // namespace

bool CConverterThread::TrySendGetCtrVersion(uint8_t address, uint32_t timeout, uint32_t attempts, uint32_t& bankSize,
                                            uint32_t& flags, bvt_pass_point_type& passPoint)
{
    CCvtProto& proto = LinkProto(*this);
    proto.GetCtrVersion(address);
    if (!SendRequest(timeout, attempts, true))
        return false;
    if (!proto.DecodeGetCtrVersion(bankSize, flags, passPoint))
    {
        SetLastError(BVT_E_BAD_RESPONSE);
        return false;
    }
    return true;
}

bool CConverterThread::TrySendGetCtrInfoByVardekAddr(uint16_t vardekAddr, bool eLock, uint8_t& modelCode,
                                                     uint8_t& address, uint32_t& version, uint8_t& lineCount,
                                                     bool& bootloader, uint32_t attempts)
{
    CCvtProto& proto = LinkProto(*this);
    proto.GetCtrInfoByVardekAddr(vardekAddr, eLock);
    if (!Settle(*this, SendRequest(GetTimeoutOption(), attempts, true), {BVT_E_REQUEST_TIMEOUT, BVT_E_NO_CONTROLLER}))
        return false;
    CheckDecoded(*this, proto.DecodeCtrInfoByVardekAddr(modelCode, address, version, lineCount, bootloader));
    return true;
}

void CConverterThread::SendGetCtrInfoLine(uint16_t vardekAddr, bool eLock, uint8_t line, std::string& text)
{
    CCvtProto& proto = LinkProto(*this);
    proto.GetCtrLine(vardekAddr, eLock, line);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeCtrLine(&text));
}

void CConverterThread::SendSetCtrAddrByVardekAddr(uint16_t vardekAddr, bool eLock, uint8_t newAddress)
{
    CCvtProto& proto = LinkProto(*this);
    proto.SetCtrAddressByVardekAddr(vardekAddr, eLock, newAddress);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeSetCtrAddressByVardekAddr());
}

void CConverterThread::SendSetCtrAddr(uint8_t address, uint8_t newAddress, uint8_t modelCode)
{
    // The controller keeps its network address in the clock block and in both
    // main banks, and takes it up at its next reset. Locks keep it elsewhere.
    const uint64_t cell = CCvtProto::ELockFromModelCode(modelCode) ? 0x30 : 0x20;
    const SCtrRWCmd cmds = CCvtProto::RWCmdFromModelCode(modelCode);
    SendCtrWrite(address, cmds, 0, CtrMemType::Clock, cell, &newAddress, 1);
    SendCtrWrite(address, cmds, 0, CtrMemType::Main, cell, &newAddress, 1);
    SendCtrWrite(address, cmds, 1, CtrMemType::Main, cell, &newAddress, 1);
    SendCtrReset(address);
}

void CConverterThread::SendCtrReset(uint8_t address)
{
    LinkProto(*this).CtrCmdRequest(address, CCvtProto::CtrCmd::Reset, nullptr, 0);
    Carry(*this);
}

void CConverterThread::SendGetCtrMode(uint8_t address, bvt_controller_mode& mode, uint8_t& flags)
{
    CCvtProto& proto = LinkProto(*this);
    proto.GetCtrMode(address);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeGetCtrMode(mode, flags));
}

void CConverterThread::SendSetCtrMode(uint8_t address, bvt_controller_mode mode)
{
    CCvtProto& proto = LinkProto(*this);
    proto.SetCtrMode(address, mode);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeSetCtrMode());
}

void CConverterThread::SendOpenDoor(uint8_t address, bool exit)
{
    LinkProto(*this).OpenDoor(address, exit);
    Carry(*this);
    CheckAccepted(*this);
}

void CConverterThread::SendGetFireParams(uint8_t address, uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d)
{
    CCvtProto& proto = LinkProto(*this);
    proto.GetFireParams(address);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeGetFireParams(a, b, c, d));
}

void CConverterThread::SendSetFireParams(uint8_t address, uint8_t a, uint8_t b, uint8_t& outC, uint8_t& outD)
{
    CCvtProto& proto = LinkProto(*this);
    proto.SetFireParams(address, a, b);
    Carry(*this);
    // The controller answers a write with its whole parameter record.
    uint8_t echoA = 0, echoB = 0;
    CheckDecoded(*this, proto.DecodeGetFireParams(echoA, echoB, outC, outD));
}

void CConverterThread::SendSetFireMode(uint8_t address, bool on)
{
    LinkProto(*this).SetFireMode(address, on);
    Carry(*this);
    CheckAccepted(*this);
}

void CConverterThread::SendGetSecurityParams(uint8_t address, uint8_t& a, uint8_t& b, uint8_t& c)
{
    CCvtProto& proto = LinkProto(*this);
    proto.GetSecurityParams(address);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeGetSecurityParams(a, b, c));
}

void CConverterThread::SendSetSecurityParams(uint8_t address, uint8_t a, uint8_t b, uint8_t& outC)
{
    CCvtProto& proto = LinkProto(*this);
    proto.SetSecurityParams(address, a, b);
    Carry(*this);
    uint8_t echoA = 0, echoB = 0;
    CheckDecoded(*this, proto.DecodeGetSecurityParams(echoA, echoB, outC));
}

void CConverterThread::SendSetSecurityMode(uint8_t address, bool on)
{
    LinkProto(*this).SetSecurityMode(address, on);
    Carry(*this);
    CheckAccepted(*this);
}

void CConverterThread::SendSetAlarmMode(uint8_t address, bool on)
{
    LinkProto(*this).SetAlarmMode(address, on);
    Carry(*this);
    CheckAccepted(*this);
}

void CConverterThread::SendGetEcState(uint8_t address, uint8_t& a, uint8_t& b, uint8_t& c)
{
    CCvtProto& proto = LinkProto(*this);
    proto.GetEcState(address);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeGetEcState(a, b, c));
}

void CConverterThread::SendSetEcPower(uint8_t address, bool on)
{
    LinkProto(*this).SetEcPower(address, on);
    Carry(*this);
    CheckAccepted(*this);
}

void CConverterThread::SendGetCtrConfig(uint8_t address, std::vector<uint8_t>& data)
{
    CCvtProto& proto = LinkProto(*this);
    proto.GetCtrConfig(address);
    Carry(*this);
    data = proto.GetReplyData();
}

void CConverterThread::SendSetCtrConfig(uint8_t address, const uint8_t* data, size_t length)
{
    LinkProto(*this).SetCtrConfig(address, data, length);
    Carry(*this);
    // A write of nothing is a read on the wire, answered with the image.
    if (length != 0)
        CheckAccepted(*this);
}

bool CConverterThread::TrySendCtrRead(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr,
                                      uint8_t length, const uint8_t*& data)
{
    data = nullptr;
    CCvtProto& proto = LinkProto(*this);
    proto.CtrRead(address, cmds, bank, area, memAddr, length);
    if (!SendRequest())
        return false;
    if (proto.GetReplyData().size() < length)
    {
        SetLastError(BVT_E_BAD_RESPONSE);
        return false;
    }
    data = proto.GetReplyData().data();
    return true;
}

void CConverterThread::SendCtrRead(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr,
                                   uint64_t length, const uint8_t*& data)
{
    data = nullptr;
    CCvtProto& proto = LinkProto(*this);
    proto.CtrRead(address, cmds, bank, area, memAddr, length);
    Carry(*this);
    CheckDecoded(*this, proto.GetReplyData().size() >= length);
    data = proto.GetReplyData().data();
}

void CConverterThread::SendCtrWrite(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr,
                                    const uint8_t* data, size_t length)
{
    LinkProto(*this).CtrWrite(address, cmds, bank, area, memAddr, data, length);
    Carry(*this);
    CheckAccepted(*this);
}

void CConverterThread::SendSetOldEmergOpen(uint8_t address, SCtrRWCmd cmds, bool on)
{
    LinkProto(*this).SetOldEmergOpen(address, cmds, on);
    Carry(*this);
    CheckAccepted(*this);
}

bool CConverterThread::TrySendReadRtcParameters(uint8_t address, SCtrRWCmd cmds, uint32_t flags, uint16_t currentYear,
                                                bvt_controller_time& time, bool& stop, uint16_t& writePtr,
                                                uint16_t& readPtr, bvt_key_number& lastKey, bool* emergencyOpen)
{
    CCvtProto& proto = LinkProto(*this);
    // Only controllers with the old emergency-open switch keep it past the
    // short clock block; the others are asked for the short one.
    proto.ReadRtcParameters(address, cmds, emergencyOpen && (flags & BVT_CTR_FLAG_EMERGENCY));
    if (!Carry(*this, {BVT_E_REQUEST_TIMEOUT, BVT_E_NO_CONTROLLER}))
        return false;
    CheckDecoded(*this, proto.DecodeReadRtcParameters((flags & BVT_CTR_FLAG_EM_MARINE) != 0, currentYear, time, stop,
                                                      writePtr, readPtr, lastKey, emergencyOpen));
    return true;
}

void CConverterThread::SendWriteClock(uint8_t address, SCtrRWCmd cmds, const bvt_controller_time& time, bool stop)
{
    LinkProto(*this).WriteClock(address, cmds, time, stop);
    Carry(*this);
    CheckAccepted(*this);
}

void CConverterThread::SendWriteEventAddrs(uint8_t address, SCtrRWCmd cmds, uint16_t writeIdx, uint16_t readIdx)
{
    LinkProto(*this).WriteEventAddrs(address, cmds, writeIdx, readIdx);
    Carry(*this);
    CheckAccepted(*this);
}

void CConverterThread::SendReadKeyTopAddr(uint8_t address, SCtrRWCmd cmds, uint8_t bank, uint64_t& memAddr)
{
    CCvtProto& proto = LinkProto(*this);
    proto.ReadKeyTopAddr(address, cmds, bank);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeReadKeyTopAddr(memAddr));
}

void CConverterThread::SendReadLockTimes(uint8_t address, SCtrRWCmd cmds, uint8_t bank, uint32_t flags, uint16_t& open,
                                         uint16_t& openControl, uint16_t& closeControl, bool& wide)
{
    CCvtProto& proto = LinkProto(*this);
    proto.ReadLockTimes(address, cmds, bank);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeReadLockTimes(flags, open, openControl, closeControl, wide));
}

void CConverterThread::SendWriteLockTimes(uint8_t address, SCtrRWCmd cmds, uint8_t bank, uint16_t open,
                                          uint16_t openControl, uint16_t closeControl, bool wide)
{
    LinkProto(*this).WriteLockTimes(address, cmds, bank, open, openControl, closeControl, wide);
    Carry(*this);
    CheckAccepted(*this);
}

bool CConverterThread::TrySendExtAsk(uint8_t address, bvt_controller_mode& mode, uint8_t& b1, uint8_t& b3, uint8_t& b4,
                                     uint8_t& b5, uint8_t& state)
{
    CCvtProto& proto = LinkProto(*this);
    proto.ExtAsk(address);
    // An Advanced converter says when nobody is at the address; silence is a
    // failure of the link and is thrown.
    if (!Carry(*this, {BVT_E_NO_CONTROLLER}))
        return false;
    CheckDecoded(*this, proto.DecodeExtAsk(mode, b1, b3, b4, b5, state));
    return true;
}

void CConverterThread::SendAdvGetCtrs(uint8_t (&bitmap)[13])
{
    CAdvancedProto& proto = LinkProtoOf<CAdvancedProto>(*this);
    proto.GetCtrs();
    Carry(*this);
    CheckDecoded(*this, proto.DecodeGetCtrs(bitmap));
}

bool CConverterThread::TrySendAdvGetCtrInfo(uint8_t address, uint8_t& modelCode, int& serialNumber, uint32_t& version,
                                            uint32_t& bankSize, bvt_pass_point_type& passPoint, uint32_t& mask,
                                            uint32_t& flags)
{
    auto* proto = dynamic_cast<CAdvancedProto*>(&LinkProto(*this));
    if (!proto)
    {
        SetLastError(BVT_E_FAIL);
        return false;
    }
    proto->GetCtrInfo(address, false);
    if (!Carry(*this, {BVT_E_NO_CONTROLLER}))
        return false;
    CheckDecoded(*this, proto->DecodeCtrInfo(modelCode, serialNumber, version, bankSize, passPoint, mask, flags));
    return true;
}

bool CConverterThread::TrySendNormGetCtrInfo(uint8_t address, bool eLock, uint8_t& modelCode, int& serialNumber,
                                             uint32_t& version, uint8_t& lineCount, bool& bootloader)
{
    auto* proto = dynamic_cast<CVoskProto*>(&LinkProto(*this));
    if (!proto)
    {
        SetLastError(BVT_E_FAIL);
        return false;
    }
    proto->GetCtrInfo(address, eLock);
    if (!Carry(*this, {BVT_E_REQUEST_TIMEOUT, BVT_E_NO_CONTROLLER}))
        return false;
    CheckDecoded(*this, proto->DecodeCtrInfo(modelCode, serialNumber, version, lineCount, bootloader));
    return true;
}

bool CConverterThread::SendScanRange(uint16_t from, uint16_t to, bool eLock)
{
    auto* proto = dynamic_cast<CVoskProto*>(&LinkProto(*this));
    if (!proto)
    {
        SetLastError(BVT_E_FAIL);
        return false;
    }
    if (!m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    proto->ScanRange(from, to, eLock);
    // Every controller in the range answers at once, so the replies collide
    // on the line: any byte at all means somebody is there. A byte left from
    // an earlier exchange must not pass for one, nor must a reply still owed
    // to an exchange given up (nor the late identification text). Its own
    // replies are drained or dropped: it owes nothing after it.
    CExchange ex(CExchange::Kind::AnyReply, proto->AwaitedMark(), kScanRangeWait);
    CExchangeScope scope(*this, ex);
    _Gate(ex, false);
    _DropLateInput();
    const std::vector<uint8_t>& frame = proto->GetSendBuf();
    _PutOnLine(ex, frame.data(), frame.size(), kScanRangeWait);
    std::function<bool(std::vector<uint8_t>&)> anyByte = [](std::vector<uint8_t>&) { return true; };
    if (!ReceivePort(anyByte, kScanRangeWait))
        return false;
    _DrainProbeReplies(*proto);
    m_pPort->Clear();
    SetLastError(BVT_OK);
    return true;
}

// The replies to a probe are still arriving when their first byte is seen;
// left on the line, their rest would pass for an answer in the next window.
// Takes in and drops bytes until the line has been quiet for a few character
// times at the link's speed, and never for longer than a probe's wait, so a
// line that never falls quiet ends it too.
void CConverterThread::_DrainProbeReplies(const CVoskProto& proto)
{
    using namespace std::chrono;
    const uint32_t baud = std::max<uint32_t>(m_pPort->m_baud, 1);
    const nanoseconds charTime(1'000'000'000LL * (m_pPort->m_twoStopBits ? 11 : 10) / baud);
    // The waits below are in whole milliseconds.
    const Clock::duration quietAfterEnd = std::max<Clock::duration>(kQuietChars * charTime, milliseconds(1));
    const Clock::time_point limit = Now() + milliseconds(kScanRangeWait);
    Clock::time_point lastByte = Now();
    bool atEnd = false;
    for (;;)
    {
        std::vector<uint8_t>& in = m_pPort->m_inBuf;
        if (!in.empty())
        {
            lastByte = Now();
            atEnd = proto.IsFrameEnd(in.back());
            in.clear();
        }
        const Clock::time_point now = Now();
        const Clock::time_point until = std::min(lastByte + (atEnd ? quietAfterEnd : kPauseInFrame), limit);
        if (now >= until)
            return;
        const auto left = ceil<milliseconds>(until - now).count();
        if (_Poll(static_cast<int>(left)) > 0)
            ProcessEvents();
        _CheckAbort();
    }
}

void CConverterThread::SendScanTolvaNetCtrs(uint16_t vardekAddr, bool& ok, uint8_t& count)
{
    CVoskProto& proto = LinkProtoOf<CVoskProto>(*this);
    proto.ScanTolvaNetCtrs(vardekAddr);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeScanTolvaNetCtrs(ok, count));
}

void CConverterThread::SendGetTolvaNetCtrSn(uint16_t vardekAddr, uint8_t index, uint16_t& serialNumber)
{
    CVoskProto& proto = LinkProtoOf<CVoskProto>(*this);
    proto.GetTolvaNetCtrSn(vardekAddr, index);
    Carry(*this);
    CheckDecoded(*this, proto.DecodeGetTolvaNetCtrSn(serialNumber));
}
