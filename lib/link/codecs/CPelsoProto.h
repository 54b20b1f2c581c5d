// Frame codec of the two Pelso converter models: the requests and replies of
// Normal mode in another envelope. A frame is checksum, type, address,
// command and data, escaped with the byte values of RFC 1055 framing
// (C0 -> DB DC, DB -> DB DD) and ended by one C0; there is no start marker.
// The checksum comes first and is additive: a request sums to 0 with 0x55
// added, a reply with 0xAA added. The type byte carries the line speed code
// and the channel. The reply payload holds no checksum byte.
#pragma once

#include "link/codecs/CVoskProto.h"

class CPelsoProto : public CVoskProto
{
public:
    CPelsoProto();

    // 6 at 57600 baud, else 3: the converter reads it from every request.
    void SetSpeed(uint32_t baud) { m_speedCode = baud == 57600 ? 6 : 3; }
    uint8_t GetSpeedCode() const { return m_speedCode; }

    bool IsFrameEnd(uint8_t byte) const override;

protected:
    void _EncodePack(Channel channel, uint16_t address, uint8_t cmd, const void* data, size_t length) override;
    // Replies are paired with requests as in Normal mode; only the envelope differs.
    bool _FindFrame(const std::vector<uint8_t>& input, size_t from, SRawFrame& frame) const override;
    bool _TakeFrame(const uint8_t* raw, size_t size) override;
    int _StartMarker() const override { return -1; }
    // The checksum, then the type byte, the address and the command: without
    // a start marker, any byte may start a frame here, so a few bytes of junk
    // rarely show a whole header.
    bool _ReadMark(const uint8_t* raw, size_t size, bool whole, SReplyMark& mark) const override;
    uint8_t _ChannelOf(uint8_t type) const override;
    size_t _PrefixSize(uint8_t /*code*/) const override { return 2; }
    size_t _TrailerSize() const override { return 0; }

private:
    // Escaping: DB DC for C0, DB DD for DB.
    static constexpr SEscape kSlipEscapes[] = {{0xDC, 0xC0}, {0xDD, 0xDB}};

    uint8_t m_speedCode = 3;
};
