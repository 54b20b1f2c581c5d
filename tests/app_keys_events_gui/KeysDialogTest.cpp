// The keys window against the real library and an emulated controller with
// keys preset in its memory: what the lists show, and which key cells the
// window's reads, writes, deletes and clears reach.
#include <gtest/gtest.h>

#include "AppSettings.h"
#include "ControllerDialog.h"
#include "EditorControls.h"
#include "GuiEmuFixture.h"
#include "KeyDialog.h"
#include "KeysDialog.h"
#include "NameTables.h"
#include "ProgressControls.h"
#include "ProgressDialog.h"

#include <array>
#include <cstring>

namespace {

using namespace guitest;
using namespace keystest;
namespace line = emu::line;

using Number = std::array<std::uint8_t, 6>;
using Cell = std::vector<std::uint8_t>;
const std::uint8_t kEmpty = 0x55;  // every byte of an empty key cell

// The kinds of key cells a controller keeps.
struct SKind
{
    const char* name;
    int model;
    std::uint32_t caps;  // added to the model's own
};
const SKind k8{"8-byte", 3, 0};
const SKind k4{"4-byte", 3, line::cap::kShortCells};
const SKind kReversed{"reversed", 3, line::cap::kReversedKeys};
const SKind kTwoBanks{"two banks", 5, 0};

line::ControllerConfig ConfigOf(const SKind& kind)
{
    auto cfg = line::ControllerConfig::ForModel(kind.model, 1000, 2);
    cfg.caps = (cfg.caps & ~(line::cap::kShortCells | line::cap::kReversedKeys)) | kind.caps;
    return cfg;
}

class KeysWindowTest : public GuiEmuFixture
{
protected:
    void SetUp() override
    {
        GuiEmuFixture::SetUp();
        g_AppSet.m_EditFormat = EDIT_KEY_FORMAT_DALLAS;
        g_AppSet.m_EditFormat2 = EDIT_KEY_FORMAT_KEYB_CODE;
    }

    void StartWith(const SKind& kind, std::uint32_t timeoutMs = 1000)
    {
        ctremu::CtrEmuConfig cfg;
        cfg.controllers = {ConfigOf(kind)};
        cfg.requestTimeout = timeoutMs;
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
    }

    // Made, filled for the fixture's controller as the controller window
    // does it (on a handle of its own), shown, and its first read done.
    CKeysDialog& Open()
    {
        auto& w = MakeWindow<CKeysDialog>();
        bvt::CController owner(CloneCtr());
        w.Init(owner);
        EXPECT_TRUE(ShowAndWait(w));
        EXPECT_TRUE(RunUntil([&] { return !w.ProgressDialog(); }, kHangLimit));
        RunPending();
        return w;
    }

    static std::vector<std::uint64_t> Cells(CKeysDialog& w, unsigned bank)
    {
        std::vector<std::uint64_t> cells;
        for (guint i = 0; i < w.List(bank)->get_n_items(); ++i)
            cells.push_back(w.List(bank)->get_item(i)->m_Cell.get_value());
        return cells;
    }
    static std::vector<guint> Selected(CKeysDialog& w, unsigned bank)
    {
        std::vector<guint> out;
        auto set = w.Selection(bank)->get_selection();
        for (guint i = 0; i < set->get_size(); ++i)
            out.push_back(set->get_nth(i));
        return out;
    }
    // The button of a bank's frame.
    static Gtk::Button& Button(CKeysDialog& w, unsigned bank, const char* label)
    {
        Gtk::Button* b = FindButton(w.Frame(bank), label);
        EXPECT_NE(b, nullptr) << label;
        return *b;
    }

