// The events window against the real library and an emulated controller
// with events preset in its ring: the rows in ring order across the ring's
// end, the pointer rows, reading the new events and moving the read pointer,
// and the key numbers of passage events read from the key banks.
#include <gtest/gtest.h>

#include "ControllerDialog.h"
#include "EventsDialog.h"
#include "GuiEmuFixture.h"
#include "MonitorDialog.h"
#include "NameTables.h"
#include "ProgressControls.h"
#include "ProgressDialog.h"

#include <array>
#include <ctime>

namespace {

using namespace guitest;
namespace line = emu::line;

using Rows = std::vector<std::vector<std::string>>;
using Record = std::array<std::uint8_t, 8>;

constexpr std::uint32_t kRing = 1024;  // events in a ring of an 8 KiB bank
constexpr std::uint64_t kKeys = 1000;  // keys in one bank of 8 KiB

std::uint8_t Bcd(int n)
{
    return static_cast<std::uint8_t>((n / 10) << 4 | n % 10);
}

// A moment two days ago, whole seconds: the year rule keeps it in its year.
std::tm TwoDaysAgo(int second)
{
    const std::time_t t = std::time(nullptr) - 2 * 86400;
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = 10;
    local.tm_min = 20;
    local.tm_sec = second;
    return local;
}

Record Raw(std::uint8_t code, std::uint8_t b1, std::uint8_t b2, const std::tm& at)
{
    return {code, b1, b2, Bcd(at.tm_mon + 1), Bcd(at.tm_mday), Bcd(at.tm_hour), Bcd(at.tm_min), Bcd(at.tm_sec)};
}

std::string Text(const std::tm& at)
{
    char text[32];
    std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &at);
    return text;
}

// A passage record of the key in `cell` of an 8-byte-cell controller.
Record Passage(std::uint8_t code, bool exit, std::uint32_t cell, const std::tm& at)
{
    const std::uint32_t address = line::kKeyCellsStart + cell * 8;
    return Raw(static_cast<std::uint8_t>(code | (exit ? 1 : 0)), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address), at);
}

class EventsWindowTest : public GuiEmuFixture
{
protected:
    void StartWith(int model, std::uint32_t caps, std::uint32_t timeoutMs = 1000)
    {
        auto cfg = line::ControllerConfig::ForModel(model, 1000, 2);
        cfg.bankSize = 8192;
        cfg.caps = caps;
        ctremu::CtrEmuConfig ecfg;
        ecfg.controllers = {cfg};
        ecfg.requestTimeout = timeoutMs;
        ASSERT_NO_FATAL_FAILURE(Start(ecfg));
    }

    // Made and filled for the fixture's controller as the controller window
    // does it (on a handle of its own), and shown tall enough for the rows
    // the test reads, as wide as it opens (its columns whole).
    CEventsDialog& Open()
    {
        auto& w = MakeWindow<CEventsDialog>();
        bvt::CController owner(CloneCtr());
        w.Init(owner);
        int width = 0, height = 0;
        w.get_default_size(width, height);
        w.set_default_size(width, 420);
        EXPECT_TRUE(ShowAndWait(w, kHangLimit));
        return w;
    }

    // Presses the button and waits until every read it led to has ended.
    void Read(CEventsDialog& w, const char* button)
    {
        ASSERT_TRUE(Click(w, button));
        ASSERT_TRUE(RunUntil([&] { return !w.IsReading() && !w.ProgressDialog(); }, kHangLimit));
        RunPending();
        ASSERT_TRUE(WaitForFrame(w, kHangLimit));
    }

    void SetPointers(std::uint32_t write, std::uint32_t read)
    {
        EmuCtr().SetEventPointers(static_cast<std::uint16_t>(write * 8), static_cast<std::uint16_t>(read * 8));
    }

