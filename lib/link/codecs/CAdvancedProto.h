// Advanced-mode frame codec: every request and reply is one text line ended by
// CR. The first character is raw (the channel of a request, the type of a
// reply); the bytes follow in groups of five characters per four bytes, made
// so that no character is a CR. An 8-byte header (checksum, length, version,
// sequence number, command, 24-bit value) opens every line; the converter
// echoes the sequence number, which is how replies are matched to requests.
#pragma once

#include "link/codecs/CCvtProto.h"

class CAdvancedProto : public CCvtProto
{
public:
    // Raw first character of a request line.
    enum class Channel : uint8_t
    {
        Firmware = 29,  // converter firmware
        CtrCmd = 31,    // controller command
        CtrList = 32    // controller list and controller information
    };
    // Type character of an error reply line.
    static constexpr uint8_t kErrorLine = 2;

    CAdvancedProto();

    void GetCtrInfo(uint8_t address, bool eLock) override;
    void GetCtrInfoByVardekAddr(uint16_t vardekAddr, bool eLock) override;
    void GetCtrLine(uint16_t vardekAddr, bool eLock, uint8_t line) override;
    void SetCtrAddressByVardekAddr(uint16_t vardekAddr, bool eLock, uint8_t newAddress) override;
    void CheckCtrAddressByVardekAddr(uint16_t vardekAddr, bool eLock) override;
    void CtrCmdRequest(uint8_t address, CtrCmd cmd, const uint8_t* data, size_t length) override;
    void CtrCmdByVardekAddr(uint16_t vardekAddr, CtrCmd cmd, const uint8_t* data, size_t length) override;
    // Answers with the last reply's command, value and sequence number.
    void ReplyToCtr(const uint8_t* data, size_t length) override;
    // Refused unless the payload starts with 'U'.
    bool CheckNack() const override;
    // An LF left over from a converter that ends its lines with CR LF is no
    // reply's start.
    bool HoldsFrameStart(const std::vector<uint8_t>& input) const override;
    // The request built last, once more under the next sequence number.
    bool Renumber() override;
    // A line states its length in one byte, so a data block shares 255
    // bytes with the line header and the block's own header.
    size_t MaxProgData() const override;

    // The list of controllers behind the converter.
    void GetCtrs();
    // The 13-byte bitmap of present controllers (bit i: network address i + 2).
    bool DecodeGetCtrs(uint8_t (&bitmap)[13]) const;
    // Reply to GetCtrInfo.
    bool DecodeCtrInfo(uint8_t& modelCode, int& serialNumber, uint32_t& version, uint32_t& bankSize,
                       bvt_pass_point_type& passPoint, uint32_t& mask, uint32_t& flags) const;

    // Next sequence number, then one request line. Used by the builders and
    // by converter firmware writing (channel 29). A line whose header and data
    // exceed 255 bytes cannot state its length: refused with 9.
    void _BuildCmd(Channel channel, uint8_t cmd, uint32_t value, const uint8_t* data, size_t length);

    // One data line (type character and groups, no CR): 0 or 21. `seqRead`
    // (when given) tells whether the line decoded as far as its sequence
    // number: a line too short or stating a length it does not hold says
    // nothing, not even whose reply it is; one whose checksum fails does.
    bvt_status DecodeCvtPack(const uint8_t* line, size_t length, bool* seqRead = nullptr);
    // The text of an error line after its type character: 23 for "HC"
    // (no controller at the address), else 22.
    static bvt_status DecodeErrorPack(const uint8_t* text, size_t length);

    // Four bytes to five request characters, and five reply characters to four bytes.
    static void _EncodeCvt4to5(const uint8_t* in, uint8_t* out);
    static void _DecodeCvt5to4(const uint8_t* in, uint8_t* out);

    uint8_t GetVersion() const { return m_version; }
    uint8_t GetSentSeq() const { return m_sentSeq; }
    uint8_t GetReplySeq() const { return m_replySeq; }
    uint8_t GetReplyType() const { return m_replyType; }
    uint8_t GetReplyVersion() const { return m_replyVersion; }
    uint32_t GetReplyValue() const { return m_replyValue; }

protected:
    bool _FindFrame(const std::vector<uint8_t>& input, size_t from, SRawFrame& frame) const override;
    bool _TakeFrame(const uint8_t* raw, size_t size) override;
    bool _ReadMark(const uint8_t* line, size_t size, bool whole, SReplyMark& mark) const override;

private:
    void _EncodePack(uint8_t version, uint8_t seq, Channel channel, uint8_t cmd, uint32_t value, const uint8_t* data,
                     size_t length);
    static size_t _RequestHeaderSize(Channel channel, uint8_t cmd);
    // The text of a line of type 2 is the converter's identification, not an
    // error: it names a serial number.
    static bool _IsIdentificationLine(const uint8_t* text, size_t length);

    uint8_t m_version = 5;
    uint8_t m_sentSeq = 0;
    uint8_t m_replySeq = 0;
    uint8_t m_replyType = 0;
    uint8_t m_replyVersion = 0;
    uint32_t m_replyValue = 0;
    std::string m_logText;
    // The request built last (Renumber).
    Channel m_lastChannel = Channel::CtrCmd;
    uint8_t m_lastCmd = 0;
    uint32_t m_lastValue = 0;
    std::vector<uint8_t> m_lastData;
};
