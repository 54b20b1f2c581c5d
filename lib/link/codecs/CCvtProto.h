// The frame codec of a converter link, and the controller requests that every
// frame format carries.
//
// A codec is pure: it turns a request into the bytes of one frame (the send
// buffer) and takes reply frames out of a port's received bytes (GrabPack),
// keeping the last reply's command, payload and status for the decoders. It
// knows nothing of ports, threads or clocks, so the converter worker can use
// it over any transport and the tests can drive it with plain vectors.
//
// The concrete codecs are CVoskProto (Normal mode and plain USB converters),
// CPelsoProto (the two Pelso converter models) and CAdvancedProto (Advanced
// mode). Every controller request below ends in the codec's CtrCmdRequest
// (by network address) or CtrCmdByVardekAddr (by serial-number address), so
// one set of builders and decoders serves all three formats.
//
// Builders throw CBVTException 9 for arguments the wire format cannot carry
// (they never send a frame with a silently wrapped field). Decoders return
// false for a payload too short for them and then write none of their outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bvtolva.h"
#include "core/LogBurst.h"
#include "core/Utils.h"

class CCvtProto
{
public:
    // Controller command byte.
    enum class CtrCmd : uint8_t
    {
        ExtAsk = 1,  // extended state query
        MemRead = 2,
        MemWrite = 3,
        MemRead21 = 4,  // memory read / write of model code 0x21
        MemWrite21 = 5,
        OpenDoor = 7,
        Version = 9,  // version and capabilities
        Reset = 11,
        Config = 13,   // configuration image: read without data, write with data
        EcPower = 16,  // power-control switch
        EcState = 17,  // power-control state
        FireMode = 18,
        FireParams = 19,
        SecurityMode = 20,  // security mode and alarm
        SecurityParams = 21,
        Mode = 22,          // controller mode
        SetAddress = 0xF0,  // address change and check by serial-number address
        Scan = 0xFC,        // range scan and sub-network requests (Normal mode)
        Info = 0xFD,        // controller information and information lines
        Prog = 254          // bootloader programming, by serial-number address
    };

    // Controller memory areas.
    enum class CtrMemType : uint8_t
    {
        Main = 0xA0,   // lock times, time zones, key banks, event ring
        Clock = 0xD0,  // clock, event pointers, last key, switches
        Extra = 0xD1
    };

    // The read and write commands of one controller model.
    struct SCtrRWCmd
    {
        CtrCmd read;
        CtrCmd write;
    };

    // What a reply, whole or garbled, shows of the request it answers, and
    // what a request awaits (the same fields). A garbled mark comes from a
    // frame that failed to decode or from a reply's start cut short: it
    // answers a request only when it shows all the request would compare
    // (its own command, and for a memory read its length).
    struct SReplyMark
    {
        int format = 0;        // the frame format (kFormat...): a mark answers only its own format's requests
        uint64_t key = 0;      // RequestKey / ReplyKeyTaken
        int channel = -1;      // Normal and Pelso: the channel (-1: not known); compared on garbled marks only
        long length = -1;      // the payload's length; awaited: -1 for any; seen: -1 when not known
        bool refused = false;  // seen: a refusal, whose payload has no length to compare (a garbled frame
                               // that shows a refusal prefix counts as one too)
        bool garbled = false;  // seen: a frame that failed to decode, or a reply's start cut short
    };
    static constexpr int kFormatNormal = 1;
    static constexpr int kFormatPelso = 2;
    static constexpr int kFormatAdvanced = 3;

    virtual ~CCvtProto();
    CCvtProto(const CCvtProto&) = delete;
    CCvtProto& operator=(const CCvtProto&) = delete;

    // ------------------------------------------------------ codec interface

