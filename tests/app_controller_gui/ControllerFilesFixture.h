// The controller window with an emulated controller for the tests of its
// configuration files and firmware writing: the window opened on the
// fixture's controller, the message boxes it shows, and firmware files.
#pragma once

#include "ControllerDialog.h"
#include "GuiEmuFixture.h"
#include "HandlerGuard.h"

#include "../app_shell/TempDir.h"

#include <gtkmm/messagedialog.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ctrfiles {

using namespace guitest;
using namespace std::chrono_literals;
namespace line = emu::line;
using Bytes = std::vector<std::uint8_t>;

constexpr int kSerial = 1000;
constexpr std::uint8_t kProg = 254;
constexpr std::uint8_t kConfig = 13;  // an image with it is a write

// The window with the steps behind its file choosers open to the tests.
class CTestControllerDialog : public CControllerDialog
{
public:
    void ReadConfigImage() { _ReadConfigImage(); }
    void SaveConfigFile(const std::string& path) { _SaveConfigFile(path); }
    void LoadConfigFile(const std::string& path) { _LoadConfigFile(path); }
    void OfferFirmwareFile(const std::string& path) { _OfferFirmwareFile(path); }
};

inline Bytes RandomBytes(std::size_t n, unsigned seed)
{
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

inline void PutLe(Bytes& b, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A firmware file: lead bytes, the description block (type 0x25, version
// 3.10, serials 100-200 and 300, one line "Build 7"), and a programming block
// of `program` bytes whose last four are its size.
inline Bytes FirmwareFile(std::uint32_t program)
{
    Bytes file = RandomBytes(16, 1);
    Bytes d{0x25, 3, 10, 1, 0, 0, 0, 0};
    for (std::uint32_t v : {100u, 200u, 300u, 300u, 0u, 0u, 0xFFFFu, 0xFFFFu})
        PutLe(d, v, 2);
    PutLe(d, 7, 2);
    for (char c : std::string("Build 7"))
        d.push_back(static_cast<std::uint8_t>(c));
    PutLe(d, static_cast<std::uint32_t>(d.size() + 4), 4);
    file.insert(file.end(), d.begin(), d.end());
    const Bytes body = RandomBytes(program - 4, program);
    file.insert(file.end(), body.begin(), body.end());
    PutLe(file, program, 4);
    return file;
}

inline Bytes ProgrammingBlock(const Bytes& file, std::uint32_t program)
{
    return Bytes(file.end() - program, file.end());
}

inline const char kQuestion[] = "Данный файл содержит следующее описание:\n\n"
                                "Тип контроллера 25. Версия прошивки 3.10\n"
                                "Серийные номера контроллеров: (100-200),300\n\n"
                                "Build 7\n\n"
                                "Вы уверены что хотите установить эту прошивку?";

template <class T>
T* ShownWindowOf()
{
    for (Gtk::Window* w : ShownWindows())
        if (auto* t = dynamic_cast<T*>(w))
            return t;
    return nullptr;
}

inline bool ProgressShown()
{
    for (Gtk::Window* w : ShownWindows())
        if (w->get_title().raw() == "Прогресс")
            return true;
    return false;
}

class ControllerFilesTest : public GuiEmuFixture
{
protected:
    void StartWith(const Bytes& configImage = {})
    {
        ctremu::CtrEmuConfig cfg;
        auto c = line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kSerial, 2);
        if (!configImage.empty())
            c.configImage = configImage;
        cfg.controllers = {c};
        cfg.requestTimeout = 300;
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
    }

    CTestControllerDialog& Open()
    {
        auto& w = MakeWindow<CTestControllerDialog>();
        bvt::CController controller(CloneCtr());
        w.SetController(controller);
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }

    // The shown message box's text once there is one ("" when none came).
    static std::string BoxText(std::chrono::milliseconds limit = kHangLimit)
    {
        auto* box = WaitForWindowOf<Gtk::MessageDialog>(limit);
        return box ? std::string(box->property_text().get_value()) : std::string();
    }

    // The window opened on a controller whose bootloader takes `file`, and
    // its writing started as the user starts it ("Да" to the question) and
    // under way; its progress window.
    Gtk::Window* StartWriting(const Bytes& file, CTestControllerDialog*& window)
    {
        EmuCtr().SetBootloader(line::BootloaderConfig::ForImage(file));
        Line().SetTurnaround(3ms);
        window = &Open();
        window->OfferFirmwareFile(WriteFile("fw.rom", file));
        EXPECT_EQ(BoxText(), kQuestion);
        Answer(Gtk::ResponseType::YES);
        Gtk::Window* progress = WaitForWindow("Прогресс");
        EXPECT_TRUE(progress && RunUntil([&] { return Count(IsDataBlock) >= 5; }, kHangLimit));
        return progress;
    }

    // The text a failed library call of the window shows.
    std::string Failure(const char* what, bvt_status status)
    {
        const std::string subject =
            "Контроллер Q-4T (Net) с/н 1000 (адрес 2) на порту 127.0.0.1:" + std::to_string(EmuCvt().TcpServerPort());
        return FailureText(what, subject, std::make_exception_ptr(bvt::CBVTException(status)));
    }

    // Answers the shown message box and waits until it is gone.
    static void Answer(Gtk::ResponseType response)
    {
        auto* box = ShownWindowOf<Gtk::MessageDialog>();
        ASSERT_NE(box, nullptr);
        box->response(response);
        ASSERT_TRUE(RunUntil([] { return ShownWindowOf<Gtk::MessageDialog>() == nullptr; }, kHangLimit));
    }

    // What no window should show after a quiet end.
    static bool NoBoxShown()
    {
        RunPending(300ms);
        return ShownWindowOf<Gtk::MessageDialog>() == nullptr;
    }

    std::size_t Count(bool (*pred)(const line::Request&))
    {
        std::size_t n = 0;
        for (const auto& r : Line().Requests())
            n += pred(r.request) ? 1 : 0;
        return n;
    }
    static bool IsDataBlock(const line::Request& r)
    {
        return r.command == kProg && r.data.size() >= 5 && r.data[0] == 1;
    }
    static bool IsProgWord(const line::Request& r) { return r.command == kProg && r.data == Bytes{'P', 'R', 'O', 'G'}; }
    static bool IsConfigWrite(const line::Request& r) { return r.command == kConfig && !r.data.empty(); }

    std::string WriteFile(const std::string& name, const Bytes& bytes)
    {
        const std::string path = m_Dir.File(name);
        TempDir::Write(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    TempDir m_Dir;
};

}  // namespace ctrfiles