    // Answers the window's message box (a question or a failure); what the
    // answer leads to may show a box of its own.
    static void Answer(CKeysDialog& w, int response)
    {
        ASSERT_TRUE(RunUntil([&] { return w.MessageBox() && w.MessageBox()->is_visible(); }, kHangLimit));
        Gtk::MessageDialog* answered = w.MessageBox();
        answered->response(response);
        ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != answered; }, kHangLimit));
    }

    CKeyDialog& Editor(CKeysDialog& w)
    {
        EXPECT_TRUE(RunUntil([&] { return w.KeyDialog() && w.KeyDialog()->is_visible(); }, kHangLimit));
        return *w.KeyDialog();
    }
    // OK in the editor, and the write it leads to done.
    void Confirm(CKeysDialog& w)
    {
        CKeyDialog& e = *w.KeyDialog();
        ASSERT_TRUE(Click(e, "OK"));
        ASSERT_TRUE(RunUntil([&] { return !w.KeyDialog(); }, kHangLimit));
        RunPending();
        ASSERT_TRUE(WaitForFrame(w));
    }

    // A key cell as the controller keeps it.
    Cell CellOf(const SKind& kind, const Number& n, std::uint8_t flags, std::uint8_t access)
    {
        const bool reversed = kind.caps & line::cap::kReversedKeys;
        if (kind.caps & line::cap::kShortCells)
        {
            if (reversed)
                return {n[2], n[1], n[0], access};
            return {n[0], n[1], n[2], access};
        }
        if (reversed)
            return {n[5], n[4], n[3], n[2], n[1], n[0], flags, access};
        return {n[0], n[1], n[2], n[3], n[4], n[5], flags, access};
    }
    // The cells of a bank the host wrote to, from its memory writes.
    std::vector<std::uint32_t> WrittenCells(std::uint8_t bank)
    {
        std::vector<std::uint32_t> cells;
        const std::uint32_t size = EmuCtr().CellSize();
        for (const line::MemoryWrite& m : EmuCtr().HostWrites())
        {
            if (m.area != line::kAreaMain || m.bank != bank || m.address < line::kKeyCellsStart)
                continue;
            for (std::uint32_t a = m.address; a < m.address + m.bytes.size(); a += size)
                cells.push_back((a - line::kKeyCellsStart) / size);
        }
        return cells;
    }
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(KeysWindowTest, BothBanksShowTheirKeys)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoBanks));
    EmuCtr().SetKey(0, 0, {0x39, 0x30, 0x7B, 0x03, 0x02, 0x01}, 0x00, 0xFF);
    EmuCtr().SetKey(0, 1, {0x11, 0x22, 0x33, 0, 0, 0}, 0x20 | 0x08, 0x00);           // short, blocking
    EmuCtr().SetKey(0, 3, {0x39, 0x30, 0x7B, 0x34, 0x12, 0x00}, 0x04 | 0x10, 0x05);  // dual, master
    EmuCtr().SetKey(1, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 0x00, 0x41);
    EmuCtr().SetKey(1, 2, {0x01, 0, 0, 0, 0, 0}, 0x00, 0x7F);

    CKeysDialog& w = Open();
    EXPECT_EQ(w.get_title(), "Ключи");
    EXPECT_EQ(w.Frame(0).get_label(), "Вход");
    EXPECT_TRUE(w.Frame(1).get_visible());
    EXPECT_EQ(ColumnTitles(w.View(0)), (std::vector<std::string>{"№", "Номер ключа", "Тип", "Доступ", "Ячейка"}));
    EXPECT_EQ(ColumnViewRows(w.View(0)), (Rows{
                                             {"0", "01 02 03 7B 30 39", "П", "Всегда", "0"},
                                             {"1", "33 22 11", "Б", "Никогда", "1"},
                                             {"2", "(123,12345)+<__1234>", "М", "1-3----", "3"},
                                         }));
    EXPECT_EQ(ColumnViewRows(w.View(1)), (Rows{
                                             {"0", "FF EE DD CC BB AA", "П", "1-----7", "0"},
                                             {"1", "00 00 00 00 00 01", "П", "1234567", "2"},
                                         }));
    // Nothing selected: add and clear, but no change or delete.
    for (unsigned bank : {0u, 1u})
    {
        EXPECT_TRUE(Button(w, bank, "Добавить...").get_sensitive());
        EXPECT_TRUE(Button(w, bank, "Очистить").get_sensitive());
        EXPECT_TRUE(Button(w, bank, "Читать все").get_sensitive());
        EXPECT_FALSE(Button(w, bank, "Изменить...").get_sensitive());
        EXPECT_FALSE(Button(w, bank, "Удалить").get_sensitive());
    }
    EXPECT_EQ(w.KeyCapacity(), 8168u);
    Screenshot(w, "both-banks");
}

class KeysWindowKinds : public KeysWindowTest, public ::testing::WithParamInterface<SKind>
{};

