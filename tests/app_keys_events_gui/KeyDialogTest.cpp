// The key editor under the virtual X server: the record shown in its
// controls and read back from them, its notations, and what OK refuses.
#include <gtest/gtest.h>

#include "AppSettings.h"
#include "ControllerCaps.h"
#include "EditorControls.h"
#include "GuiHarness.h"
#include "KeyDialog.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace guitest;
using namespace keystest;
using Number = std::array<std::uint8_t, 6>;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bvt_key Key(const Number& n, std::uint8_t flags, bvt_key_type type, std::uint8_t access)
{
    bvt_key key{};
    std::memcpy(key.number.bytes, n.data(), n.size());
    key.flags = flags;
    key.type = type;
    key.access = access;
    return key;
}

Number NumberOf(const bvt_key& key)
{
    Number n{};
    std::memcpy(n.data(), key.number.bytes, n.size());
    return n;
}

class KeyEditorTest : public GuiTest
{
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        g_AppSet.m_EditFormat = EDIT_KEY_FORMAT_DALLAS;
        g_AppSet.m_EditFormat2 = EDIT_KEY_FORMAT_KEYB_CODE;
    }

    // An editor on `key` in cell `cell`, shown as the keys window shows it.
    CKeyDialog& Open(const bvt_key& key, unsigned long cell = 0, std::uint32_t flags = 0)
    {
        auto& e = MakeWindow<CKeyDialog>();
        Fill(e, key, cell, flags);
        return e;
    }
    void Fill(CKeyDialog& e, const bvt_key& key, unsigned long cell, std::uint32_t flags)
    {
        bvt_time_zone zones[14]{};
        for (int i = 0; i < 14; ++i)
        {
            zones[i].days = static_cast<std::uint8_t>(i < 7 ? 0x1F : 0x60);
            zones[i].begin_hour = static_cast<std::uint8_t>(i);
            zones[i].end_hour = 23;
            zones[i].end_minute = 59;
        }
        m_Oks = 0;
        e.Init(key, zones, false, cell, flags, [this](const CKeyDialog::SResult& result) {
            m_Result = result;
            ++m_Oks;
        });
        EXPECT_TRUE(ShowAndWait(e));
    }

    // What "OK" handed back, and how often.
    CKeyDialog::SResult m_Result;
    int m_Oks = 0;

    static std::string Message(CKeyDialog& e)
    {
        Gtk::MessageDialog* box = e.MessageBox();
        return box ? box->property_text().get_value().raw() : std::string();
    }
};

TEST_F(KeyEditorTest, ShowsTheKeyInEachNotation)
{
    const bvt_key key = Key({0x39, 0x30, 0x7B, 0x03, 0x02, 0x01}, 0x02, BVT_KEY_MASTER, 0x05);
    CKeyDialog& e = Open(key, 4095);
    EXPECT_EQ(e.get_title(), "Ключ 4096");
    EXPECT_FALSE(Entry(e, "number2").get_visible());
    EXPECT_FALSE(Drop(e, "format2").get_visible());
    EXPECT_TRUE(Check(e, "Функциональный").get_active());
    EXPECT_FALSE(Check(e, "Двойной").get_active());
    EXPECT_TRUE(Check(e, "Мастер").get_active());
    // Access 0x05: a schedule of zones 1 and 3, the zone list usable.
    EXPECT_TRUE(Check(e, "По расписанию").get_active());
    auto zones = ZoneChecks(e);
    ASSERT_EQ(zones.size(), 7u);
    for (std::size_t i = 0; i < zones.size(); ++i)
        EXPECT_EQ(zones[i]->get_active(), i == 0 || i == 2) << i;
    EXPECT_TRUE(FindByName(e, "zones")->get_sensitive());
    EXPECT_NE(FindLabel(e, "1 - ПВСЧП--  00:00-23:59"), nullptr);

    struct Case
    {
        edit_key_format format;
        const char* text;
        const char* state;
    };
    const Case cases[] = {
        {EDIT_KEY_FORMAT_DALLAS, "01 02 03 7B 30 39", "dallas"},
        {EDIT_KEY_FORMAT_EM_MARINE, "[01 02 03] 123,12345", "em-marine"},
        {EDIT_KEY_FORMAT_KEYB_CODE, "_1_2_37_3_39", "keypad"},
        {EDIT_KEY_FORMAT_DALLAS, "01 02 03 7B 30 39", "dallas-again"},
    };
    for (const Case& c : cases)
    {
        Drop(e, "format").set_selected(c.format);
        EXPECT_EQ(Entry(e, "number").get_text(), c.text) << c.state;
        EXPECT_EQ(e.m_EditFormat, c.format);
        ASSERT_TRUE(WaitForFrame(e));
        Screenshot(e, c.state);
    }
    // Nothing changed: OK gives back the record as it came, the keypad detour
    // (which cannot write every nibble of this number) included.
    ASSERT_TRUE(Click(e, "OK"));
    EXPECT_EQ(m_Oks, 1);
    EXPECT_FALSE(e.is_visible());
    EXPECT_EQ(NumberOf(m_Result.key), NumberOf(key));
    EXPECT_EQ(m_Result.key.flags, key.flags);
    EXPECT_EQ(m_Result.key.type, key.type);
    EXPECT_EQ(m_Result.key.access, key.access);
}

