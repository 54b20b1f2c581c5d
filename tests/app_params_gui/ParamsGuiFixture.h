// The parameter dialogs against the real library and an emulated controller:
// a controller of a chosen model and capabilities, the handle a dialog is
// given (as the controller window would give it), finding the dialogs'
// controls, and comparing the emulated controller's memory before and after
// a write.
#pragma once

#include "BvtBinding.h"
#include "GuiEmuFixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace paramsgui {

namespace el = emu::line;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kMain = el::kAreaMain;
constexpr std::uint8_t kClockArea = el::kAreaClock;

// Models as the library tells their capabilities apart: code 0x2F has the
// exit bank, 0x24 with firmware 3 power control, 0x25 with firmware 2.5 and
// later the old emergency-open switch.
constexpr int kExitBankModel = BVT_CTR_MODEL_Q4T_NET_16K;
constexpr int kPowerModel = BVT_CTR_MODEL_CORVIX_II_NET;
constexpr int kPlainModel = BVT_CTR_MODEL_Q4T_NET;

inline el::ControllerConfig Model(int model, std::uint32_t addCaps = 0, std::uint32_t dropCaps = 0)
{
    el::ControllerConfig c = el::ControllerConfig::ForModel(model, 1000, 2);
    c.caps = (c.caps | addCaps) & ~dropCaps;
    return c;
}

// `after` equals `before` but for the bytes listed (address, value).
inline void ExpectOnlyChanged(const Bytes& before, const Bytes& after,
                              std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes)
{
    ASSERT_EQ(before.size(), after.size());
    Bytes expect = before;
    for (const auto& [address, value] : changes)
    {
        ASSERT_LT(address, expect.size());
        expect[address] = value;
    }
    for (std::size_t i = 0; i < expect.size(); ++i)
        EXPECT_EQ(int{after[i]}, int{expect[i]}) << "byte " << i;
}

inline Bytes From(const Bytes& bytes, std::size_t first)
{
    return Bytes(bytes.begin() + static_cast<long>(first), bytes.end());
}

inline std::uint8_t Bcd(int n)
{
    return static_cast<std::uint8_t>((n / 10) << 4 | n % 10);
}

// The 8-byte memory cell of a time zone: days, BCD times, three zero bytes.
inline Bytes ZoneCell(std::uint8_t days, int bh, int bm, int eh, int em)
{
    return {days, Bcd(bh), Bcd(bm), Bcd(eh), Bcd(em), 0, 0, 0};
}

class ParamsGuiTest : public guitest::GuiEmuFixture
{
protected:
    // kFailFast: a controller that stops answering fails a request at once
    // (one attempt, a short time-out), for the tests of failures.
    static constexpr bool kFailFast = true;

    void StartWith(const el::ControllerConfig& controller, bool failFast = false)
    {
        ctremu::CtrEmuConfig cfg;
        cfg.controllers = {controller};
        if (failFast)
        {
            cfg.requestTimeout = 200;
            cfg.requestAttempts = 1;
        }
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
    }

    // A dialog filled as the controller window fills it: Init with the
    // window's handle (closed here; the dialog keeps a clone of its own).
    template <class W>
    void InitDialog(W& w)
    {
        bvt::CController owner(CloneCtr());
        w.Init(owner);
    }

    static bvt_controller_options Options(bvt_handle h)
    {
        bvt_controller_options o{};
        EXPECT_EQ(bvt_controller_get_options(h, &o), BVT_OK);
        return o;
    }
};

// Controls found by what a user sees.
template <class T>
T* Named(Gtk::Widget& root, const std::string& name)
{
    return dynamic_cast<T*>(guitest::FindByName(root, name));
}

inline Gtk::CheckButton* Check(Gtk::Widget& root, const std::string& label)
{
    return guitest::Find<Gtk::CheckButton>(root, [&](Gtk::CheckButton& c) { return c.get_label().raw() == label; });
}

inline Gtk::Frame* Frame(Gtk::Widget& root, const std::string& label)
{
    return guitest::Find<Gtk::Frame>(root, [&](Gtk::Frame& f) { return f.get_label().raw() == label; });
}

// The dialog's message box while one is shown.
inline Gtk::MessageDialog* ShownMessageBox()
{
    for (Gtk::Window* w : guitest::ShownWindows())
        if (auto* box = dynamic_cast<Gtk::MessageDialog*>(w))
            return box;
    return nullptr;
}

inline std::string MessageText(Gtk::MessageDialog& box)
{
    return box.property_text().get_value();
}

}  // namespace paramsgui