// A key added through the editor goes into the first free cell, in the
// controller's own cell format, and shows in cell order, selected; nothing
// else is written.
TEST_P(KeysWindowKinds, AddedKeyLandsInTheFirstFreeCell)
{
    const SKind& kind = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWith(kind));
    for (std::uint32_t cell : {0u, 1u, 3u})
        EmuCtr().SetKey(0, cell, {std::uint8_t(cell + 1), 0, 0, 0, 0, 0}, 0, 0xFF);
    EmuCtr().SetLastKey({0x56, 0x34, 0x12, 0, 0, 0});
    CKeysDialog& w = Open();
    EmuCtr().ClearHostWrites();

    ASSERT_TRUE(Click(Button(w, 0, "Добавить...")));
    CKeyDialog& e = Editor(w);
    EXPECT_EQ(e.get_title(), "Ключ 3");
    // A new key starts as the last key the controller saw.
    EXPECT_EQ(Entry(e, "number").get_text(), "00 00 00 12 34 56");
    Entry(e, "number").set_text("00 00 00 7B 30 39");
    ASSERT_TRUE(Tick(e, "Никогда"));
    const bool typed = !(kind.caps & line::cap::kShortCells);
    if (typed)
    {
        ASSERT_TRUE(Tick(e, "Блокирующий"));
    }
    ASSERT_NO_FATAL_FAILURE(Confirm(w));

    const Number n = {0x39, 0x30, 0x7B, 0, 0, 0};
    EXPECT_EQ(EmuCtr().KeyCell(0, 2), CellOf(kind, n, typed ? 0x08 : 0, 0x00));
    EXPECT_EQ(WrittenCells(0), std::vector<std::uint32_t>{2});
    EXPECT_EQ(Cells(w, 0), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(Selected(w, 0), std::vector<guint>{2});
    // The row shows what the controller keeps (a 4-byte cell: a short number).
    const std::vector<std::string> rows2 = ColumnViewRows(w.View(0)).at(2);
    EXPECT_EQ(rows2.at(2), typed ? "Б" : "П");
    EXPECT_EQ(rows2.at(3), "Никогда");
    EXPECT_EQ(rows2.at(4), "2");
    EXPECT_TRUE(Button(w, 0, "Изменить...").get_sensitive());
    Screenshot(w, std::string("added-") + kind.name);
}

// Changing a key writes its own cell and nothing else, and its row changes in
// place.
TEST_P(KeysWindowKinds, ChangedKeyRewritesOnlyItsCell)
{
    const SKind& kind = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWith(kind));
    for (std::uint32_t cell : {0u, 2u, 5u})
        EmuCtr().SetKey(0, cell, {std::uint8_t(0x10 + cell), 0x20, 0x30, 0, 0, 0}, 0, 0xFF);
    CKeysDialog& w = Open();
    const Cell before0 = EmuCtr().KeyCell(0, 0);
    const Cell before2 = EmuCtr().KeyCell(0, 2);
    EmuCtr().ClearHostWrites();

    ASSERT_TRUE(SelectRow(w.View(0), 2));
    ASSERT_TRUE(Click(Button(w, 0, "Изменить...")));
    CKeyDialog& e = Editor(w);
    EXPECT_EQ(e.get_title(), "Ключ 6");
    ASSERT_TRUE(Tick(e, "По расписанию"));
    auto checks = ZoneChecks(e);
    ASSERT_EQ(checks.size(), 7u);
    checks[1]->set_active(true);
    checks[6]->set_active(true);
    ASSERT_NO_FATAL_FAILURE(Confirm(w));

    EXPECT_EQ(WrittenCells(0), std::vector<std::uint32_t>{5});
    EXPECT_EQ(EmuCtr().KeyCell(0, 5), CellOf(kind, {0x15, 0x20, 0x30, 0, 0, 0}, 0, 0x42));
    EXPECT_EQ(EmuCtr().KeyCell(0, 0), before0);
    EXPECT_EQ(EmuCtr().KeyCell(0, 2), before2);
    EXPECT_EQ(Cells(w, 0), (std::vector<std::uint64_t>{0, 2, 5}));
    EXPECT_EQ(ColumnViewRows(w.View(0)).at(2).at(3), "-2----7");
    EXPECT_EQ(Selected(w, 0), std::vector<guint>{2});
}

// The controllers that store keys differently show them in one bank, in the
// frame "Вход и выход"; reversed numbers show in Em-Marine notation.
TEST_P(KeysWindowKinds, OneBankShowsItsKeys)
{
    const SKind& kind = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWith(kind));
    EmuCtr().SetKey(0, 5, {1, 2, 3, 4, 5, 6}, 0, 0x01);
    CKeysDialog& w = Open();
    EXPECT_EQ(w.Frame(0).get_label(), "Вход и выход");
    EXPECT_FALSE(w.Frame(1).get_visible());
    const bool shortCells = kind.caps & line::cap::kShortCells;
    const char* number = shortCells                               ? "03 02 01"
                         : (kind.caps & line::cap::kReversedKeys) ? "[060504] 003,00513"
                                                                  : "06 05 04 03 02 01";
    EXPECT_EQ(ColumnViewRows(w.View(0)), (Rows{{"0", number, "П", "1------", "5"}}));
    EXPECT_EQ(w.KeyCapacity(), shortCells ? 8144u : 4072u);
    Screenshot(w, "one-bank");
}