    // Takes one reply out of `input`. True: the reply's command, payload,
    // status and key describe it and every input byte up to and including it
    // is gone; what follows it stays. False: no complete (with matchExpected:
    // no awaited, see IsAwaitedReply) reply yet. Either way every byte that
    // can no longer become part of a reply is gone: bytes before a possible
    // frame start, frames that failed to decode (each logged once, see
    // _LogFrameError) and complete frames passed over. What stays on false is
    // at most the start of one frame (kMaxFrameSize bytes), so a caller may
    // call again as bytes come without the input growing or old bytes being
    // decoded again. The one loop of every format; the formats differ only in
    // where a frame ends (_FindFrame) and how it decodes (_TakeFrame).
    bool GrabPack(std::vector<uint8_t>& input, bool matchExpected);
    // GrabPack with the choice made frame by frame: `take()` is called with
    // the reply's fields describing each frame decoded, and true takes it,
    // false passes over it. The input is cut once per call, so a flood of
    // frames passed over costs no copying of what follows each of them.
    template <class Take>
    bool GrabPackIf(std::vector<uint8_t>& input, Take&& take)
    {
        return GrabPackIf(input, std::forward<Take>(take), [](const SReplyMark&) {});
    }
    // The same, and `broken(mark)` is called for each whole frame that
    // failed to decode but still shows whose reply it was (ReadMark): the
    // caller decides whether it answered anybody, garbled.
    template <class Take, class Broken>
    bool GrabPackIf(std::vector<uint8_t>& input, Take&& take, Broken&& broken)
    {
        return _Grab(
            input, [](void* t) { return static_cast<bool>((*static_cast<std::remove_reference_t<Take>*>(t))()); },
            &take, [](void* b, const SReplyMark& mark) { (*static_cast<std::remove_reference_t<Broken>*>(b))(mark); },
            &broken);
    }

    // No reply frame of any format is longer on the wire; an unfinished
    // frame start longer than this is dropped as junk.
    static constexpr size_t kMaxFrameSize = 4096;
    // Frame errors logged one by one at the start of a burst, and per
    // summary entry after that (see _LogFrameError).
    static constexpr uint32_t kFrameErrorsLogged = 16;
    static constexpr uint32_t kFrameErrorsPerSummary = 4096;

    // ------------------------------------------------ pairing of replies
    // Which reply answers which request. Every request built names the reply
    // it awaits by a key (RequestKey); every reply taken carries the key of
    // the request it answers (ReplyKeyTaken). In the Normal and Pelso formats
    // the key is the controller's address and the command (the only things a
    // reply repeats of its request), and a memory read's reply must also have
    // the length asked for; in the Advanced format it is the sequence number
    // the converter echoes. An Advanced error line names no request
    // (kUnkeyed): it may answer any. The converter worker keeps the book of
    // exchanges it gave up and decides, reply by reply, whose it is
    // (link/CReplyBook.h).
    static constexpr uint64_t kUnkeyed = ~uint64_t{0};
    uint64_t RequestKey() const { return m_requestKey; }
    uint64_t ReplyKeyTaken() const { return m_replyKey; }
    // The reply just taken is one the last request awaits.
    bool IsAwaitedReply() const;

    // What the request built last awaits; what the reply just taken shows.
    SReplyMark AwaitedMark() const;
    SReplyMark TakenMark() const;
    // Whether a reply that shows `seen` may answer a request that awaits
    // `awaited`.
    static bool MayAnswer(const SReplyMark& awaited, const SReplyMark& seen);
    // What a GrabPack that took nothing left in `input` shows of the reply it
    // may be the cut start of: false when it shows too little to tell whose
    // (the command, or the sequence number, has not come whole).
    bool ReadHeldMark(const std::vector<uint8_t>& input, SReplyMark& mark) const;

    // Bytes dropped as junk or as frames that did not decode, counted over
    // the codec's life.
    uint64_t GarbageSeen() const { return m_garbage; }
    // Gives the request built last another key, where the format numbers its
    // requests (the Advanced sequence number wraps after 256: a request need
    // not wait for a reply owed under its number); false where it cannot.
    virtual bool Renumber() { return false; }
    // What a GrabPack that took nothing left in `input` may be the start of a
    // reply still coming (not just a byte a reply's envelope may end with).
    virtual bool HoldsFrameStart(const std::vector<uint8_t>& input) const { return !input.empty(); }