    static std::vector<std::uint64_t> Indexes(CEventsDialog& w)
    {
        std::vector<std::uint64_t> out;
        for (guint i = 0; i < w.List()->get_n_items(); ++i)
            out.push_back(w.List()->get_item(i)->m_Index);
        return out;
    }
    // The "№" label showing this text, when it carries the CSS class.
    static bool Marked(CEventsDialog& w, const std::string& index, const char* cls)
    {
        return Find<Gtk::Label>(w.View(), [&](Gtk::Label& l) {
                   return l.get_text().raw() == index && l.has_css_class(cls);
               }) != nullptr;
    }
    // Whether the row whose "№" is `index` is wholly in the list's view.
    static bool RowInView(CEventsDialog& w, const std::string& index)
    {
        auto* scrolled = Find<Gtk::ScrolledWindow>(w);
        Gtk::Label* label = Find<Gtk::Label>(w.View(), [&](Gtk::Label& l) { return l.get_text().raw() == index; });
        double x = 0, top = 0;
        if (!scrolled || !label || !label->get_mapped() || !label->translate_coordinates(*scrolled, 0, 0, x, top))
            return false;
        return top >= 0 && top + label->get_height() <= scrolled->get_height();
    }
    // Event-area reads the line saw.
    std::size_t EventReads()
    {
        std::size_t n = 0;
        for (const line::RequestRecord& r : Line().Requests())
            n += r.request.command == 2 && r.request.data.size() >= 2 && r.request.data[0] == 2 &&
                 r.request.data[1] == line::kAreaMain;
        return n;
    }
};

// "Читать все" shows the whole ring, row i being event i, with the events
// written across the ring's end in their places; the rows at the pointers
// are marked and selected by the pointer buttons; the read pointer is not
// moved.
TEST_F(EventsWindowTest, ReadAllShowsTheRingInOrderWithThePointerRows)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(3, 0));
    const std::tm at = TwoDaysAgo(1);
    SetPointers(1022, 1022);
    EmuCtr().AppendEvent(Raw(20, 0, 0, TwoDaysAgo(5)));         // 1022: restart
    EmuCtr().AppendEvent(Passage(4, false, 3, TwoDaysAgo(6)));  // 1023: key found, door opened
    EmuCtr().AppendEvent(Raw(37, 0x01, 0, at));                 // 0: mode switched to blocking
    EmuCtr().AppendEvent(Raw(39, 0x03, 2, at));                 // 1: security on, alarm on
    EmuCtr().AddKeyNumberEvent({1, 2, 3, 4, 5, 6});             // 2: a key number
    ASSERT_EQ(EmuCtr().EventWritePointer(), 3 * 8);
    SetPointers(3, 1);
    EmuCtr().SetKey(0, 3, {0x39, 0x30, 0x7B, 0x03, 0x02, 0x01}, 0, 0xFF);
    // 3 is a slot never written (all 0x00); 4 one erased to all 0xFF.
    EmuCtr().WriteMemory(line::kAreaMain, 2, 4 * 8, std::vector<std::uint8_t>(8, 0xFF));

    CEventsDialog& w = Open();
    EXPECT_EQ(w.get_title(), "События контроллера");
    EXPECT_EQ(ColumnTitles(w.View()),
              (std::vector<std::string>{"№", "Дата и время", "Событие", "Направление", "Ключ", "Детали"}));
    ASSERT_NO_FATAL_FAILURE(Read(w, "Читать все"));

    ASSERT_EQ(w.List()->get_n_items(), kRing);
    const std::vector<std::uint64_t> indexes = Indexes(w);
    for (std::uint64_t i = 0; i < kRing; ++i)
        ASSERT_EQ(indexes[i], i);
    const Rows rows = ColumnViewRows(w.View());
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0", Text(at), "Переключение режима контроллера", "", "",
                                                 "Блокировка; Флаги: 0x1, триггер: 0"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"1", Text(at), "Изменено состояние режима \"Охрана\"", "", "",
                                                 "Охранный режим включен; Тревога включена; Флаги: 0x3, триггер: 2"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"2", "", "Номер ключа", "", "06 05 04 03 02 01", ""}));
    // Slots never written are empty rows, not door openings.
    EXPECT_EQ(rows[3], (std::vector<std::string>{"3", "", "Пусто", "", "", ""}));
    EXPECT_EQ(rows[4], (std::vector<std::string>{"4", "", "Пусто", "", "", ""}));

    // The two before the ring's end, read from the model.
    const auto restart = w.List()->get_item(1022);
    EXPECT_EQ(restart->m_Type, BVT_EVENT_RESTART);
    EXPECT_EQ(EventTimeText(restart->m_Time), Text(TwoDaysAgo(5)));
    const auto passage = w.List()->get_item(1023);
    EXPECT_EQ(passage->m_Type, BVT_EVENT_KEY_OPEN);
    EXPECT_EQ(passage->m_Direction, BVT_DIRECTION_ENTRY);
    EXPECT_TRUE(passage->m_NumberKnown);
    EXPECT_EQ(KeyNumberText(passage->m_Number.get_value(), false), "01 02 03 7B 30 39");
    EXPECT_EQ(EventDetailsText(*passage), "Позиция ключа 3 (банк 0)");

    EXPECT_TRUE(Marked(w, "1", "read_idx"));
    EXPECT_TRUE(Marked(w, "3", "write_idx"));
    EXPECT_FALSE(Marked(w, "0", "read_idx") || Marked(w, "0", "write_idx") || Marked(w, "2", "read_idx"));
    Screenshot(w, "pointer-rows");
    // On a screen too narrow for every column (this one is 1280 wide) the
    // list scrolls sideways to the end of the longest details.
    auto* scrolled = Find<Gtk::ScrolledWindow>(w);
    ASSERT_TRUE(scrolled);
    const Glib::RefPtr<Gtk::Adjustment> across = scrolled->get_hadjustment();
    across->set_value(across->get_upper() - across->get_page_size());
    ASSERT_TRUE(WaitForFrame(w, kHangLimit));
    Screenshot(w, "details-scrolled-into-view");
    across->set_value(0);

    ASSERT_TRUE(Click(w, "Указатель чтения"));
    EXPECT_EQ(w.Selection()->get_selected(), 1u);
    ASSERT_TRUE(Click(w, "Указатель Записи"));
    EXPECT_EQ(w.Selection()->get_selected(), 3u);
    ASSERT_TRUE(WaitForFrame(w, kHangLimit));
    Screenshot(w, "write-pointer-selected");
    // Reading everything marks nothing read.
    EXPECT_EQ(EmuCtr().EventReadPointer(), 1 * 8);

    // Pointers far down the ring: the list is scrolled to the row selected.
    SetPointers(900, 600);
    ASSERT_NO_FATAL_FAILURE(Read(w, "Читать все"));
    for (const auto& [button, row] : {std::pair{"Указатель чтения", 600u}, std::pair{"Указатель Записи", 900u}})
    {
        ASSERT_TRUE(Click(w, button));
        EXPECT_EQ(w.Selection()->get_selected(), row);
        EXPECT_TRUE(RunUntil([&] { return RowInView(w, std::to_string(row)); }, kHangLimit)) << button;
    }
    Screenshot(w, "write-pointer-far-down");
}