INSTANTIATE_TEST_SUITE_P(Cells, KeysWindowKinds, ::testing::Values(k8, k4, kReversed),
                         [](const ::testing::TestParamInfo<SKind>& param) {
                             std::string name = param.param.name;
                             std::erase(name, '-');
                             return name;
                         });

// Deleting erases exactly the selected cells and removes exactly their rows;
// the "№" column follows the rows' new places. Clearing one bank erases its
// cells up to its key top and leaves the other bank alone.
TEST_F(KeysWindowTest, DeleteAndClearChangeExactlyTheCellsAsked)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoBanks));
    const std::uint32_t in[] = {0, 1, 3, 4, 7, 9};
    for (std::uint32_t cell : in)
        EmuCtr().SetKey(0, cell, {std::uint8_t(cell), 1, 2, 3, 4, 5}, 0, 0xFF);
    for (std::uint32_t cell : {0u, 1u, 2u})
        EmuCtr().SetKey(1, cell, {std::uint8_t(cell), 9, 9, 9, 9, 9}, 0, 0xFF);
    CKeysDialog& w = Open();
    const Cell kept1 = EmuCtr().KeyCell(0, 1);
    EmuCtr().ClearHostWrites();

    // The rows of cells 3 and 7 (positions 2 and 4).
    w.Selection(0)->select_item(2, true);
    w.Selection(0)->select_item(4, false);
    RunPending();
    EXPECT_FALSE(Button(w, 0, "Изменить...").get_sensitive());
    ASSERT_TRUE(Click(Button(w, 0, "Удалить")));
    RunPending();
    EXPECT_EQ(WrittenCells(0), (std::vector<std::uint32_t>{3, 7}));
    EXPECT_EQ(WrittenCells(1), std::vector<std::uint32_t>{});
    EXPECT_EQ(EmuCtr().KeyCell(0, 3), Cell(8, kEmpty));
    EXPECT_EQ(EmuCtr().KeyCell(0, 7), Cell(8, kEmpty));
    EXPECT_EQ(EmuCtr().KeyCell(0, 1), kept1);
    EXPECT_EQ(Cells(w, 0), (std::vector<std::uint64_t>{0, 1, 4, 9}));
    std::vector<std::string> numbers;
    for (const auto& row : ColumnViewRows(w.View(0)))
        numbers.push_back(row.at(0));
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2", "3"}));
    // Nothing selected any more: the buttons follow the list.
    EXPECT_FALSE(Button(w, 0, "Удалить").get_sensitive());
    EXPECT_FALSE(Button(w, 0, "Изменить...").get_sensitive());

    EmuCtr().ClearHostWrites();
    ASSERT_TRUE(Click(Button(w, 1, "Очистить")));
    ASSERT_NO_FATAL_FAILURE(Answer(w, Gtk::ResponseType::YES));
    ASSERT_TRUE(RunUntil([&] { return !w.ProgressDialog(); }, kHangLimit));
    RunPending();
    EXPECT_EQ(WrittenCells(1), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(WrittenCells(0), std::vector<std::uint32_t>{});
    for (std::uint32_t cell : {0u, 1u, 2u})
        EXPECT_EQ(EmuCtr().KeyCell(1, cell), Cell(8, kEmpty));
    EXPECT_EQ(w.List(1)->get_n_items(), 0u);
    EXPECT_EQ(w.List(0)->get_n_items(), 4u);
    EXPECT_FALSE(Button(w, 1, "Очистить").get_sensitive());
    EXPECT_TRUE(Button(w, 0, "Очистить").get_sensitive());
    Screenshot(w, "deleted-and-cleared");
}