    virtual void GetCtrInfo(uint8_t address, bool eLock) = 0;
    virtual void GetCtrInfoByVardekAddr(uint16_t vardekAddr, bool eLock) = 0;
    // line counts from 1
    virtual void GetCtrLine(uint16_t vardekAddr, bool eLock, uint8_t line) = 0;
    // The last reply as one information line; always true.
    virtual bool DecodeCtrLine(std::string* text);
    virtual void SetCtrAddressByVardekAddr(uint16_t vardekAddr, bool eLock, uint8_t newAddress) = 0;
    virtual void CheckCtrAddressByVardekAddr(uint16_t vardekAddr, bool eLock) = 0;
    virtual void CtrCmdRequest(uint8_t address, CtrCmd cmd, const uint8_t* data, size_t length) = 0;
    virtual void CtrCmdByVardekAddr(uint16_t vardekAddr, CtrCmd cmd, const uint8_t* data, size_t length) = 0;
    // A frame back to the controller that sent the last reply.
    virtual void ReplyToCtr(const uint8_t* data, size_t length) = 0;
    // True when the last reply was a refusal.
    virtual bool CheckNack() const = 0;

    // The frame the last request built, ready for the port.
    const std::vector<uint8_t>& GetSendBuf() const { return m_sendBuf; }
    uint8_t GetReplyCmd() const { return m_replyCmd; }
    // The bytes of the last reply after its command byte.
    const std::vector<uint8_t>& GetReplyData() const { return m_replyData; }
    // 0 good reply, 41 refused; the Advanced codec also gives 21, 22 and 23.
    bvt_status GetStatus() const { return m_status; }

    // ------------------------------------------- requests by network address

    void ExtAsk(uint8_t address);
    void OpenDoor(uint8_t address, bool exit);
    void GetCtrVersion(uint8_t address);
    void GetCtrConfig(uint8_t address);
    void SetCtrConfig(uint8_t address, const uint8_t* data, size_t length);
    void SetEcPower(uint8_t address, bool on);
    void GetEcState(uint8_t address);
    void SetFireMode(uint8_t address, bool on);
    void GetFireParams(uint8_t address);
    void SetFireParams(uint8_t address, uint8_t a, uint8_t b);
    void SetSecurityMode(uint8_t address, bool on);
    void SetAlarmMode(uint8_t address, bool on);
    void GetSecurityParams(uint8_t address);
    void SetSecurityParams(uint8_t address, uint8_t a, uint8_t b);
    void GetCtrMode(uint8_t address);
    // mode 1..4
    void SetCtrMode(uint8_t address, bvt_controller_mode mode);

    // Memory requests: [bank, area, length, address high, address low] and,
    // for a write, the bytes. Address above 0xFFFF or length above 255: 9.
    void CtrRead(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr, uint64_t length);
    void CtrWrite(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr, const uint8_t* data,
                  size_t length);

    void ReadRtcParameters(uint8_t address, SCtrRWCmd cmds, bool longForm);
    // Refuses (9) a time whose fields lie outside their calendar ranges.
    void WriteClock(uint8_t address, SCtrRWCmd cmds, const bvt_controller_time& time, bool stop);
    void WriteEventAddrs(uint8_t address, SCtrRWCmd cmds, uint16_t writePtr, uint16_t readPtr);
    void SetOldEmergOpen(uint8_t address, SCtrRWCmd cmds, bool on);
    void ReadKeyTopAddr(uint8_t address, SCtrRWCmd cmds, uint8_t bank);
    // Byte 6 of a wide lock-times record (three 16-bit values, this mark and
    // the CRC-8 of bytes 0..6); a narrow record is three bytes and zeros.
    static constexpr uint8_t kWideLockTimesMark = 0x55;
    void ReadLockTimes(uint8_t address, SCtrRWCmd cmds, uint8_t bank);
    // Narrow lock times are single bytes: a value above 255 is refused (9).
    void WriteLockTimes(uint8_t address, SCtrRWCmd cmds, uint8_t bank, uint16_t open, uint16_t openControl,
                        uint16_t closeControl, bool wide);

    // -------------------------------- programming by serial-number address

