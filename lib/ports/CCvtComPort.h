#pragma once

#include "ports/CCvtPort.h"

// A USB converter seen as a serial device node: opened exclusively, raw 8 data
// bits without parity, any integral speed, one or two stop bits, non-blocking.
class CCvtComPort : public CCvtPort
{
public:
    CCvtComPort();
    ~CCvtComPort() override;

    void Open() override;
    void Close() override;
    void SetConfig(uint32_t baud, bool twoStopBits) override;
    bool Send(const void* data, size_t len) override;
    void Clear() override;
    size_t GetInCount() override;
    bool Receive() override;
    bool InputWaiting() override;
    void ProcessSendEvent() override;
    void ProcessReceiveEvent() override;
    void ProcessConnectionClosedEvent() override;
    bool CheckConnect() override;

    void Swap(CCvtComPort& other) { CCvtPort::Swap(other); }

private:
    // Applies speed, stop bits and raw mode to the open descriptor.
    void UpdaterConfig();

    uint8_t m_readBuf[1024];
};