// "Читать все" shows the bank as the controller holds it now: rows changed,
// gone and added, nothing selected; a bank left with no keys shows none.
TEST_F(KeysWindowTest, ReadingAgainShowsTheBankAsItIsNow)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoBanks));
    for (std::uint32_t cell : {0u, 1u, 2u, 5u})
        EmuCtr().SetKey(0, cell, {std::uint8_t(cell), 0, 0, 0, 0, 0}, 0, 0xFF);
    EmuCtr().SetKey(1, 0, {7, 0, 0, 0, 0, 0}, 0, 0xFF);
    CKeysDialog& w = Open();
    ASSERT_EQ(Cells(w, 0), (std::vector<std::uint64_t>{0, 1, 2, 5}));
    ASSERT_TRUE(SelectRow(w.View(0), 1));

    EmuCtr().EraseKey(0, 1);
    EmuCtr().SetKey(0, 2, {0x22, 0, 0, 0, 0, 0}, 0x08, 0x03);
    EmuCtr().SetKey(0, 8, {0x88, 0, 0, 0, 0, 0}, 0, 0x00);
    EmuCtr().EraseKey(1, 0);
    ASSERT_TRUE(Click(Button(w, 0, "Читать все")));
    ASSERT_TRUE(RunUntil([&] { return !w.ProgressDialog(); }, kHangLimit));
    ASSERT_TRUE(WaitForFrame(w));
    EXPECT_EQ(ColumnViewRows(w.View(0)), (Rows{
                                             {"0", "00 00 00 00 00 00", "П", "Всегда", "0"},
                                             {"1", "00 00 00 00 00 22", "Б", "12-----", "2"},
                                             {"2", "00 00 00 00 00 05", "П", "Всегда", "5"},
                                             {"3", "00 00 00 00 00 88", "П", "Никогда", "8"},
                                         }));
    EXPECT_TRUE(Selected(w, 0).empty());
    EXPECT_FALSE(Button(w, 0, "Изменить...").get_sensitive());
    // The exit bank holds no key now: nothing to read, and its list says so.
    ASSERT_EQ(w.List(1)->get_n_items(), 1u);
    const std::size_t asked = Line().Requests().size();
    ASSERT_TRUE(Click(Button(w, 1, "Читать все")));
    ASSERT_TRUE(RunUntil([&] { return !w.ProgressDialog(); }, kHangLimit));
    EXPECT_EQ(w.List(1)->get_n_items(), 0u);
    // Only its key top index was asked for.
    EXPECT_LE(Line().Requests().size() - asked, 2u);
    EXPECT_FALSE(Button(w, 1, "Очистить").get_sensitive());
}

// "Отмена" in the progress window cancels the read: the lists keep what they
// showed, also after the library has ended the command.
TEST_F(KeysWindowTest, CancelledReadLeavesTheListsUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoBanks));
    for (std::uint32_t cell = 0; cell < 60; ++cell)
        EmuCtr().SetKey(0, cell, {std::uint8_t(cell), 1, 1, 1, 1, 1}, 0, 0xFF);
    CKeysDialog& w = Open();
    ASSERT_EQ(w.List(0)->get_n_items(), 60u);

    // What a finished read would show differs from what the list shows now.
    for (std::uint32_t cell = 0; cell < 60; cell += 2)
        EmuCtr().EraseKey(0, cell);
    EmuCtr().SetTurnaround(50ms);
    ASSERT_TRUE(Click(Button(w, 0, "Читать все")));
    ASSERT_NO_FATAL_FAILURE(progresstest::Cancel(w));
    EmuCtr().SetTurnaround(0ms);
    // The worker runs its commands in order: once this one is through, the
    // cancelled read has ended and its messages (if any) were sent.
    std::int64_t top = 0;
    ASSERT_EQ(bvt_controller_read_key_top_idx(Ctr(), 0, &top), BVT_OK);
    RunPending();
    EXPECT_EQ(w.List(0)->get_n_items(), 60u);
    EXPECT_TRUE(Button(w, 0, "Читать все").get_sensitive());
}

// A controller that stops answering in the middle of a read: the progress
// window goes, the failure is shown, and the list keeps its rows.
TEST_F(KeysWindowTest, ControllerFallingSilentMidReadShowsTheStatusText)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoBanks, 300));
    for (std::uint32_t cell = 0; cell < 200; ++cell)
        EmuCtr().SetKey(0, cell, {std::uint8_t(cell), 2, 2, 2, 2, 2}, 0, 0xFF);
    CKeysDialog& w = Open();
    ASSERT_EQ(w.List(0)->get_n_items(), 200u);

    EmuCtr().SetTurnaround(20ms);
    const std::size_t before = Line().Requests().size();
    ASSERT_TRUE(Click(Button(w, 0, "Читать все")));
    ASSERT_TRUE(RunUntil([&] { return Line().Requests().size() >= before + 4; }, kHangLimit));
    EmuCtr().SetFault({line::FaultKind::Silent});
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != nullptr; }, kHangLimit));
    EXPECT_FALSE(w.ProgressDialog());
    const std::string text = w.MessageBox()->property_text().get_value();
    EXPECT_EQ(text.rfind("Не удалось прочитать ключи.\nКонтроллер ", 0), 0u) << text;
    bool known = false;
    for (bvt_status s = 18; s <= 23; ++s)
        known = known || text.ends_with("\nПричина: " + std::string(StatusText(s)) + ".");
    EXPECT_TRUE(known) << text;
    EXPECT_EQ(w.List(0)->get_n_items(), 200u);
    EmuCtr().ClearFault();
}

