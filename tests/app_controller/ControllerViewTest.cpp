/*
 * Runs widget-free helpers of the controller window through tables of cases. These are the window
 * title built from a controller's info, the extended-ask row texts and labels, which controls the
 * capability bits and converter mode enable, and the mapping between controller modes and list
 * items. The ExtAsk fixture pins the numeric locale so the decimal points in the voltage texts are
 * stable.
 */
#include "ControllerView.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

namespace {

// Only five fields are set on a value-initialised record; the address is cut to its low 8 bits, as
// the field holds.
bvt_controller_info Info(int address, int model, int serial, uint32_t version, int passPoint)
{
    bvt_controller_info info{};
    info.address = static_cast<uint8_t>(address);
    info.model = model;
    info.serial_number = serial;
    info.firmware_version = version;
    info.pass_point = passPoint;
    return info;
}

TEST(ControllerView, Title)
{
    struct Case
    {
        bvt_controller_info info;
        const char* title;
    };
    // The serial appears only when it is not -1, and the firmware only when the version is
    // non-zero. The version is shown as its bytes from the highest down with trailing zero bytes
    // dropped, so 0x03010000 gives 3.1. A pass point name is added only when the pass point is not
    // 0.
    const Case cases[] = {
        {Info(3, 3, 1234, 0, 1), "Контроллер (#3): Q-4T (Net) с/н:1234 Дверь"},
        // Nothing known but the model: the title ends right after its name.
        {Info(2, 7, -1, 0, 0), "Контроллер (#2): Tolva (Net)"},
        {Info(254, 5, 0, 0x03010000, 11), "Контроллер (#254): Q-4T (Net 16000) с/н:0 прошивка:3.1 Автоконтроль"},
        {Info(0, 1, 2000123456, 0x01020304, 0), "Контроллер (#0): Vosk 2000 с/н:2000123456 прошивка:1.2.3.4"},
        // Serial numbers other than -1 are shown signed.
        {Info(9, 3, -5, 0, 0), "Контроллер (#9): Q-4T (Net) с/н:-5"},
        // Values outside the name tables show as empty texts.
        {Info(1, 99, 7, 0, 12), "Контроллер (#1):  с/н:7 "},
        {Info(1, 2, 7, 0, 7), "Контроллер (#1): Corvix-II (E K Net) с/н:7 Турникет"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ControllerTitle(c.info), c.title);
}

// The numbers follow the program's locale; pinned here to one with a point.
class ExtAsk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The name setlocale returns may be overwritten by the next call, so it is copied before
        // switching. With no name, the fixture restores C.
        const char* old = std::setlocale(LC_NUMERIC, nullptr);
        m_Saved = old ? old : "C";
        ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
    }
    void TearDown() override { std::setlocale(LC_NUMERIC, m_Saved.c_str()); }

    std::string m_Saved;
};

bvt_extask_params Params(int mode, int supply, int temperature, int battery, int state)
{
    bvt_extask_params p{};
    // The memset after value-initialisation also clears padding. byte1 is then set to a marked
    // value that no row may show.
    std::memset(&p, 0, sizeof p);
    p.mode = mode;
    p.byte1 = 0xAA;  // not shown
    p.supply_voltage = static_cast<uint8_t>(supply);
    p.temperature = static_cast<uint8_t>(temperature);
    p.battery_voltage = static_cast<uint8_t>(battery);
    p.state = static_cast<uint8_t>(state);
    return p;
}

TEST_F(ExtAsk, Texts)
{
    using Texts = std::array<std::string, kExtAskRows>;
    struct Case
    {
        bvt_extask_params params;
        Texts texts;
    };
    // Supply is the raw byte in tenths of a volt, battery the raw byte times 0.02 V, and
    // temperature the raw byte minus 64, so 149 gives 2.98 V and 84 gives 20°. A raw 0 shows as
    // ----- for battery and temperature but as 0.0 V for supply. The button row follows bit 1,
    // fire bit 6 and emergency bit 7, and the lock and security rows are active exactly where bits
    // 2 and 3 are set. The mode row names modes 1, 4, 0 and 3, and shows 9 and -1 as empty.
    const Case cases[] = {
        {Params(1, 123, 84, 149, 0x00),
         {"Closed", "Не нажата", "Неактивно", "Неактивно", "Обычный", "Неактивно", "Неактивно", "12.3 В", "2.98 В",
          "20° C"}},
        // Every shown flag set; bits 4 and 5 (the mode) are not shown.
        {Params(4, 0, 0, 0, 0xCF),
         {"Open", "Нажата", "Активно", "Активно", "Ожидание", "Активно", "Активно", "0.0 В", "-----", "-----"}},
        {Params(0, 255, 64, 1, 0x30),
         {"Closed", "Не нажата", "Неактивно", "Неактивно", "Неактивный", "Неактивно", "Неактивно", "25.5 В", "0.02 В",
          "0° C"}},
        {Params(3, 120, 50, 255, 0x41),
         {"Open", "Не нажата", "Неактивно", "Неактивно", "Свободный", "Активно", "Неактивно", "12.0 В", "5.10 В",
          "-14° C"}},
        {Params(9, 1, 255, 50, 0x8C),
         {"Closed", "Не нажата", "Активно", "Активно", "", "Неактивно", "Активно", "0.1 В", "1.00 В", "191° C"}},
        {Params(-1, 0, 1, 0, 0x02),
         {"Closed", "Нажата", "Неактивно", "Неактивно", "", "Неактивно", "Неактивно", "0.0 В", "-----", "-63° C"}},
    };
    // The state is cast to int so a failure message prints a number rather than a character.
    for (const Case& c : cases)
        EXPECT_EQ(ExtAskTexts(c.params), c.texts) << c.params.mode << " " << int(c.params.state);
}

