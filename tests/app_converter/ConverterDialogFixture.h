// The converter window's in-process test fixture: the emulated converter
// with two controllers, the window handed a converter as the converter list
// window hands it over, and readers of what the window shows.
#pragma once

#include "ConverterDialog.h"

#include "BvtBinding.h"
#include "ConverterSettings.h"
#include "FileUtils.h"
#include "GuiEmuFixture.h"

#include <filesystem>
#include <unistd.h>

namespace cvtgui {

using namespace guitest;
using Rows = std::vector<std::vector<std::string>>;

constexpr int kCvtSerial = 4321;  // the fixture's converter

class ConverterDialogTest : public GuiEmuFixture
{
protected:
    void SetUp() override
    {
        GuiEmuFixture::SetUp();
        m_settings = ConverterSettingsPath(GetExecutablePath(), kCvtSerial);
        std::filesystem::remove(m_settings);
    }
    void TearDown() override
    {
        GuiEmuFixture::TearDown();
        std::filesystem::remove(m_settings);
    }

    // The emulated converter with its controllers; no controller handle of
    // the fixture's own, and its automatic scan off until the window wants it.
    void StartEmu(ctremu::Format format = ctremu::Format::Normal,
                  std::vector<emu::line::ControllerConfig> controllers = {
                      emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1000, 2),
                      emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET_16K, 2000, 5)})
    {
        ctremu::CtrEmuConfig cfg;
        cfg.format = format;
        cfg.controllers = std::move(controllers);
        cfg.openController = false;
        cfg.quietPolls = false;
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
        m_port = "127.0.0.1:" + std::to_string(EmuCvt().TcpServerPort());
        // A short poll scan: it waits its time-out out on every empty address.
        bvt_converter_options o = LibraryOptions();
        o.poll_last_address = 10;
        o.poll_timeout = 50;
        ASSERT_EQ(bvt_converter_set_options(Cvt(), &o), BVT_OK);
    }

    // What the converter list window does when it opens a converter: a
    // handle of its own, connected, handed over; the window shown.
    void Hand(CConverterDialog& w)
    {
        bvt_handle h = nullptr;
        ASSERT_EQ(bvt_get_converter(BVT_PORT_IP_SERVER, m_port.c_str(), &h), BVT_OK);
        bvt::CConverter converter(h);
        ASSERT_EQ(bvt_converter_connect(converter, 0), BVT_OK);
        w.SetConverter(converter);
        EXPECT_FALSE(converter);
        ASSERT_TRUE(ShowAndWait(w));
    }
    CConverterDialog& Open()
    {
        auto& w = MakeWindow<CConverterDialog>();
        Hand(w);
        return w;
    }
    // And when the window is hidden.
    static void Hide(CConverterDialog& w)
    {
        bvt::CConverter none;
        w.SetConverter(none);
        w.set_visible(false);
    }

    static Gtk::ColumnView& View(Gtk::Window& w) { return *Find<Gtk::ColumnView>(w); }
    static std::string Status(Gtk::Window& w)
    {
        auto* frame = Find<Gtk::Frame>(w);
        return frame ? Find<Gtk::Label>(*frame->get_child())->get_text() : "";
    }
    static Gtk::PopoverMenu& Menu(Gtk::Window& w) { return *Find<Gtk::PopoverMenu>(w); }
    template <class T>
    static T State(Gtk::Window& w, const char* action)
    {
        T value{};
        static_cast<CConverterDialog&>(w).GetMenuActions()->get_action_state(action, value);
        return value;
    }
    bvt_converter_options LibraryOptions()
    {
        bvt_converter_options o{};
        EXPECT_EQ(bvt_converter_get_options(Cvt(), &o), BVT_OK);
        return o;
    }

    std::string m_port;
    std::string m_settings;
};

}  // namespace cvtgui
