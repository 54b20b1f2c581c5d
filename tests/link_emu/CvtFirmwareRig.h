// An emulated converter in Advanced mode with its line, and a converter handle
// of the library on it: a network converter on 127.0.0.1 or a USB converter on
// a pseudo-terminal. Shared by the converter firmware tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"
#include "TestSupport.h"

namespace cvtfw {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

enum class Kind
{
    Network,
    Usb
};

// An image written under the sanitizers on a busy machine takes seconds:
// twice the shared default.
constexpr auto kFirmwareWait = 20s;

inline void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bytes that need escaping in the USB blocks and that stress the Advanced groups.
inline Bytes Pattern(size_t n, uint8_t salt = 0)
{
    static const uint8_t heavy[] = {0xC0, 0xDB, 0xDC, 0xDD, 0x0D, 0x0A, 0xFF, 0x00, 0x80, 0xCA};
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = i % 5 == 0 ? heavy[(i / 5) % sizeof(heavy)] : static_cast<uint8_t>(i * 7 + salt);
    return b;
}

// A USB image: 10 leading bytes outside the firmware area, `blocks` ordinary
// blocks of 128, a final block of `finalSize`, its length and the area length.
struct UsbImage
{
    Bytes image, blocks, final;
};
inline UsbImage MakeUsbImage(size_t blocks = 3, size_t finalSize = 20)
{
    UsbImage u;
    u.blocks = Pattern(blocks * 128, 1);
    u.final = Pattern(finalSize, 2);
    Bytes area = u.blocks;
    area.insert(area.end(), u.final.begin(), u.final.end());
    PutU32(area, static_cast<uint32_t>(finalSize));
    PutU32(area, static_cast<uint32_t>(area.size() + 4));
    u.image = Bytes(10, 0x11);
    u.image.insert(u.image.end(), area.begin(), area.end());
    return u;
}

class FirmwareRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
        SetTimeout(1000);
    }

    void TearDown() override
    {
        if (m_cmd)
            bvt_close_handle(m_cmd);
        if (m_h)
            bvt_close_handle(m_h);
        EXPECT_EQ(bvt_cleanup(), BVT_OK);
        m_cvt.reset();
    }

    static void SetTimeout(uint32_t ms)
    {
        // Two attempts, the library's default: the first identification after
        // a USB writing may meet the bootloader's unfinished line.
        bvt_options o{0, ms, 2};
        ASSERT_EQ(bvt_set_options(&o), BVT_OK);
    }

    // Starts the emulated converter and connects a handle to it.
    void Start(Kind kind, emu::CvtMode mode = emu::CvtMode::Advanced)
    {
        emu::ConverterConfig cfg;
        cfg.model = kind == Kind::Network ? emu::kModelQ4tWeb : emu::kModelUsbTolva;
        cfg.serial = 4321;
        cfg.mode = mode;
        m_cvt = std::make_unique<emu::Converter>(cfg);
        m_line = std::make_shared<emu::line::EmulatedLine>(emu::FrameFormat::Advanced);
        m_cvt->SetControllerLine(m_line);
        std::string name;
        bvt_port_type type;
        if (kind == Kind::Network)
        {
            name = "127.0.0.1:" + std::to_string(m_cvt->StartTcpServer());
            type = BVT_PORT_IP_SERVER;
        }
        else
        {
            name = m_cvt->StartPty();
            type = BVT_PORT_SERIAL;
        }
        ASSERT_EQ(bvt_get_converter(type, name.c_str(), &m_h), BVT_OK);
        ASSERT_EQ(bvt_converter_connect(m_h, 0), BVT_OK);
    }

    // Starts the asynchronous form and samples its progress until it ends.
    bvt_status Run(const Bytes& image, std::vector<size_t>* done = nullptr, size_t* total = nullptr)
    {
        EXPECT_EQ(bvt_converter_begin_set_firmware(m_h, image.data(), image.size(), &m_cmd), BVT_OK);
        bvt_status st = BVT_E_PENDING;
        EXPECT_TRUE(WaitUntil(
            [&] {
                size_t d = 0, t = 0;
                bvt_command_get_status(m_cmd, &st);
                bvt_command_get_progress(m_cmd, &d, &t);
                if (done && (done->empty() || done->back() != d))
                    done->push_back(d);
                if (total)
                    *total = t;
                return st != BVT_E_PENDING;
            },
            60s));
        return st;
    }

    bvt_status Wait()
    {
        bvt_status st = BVT_E_PENDING;
        EXPECT_TRUE(WaitUntil(
            [&] {
                bvt_command_get_status(m_cmd, &st);
                return st != BVT_E_PENDING;
            },
            kFirmwareWait));
        return st;
    }

    size_t Progress()
    {
        size_t d = 0, t = 0;
        bvt_command_get_progress(m_cmd, &d, &t);
        return d;
    }

    bvt_connection_status Status()
    {
        bvt_connection_status s = -1;
        EXPECT_EQ(bvt_converter_get_connection_status(m_h, &s), BVT_OK);
        return s;
    }

    // Channel-29 requests the emulated converter received.
    std::vector<emu::line::Request> FirmwareLines() const
    {
        std::vector<emu::line::Request> out;
        for (const auto& r : m_line->Requests())
            if (r.request.raw.empty() && r.request.channel == 29)
                out.push_back(r.request);
        return out;
    }

    bool SawProg() const
    {
        const Bytes got = m_cvt->Log().received;
        const Bytes prog{'P', 'R', 'O', 'G'};
        return std::search(got.begin(), got.end(), prog.begin(), prog.end()) != got.end();
    }

    std::unique_ptr<emu::Converter> m_cvt;
    std::shared_ptr<emu::line::EmulatedLine> m_line;
    bvt_handle m_h = nullptr;
    bvt_handle m_cmd = nullptr;
};

inline void ExpectRisesTo(const std::vector<size_t>& done, size_t total)
{
    ASSERT_FALSE(done.empty());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << "progress went back";
    EXPECT_EQ(done.back(), total);
}

}  // namespace cvtfw
