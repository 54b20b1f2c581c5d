/*
 * Emulates the firmware-upload receivers of two converter kinds. IpConverterFirmware takes
 * messages that start with a two-byte little-endian block number: block 0 starts an upload, each
 * data block is answered with the number of the block it wants next, and 0xFFFF ends the upload.
 * UsbConverterBootloader begins after Enter and asks for fixed-size blocks with "ASK" texts. It
 * decodes 0xC0-terminated, 0xDB-escaped frames from the byte stream, then takes one final block of
 * a separate size. Config fields inject refusals, silence, repeats and stalls. Every public method
 * locks a recursive mutex, which can be shared with the owner so both are serialised together.
 */
#include "emu/line/ConverterFirmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu::line {

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
// Uses the caller's mutex when one is given, otherwise creates a private one.
std::shared_ptr<std::recursive_mutex> OwnIfNone(std::shared_ptr<std::recursive_mutex> m)
{
    return m ? std::move(m) : std::make_shared<std::recursive_mutex>();
}
}  // namespace

// ---------------------------------------------------------------- network converters

IpConverterFirmware::IpConverterFirmware(std::shared_ptr<std::recursive_mutex> mutex)
    : m_mutex(OwnIfNone(std::move(mutex)))
{}

void IpConverterFirmware::SetConfig(const Config& config)
{
    Lock l(*m_mutex);
    m_cfg = config;
}
// Only inspects the message and changes no state. Messages shorter than two bytes are never
// refused, and refuseAtBlock applies only when it is positive.
bool IpConverterFirmware::Refuses(const std::vector<uint8_t>& data) const
{
    Lock l(*m_mutex);
    if (data.size() < 2)
        return false;
    int b = data[0] | data[1] << 8;
    return (m_cfg.refuseStart && b == 0) || (m_cfg.refuseAtBlock > 0 && b == m_cfg.refuseAtBlock);
}
bool IpConverterFirmware::Started() const
{
    Lock l(*m_mutex);
    return m_started;
}
bool IpConverterFirmware::Finished() const
{
    Lock l(*m_mutex);
    return m_finished;
}
std::vector<uint8_t> IpConverterFirmware::Image() const
{
    Lock l(*m_mutex);
    return m_image;
}
int IpConverterFirmware::BlocksReceived() const
{
    Lock l(*m_mutex);
    return m_blocks;
}

// nullopt means the converter sends no answer.
std::optional<std::vector<uint8_t>> IpConverterFirmware::OnLine(const std::vector<uint8_t>& data)
{
    Lock l(*m_mutex);
    if (data.size() < 2)
        return std::nullopt;
    uint16_t b = static_cast<uint16_t>(data[0] | data[1] << 8);
    if (b == 0xFFFF)
    {  // end: nothing is answered, the converter restarts
        // The upload counts as finished only if a start was seen; m_started stays set.
        m_finished = m_started;
        return std::nullopt;
    }
    // Encodes the wanted block number little-endian, so ask(1) is {1, 0}.
    auto ask = [](uint16_t next) {
        return std::vector<uint8_t>{static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8)};
    };
    if (b == 0)
    {  // start
        if (m_cfg.silentStart)
            return std::nullopt;
        m_started = true;
        m_finished = false;
        m_repeated = false;
        m_blocks = 0;
        m_image.clear();
        return ask(1);
    }
    // Data blocks before a start, and the configured silent block, are dropped without storing
    // anything.
    if (!m_started)
        return std::nullopt;
    if (static_cast<int>(b) == m_cfg.silentAtBlock)
        return std::nullopt;
    // Block b lands at (b-1)*kBlockSize, for example block 3 at 2*kBlockSize. The image grows with
    // zero fill to cover it, so blocks may arrive in any order and a resent block overwrites the
    // earlier copy.
    size_t offset = (static_cast<size_t>(b) - 1) * kBlockSize;
    size_t n = data.size() - 2;
    if (m_image.size() < offset + n)
        m_image.resize(offset + n);
    std::copy(data.begin() + 2, data.end(), m_image.begin() + static_cast<long>(offset));
    // Counts every received block, repeats included.
    ++m_blocks;
    // The configured block is asked for once more, on its first arrival only.
    if (static_cast<int>(b) == m_cfg.repeatBlock && !m_repeated)
    {
        m_repeated = true;
        return ask(b);
    }
    return ask(static_cast<uint16_t>(b + 1));
}

// Clears upload progress only; the Config is kept.
void IpConverterFirmware::Reset()
{
    Lock l(*m_mutex);
    m_started = m_finished = m_repeated = false;
    m_blocks = 0;
    m_image.clear();
}

// ---------------------------------------------------------------- USB converters

UsbConverterBootloader::Config UsbConverterBootloader::ForImage(const std::vector<uint8_t>& image, uint32_t blockSize)
{
    // The image's last eight bytes hold the final-block size (at n-8) and the area size (at n-4),
    // both little-endian. Images shorter than eight bytes, or a zero block size, return with only
    // blockSize set.
    Config c;
    c.blockSize = blockSize;
    size_t n = image.size();
    if (n < 8 || blockSize == 0)
        return c;
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
                                     static_cast<uint32_t>(image[at + 3]) << 24);
    };
    uint32_t area = u32(n - 4);
    uint32_t fin = u32(n - 8);
    c.finalSize = fin;
    // Ordinary blocks cover the area before the final block, but never reach
    // past the end of the area.
    if (area >= fin + 8)
        c.blocks = std::min((area - fin - 8 + blockSize - 1) / blockSize, area / blockSize);
    return c;
}