    void StartCtrProg(uint16_t vardekAddr);
    void NextCtrProg(uint16_t vardekAddr);
    // offset up to 24 bits, length up to 255
    void ProgData(uint16_t vardekAddr, uint32_t offset, const uint8_t* data, size_t length);
    // The longest block one ProgData frame of this format can carry.
    virtual size_t MaxProgData() const { return 0xFF; }
    void ProgInfoLine(uint16_t vardekAddr, uint8_t line, const char* text);

    // ------------------------------------------------------------ decoders

    bool DecodeCtrInfoByVardekAddr(uint8_t& modelCode, uint8_t& address, uint32_t& version, uint8_t& lineCount,
                                   bool& bootloader) const;
    bool DecodeSetCtrAddressByVardekAddr() const;
    bool DecodeGetCtrVersion(uint32_t& bankSize, uint32_t& flags, bvt_pass_point_type& passPoint) const;
    bool DecodeGetCtrMode(bvt_controller_mode& mode, uint8_t& flags) const;
    bool DecodeSetCtrMode() const;
    bool DecodeGetFireParams(uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d) const;
    bool DecodeGetSecurityParams(uint8_t& a, uint8_t& b, uint8_t& c) const;
    bool DecodeGetEcState(uint8_t& a, uint8_t& b, uint8_t& c) const;
    // The reply is a length byte L and L bytes; one shorter than that is refused.
    bool DecodeExtAsk(bvt_controller_mode& mode, uint8_t& b1, uint8_t& b3, uint8_t& b4, uint8_t& b5,
                      uint8_t& state) const;
    // emergencyOpen may be null when not wanted.
    bool DecodeReadRtcParameters(bool reversed, uint16_t currentYear, bvt_controller_time& time, bool& stop,
                                 uint16_t& writePtr, uint16_t& readPtr, bvt_key_number& lastKey,
                                 bool* emergencyOpen) const;
    bool DecodeReadKeyTopAddr(uint64_t& address) const;
    // Wide when flags has bit 11 and the record has the mark at byte 6 and
    // its CRC-8 at byte 7; otherwise three single bytes.
    bool DecodeReadLockTimes(uint32_t flags, uint16_t& open, uint16_t& openControl, uint16_t& closeControl,
                             bool& wide) const;

    // -------------------------------------------------------- small helpers

    static uint8_t Bin2Bcd(uint8_t n) { return static_cast<uint8_t>(((n / 10) << 4) + n % 10); }
    static uint8_t Bcd2Bin(uint8_t b) { return static_cast<uint8_t>((b >> 4 & 15) * 10 + (b & 15)); }
    static uint8_t EncodeCtrYear(unsigned year) { return static_cast<uint8_t>(year % 100); }
    // Two-digit year to full year, within 50 years ahead of the current one.
    static uint16_t DecodeCtrYear(uint8_t year, uint16_t currentYear);
    // Event ring address to event index; `def` for an address off the 8-byte grid.
    static int EvAddrToIdxDef(uint16_t memAddr, int def);
    // Key bank address to key index; address 0 gives `def`. cellSize 4 or 8.
    static bool TryKeyAddrToIdx(uint64_t memAddr, uint64_t def, uint64_t cellSize, uint64_t& index);
    static void ClearKeyNumber(bvt_key_number& number);

    // Range scan over serial-number addresses: the first window, then the next
    // one. step 0 halves the window; 1 moves to the next window of the same
    // width and halves it; 2 and 8 move to the next window of double or eight
    // times the width. A window ending at 65535 is the last.
    static void InitScanRangeAddrs(uint16_t& from, uint16_t& to);
    static void GetNextScanRangeAddr(int step, uint16_t& from, uint16_t& to);

    // The serial-number address (low 16 bits) of a controller id or serial number.
    static uint16_t VardekAddressFromCtrId(uint32_t id) { return static_cast<uint16_t>(id); }
    static uint16_t VardekAddressFromSn(int serialNumber) { return static_cast<uint16_t>(serialNumber); }

    // ---------------------------------------------------------- model tables

