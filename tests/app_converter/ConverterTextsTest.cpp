// The converter window's texts, headless.
#include "ConverterTexts.h"

#include <gtest/gtest.h>

namespace {

bvt_converter_info Info(const char* port, bvt_converter_model model, std::int32_t sn, std::uint32_t version,
                        bvt_converter_mode mode)
{
    bvt_converter_info info{};
    info.port_type = BVT_PORT_IP_SERVER;
    info.port_name = port;
    info.connection = "";
    info.model = model;
    info.serial_number = sn;
    info.firmware_version = version;
    info.mode = mode;
    return info;
}

TEST(ConverterTexts, Title)
{
    struct Case
    {
        bvt_converter_info info;
        std::string title;
    };
    const Case cases[] = {
        // Not yet identified: the first two parts only.
        {Info("127.0.0.1:4001", 0, -1, 0, 0), "Конвертер (127.0.0.1:4001): "},
        {Info("/dev/ttyUSB0", 4, 1234, 0x01020304, 2),
         "Конвертер (/dev/ttyUSB0): K-620 Tolva с/н: 1234 прошивка:1.2.3.4 [Advanced]"},
        {Info("4321@25000", 5, 4321, 0x02030000, 1),
         "Конвертер (4321@25000): K-620 IP с/н: 4321 прошивка:2.3 [Normal]"},
        // Serial number 0 is shown; version 0 and mode 0 are not.
        {Info("h:1", 5, 0, 0, 0), "Конвертер (h:1): K-620 IP с/н: 0"},
        {Info("h:1", 5, -7, 0, 3), "Конвертер (h:1): K-620 IP с/н: -7 [Test]"},
        // Values outside the name tables give empty names.
        {Info("h:1", 16, 1, 0, 5), "Конвертер (h:1):  с/н: 1 []"},
        {Info("h:1", -1, 1, 0, -2), "Конвертер (h:1):  с/н: 1 []"},
        // The converter server's access code never shows.
        {Info("1234:DEADBEEF@127.0.0.1:25001", 5, 1234, 0, 0),
         "Конвертер (1234:****@127.0.0.1:25001): K-620 IP с/н: 1234"},
        // A name that is not valid UTF-8 stays readable.
        {Info("h\xFF:1", 0, -1, 0, 0), "Конвертер (h\xEF\xBF\xBD:1): "},
        {Info(nullptr, 0, -1, 0, 0), "Конвертер (): "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConverterTitle(c.info), c.title);
}

TEST(ConverterTexts, ControllerRows)
{
    const auto info = [](std::uint8_t address, bvt_controller_model model, std::int32_t sn, std::uint32_t version,
                         std::uint32_t flags) {
        bvt_controller_info i{};
        i.model = model;
        i.address = address;
        i.serial_number = sn;
        i.firmware_version = version;
        i.flags = flags;
        return i;
    };
    using Texts = std::vector<std::string>;
    struct Case
    {
        bvt_controller_info info;
        Texts texts;
    };
    const Case cases[] = {
        {info(2, 1, 1000, 0x01020000, 0), {"2", "Vosk 2000", "1000", "1.2", "Dallas"}},
        {info(254, 22, 65535, 0x0A000001, 0x2), {"254", "RD K-3 EH K", "65535", "10.0.0.1", "Wiegand"}},
        // Model 23 and beyond is not in the table; only bit 1 is the reader.
        {info(0, 23, -5, 0, 0xFFFFFFFD), {"0", "", "-5", "", "Dallas"}},
        {info(255, -1, 0, 0, 0x2), {"255", "", "0", "", "Wiegand"}},
    };
    const ECtrColumn columns[] = {ECtrColumn::Address, ECtrColumn::Model, ECtrColumn::SerialNumber,
                                  ECtrColumn::FirmwareVersion, ECtrColumn::ReaderMode};
    for (const Case& c : cases)
    {
        const SCtrRow row = CtrRowFromInfo(c.info);
        Texts texts;
        for (ECtrColumn column : columns)
            texts.push_back(CtrCellText(row, column));
        EXPECT_EQ(texts, c.texts);
    }
}

// A converter refusing a firmware writing is named as the refuser, and where
// its mode is the obstacle the mode it needs is named too, as the title names
// modes; any other status says it by its own text.
TEST(ConverterTexts, FirmwareFailureReason)
{
    struct Case
    {
        bvt_status status;
        bvt_converter_mode mode;
        std::string reason;
    };
    const Case cases[] = {
        {BVT_E_NOT_SUPPORTED, BVT_CVT_MODE_NORMAL,
         "команда не поддерживается конвертером в режиме Normal (прошивка записывается только в режиме Advanced)"},
        {BVT_E_NOT_SUPPORTED, BVT_CVT_MODE_TEST,
         "команда не поддерживается конвертером в режиме Test (прошивка записывается только в режиме Advanced)"},
        // A mode not known yet, or outside the table: no name for it.
        {BVT_E_NOT_SUPPORTED, BVT_CVT_MODE_UNKNOWN,
         "команда не поддерживается конвертером (прошивка записывается только в режиме Advanced)"},
        {BVT_E_NOT_SUPPORTED, 9,
         "команда не поддерживается конвертером (прошивка записывается только в режиме Advanced)"},
        // In Advanced mode the mode is not what stood in the way.
        {BVT_E_NOT_SUPPORTED, BVT_CVT_MODE_ADVANCED, "команда не поддерживается конвертером"},
        {BVT_E_FW_BOOTLOADER_NOT_STARTED, BVT_CVT_MODE_NORMAL, ""},
        {BVT_E_CONVERTER, BVT_CVT_MODE_ADVANCED, ""},
        {BVT_OK, BVT_CVT_MODE_NORMAL, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConverterFirmwareFailureReason(c.status, c.mode), c.reason) << c.status << " " << c.mode;
}

}  // namespace