// The size is in hex and the block number is three decimal digits modulo 1000, ended by CR: size
// 256, block 5 gives "ASK100 005\r".
std::string UsbConverterBootloader::AskText(uint32_t size, uint32_t block)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "ASK%X %03u\r", size, block % 1000);
    return buf;
}

std::vector<uint8_t> UsbConverterBootloader::_Ask()
{
    // Once all ordinary blocks are in, the final block is asked for under block number 999.
    std::string t = m_next < m_cfg.blocks ? AskText(m_cfg.blockSize, m_next) : AskText(m_cfg.finalSize, 999);
    return {t.begin(), t.end()};
}

UsbConverterBootloader::UsbConverterBootloader(std::shared_ptr<std::recursive_mutex> mutex)
    : m_mutex(OwnIfNone(std::move(mutex)))
{}

void UsbConverterBootloader::SetConfig(const Config& config)
{
    Lock l(*m_mutex);
    m_cfg = config;
}
void UsbConverterBootloader::Arm(bool armed)
{
    Lock l(*m_mutex);
    m_armed = armed;
}
bool UsbConverterBootloader::Armed() const
{
    Lock l(*m_mutex);
    return m_armed;
}
bool UsbConverterBootloader::Active() const
{
    Lock l(*m_mutex);
    return m_active;
}
bool UsbConverterBootloader::Finished() const
{
    Lock l(*m_mutex);
    return m_finished;
}
std::vector<uint8_t> UsbConverterBootloader::Blocks() const
{
    Lock l(*m_mutex);
    return m_blocks;
}
std::vector<uint8_t> UsbConverterBootloader::FinalBlock() const
{
    Lock l(*m_mutex);
    return m_final;
}
int UsbConverterBootloader::ProgRepeats() const
{
    Lock l(*m_mutex);
    return m_progRepeats;
}

// Silent mode answers nothing. A repeated Enter during an upload counts as a PROG repeat and
// re-asks the current block without losing progress. Otherwise the block buffer is zeroed to
// blocks*blockSize.
std::vector<uint8_t> UsbConverterBootloader::Enter()
{
    Lock l(*m_mutex);
    if (m_cfg.silent)
        return {};
    if (m_active)
    {
        ++m_progRepeats;
        return _Ask();
    }
    m_active = true;
    m_finished = false;
    m_next = 0;
    m_raw.clear();
    m_blocks.assign(static_cast<size_t>(m_cfg.blocks) * m_cfg.blockSize, 0);
    m_final.clear();
    return _Ask();
}

std::vector<uint8_t> UsbConverterBootloader::OnBytes(const uint8_t* data, size_t size)
{
    Lock l(*m_mutex);
    std::vector<uint8_t> out;
    // Processing stops mid-buffer once the final block ends the upload; the remaining bytes are
    // ignored.
    for (size_t i = 0; i < size && m_active; ++i)
    {
        uint8_t b = data[i];
        // The CR that may follow a repeated PROG frame is dropped, so it does not start the next
        // frame.
        if (m_skipCR)
        {
            m_skipCR = false;
            if (b == 0x0D)
                continue;
        }
        if (b != 0xC0)
        {
            m_raw.push_back(b);
            continue;
        }
        std::vector<uint8_t> block;
        for (size_t k = 0; k < m_raw.size(); ++k)
        {
            // 0xDB 0xDC decodes to 0xC0 and 0xDB 0xDD to 0xDB; any other follower is kept as is. A
            // trailing lone 0xDB is kept raw.
            if (m_raw[k] == 0xDB && k + 1 < m_raw.size())
            {
                uint8_t c = m_raw[++k];
                block.push_back(c == 0xDC ? 0xC0 : c == 0xDD ? 0xDB : c);
            }
            else
            {
                block.push_back(m_raw[k]);
            }
        }
        m_raw.clear();
        // The host may repeat its "PROG" before it has seen the first "ASK".
        if (block.size() == 4 && std::memcmp(block.data(), "PROG", 4) == 0)
        {
            ++m_progRepeats;
            m_skipCR = true;
            auto a = _Ask();
            out.insert(out.end(), a.begin(), a.end());
            continue;
        }
        // After the last ordinary block, only a frame of exactly finalSize is accepted.
        bool final = m_next >= m_cfg.blocks;
        uint32_t want = final ? m_cfg.finalSize : m_cfg.blockSize;
        if (block.size() == want)
        {
            if (final)
            {
                m_final = block;
                m_active = false;
                m_finished = true;
                continue;
            }
            std::copy(block.begin(), block.end(), m_blocks.begin() + static_cast<long>(m_next * m_cfg.blockSize));
            // The stall block is still stored and counted, but no further ASK is sent.
            if (static_cast<int>(m_next) == m_cfg.stallAtBlock)
            {
                ++m_next;
                continue;  // stalls: asks for nothing more
            }
            ++m_next;
        }
        auto a = _Ask();  // a block of the wrong size is asked for again
        out.insert(out.end(), a.begin(), a.end());
    }
    return out;
}

// Leaves m_cfg and the armed flag as they are.
void UsbConverterBootloader::Reset()
{
    Lock l(*m_mutex);
    m_active = m_finished = m_skipCR = false;
    m_next = 0;
    m_progRepeats = 0;
    m_raw.clear();
    m_blocks.clear();
    m_final.clear();
}

}  // namespace emu::line