// A controller that does not answer, asked with the program's own request
// time-out: "Читать все" has its progress window up before the line has
// answered anything, the main loop never stops for the line meanwhile (a
// wait on it would last a request time-out at least), and the read ends in
// the failure box, the list as it was. "Отмена" ends such a read at once,
// and its end shows nothing.
TEST_F(KeysWindowTest, ASilentControllerHasTheProgressWindowUpAtOnce)
{
    constexpr auto kTimeout = 3000ms;
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoBanks, kTimeout.count()));
    for (std::uint32_t cell : {0u, 1u})
        EmuCtr().SetKey(0, cell, {std::uint8_t(cell + 1), 0, 0, 0, 0, 0}, 0, 0xFF);
    CKeysDialog& w = Open();
    ASSERT_EQ(w.List(0)->get_n_items(), 2u);
    EmuCtr().SetFault({line::FaultKind::Silent});

    CLoopWatch watch;
    ASSERT_TRUE(Click(Button(w, 0, "Читать все")));
    // Up as the click's handler returns, with its "Отмена".
    ASSERT_TRUE(w.ProgressDialog() && w.ProgressDialog()->is_visible());
    EXPECT_NE(FindButton(*w.ProgressDialog(), "Отмена"), nullptr);
    ASSERT_TRUE(WaitForFrame(*w.ProgressDialog(), kHangLimit));
    Screenshot(*w.ProgressDialog(), "silent-progress");
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() && w.MessageBox()->is_visible(); }, kHangLimit));
    EXPECT_LT(watch.Longest(), kTimeout);
    EXPECT_FALSE(w.ProgressDialog());
    const std::string text = w.MessageBox()->property_text().get_value();
    EXPECT_EQ(text.rfind("Не удалось прочитать ключи.\nКонтроллер ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("\nПричина: " + std::string(StatusText(BVT_E_REQUEST_TIMEOUT)) + ".")) << text;
    EXPECT_EQ(w.List(0)->get_n_items(), 2u);
    ASSERT_NO_FATAL_FAILURE(Answer(w, Gtk::ResponseType::OK));

    ASSERT_TRUE(Click(Button(w, 0, "Читать все")));
    ASSERT_NO_FATAL_FAILURE(progresstest::Cancel(w));
    EXPECT_LT(watch.Longest(), kTimeout);
    // Commands run in order: once this one is through, the cancelled read has
    // ended, and nothing of it showed.
    EmuCtr().ClearFault();
    std::int64_t top = 0;
    ASSERT_EQ(bvt_controller_read_key_top_idx(Ctr(), 0, &top), BVT_OK);
    RunPending();
    EXPECT_EQ(w.MessageBox(), nullptr);
    EXPECT_EQ(w.List(0)->get_n_items(), 2u);
}

// A number with more groups than its notation holds is refused in the editor
// and reaches no key cell; put right, it is written as typed.
TEST_F(KeysWindowTest, NumberLongerThanItsNotationIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(k8));
    CKeysDialog& w = Open();
    EmuCtr().ClearHostWrites();
    ASSERT_TRUE(Click(Button(w, 0, "Добавить...")));
    CKeyDialog& e = Editor(w);
    Entry(e, "number").set_text("C0 FF EE 12 34 56 78 9A AB");
    ASSERT_TRUE(Click(e, "OK"));
    ASSERT_TRUE(RunUntil([&] { return e.MessageBox() && e.MessageBox()->is_visible(); }, kHangLimit));
    EXPECT_EQ(e.MessageBox()->property_text().get_value(),
              "Некорректный номер ключа.\nФормат Dallas: 6 байт, шестнадцатеричные числа от 00 до FF через пробел.");
    ASSERT_TRUE(WaitForFrame(*e.MessageBox()));
    Screenshot(*e.MessageBox(), "refused-nine-groups");
    e.MessageBox()->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(RunUntil([&] { return e.MessageBox() == nullptr; }, kHangLimit));
    EXPECT_TRUE(e.is_visible());
    EXPECT_EQ(Entry(e, "number").get_text(), "C0 FF EE 12 34 56 78 9A AB");
    RunPending();
    EXPECT_TRUE(EmuCtr().HostWrites().empty());
    EXPECT_EQ(EmuCtr().KeyCell(0, 0), Cell(8, kEmpty));

    Entry(e, "number").set_text("C0 FF EE 12 34 56");
    ASSERT_NO_FATAL_FAILURE(Confirm(w));
    EXPECT_EQ(EmuCtr().KeyCell(0, 0), CellOf(k8, {0x56, 0x34, 0x12, 0xEE, 0xFF, 0xC0}, 0, 0xFF));
}