// "Читать новые" shows the events from the read pointer up to the write
// pointer, across the ring's end, and only then moves the read pointer to
// the write pointer; with nothing new it reads and writes nothing; pointers
// that name no event of the ring are refused with the message.
TEST_F(EventsWindowTest, ReadNewShowsOnlyTheNewOnesAndMovesTheReadPointer)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(3, 0));
    SetPointers(1020, 1020);
    for (int i = 0; i < 6; ++i)
        EmuCtr().AppendEvent(Raw(20, 0, 0, TwoDaysAgo(i)));
    ASSERT_EQ(EmuCtr().EventWritePointer(), 2 * 8);
    CEventsDialog& w = Open();

    ASSERT_NO_FATAL_FAILURE(Read(w, "Читать новые"));
    EXPECT_EQ(Indexes(w), (std::vector<std::uint64_t>{1020, 1021, 1022, 1023, 0, 1}));
    EXPECT_EQ(ColumnViewRows(w.View()).at(5),
              (std::vector<std::string>{"1", Text(TwoDaysAgo(5)), "Перезагрузка контроллера", "", "", ""}));
    EXPECT_EQ(EmuCtr().EventReadPointer(), 2 * 8);
    EXPECT_EQ(w.ReadIdx(), 2);
    // The read pointer has moved past the rows: none is marked.
    EXPECT_FALSE(Marked(w, "1020", "read_idx"));
    // Not the whole ring: the pointer buttons do nothing.
    EXPECT_FALSE(FindButton(w, "Указатель чтения")->get_sensitive());
    EXPECT_FALSE(FindButton(w, "Указатель Записи")->get_sensitive());
    Screenshot(w, "new-events");

    // Nothing new: the list empties and nothing is read or written.
    EmuCtr().ClearHostWrites();
    const std::size_t reads = EventReads();
    ASSERT_NO_FATAL_FAILURE(Read(w, "Читать новые"));
    EXPECT_EQ(w.List()->get_n_items(), 0u);
    EXPECT_EQ(EventReads(), reads);
    EXPECT_TRUE(EmuCtr().HostWrites().empty());

    EmuCtr().AppendEvent(Raw(20, 0, 0, TwoDaysAgo(10)));
    EmuCtr().AppendEvent(Raw(20, 0, 0, TwoDaysAgo(11)));
    ASSERT_NO_FATAL_FAILURE(Read(w, "Читать новые"));
    EXPECT_EQ(Indexes(w), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(EmuCtr().EventReadPointer(), 4 * 8);

    // A write address off the record grid, and one past the ring's end.
    for (std::uint16_t write : {std::uint16_t(5 * 8 + 3), std::uint16_t(2000 * 8)})
    {
        EmuCtr().SetEventPointers(write, 4 * 8);
        const std::size_t before = EventReads();
        ASSERT_TRUE(Click(w, "Читать новые"));
        ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != nullptr; }, kHangLimit));
        EXPECT_EQ(w.MessageBox()->property_text().get_value(), "Некорректные указатели событий в контроллере");
        EXPECT_FALSE(w.IsReading());
        EXPECT_EQ(EventReads(), before);
        EXPECT_EQ(w.List()->get_n_items(), 2u);
        EXPECT_EQ(EmuCtr().EventReadPointer(), 4 * 8);
        w.MessageBox()->response(Gtk::ResponseType::OK);
        ASSERT_TRUE(RunUntil([&] { return w.MessageBox() == nullptr; }, kHangLimit));
    }
}

