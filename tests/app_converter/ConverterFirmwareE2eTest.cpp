// Converter firmware writing through the real program: the image picked in
// the file chooser reaches the emulated converter byte for byte under the
// progress window, and "Отмена" stops a writing half way.
#include "ConverterE2eFixture.h"

namespace {

using namespace cvte2e;

const char kPort[] = "5601@25000";
const char kTitle[] = "Конвертер (5601@25000): Q-4T Web с/н: 5601 прошивка:2.3 [Advanced]";
const char kChooser[] = "Выбор файла прошивки конвертера";
const char kProgress[] = "Прогресс";

std::string Image(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return bytes;
}

class ConverterFirmwareE2e : public ConverterE2e
{
protected:
    // A network converter in Advanced mode calling in; its received image
    // goes to the dump directory when it stops.
    void StartWithConverter(std::vector<std::string> extra = {})
    {
        std::vector<std::string> options{"--client=25000",
                                         "--model",
                                         "7",
                                         "--serial",
                                         "5601",
                                         "--mode",
                                         "advanced",
                                         "--control",
                                         "--dump",
                                         (m_dir / "dump").string(),
                                         "--ctr",
                                         "model=8,sn=3000001,addr=3"};
        options.insert(options.end(), extra.begin(), extra.end());
        Start(options);
    }
    // Presses "Установить прошивку..." and picks the file in the chooser by
    // typing its path.
    void ChooseFile(const CNode& window, const fs::path& file)
    {
        ASSERT_TRUE(Button(window, "Установить прошивку...").DoAction("click"));
        CNode chooser = m_desktop.WaitForWindow(kChooser);
        ASSERT_TRUE(chooser);
        m_desktop.Screenshot(kChooser, "chooser");
        // The location entry (ctrl+L) takes a typed path.
        ASSERT_TRUE(m_desktop.Focus(kChooser));
        ASSERT_TRUE(m_desktop.Key("ctrl+l"));
        CNode location;
        ASSERT_TRUE(
            WaitUntil([&] { return bool(location = chooser.Find("text", "GtkFileChooserEntry")); }, kHangLimit));
        ASSERT_TRUE(m_desktop.TypeInto(kChooser, location, file.string()));
        // The dialog's buttons are named by their label twice ("OK OK").
        CNode ok = chooser.Find([](const CNode& n) { return n.Role() == "push button" && n.Find("label", "OK"); });
        ASSERT_TRUE(ok && ok.DoAction("click"));
        EXPECT_TRUE(GoneFromScreen(kChooser));
    }
    // The converter firmware the emulator has received: "SIZE SHA256 STATE".
    std::vector<std::string> Received()
    {
        std::istringstream reply(m_emu->Control("cvt-image"));
        std::vector<std::string> words;
        for (std::string w; reply >> w;)
            words.push_back(w);
        return words;
    }
    // The image in a file of this name, the converter window opened and the
    // file picked; the window (call through ASSERT_NO_FATAL_FAILURE).
    void OpenAndChoose(const std::string& image, const std::string& name, CNode& window)
    {
        const fs::path rom = m_dir / name;
        std::ofstream(rom, std::ios::binary) << image;
        window = OpenListed(kPort, kTitle);
        ASSERT_TRUE(window);
        ASSERT_NO_FATAL_FAILURE(ChooseFile(window, rom));
    }
    size_t ReceivedSize()
    {
        auto r = Received();
        return r.size() == 4 && r[0] == "ok" ? std::stoul(r[1]) : 0;
    }
    std::string ReceivedState()
    {
        auto r = Received();
        return r.size() == 4 && r[0] == "ok" ? r[3] : "";
    }
};

TEST_F(ConverterFirmwareE2e, TheImageArrivesWholeUnderTheProgressWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartWithConverter());
    const std::string image = Image(5000);
    CNode window;
    ASSERT_NO_FATAL_FAILURE(OpenAndChoose(image, "new firmware.rom", window));
    ASSERT_TRUE(m_desktop.WaitForWindow(kProgress));
    m_desktop.Screenshot(kProgress, "progress");
    EXPECT_TRUE(WaitUntil([&] { return ReceivedState() == "complete"; }, kHangLimit)) << m_emu->Control("cvt-image");
    // The converter restarts and calls in again; the writing then ends, its
    // window goes, and the end is told.
    EXPECT_TRUE(GoneFromScreen(kProgress, 60s));
    CNode status = StatusLabel(window);
    EXPECT_TRUE(WaitUntil([&] { return status.Name() == "Подключён"; }, kHangLimit)) << status.Name();
    CNode written;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const CNode& w : m_desktop.Windows())
                if (w.Find("label", "Прошивка конвертера установлена."))
                    return bool(written = w);
            return false;
        },
        kHangLimit));
    m_desktop.Screenshot(kTitle, "written");
    CNode ok = written.Find("push button");
    ASSERT_TRUE(ok && ok.DoAction("click"));
    EXPECT_TRUE(WaitUntil([&] { return m_desktop.Windows().size() == 2u; }, kHangLimit));

    m_emu->StopAndReport();
    EXPECT_EQ(ReadFile(m_dir / "dump" / "converter-firmware.bin"), image);
    ASSERT_TRUE(Close(kTitle));
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
}

TEST_F(ConverterFirmwareE2e, CancelStopsTheWriting)
{
    // At the line's pace a large image takes minutes.
    ASSERT_NO_FATAL_FAILURE(StartWithConverter({"--pacing"}));
    const std::string image = Image(400000);
    CNode window;
    ASSERT_NO_FATAL_FAILURE(OpenAndChoose(image, "big.rom", window));
    CNode progress = m_desktop.WaitForWindow(kProgress);
    ASSERT_TRUE(progress);
    ASSERT_TRUE(WaitUntil([&] { return ReceivedSize() >= image.size() / 20; }, kHangLimit))
        << m_emu->Control("cvt-image");
    m_desktop.Screenshot(kProgress, "running");
    ASSERT_TRUE(progress.Find("push button", "Отмена").DoAction("click"));
    EXPECT_TRUE(GoneFromScreen(kProgress));
    // Nothing more is sent: what the converter has stays part of the image.
    const size_t stopped = ReceivedSize();
    EXPECT_FALSE(WaitUntil([&] { return ReceivedSize() > stopped + 256; }, 3s)) << m_emu->Control("cvt-image");
    EXPECT_EQ(ReceivedState(), "partial");
    EXPECT_LT(ReceivedSize(), image.size());
    EXPECT_EQ(m_desktop.Windows().size(), 2u) << "a cancelled writing reports nothing";
    m_desktop.Screenshot(kTitle, "cancelled");

    m_emu->StopAndReport();
    const std::string got = ReadFile(m_dir / "dump" / "converter-firmware.bin");
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), image.size());
    EXPECT_EQ(got, image.substr(0, got.size()));
    ASSERT_TRUE(Close(kTitle));
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
}

}  // namespace