TEST(ControllerView, ExtAskLabels)
{
    const char* expected[kExtAskRows] = {"Дверь:",
                                         "Кнопка:",
                                         "Блокировка двери:",
                                         "Охрана:",
                                         "Режим контроллера:",
                                         "Пожар:",
                                         "Аварийное открывание:",
                                         "Питание 12 В",
                                         "Питание CR2032:",
                                         "Температура:"};
    // The labels must line up, row for row, with the texts from ExtAskTexts.
    for (std::size_t i = 0; i < kExtAskRows; ++i)
        EXPECT_STREQ(kExtAskLabels[i], expected[i]);
}

TEST(ControllerView, ControlsByCapabilityBits)
{
    struct Case
    {
        uint32_t flags;
        bvt_converter_mode converterMode;
        bool fireSecurity, power, config, mode, setAddress;
    };
    // Bit 9 enables fire security, bit 4 power, bit 8 config and bit 5 mode. Setting the address
    // depends on the converter mode alone and is allowed only in normal mode, whatever the flags.
    const Case cases[] = {
        {0, BVT_CVT_MODE_NORMAL, false, false, false, false, true},
        {1u << 9, BVT_CVT_MODE_NORMAL, true, false, false, false, true},
        {1u << 4, BVT_CVT_MODE_ADVANCED, false, true, false, false, false},
        {1u << 8, BVT_CVT_MODE_UNKNOWN, false, false, true, false, false},
        {1u << 5, BVT_CVT_MODE_TEST, false, false, false, true, false},
        {0xFFFFFFFF, BVT_CVT_MODE_NORMAL, true, true, true, true, true},
        {0xFFFFFFFF, BVT_CVT_MODE_ACCEPT, true, true, true, true, false},
        // Bits the table does not name switch nothing.
        {~((1u << 4) | (1u << 5) | (1u << 8) | (1u << 9)), BVT_CVT_MODE_NORMAL, false, false, false, false, true},
    };
    for (const Case& c : cases)
    {
        const SControllerControls v = ControllerControls(c.flags, c.converterMode);
        EXPECT_EQ(v.fireSecurity, c.fireSecurity) << std::hex << c.flags;
        EXPECT_EQ(v.power, c.power) << std::hex << c.flags;
        EXPECT_EQ(v.config, c.config) << std::hex << c.flags;
        EXPECT_EQ(v.mode, c.mode) << std::hex << c.flags;
        EXPECT_EQ(v.setAddress, c.setAddress) << std::hex << c.flags << " " << c.converterMode;
    }
}

TEST(ControllerView, ModeItems)
{
    // Item i stands for mode i + 1; mode 0 and unknown modes have no item.
    const std::pair<bvt_controller_mode, uint32_t> toItem[] = {
        {0, kNoModeItem}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, kNoModeItem}, {-1, kNoModeItem}};
    for (auto [mode, item] : toItem)
        EXPECT_EQ(ModeToItem(mode), item) << mode;

    // The mode starts at 77 so a failed mapping can be seen to leave it untouched; item 4, past
    // the last item, fails like kNoModeItem.
    bvt_controller_mode mode = 77;
    EXPECT_FALSE(ItemToMode(kNoModeItem, mode));
    EXPECT_FALSE(ItemToMode(4, mode));
    EXPECT_EQ(mode, 77);
    ASSERT_TRUE(ItemToMode(0, mode));
    EXPECT_EQ(mode, 1);
    ASSERT_TRUE(ItemToMode(3, mode));
    EXPECT_EQ(mode, 4);
}

}  // namespace
