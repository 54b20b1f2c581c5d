#pragma once

#include <netinet/in.h>
#include <string>

#include "ports/CCvtPort.h"

// An IP converter over TCP: the bytes travel as Telnet NVT data and the line
// speed is passed with the RFC 2217 SET-BAUDRATE command. Carries the
// connection to a converter in server mode, the connection of a converter that
// called in, and the connection through a converter server.
class CCvtTcpPort : public CCvtPort
{
public:
    static constexpr uint8_t kIAC = 0xFF;
    static constexpr uint8_t kSB = 0xFA;
    static constexpr uint8_t kSE = 0xF0;
    static constexpr uint8_t kWILL = 0xFB;
    static constexpr uint8_t kWONT = 0xFC;
    static constexpr uint8_t kDO = 0xFD;
    static constexpr uint8_t kDONT = 0xFE;
    static constexpr uint8_t kComPortOption = 0x2C;
    static constexpr uint8_t kSetBaudrate = 0x01;
    // The most bytes a sub-negotiation holds after its IAC SB, its closing
    // IAC SE included. The converters' own (RFC 2217 answers) hold a few
    // bytes; a longer one is data of a converter that does not escape 0xFF,
    // where 0xFF 0xFA opened a sub-negotiation by chance and no 0xFF 0xF0
    // may ever come: it ends there and what follows is data again.
    static constexpr size_t kMaxSubnegBytes = 256;

    CCvtTcpPort();
    ~CCvtTcpPort() override;

    void Open() override;
    void Close() override;

protected:
    // A request goes out as soon as it is written, also right after one
    // that got no reply (whose bytes the converter has not yet acknowledged):
    // no small-segment delay waits for that acknowledgement.
    void _Attached() override;

public:
    void SetConfig(uint32_t baud, bool twoStopBits) override;
    bool Send(const void* data, size_t len) override;
    void Clear() override;
    size_t GetInCount() override;
    bool Receive() override;
    void ProcessSendEvent() override;
    void ProcessReceiveEvent() override;
    void ProcessConnectionClosedEvent() override;
    bool CheckConnect() override;

    void Swap(CCvtTcpPort& other);

    // Data with every 0xFF doubled.
    static void EncodeNvtData(const void* data, size_t len, std::vector<uint8_t>& out);
    // One byte: IAC and the byte; two or more: IAC SB, the bytes (0xFF doubled), IAC SE.
    static void EncodeNvtCommand(const void* data, size_t len, std::vector<uint8_t>& out);

protected:
    ssize_t _WriteOnce(const uint8_t* data, size_t len) override;

private:
    void _CheckConnecting();
    void _SendBaud(uint32_t baud);
    void _DoSend();
    bool _AddInData(const uint8_t* data, size_t n);
    void _ResetDecoder();

    uint8_t m_readBuf[1024];
    // Telnet decoder state, kept across reads so that a command split between
    // two reads decodes as if it had come in one; Open and Clear start it
    // afresh.
    bool m_iacSeen = false;
    bool m_inSubneg = false;
    // After IAC WILL/WONT/DO/DONT the option byte belongs to the command too.
    bool m_optionNext = false;
    // Bytes taken in since the open sub-negotiation's IAC SB.
    size_t m_subnegBytes = 0;
};

// Dotted text of an IPv4 socket address; empty when it cannot be rendered.
std::string GetSocketAddressStr(const sockaddr_in& addr);