TEST_F(KeyEditorTest, DualKeySplitsAndJoins)
{
    CKeyDialog& e = Open(Key({0x39, 0x30, 0x7B, 0x34, 0x12, 0x00}, 0, BVT_KEY_SIMPLE, 0xFF), 2, BVT_CTR_FLAG_EXIT_BANK);
    EXPECT_EQ(e.get_title(), "Ключ 3");
    // With an exit bank the zone rows show both directions.
    EXPECT_NE(FindLabel(e, "1 - Вход: ПВСЧП--  00:00-23:59 Выход: -----СВ  07:00-23:59"), nullptr);
    Check(e, "Двойной").set_active(true);
    EXPECT_TRUE(Entry(e, "number2").get_visible());
    EXPECT_EQ(Entry(e, "number").get_text(), "7B 30 39");
    EXPECT_EQ(Entry(e, "number2").get_text(), "__1234");
    Drop(e, "format").set_selected(EDIT_KEY_FORMAT_EM_MARINE);
    EXPECT_EQ(Entry(e, "number").get_text(), "123,12345");
    ASSERT_TRUE(WaitForFrame(e));
    Screenshot(e, "dual");
    // A changed second half, then back to one number: nothing is lost.
    Entry(e, "number2").set_text("98765");
    Check(e, "Двойной").set_active(false);
    EXPECT_FALSE(Entry(e, "number2").get_visible());
    EXPECT_EQ(Entry(e, "number").get_text(), "[09 87 65] 123,12345");
    ASSERT_TRUE(Click(e, "OK"));
    EXPECT_EQ(m_Oks, 1);
    EXPECT_EQ(NumberOf(m_Result.key), (Number{0x39, 0x30, 0x7B, 0x65, 0x87, 0x09}));
    EXPECT_EQ(m_Result.key.flags & 0x04, 0);
}

// OK refuses a number that does not read or does not fit its fields, and a
// schedule without a zone; the editor stays open until it is put right.
TEST_F(KeyEditorTest, OkRefusesWhatCannotBeStored)
{
    CKeyDialog& e = Open(Key({1, 2, 3, 4, 5, 6}, 0x04, BVT_KEY_SIMPLE, 0xFF));
    const char* const kBadFirst =
        "Некорректный номер ключа.\nФормат Dallas: 3 байта, шестнадцатеричные числа от 00 до FF через пробел.";
    const char* const kBadSecond = "Некорректный номер ключа 2.\nКод клавиатуры: не больше 6 цифр.";
    struct Case
    {
        const char* first;
        const char* second;
        const char* message;
    };
    const Case cases[] = {
        {"xx", "yy", kBadFirst},
        {"01 02 1FF", "123456", kBadFirst},    // a byte above FF is not cut
        {"01 02 03 04", "123456", kBadFirst},  // a fourth group is not dropped
        {"01 02 03", "1234567", kBadSecond},   // seven digits for six nibbles
        {"01 02 03", "12a", kBadSecond},
    };
    for (const Case& c : cases)
    {
        Entry(e, "number").set_text(c.first);
        Entry(e, "number2").set_text(c.second);
        ASSERT_TRUE(Click(e, "OK"));
        ASSERT_TRUE(RunUntil([&] { return e.MessageBox() != nullptr; }, kHangLimit));
        EXPECT_EQ(Message(e), c.message) << c.first << " " << c.second;
        EXPECT_EQ(m_Oks, 0);
        EXPECT_TRUE(e.is_visible());
        e.MessageBox()->response(Gtk::ResponseType::OK);
        ASSERT_TRUE(RunUntil([&] { return e.MessageBox() == nullptr; }, kHangLimit));
    }
    Screenshot(e, "refused-number");

    Entry(e, "number").set_text("0A 0B 0C");
    Entry(e, "number2").set_text("");
    Check(e, "По расписанию").set_active(true);
    EXPECT_TRUE(FindByName(e, "zones")->get_sensitive());
    ASSERT_TRUE(Click(e, "OK"));
    ASSERT_TRUE(RunUntil([&] { return e.MessageBox() != nullptr; }, kHangLimit));
    EXPECT_EQ(Message(e), "Не отмечена ни одна временная зона.");
    EXPECT_EQ(m_Oks, 0);
    e.MessageBox()->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(RunUntil([&] { return e.MessageBox() == nullptr; }, kHangLimit));

    ZoneChecks(e)[3]->set_active(true);
    ASSERT_TRUE(Click(e, "OK"));
    EXPECT_EQ(m_Oks, 1);
    EXPECT_EQ(m_Result.key.access, 0x08);
    EXPECT_EQ(NumberOf(m_Result.key), (Number{0x0C, 0x0B, 0x0A, 0, 0, 0}));
}