// A controller that reports a bank of 0 keeps no events: both reads say so
// and read nothing.
TEST_F(EventsWindowTest, AControllerWithoutAnEventRingSaysSo)
{
    auto cfg = line::ControllerConfig::ForModel(3, 1000, 2);
    cfg.caps = 0;
    cfg.reportsNoBank = true;
    ctremu::CtrEmuConfig ecfg;
    ecfg.controllers = {cfg};
    ASSERT_NO_FATAL_FAILURE(Start(ecfg));
    CEventsDialog& w = Open();
    const std::size_t reads = EventReads();
    for (const char* button : {"Читать все", "Читать новые"})
    {
        SCOPED_TRACE(button);
        ASSERT_TRUE(Click(w, button));
        ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != nullptr; }, kHangLimit));
        EXPECT_EQ(w.MessageBox()->property_text().get_value(),
                  "Контроллер не хранит событий: память событий у него нулевого размера.");
        EXPECT_FALSE(w.IsReading());
        w.MessageBox()->response(Gtk::ResponseType::OK);
        ASSERT_TRUE(RunUntil([&] { return w.MessageBox() == nullptr; }, kHangLimit));
    }
    EXPECT_EQ(EventReads(), reads);
    EXPECT_EQ(w.List()->get_n_items(), 0u);
}