    static constexpr size_t kCtrModelCount = 23;
    // Model code byte of each bvt_controller_model.
    static const uint8_t kCtrModelTypeCodes[kCtrModelCount];
    // All 0x55: an empty key cell or no last key.
    static const uint8_t kEmptyCtrRec[8];

    static bvt_controller_model CtrModelFromCode(uint8_t code, uint32_t bankSize);
    static bool SupportCtrOldEmergOpen(uint8_t code, uint32_t version);
    static bool SupportCtrConfig(uint8_t code);
    static bool SupportCtrEC(uint8_t code, uint32_t version);
    static bool SupportLongSn(uint8_t code);
    // Capability bits a Normal-mode version reply determines; the model
    // tables settle kModelTableFlagsMask (CorrectCtrFlags).
    static constexpr uint32_t kVersionReplyFlagsMask = 0x2E6E;
    static constexpr uint32_t kModelTableFlagsMask = 0x191;
    // Adds to a version reply's flags the capabilities it does not carry,
    // from the model tables, and their bits to mask.
    static void CorrectCtrFlags(uint8_t code, uint32_t version, uint32_t& mask, uint32_t& flags);
    // Electronic locks are addressed on their own channel in Normal mode.
    static bool ELockFromModelCode(uint8_t code) { return code == 0x30 || code == 0x31; }
    static CtrCmd ReadCmdFromModelCode(uint8_t code);
    static CtrCmd WriteCmdFromModelCode(uint8_t code);
    static SCtrRWCmd RWCmdFromModelCode(uint8_t code);
    static bool TryGetCtrPassPointFromCode(uint8_t code, bvt_pass_point_type& passPoint);
    // The capability bits a version/information byte carries: its bits 0..7
    // are flag bits 2, 3, 5, 6, 13, 9, 10 and 11.
    static uint32_t CapabilityFlagsFromByte(uint8_t bits);

protected:
    explicit CCvtProto(const char* logContext);

    // Where one frame lies in the input, as _FindFrame finds it: the bytes
    // from `start` belong to it (its envelope), the frame proper is [begin,
    // end) and the search goes on at `next`. A `junk` frame is dropped
    // without a word (an end marker with no frame before it).
    struct SRawFrame
    {
        size_t start = 0;
        size_t begin = 0;
        size_t end = 0;
        size_t next = 0;
        bool junk = false;
    };
    // The next frame whose end lies at or after `from`; false when no frame
    // ends in the rest of the input.
    virtual bool _FindFrame(const std::vector<uint8_t>& input, size_t from, SRawFrame& frame) const = 0;
    // Decodes a frame into the reply's command, payload, status and key;
    // false for one that is no usable frame (logged as a frame error).
    virtual bool _TakeFrame(const uint8_t* raw, size_t size) = 0;
    bool _Grab(std::vector<uint8_t>& input, bool (*take)(void*), void* context,
               void (*broken)(void*, const SReplyMark&), void* brokenContext);
    // The byte every frame starts with; -1 in a format without one.
    virtual int _StartMarker() const { return -1; }
    // What the raw bytes of a frame (after its start marker) show of whose
    // reply it is: whole, a frame that failed to decode (its length counts);
    // else the start of one cut short. False when they show too little.
    virtual bool _ReadMark(const uint8_t* /*raw*/, size_t /*size*/, bool /*whole*/, SReplyMark& /*mark*/) const
    {
        return false;
    }
    // A request being built names the reply it awaits (any length).
    void _AwaitReply(uint64_t key, int channel = -1)
    {
        m_requestKey = key;
        m_awaitedChannel = channel;
        m_awaitedLength = -1;
    }