// A bank with a key in every cell: its rows are all there, and adding is
// refused with "Банк ключей заполнен." and no editor.
TEST_F(KeysWindowTest, FullBank)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoBanks));
    const std::uint32_t cells = EmuCtr().KeysPerBank();
    std::vector<std::uint8_t> image(cells * 8);
    for (std::uint32_t i = 0; i < cells; ++i)
    {
        std::uint8_t* c = &image[i * 8];
        c[0] = static_cast<std::uint8_t>(i);
        c[1] = static_cast<std::uint8_t>(i >> 8);
        c[2] = 0x55;
        c[7] = 0xFF;
    }
    EmuCtr().WriteMemory(line::kAreaMain, 0, line::kKeyCellsStart, image);
    CKeysDialog& w = Open();
    ASSERT_EQ(w.List(0)->get_n_items(), cells);
    EXPECT_EQ(Cells(w, 0).back(), cells - 1);
    EXPECT_FALSE(Button(w, 0, "Добавить...").get_sensitive());
    EXPECT_TRUE(Button(w, 1, "Добавить...").get_sensitive());
    const auto rows = ColumnViewRows(w.View(0));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), (std::vector<std::string>{"0", "00 00 00 55 00 00", "П", "Всегда", "0"}));
    Screenshot(w, "full-bank");

    // Activating the list with no row selected adds a key.
    EmuCtr().ClearHostWrites();
    g_signal_emit_by_name(w.View(0).gobj(), "activate", 0u);
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != nullptr; }, kHangLimit));
    EXPECT_EQ(w.MessageBox()->property_text().get_value(), "Банк ключей заполнен.");
    EXPECT_FALSE(w.KeyDialog() && w.KeyDialog()->is_visible());
    EXPECT_TRUE(EmuCtr().HostWrites().empty());
}

// The controller window's "Ключи..." opens the keys window on its controller,
// with the extended-state poll off while it is open; closing it releases it
// and its handle, and the poll comes back.
TEST_F(KeysWindowTest, OpenedFromTheControllerWindow)
{
    auto cfg = ConfigOf(kTwoBanks);
    cfg.caps |= line::cap::kFireSecurity;
    ctremu::CtrEmuConfig ecfg;
    ecfg.controllers = {cfg};
    ASSERT_NO_FATAL_FAILURE(Start(ecfg));
    EmuCtr().SetKey(1, 4, {0x39, 0x30, 0x7B, 0, 0, 0}, 0x20, 0x7F);
    auto& owner = MakeWindow<CControllerDialog>();
    bvt::CController handle(CloneCtr());
    owner.SetController(handle);
    ASSERT_TRUE(ShowAndWait(owner));
    auto extAskPeriod = [&] {
        bvt_controller_options o{};
        EXPECT_EQ(bvt_controller_get_options(Ctr(), &o), BVT_OK);
        return o.extask_poll_period;
    };
    ASSERT_EQ(extAskPeriod(), CControllerDialog::kExtAskPollMs);

    ASSERT_TRUE(Click(owner, "Ключи..."));
    auto* keys = dynamic_cast<CKeysDialog*>(WaitForWindow("Ключи"));
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->get_transient_for(), &owner);
    EXPECT_TRUE(keys->get_modal());
    EXPECT_EQ(extAskPeriod(), BVT_NO_LIMIT);
    ASSERT_TRUE(RunUntil([&] { return keys->List(1)->get_n_items() == 1; }, kHangLimit));
    ASSERT_TRUE(RunUntil([&] { return !keys->ProgressDialog(); }, kHangLimit));
    ASSERT_TRUE(WaitForFrame(*keys));
    EXPECT_EQ(ColumnViewRows(keys->View(1)), (Rows{{"0", "7B 30 39", "П", "1234567", "4"}}));

    keys->close();
    EXPECT_TRUE(RunUntil(
        [&] {
            for (Gtk::Window* shown : ShownWindows())
                if (dynamic_cast<CKeysDialog*>(shown))
                    return false;
            return true;
        },
        kHangLimit));
    EXPECT_EQ(extAskPeriod(), CControllerDialog::kExtAskPollMs);
    // Opened again: a new window, read anew.
    EmuCtr().SetKey(1, 5, {1, 0, 0, 0, 0, 0}, 0, 0xFF);
    ASSERT_TRUE(Click(owner, "Ключи..."));
    keys = dynamic_cast<CKeysDialog*>(WaitForWindow("Ключи"));
    ASSERT_NE(keys, nullptr);
    EXPECT_TRUE(RunUntil([&] { return keys->List(1)->get_n_items() == 2; }, kHangLimit));
    Screenshot(*keys, "opened-again");
}