TEST_F(KeyEditorTest, AccessChoices)
{
    CKeyDialog& e = Open(Key({1, 0, 0, 0, 0, 0}, 0, BVT_KEY_SIMPLE, 0x05));
    // Away from the schedule and back: the ticks stay as they were.
    Check(e, "Всегда").set_active(true);
    EXPECT_FALSE(FindByName(e, "zones")->get_sensitive());
    Check(e, "По расписанию").set_active(true);
    EXPECT_TRUE(FindByName(e, "zones")->get_sensitive());
    EXPECT_TRUE(ZoneChecks(e)[0]->get_active());
    EXPECT_TRUE(ZoneChecks(e)[2]->get_active());
    Check(e, "Никогда").set_active(true);
    Check(e, "Блокирующий").set_active(true);
    ASSERT_TRUE(Click(e, "OK"));
    EXPECT_EQ(m_Result.key.access, 0);
    EXPECT_EQ(m_Result.key.type, BVT_KEY_BLOCKING);
}

// 4-byte cells keep no flags and no type: those controls cannot be used, and
// the record's flags and type come back as they were.
TEST_F(KeyEditorTest, ShortCellsKeepFlagsAndType)
{
    CKeyDialog& e = Open(Key({0x39, 0x30, 0x7B, 0, 0, 0}, 0x20, BVT_KEY_SIMPLE, 0xFF), 0, BVT_CTR_FLAG_SHORT_KEYS);
    EXPECT_FALSE(IsReachable(Check(e, "Двойной")));
    EXPECT_FALSE(IsReachable(Check(e, "Мастер")));
    EXPECT_TRUE(Check(e, "Короткий номер").get_active());
    ASSERT_TRUE(WaitForFrame(e));
    Screenshot(e, "short-cells");
    ASSERT_TRUE(Click(e, "OK"));
    EXPECT_EQ(m_Result.key.flags, 0x20);
    EXPECT_EQ(m_Result.key.type, BVT_KEY_SIMPLE);
}

// The notations chosen last start the next editor and go into the settings
// file at once; a write that fails is shown in the editor.
TEST_F(KeyEditorTest, NotationsAreRemembered)
{
    const std::string path = g_AppSet.GetFilePath();
    std::filesystem::remove(path);
    g_AppSet.m_Modified = false;
    {
        auto e = std::make_unique<CKeyDialog>();
        Fill(*e, Key({1, 2, 3, 4, 5, 6}, 0x04, BVT_KEY_SIMPLE, 0xFF), 0, 0);
        Drop(*e, "format").set_selected(EDIT_KEY_FORMAT_EM_MARINE);
        EXPECT_EQ(g_AppSet.m_EditFormat, EDIT_KEY_FORMAT_EM_MARINE);
        EXPECT_FALSE(g_AppSet.m_Modified);
        EXPECT_EQ(ReadText(path), "4\tfalse\ttrue\n0xd\ttrue\n0x1\n0x2");
        Drop(*e, "format2").set_selected(EDIT_KEY_FORMAT_DALLAS);
        EXPECT_EQ(ReadText(path), "4\tfalse\ttrue\n0xd\ttrue\n0x1\n0");
        ASSERT_TRUE(Click(*e, "Отмена"));
        EXPECT_EQ(m_Oks, 0);
        EXPECT_EQ(e->MessageBox(), nullptr);
    }
    EXPECT_EQ(g_AppSet.m_EditFormat, EDIT_KEY_FORMAT_EM_MARINE);
    EXPECT_EQ(g_AppSet.m_EditFormat2, EDIT_KEY_FORMAT_DALLAS);
    CKeyDialog& next = Open(Key({1, 2, 3, 4, 5, 6}, 0x04, BVT_KEY_SIMPLE, 0xFF));
    EXPECT_EQ(Drop(next, "format").get_selected(), 1u);
    EXPECT_EQ(Entry(next, "number").get_text(), "003,00513");
    EXPECT_EQ(Entry(next, "number2").get_text(), "06 05 04");

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    ASSERT_TRUE(ShowAndWait(next));
    Drop(next, "format").set_selected(EDIT_KEY_FORMAT_KEYB_CODE);
    ASSERT_TRUE(next.MessageBox());
    EXPECT_EQ(next.MessageBox()->property_text().get_value().raw(),
              "Не удалось сохранить файл настроек " + path + ": это не обычный файл");
    EXPECT_TRUE(g_AppSet.m_Modified);
    Screenshot(*next.MessageBox(), "save-failed");
    std::filesystem::remove(path);
    g_AppSet.m_Modified = false;
}

}  // namespace