// Passage rows show the numbers of their keys, read window by window from
// both banks: an erased cell and a passage naming no key cell show no key,
// and a cell past the bank is never asked for.
TEST_F(EventsWindowTest, PassageRowsShowTheirKeyNumbers)
{
    // Two banks: a passage out names a key of the exit bank.
    ASSERT_NO_FATAL_FAILURE(StartWith(3, line::cap::kModel2F));
    const std::tm at = TwoDaysAgo(0);
    EmuCtr().SetKey(0, 2, {0x11, 0x11, 0x11, 0, 0, 0}, 0x20, 0xFF);
    EmuCtr().SetKey(0, 7, {0x22, 0x22, 0x22, 0, 0, 0}, 0x20, 0xFF);         // in the window from 2
    EmuCtr().SetKey(0, 40, {0x33, 0x33, 0x33, 0x33, 0x33, 0x33}, 0, 0xFF);  // a window of its own
    EmuCtr().SetKey(1, 2, {0x44, 0x44, 0x44, 0, 0, 0}, 0x20, 0xFF);         // the same cell in the exit bank
    EmuCtr().SetKey(0, kKeys - 1, {0x55, 0x01, 0, 0, 0, 0}, 0x20, 0xFF);    // the last cell
    SetPointers(0, 0);
    const Record events[] = {
        Passage(4, false, 40, at),
        Passage(6, false, 2, at),
        Passage(4, true, 2, at),
        Passage(4, false, 7, at),
        Passage(4, false, 5, at),  // 5: erased
        Raw(4, 0, 100, at),        // a key address below the key cells
        Passage(4, false, kKeys - 1, at),
        Passage(4, false, kKeys + 3, at),  // past the bank
    };
    for (const Record& r : events)
        EmuCtr().AppendEvent(r);

    CEventsDialog& w = Open();
    ASSERT_NO_FATAL_FAILURE(Read(w, "Читать новые"));
    const Rows rows = ColumnViewRows(w.View());
    ASSERT_EQ(rows.size(), std::size(events));
    const std::vector<std::pair<std::string, std::string>> keyAndDetails = {
        {"33 33 33 33 33 33", "Позиция ключа 40 (банк 0)"},
        {"11 11 11", "Позиция ключа 2 (банк 0)"},
        {"44 44 44", "Позиция ключа 2 (банк 1)"},
        {"22 22 22", "Позиция ключа 7 (банк 0)"},
        {"", "Позиция ключа 5 (банк 0)"},
        {"", ""},
        {"00 01 55", "Позиция ключа 999 (банк 0)"},
        {"", "Позиция ключа 1003 (банк 0)"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(rows[i].at(4), keyAndDetails[i].first) << i;
        EXPECT_EQ(rows[i].at(5), keyAndDetails[i].second) << i;
    }
    EXPECT_EQ(rows[2].at(3), "Выход");
    EXPECT_EQ(rows[1].at(2), "Ключ найден, доступ не разрешен");
    // Key reads never reach past the bank's last cell.
    for (const line::RequestRecord& r : Line().Requests())
    {
        const auto& d = r.request.data;
        if (r.request.command != 2 || d.size() < 5 || d[1] != line::kAreaMain || d[0] > 1)
            continue;
        const std::uint32_t end = static_cast<std::uint32_t>(d[3] << 8 | d[4]) + d[2];
        EXPECT_LE(end, line::kKeyCellsStart + kKeys * 8);
    }
    Screenshot(w, "passage-keys");
}

// A read cancelled in the progress window, and a read the controller stops
// answering, leave the list as it was; the failure shows the status text.
TEST_F(EventsWindowTest, CancelledOrFailedReadLeavesTheList)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(3, 0, 300));
    SetPointers(0, 0);
    for (int i = 0; i < 3; ++i)
        EmuCtr().AppendEvent(Raw(20, 0, 0, TwoDaysAgo(i)));
    CEventsDialog& w = Open();
    ASSERT_NO_FATAL_FAILURE(Read(w, "Читать новые"));
    ASSERT_EQ(w.List()->get_n_items(), 3u);

    EmuCtr().SetTurnaround(50ms);
    ASSERT_TRUE(Click(w, "Читать все"));
    ASSERT_TRUE(RunUntil([&] { return w.ProgressDialog() && w.ProgressDialog()->is_visible(); }, kHangLimit));
    std::weak_ptr<CProgressDialog> progress = w.ProgressDialog();
    ASSERT_TRUE(Click(*progress.lock(), "Отмена"));
    EXPECT_FALSE(w.ProgressDialog());
    EXPECT_TRUE(RunUntil([&] { return progress.expired(); }, kHangLimit));
    EmuCtr().SetTurnaround(0ms);
    // Commands run in order: once this one is through, the cancelled read has
    // ended.
    bvt_rtc_params rtc{};
    ASSERT_EQ(bvt_controller_read_rtc_params(Ctr(), &rtc), BVT_OK);
    RunPending();
    EXPECT_EQ(w.List()->get_n_items(), 3u);
    EXPECT_EQ(w.MessageBox(), nullptr);

    EmuCtr().SetTurnaround(20ms);
    const std::size_t before = EventReads();
    ASSERT_TRUE(Click(w, "Читать все"));
    ASSERT_TRUE(RunUntil([&] { return EventReads() >= before + 3; }, kHangLimit));
    EmuCtr().SetFault({line::FaultKind::Silent});
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != nullptr; }, kHangLimit));
    EXPECT_FALSE(w.ProgressDialog());
    const std::string text = w.MessageBox()->property_text().get_value();
    EXPECT_EQ(text.rfind("Не удалось прочитать события.\nКонтроллер ", 0), 0u) << text;
    bool known = false;
    for (bvt_status s = 18; s <= 23; ++s)
        known = known || text.ends_with("\nПричина: " + std::string(StatusText(s)) + ".");
    EXPECT_TRUE(known) << text;
    EXPECT_EQ(w.List()->get_n_items(), 3u);
    EmuCtr().ClearFault();
}