// "Очистить" asks before it erases a bank, naming the bank and its keys,
// with "Нет" the default; "Нет" erases nothing, "Да" the whole bank.
TEST_F(KeysWindowTest, ClearingABankAsksFirst)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoBanks));
    for (std::uint32_t cell : {0u, 1u, 2u})
        EmuCtr().SetKey(0, cell, {std::uint8_t(cell + 1), 0, 0, 0, 0, 0}, 0, 0xFF);
    CKeysDialog& w = Open();
    EmuCtr().ClearHostWrites();

    ASSERT_TRUE(Click(Button(w, 0, "Очистить")));
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() && w.MessageBox()->is_visible(); }, kHangLimit));
    Gtk::MessageDialog& box = *w.MessageBox();
    EXPECT_EQ(box.property_text().get_value(), "Удалить все ключи банка «Вход» (ключей: 3)?");
    EXPECT_TRUE(box.get_modal());
    ASSERT_NE(box.get_widget_for_response(Gtk::ResponseType::NO), nullptr);
    EXPECT_EQ(box.get_default_widget(), box.get_widget_for_response(Gtk::ResponseType::NO));
    Screenshot(box, "question");
    ASSERT_NO_FATAL_FAILURE(Answer(w, Gtk::ResponseType::NO));
    RunPending();
    EXPECT_FALSE(w.ProgressDialog());
    EXPECT_TRUE(EmuCtr().HostWrites().empty());
    EXPECT_EQ(w.List(0)->get_n_items(), 3u);

    ASSERT_TRUE(Click(Button(w, 0, "Очистить")));
    ASSERT_NO_FATAL_FAILURE(Answer(w, Gtk::ResponseType::YES));
    ASSERT_TRUE(RunUntil([&] { return w.List(0)->get_n_items() == 0 && !w.ProgressDialog(); }, kHangLimit));
    EXPECT_EQ(WrittenCells(0), (std::vector<std::uint32_t>{0, 1, 2}));
}

// With a controller that does not answer, every button whose work needs it
// shows the failure in the window's message box, naming what failed, the
// controller and why, and the program goes on.
TEST_F(KeysWindowTest, EveryButtonShowsAFailingLibraryCall)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoBanks, 200));
    for (unsigned bank : {0u, 1u})
    {
        for (std::uint32_t cell : {0u, 1u})
            EmuCtr().SetKey(static_cast<std::uint8_t>(bank), cell, {std::uint8_t(cell + 1), 0, 0, 0, 0, 0}, 0, 0xFF);
    }
    CKeysDialog& w = Open();
    ASSERT_EQ(w.List(1)->get_n_items(), 2u);
    ASSERT_TRUE(Line().Unplug(1000));

    struct Case
    {
        const char* button;
        bool selectRow;    // one row selected first
        bool question;     // "Да" to a question first
        const char* what;  // the start of the failure's text
    };
    const Case cases[] = {
        {"Читать все", false, false, "Не удалось прочитать ключи."},
        {"Очистить", false, true, "Не удалось удалить ключи."},
        {"Добавить...", false, false, "Не удалось добавить ключ."},
        {"Изменить...", true, false, "Не удалось изменить ключ."},
        {"Удалить", true, false, "Не удалось удалить ключи."},
    };
    for (unsigned bank : {0u, 1u})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.button) + (bank ? " (выход)" : " (вход)"));
            if (c.selectRow)
            {
                ASSERT_TRUE(SelectRow(w.View(bank), 0));
            }
            ASSERT_TRUE(Click(Button(w, bank, c.button)));
            if (c.question)
            {
                ASSERT_NO_FATAL_FAILURE(Answer(w, Gtk::ResponseType::YES));
            }
            ASSERT_TRUE(RunUntil([&] { return w.MessageBox() && w.MessageBox()->is_visible(); }, kHangLimit));
            const std::string text = w.MessageBox()->property_text().get_value();
            EXPECT_EQ(text.rfind(c.what, 0), 0u) << text;
            EXPECT_NE(text.find("\nКонтроллер Q-4T (Net 16000) с/н 1000 (адрес 2) на порту 127.0.0.1:"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("\nПричина: "), std::string::npos) << text;
            if (bank == 0 && c.question)
                Screenshot(*w.MessageBox(), "failure");
            EXPECT_FALSE(w.ProgressDialog());
            EXPECT_FALSE(w.KeyDialog() && w.KeyDialog()->is_visible());
            ASSERT_NO_FATAL_FAILURE(Answer(w, Gtk::ResponseType::OK));
        }
    }
    // The lists keep what they showed.
    EXPECT_EQ(w.List(0)->get_n_items(), 2u);
    EXPECT_EQ(w.List(1)->get_n_items(), 2u);
}

}  // namespace
