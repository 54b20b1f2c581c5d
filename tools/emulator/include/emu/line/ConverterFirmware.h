// The two ways a converter takes new firmware.
//
// Network converters take 128-byte blocks in Advanced-mode lines on channel 29
// and answer each with the number of the block they want next
// (IpConverterFirmware, driven by the line). USB converters are switched into
// their bootloader by the raw text "PROG" C0 CR and then ask for blocks with
// "ASK" texts; the blocks come back escaped and ended by C0
// (UsbConverterBootloader: the line hands it the raw byte stream once armed,
// and a converter can also drive it directly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emu::line {

class IpConverterFirmware
{
public:
    static constexpr size_t kBlockSize = 128;

    struct Config
    {
        bool silentStart = false;  // the start line gets no answer
        bool refuseStart = false;  // the start line gets an error line
        int silentAtBlock = -1;    // the line carrying this block number gets no answer
        int repeatBlock = -1;      // after this block, ask for it once more
        int refuseAtBlock = -1;    // the line carrying this block number gets an error line
    };

    // Every accessor takes `mutex` (the line's), so a test thread may watch
    // while the converter's thread feeds the line.
    explicit IpConverterFirmware(std::shared_ptr<std::recursive_mutex> mutex = nullptr);

    void SetConfig(const Config& config);
    // Data bytes of one channel-29 line; the reply payload, or nothing for silence.
    std::optional<std::vector<uint8_t>> OnLine(const std::vector<uint8_t>& data);

    // An error line for this channel-29 line in place of an answer (a refused
    // start, or a refused block).
    bool Refuses(const std::vector<uint8_t>& data) const;
    bool Started() const;
    bool Finished() const;
    // The image as received: block B at (B - 1) x 128, up to the end of the last block.
    std::vector<uint8_t> Image() const;
    int BlocksReceived() const;
    void Reset();

private:
    std::shared_ptr<std::recursive_mutex> m_mutex;
    Config m_cfg;
    bool m_started = false;
    bool m_finished = false;
    bool m_repeated = false;
    int m_blocks = 0;
    std::vector<uint8_t> m_image;
};

class UsbConverterBootloader
{
public:
    struct Config
    {
        uint32_t blockSize = 128;  // S of the "ASK" texts
        uint32_t blocks = 0;       // ordinary blocks asked for (numbers 0 .. blocks-1)
        uint32_t finalSize = 0;    // size of the final block (number 999)
        bool silent = false;       // never answers "PROG"
        int stallAtBlock = -1;     // stops asking after receiving this block number
    };
    // Blocks and final block of a well-formed image: area length in the last
    // 4 bytes, final-block length in the 4 before, ordinary blocks of
    // blockSize covering the area up to the final block.
    static Config ForImage(const std::vector<uint8_t>& image, uint32_t blockSize = 128);

    explicit UsbConverterBootloader(std::shared_ptr<std::recursive_mutex> mutex = nullptr);

    void SetConfig(const Config& config);
    // Armed: the next "PROG" C0 CR on the Advanced line enters the bootloader.
    void Arm(bool armed);
    bool Armed() const;
    bool Active() const;
    bool Finished() const;

    // The "PROG" request as the line recognised it; returns the first "ASK".
    std::vector<uint8_t> Enter();
    // Raw bytes from the host while active; returns bytes for the host.
    std::vector<uint8_t> OnBytes(const uint8_t* data, size_t size);

    // Ordinary blocks at N x blockSize, and the final block.
    std::vector<uint8_t> Blocks() const;
    std::vector<uint8_t> FinalBlock() const;
    int ProgRepeats() const;
    void Reset();

    static std::string AskText(uint32_t size, uint32_t block);

private:
    std::vector<uint8_t> _Ask();
    std::shared_ptr<std::recursive_mutex> m_mutex;
    Config m_cfg;
    bool m_armed = false;
    bool m_active = false;
    bool m_finished = false;
    bool m_skipCR = false;
    uint32_t m_next = 0;
    int m_progRepeats = 0;
    std::vector<uint8_t> m_raw;
    std::vector<uint8_t> m_blocks;
    std::vector<uint8_t> m_final;
};

}  // namespace emu::line