    // Error entries of frame decoding carry the codec's source in their
    // context. A device that sends junk without end must not flood the log:
    // of a burst of errors (no good frame between them) the first
    // kFrameErrorsLogged are logged, the rest are counted and logged as one
    // summary entry per kFrameErrorsPerSummary and one when the burst ends.
    void _LogFrameError(const char* function, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // A good frame was decoded: ends a burst of frame errors.
    void _EndFrameErrorBurst();
    // Ends a GrabPack that took nothing: input[0, done) was looked at (whole
    // frames and junk) and the rest holds no frame end. Of the rest only what
    // may still become a frame stays: from its last startMarker on in a
    // format that has one (startMarker >= 0), all of it in one that has none;
    // nothing once that is longer than kMaxFrameSize. Gives the count of
    // bytes after `done` that went.
    static size_t _DropUnusable(std::vector<uint8_t>& input, size_t done, int startMarker);

    // One escape sequence of a frame envelope: the escape byte, then `code`,
    // stands for `value`.
    struct SEscape
    {
        uint8_t code;
        uint8_t value;
    };
    // Undoes the escaping of one raw frame into the work buffer. A broken
    // sequence is logged as an error entry of GrabPack and gives false.
    template <size_t N>
    bool _Unescape(const uint8_t* raw, size_t size, uint8_t escape, const SEscape (&codes)[N])
    {
        return _Unescape(raw, size, escape, codes, N);
    }
    bool _Unescape(const uint8_t* raw, size_t size, uint8_t escape, const SEscape* codes, size_t count);
    // Undoes the escaping of a frame's first bytes, at most `max` of them,
    // into `out`, quietly: how many came whole (an escape byte at the end
    // waits for its code), or -1 for a broken sequence.
    template <size_t N>
    static int _UnescapeStart(const uint8_t* raw, size_t size, uint8_t escape, const SEscape (&codes)[N], uint8_t* out,
                              size_t max)
    {
        return _UnescapeStart(raw, size, escape, codes, N, out, max);
    }
    static int _UnescapeStart(const uint8_t* raw, size_t size, uint8_t escape, const SEscape* codes, size_t count,
                              uint8_t* out, size_t max);
    // Undoes the escaping of a whole frame into `out`, quietly; false for a
    // broken sequence.
    template <size_t N>
    static bool _UnescapeQuietly(const uint8_t* raw, size_t size, uint8_t escape, const SEscape (&codes)[N],
                                 std::vector<uint8_t>& out)
    {
        out.resize(size);
        const int n = _UnescapeStart(raw, size, escape, codes, N, out.data(), size);
        // An escape byte at the end waits for its code in a frame start only.
        if (n < 0 || (size != 0 && raw[size - 1] == escape && (size < 2 || raw[size - 2] != escape)))
            return false;
        out.resize(static_cast<size_t>(n));
        return true;
    }

    // Memory request header into the work buffer: [bank, area, length, address].
    void _PutMemHeader(uint8_t bank, CtrMemType area, uint64_t memAddr, uint64_t length);

    const char* m_logContext;
    std::vector<uint8_t> m_workBuf;    // unstuffed frame body; request data scratch
    std::vector<uint8_t> m_sendBuf;    // the encoded request frame
    std::vector<uint8_t> m_replyData;  // last reply after its command byte
    uint8_t m_replyCmd = 0;
    bvt_status m_status = BVT_OK;
    // See "pairing of replies". The key of the reply the last request awaits
    // and of the last reply taken.
    uint64_t m_requestKey = 0;
    uint64_t m_replyKey = 0;
    // The payload length a good reply to the last request has, in a format
    // that pairs by length too (m_lengthPairs): a memory read returns exactly
    // the bytes asked for. -1: any length. Building a request sets it back to
    // -1 (_AwaitReply), so a read sets it after its request is built.
    long m_awaitedLength = -1;
    bool m_lengthPairs = false;
    int m_format = 0;           // kFormat...
    int m_awaitedChannel = -1;  // the channel of the request built last, where the format has one
    int m_replyChannelSeen = -1;

private:
    void _LogFrameErrorSummary(uint32_t count);

    CLogBurst m_frameErrors{kFrameErrorsLogged, kFrameErrorsPerSummary};

protected:
    // Scratch of _ReadMark (a broken frame's body).
    mutable std::vector<uint8_t> m_markBuf;

private:
    uint64_t m_garbage = 0;  // see GarbageSeen
};

// An error entry of frame decoding, naming the decoding step and the line.
#define CVT_FRAME_ERROR(function, ...) _LogFrameError(function, __LINE__, __VA_ARGS__)