// The controller window's "События..." and "Монитор..." open their windows
// on its controller, transient and modal, with the extended-state poll off
// while they are open; closing one releases it, and the poll comes back.
TEST_F(EventsWindowTest, OpenedFromTheControllerWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(3, line::cap::kFireSecurity));
    // The monitor follows the library's clock check.
    SetCtrOptions(Ctr(), false, 1000, 0xFFFFFFFF);
    SetPointers(0, 0);
    EmuCtr().AppendEvent(Raw(20, 0, 0, TwoDaysAgo(0)));
    auto& owner = MakeWindow<CControllerDialog>();
    bvt::CController handle(CloneCtr());
    owner.SetController(handle);
    ASSERT_TRUE(ShowAndWait(owner));
    auto extAskPeriod = [&] {
        bvt_controller_options o{};
        EXPECT_EQ(bvt_controller_get_options(Ctr(), &o), BVT_OK);
        return o.extask_poll_period;
    };
    auto shown = [](auto* type) {
        for (Gtk::Window* w : ShownWindows())
            if (dynamic_cast<decltype(type)>(w))
                return true;
        return false;
    };
    ASSERT_EQ(extAskPeriod(), CControllerDialog::kExtAskPollMs);

    ASSERT_TRUE(Click(owner, "События..."));
    auto* events = dynamic_cast<CEventsDialog*>(WaitForWindow("События контроллера"));
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events->get_transient_for(), &owner);
    EXPECT_TRUE(events->get_modal());
    EXPECT_EQ(extAskPeriod(), BVT_NO_LIMIT);
    ASSERT_NO_FATAL_FAILURE(Read(*events, "Читать новые"));
    EXPECT_EQ(events->List()->get_n_items(), 1u);
    // Opened taller than 300 where the screen has room (the test's is 1024
    // high), and wider than 900: as wide as its columns, or nine tenths of
    // the screen.
    EXPECT_EQ(events->get_height(), 600);
    EXPECT_GT(events->get_width(), 900);
    Screenshot(*events, "events-from-controller-window");
    events->close();
    EXPECT_TRUE(RunUntil([&] { return !shown(static_cast<CEventsDialog*>(nullptr)); }, kHangLimit));
    EXPECT_EQ(extAskPeriod(), CControllerDialog::kExtAskPollMs);

    ASSERT_TRUE(Click(owner, "Монитор..."));
    auto* monitor = dynamic_cast<CMonitorDialog*>(WaitForWindow("Монитор событий"));
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->get_transient_for(), &owner);
    EXPECT_TRUE(monitor->get_modal());
    EXPECT_EQ(extAskPeriod(), BVT_NO_LIMIT);
    ASSERT_TRUE(RunUntil([&] { return monitor->Following(); }, kHangLimit));
    EmuCtr().AppendEvent(Raw(20, 0, 0, TwoDaysAgo(1)));
    ASSERT_TRUE(RunUntil([&] { return monitor->List()->get_n_items() == 1; }, kHangLimit));
    ASSERT_TRUE(WaitForFrame(*monitor));
    Screenshot(*monitor, "monitor-from-controller-window");
    monitor->close();
    EXPECT_TRUE(RunUntil([&] { return !shown(static_cast<CMonitorDialog*>(nullptr)); }, kHangLimit));
    EXPECT_EQ(extAskPeriod(), CControllerDialog::kExtAskPollMs);
}

