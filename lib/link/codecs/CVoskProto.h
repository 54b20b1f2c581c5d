// Normal-mode frame codec, also spoken by plain USB converters.
//
// Request: FA, channel, address (one byte below channel 32, else two,
// little-endian), command, data, XOR checksum, F5; every byte between the
// markers is stuffed (FA -> FF 01, F5 -> FF 02, FF -> FF 03). A reply carries
// two leading bytes before its channel; its payload is the data between the
// command and the checksum. Replies are matched to requests by address and
// command, and a memory read's reply by its length too.
#pragma once

#include "link/codecs/CCvtProto.h"

class CVoskProto : public CCvtProto
{
public:
    enum class Channel : uint8_t
    {
        CtrCmd = 1,       // controller command by network address
        Vardek = 32,      // by serial-number address, information, range scan
        VardekAddr = 33,  // address change and check by serial-number address
        TolvaNet = 39,    // sub-controllers of a TolvaNet controller
        ELock = 48        // channels 32 and 33 for electronic locks
    };

    CVoskProto();

    void GetCtrInfo(uint8_t address, bool eLock) override;
    void GetCtrInfoByVardekAddr(uint16_t vardekAddr, bool eLock) override;
    void GetCtrLine(uint16_t vardekAddr, bool eLock, uint8_t line) override;
    void SetCtrAddressByVardekAddr(uint16_t vardekAddr, bool eLock, uint8_t newAddress) override;
    void CheckCtrAddressByVardekAddr(uint16_t vardekAddr, bool eLock) override;
    void CtrCmdRequest(uint8_t address, CtrCmd cmd, const uint8_t* data, size_t length) override;
    void CtrCmdByVardekAddr(uint16_t vardekAddr, CtrCmd cmd, const uint8_t* data, size_t length) override;
    void ReplyToCtr(const uint8_t* data, size_t length) override;
    bool CheckNack() const override { return m_status == BVT_E_REFUSED; }

    // Every controller whose serial-number address lies in [from, to] answers.
    void ScanRange(uint16_t from, uint16_t to, bool eLock);
    // The byte that ends every frame (stuffing keeps it out of a frame).
    virtual bool IsFrameEnd(uint8_t byte) const;
    void ScanTolvaNetCtrs(uint16_t vardekAddr);
    void GetTolvaNetCtrSn(uint16_t vardekAddr, uint8_t index);

    // Reply to GetCtrInfo.
    bool DecodeCtrInfo(uint8_t& modelCode, int& serialNumber, uint32_t& version, uint8_t& lineCount,
                       bool& bootloader) const;
    // ok: the controller reports a sub-network (first byte not 0); count: its size.
    bool DecodeScanTolvaNetCtrs(bool& ok, uint8_t& count) const;
    bool DecodeGetTolvaNetCtrSn(uint16_t& serialNumber) const;

    uint32_t GetExpectedKey() const { return static_cast<uint32_t>(m_requestKey); }
    uint32_t GetReplyChannel() const { return m_replyChannel; }
    uint32_t GetReplyKey() const { return static_cast<uint32_t>(m_replyKey); }

protected:
    explicit CVoskProto(const char* logContext);

    virtual void _EncodePack(Channel channel, uint16_t address, uint8_t cmd, const void* data, size_t length);
    // Names the awaited reply (address << 16 | command) and encodes the frame.
    void _BuildCmd(Channel channel, uint16_t address, uint8_t cmd, const void* data, size_t length);

    static Channel _VardekChannel(bool eLock) { return eLock ? Channel::ELock : Channel::Vardek; }
    static bool _HasWideAddress(uint32_t channel) { return channel > 31; }
    // The reply key of a decoded reply's address and command.
    static uint64_t _KeyOf(uint32_t address, uint8_t cmd) { return static_cast<uint64_t>(address) << 16 | cmd; }

    bool _FindFrame(const std::vector<uint8_t>& input, size_t from, SRawFrame& frame) const override;
    bool _TakeFrame(const uint8_t* raw, size_t size) override;
    int _StartMarker() const override;
    bool _ReadMark(const uint8_t* raw, size_t size, bool whole, SReplyMark& mark) const override;
    // The mark of an unescaped body whose channel (or Pelso type) byte is at
    // `channelAt`.
    bool _MarkOfBody(const uint8_t* body, size_t size, bool whole, size_t channelAt, SReplyMark& mark) const;
    // _ReadMark of a format with these escapes.
    template <size_t N>
    bool _ReadMarkWith(const uint8_t* raw, size_t size, bool whole, uint8_t escape, const SEscape (&codes)[N],
                       size_t channelAt, SReplyMark& mark) const
    {
        if (whole)
            return _UnescapeQuietly(raw, size, escape, codes, m_markBuf) &&
                   _MarkOfBody(m_markBuf.data(), m_markBuf.size(), true, channelAt, mark);
        uint8_t start[8];
        const int got = _UnescapeStart(raw, size, escape, codes, start, sizeof start);
        return got >= 0 && _MarkOfBody(start, static_cast<size_t>(got), false, channelAt, mark);
    }
    // The channel a reply's channel byte names (a Pelso type names it in its
    // low five bits).
    virtual uint8_t _ChannelOf(uint8_t byte) const { return byte; }
    // The bytes of an acknowledge or refusal prefix whose second byte is `code`.
    virtual size_t _PrefixSize(uint8_t code) const;
    // The bytes after the payload (the Normal checksum).
    virtual size_t _TrailerSize() const { return 1; }

    // Stuffing: FF 01 for FA, FF 02 for F5, FF 03 for FF.
    static constexpr SEscape kEscapes[] = {{0x01, 0xFA}, {0x02, 0xF5}, {0x03, 0xFF}};

    uint32_t m_replyChannel = 0;
};