// A controller that does not answer, asked with the program's own request
// time-out: either read has its progress window up before the line has
// answered anything (the pointers are its first step), the main loop never
// stops for the line meanwhile (a wait on it would last a request time-out
// at least), and the read ends in the failure box, the list as it was.
// "Отмена" ends such a read at once, and its end shows nothing.
TEST_F(EventsWindowTest, ASilentControllerHasTheProgressWindowUpAtOnce)
{
    constexpr auto kTimeout = 3000ms;
    ASSERT_NO_FATAL_FAILURE(StartWith(3, 0, kTimeout.count()));
    SetPointers(0, 0);
    for (int i = 0; i < 3; ++i)
        EmuCtr().AppendEvent(Raw(20, 0, 0, TwoDaysAgo(i)));
    CEventsDialog& w = Open();
    ASSERT_NO_FATAL_FAILURE(Read(w, "Читать новые"));
    ASSERT_EQ(w.List()->get_n_items(), 3u);
    EmuCtr().SetFault({line::FaultKind::Silent});

    struct SRead
    {
        const char* button;
        const char* failure;  // the start of the box's text
        const char* state;    // of the screenshot
    };
    const SRead reads[] = {
        {"Читать все", "Не удалось прочитать события.\nКонтроллер ", "silent-all"},
        {"Читать новые", "Не удалось прочитать новые события.\nКонтроллер ", "silent-new"},
    };
    for (const auto& [button, failure, state] : reads)
    {
        SCOPED_TRACE(button);
        CLoopWatch watch;
        ASSERT_TRUE(Click(w, button));
        // Up as the click's handler returns, with its "Отмена".
        ASSERT_TRUE(w.ProgressDialog() && w.ProgressDialog()->is_visible());
        EXPECT_NE(FindButton(*w.ProgressDialog(), "Отмена"), nullptr);
        ASSERT_TRUE(RunUntil([&] { return w.MessageBox() && w.MessageBox()->is_visible(); }, kHangLimit));
        EXPECT_LT(watch.Longest(), kTimeout);
        ASSERT_TRUE(WaitForFrame(*w.MessageBox(), kHangLimit));
        Screenshot(*w.MessageBox(), state);
        EXPECT_FALSE(w.ProgressDialog());
        const std::string text = w.MessageBox()->property_text().get_value();
        EXPECT_EQ(text.rfind(failure, 0), 0u) << text;
        EXPECT_TRUE(text.ends_with("\nПричина: " + std::string(StatusText(BVT_E_REQUEST_TIMEOUT)) + ".")) << text;
        EXPECT_EQ(w.List()->get_n_items(), 3u);
        w.MessageBox()->response(Gtk::ResponseType::OK);
        ASSERT_TRUE(RunUntil([&] { return w.MessageBox() == nullptr; }, kHangLimit));
    }

    CLoopWatch watch;
    ASSERT_TRUE(Click(w, "Читать все"));
    ASSERT_NO_FATAL_FAILURE(progresstest::Cancel(w));
    EXPECT_LT(watch.Longest(), kTimeout);
    // Commands run in order: once this one is through, the cancelled read has
    // ended, and nothing of it showed.
    EmuCtr().ClearFault();
    bvt_rtc_params rtc{};
    ASSERT_EQ(bvt_controller_read_rtc_params(Ctr(), &rtc), BVT_OK);
    RunPending();
    EXPECT_EQ(w.MessageBox(), nullptr);
    EXPECT_EQ(w.List()->get_n_items(), 3u);
}

}  // namespace
