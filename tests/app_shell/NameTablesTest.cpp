/*
 * Checks the number-to-text lookups and the tables behind them. Most lookups return an empty
 * string for any index outside their rows, including negatives and INT32 extremes; the
 * connection-status lookup returns null instead. Every table row must be non-null valid UTF-8, and
 * devices present in both model tables must show the same text. Library statuses each have a
 * distinct Russian text, with unused codes falling back to status 1's. A device command's status
 * text also depends on the port type.
 */
#include "NameTables.h"

#include "bvtolva.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <cstring>
#include <string>

namespace {

// Each lookup is probed at its last row and one past it, so an off-by-one at either end of a table
// fails here.
TEST(NameTables, LookupsGiveEmptyTextOutsideTheRows)
{
    struct Case
    {
        // One function-pointer type fits every lookup because all take an int32_t and return a C
        // string.
        const char* (*lookup)(std::int32_t);
        std::int32_t index;
        const char* text;
    };
    // Row 0 of both model tables is empty. Pass-point types 2 and 7 share one text, so several
    // codes may map to a single name.
    const Case cases[] = {
        {bvt::ConverterModelName, 4, "K-620 Tolva"},
        {bvt::ConverterModelName, 0, ""},
        {bvt::ConverterModelName, 15, "Corvix VI NFC WiFi"},
        {bvt::ConverterModelName, 16, ""},
        {bvt::ControllerModelName, 10, "K-Ferramox"},
        {bvt::ControllerModelName, 0, ""},
        {bvt::ControllerModelName, 22, "RD K-3 EH K"},
        {bvt::ControllerModelName, 23, ""},
        {bvt::ControllerModelName, -1, ""},
        {bvt::ControllerModelName, INT32_MIN, ""},
        {bvt::ConverterModeName, 2, "Advanced"},
        {bvt::ConverterModeName, 5, ""},
        {bvt::PortTypeName, 4, "Proxy"},
        {bvt::PortTypeName, 5, ""},
        {ControllerModeName, 0, "Неактивный"},
        {ControllerModeName, 4, "Ожидание"},
        {ControllerModeName, 5, ""},
        {DirectionName, 0, ""},
        {DirectionName, 2, "Выход"},
        {DirectionName, 3, ""},
        {KeyTypeAbbr, 2, "М"},
        {KeyTypeAbbr, 3, ""},
        {KeyTypeAbbr, -1, ""},
        {PassPointTypeName, 2, "Турникет"},
        {PassPointTypeName, 7, "Турникет"},
        {PassPointTypeName, 11, "Автоконтроль"},
        {PassPointTypeName, 12, ""},
        {EventTypeName, 20, "Изменено состояние режима \"Электроконтроль\""},
        {EventTypeName, 30, "Номер ключа"},
        {EventTypeName, 31, ""},
        {EventTypeName, INT32_MAX, ""},
        {ReaderModeName, 1, "Wiegand"},
        {ReaderModeName, 2, ""},
    };
    // Printing the index and the expected text identifies which case failed.
    for (const Case& c : cases)
        EXPECT_STREQ(c.lookup(c.index), c.text) << c.index << " " << c.text;
}

// Only bit 1 (value 2) decides the reader interface. 0xFFFFFFFD has every bit set except bit 1, so
// it still reads Dallas, the same as 0.
TEST(NameTables, ReaderInterfaceFollowsCapabilityBitOne)
{
    EXPECT_STREQ(ReaderModeNameOfFlags(0x2), "Wiegand");
    EXPECT_STREQ(ReaderModeNameOfFlags(0xFFFFFFFD), "Dallas");
    EXPECT_STREQ(ReaderModeNameOfFlags(0), "Dallas");
}

TEST(NameTables, DevicesInBothModelTablesShowOneText)
{
    // Controller rows 14 to 20 are the same devices as converter rows 9 to 15. Comparing them with
    // EXPECT_EQ checks the pointers, so both tables must use the very same strings.
    for (int i = 0; i <= 6; ++i)
        EXPECT_EQ(bvt::kControllerModelNames[14 + i], bvt::kConverterModelNames[9 + i]) << i;
    // The rows just before the overlap differ, so the overlap starts exactly at converter row 9.
    EXPECT_STRNE(bvt::kConverterModelNames[8], bvt::kControllerModelNames[9]);
}

TEST(NameTables, EveryRowIsValidUtf8)
{
    struct Table
    {
        const char* const* rows;
        std::size_t count;
    };
    // std::size compiles only for real arrays, so a table turned into a pointer would stop this
    // test from building.
    const Table tables[] = {
        {bvt::kPortTypeNames, std::size(bvt::kPortTypeNames)},
        {bvt::kConverterModeNames, std::size(bvt::kConverterModeNames)},
        {bvt::kConverterModelNames, std::size(bvt::kConverterModelNames)},
        {bvt::kControllerModelNames, std::size(bvt::kControllerModelNames)},
        {kControllerModeNames, std::size(kControllerModeNames)},
        {kDirectionNames, std::size(kDirectionNames)},
        {kKeyTypeAbbrs, std::size(kKeyTypeAbbrs)},
        {kReaderMode, std::size(kReaderMode)},
        {kPassPointTypeNames, std::size(kPassPointTypeNames)},
        {kEventTypeNames, std::size(kEventTypeNames)},
    };
    for (const Table& t : tables)
        for (std::size_t i = 0; i < t.count; ++i)
        {
            // A null row would make g_utf8_validate read through a null pointer, so the assertion
            // stops first.
            ASSERT_NE(t.rows[i], nullptr) << i;
            EXPECT_TRUE(g_utf8_validate(t.rows[i], -1, nullptr)) << t.rows[i];
        }
}

TEST(NameTables, ConnectionStatus)
{
    EXPECT_STREQ(ConnectionStatusText(BVT_DISCONNECTED), "Отключён");
    EXPECT_STREQ(ConnectionStatusText(BVT_CONNECTED), "Подключён");
    EXPECT_STREQ(ConnectionStatusText(BVT_CONNECTING), "Подключение...");
    // Unlike the other lookups, an unknown connection status gives null rather than an empty
    // string.
    EXPECT_EQ(ConnectionStatusText(3), nullptr);
    EXPECT_EQ(ConnectionStatusText(-1), nullptr);
}

// One Russian text per library status; a status without a row (the unused
// 24-29, or one past the table) reads as status 1.
TEST(NameTables, EveryLibraryStatusHasItsRussianText)
{
    std::set<std::string> seen;
    // Walks every status from 0 up to BVT_E_PORT_BUSY.
    for (bvt_status status = 0; status <= BVT_E_PORT_BUSY; ++status)
    {
        const bool unused = status >= 24 && status <= 29;
        // kStatusTexts is indexed directly, so a null row must mark exactly the unused codes 24 to
        // 29.
        EXPECT_EQ(kStatusTexts[status] == nullptr, unused) << status;
        const std::string text = StatusText(status);
        // StatusText never returns empty, because an unused code falls back to status 1's text.
        ASSERT_FALSE(text.empty()) << status;
        EXPECT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr)) << status;
        // Cyrillic: no English text of the library's slips through.
        EXPECT_NE(text.find("\xD0"), std::string::npos) << status << " " << text;
        if (!unused)
        {
            // Unused codes are skipped, since they all share status 1's text and would count as
            // duplicates.
            EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
        }
    }
    const struct
    {
        bvt_status status;
        const char* text;
    } cases[] = {
        {BVT_E_REQUEST_TIMEOUT, "нет ответа за отведённое время"},
        {BVT_E_PORT_OPEN, "порт не удалось открыть"},
        {BVT_E_REFUSED, "контроллер отказался выполнить команду"},
        {24, "неизвестная ошибка"},
        {43, "неизвестная ошибка"},
        {0xFFFFFFFF, "неизвестная ошибка"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(StatusText(c.status), c.text) << c.status;
}

// A command on a device reads the status as the device's port makes it
// mean: a client-mode converter's connection that is not there (it hung up)
// is a lost link; on any other port the port's absence is what it says.
TEST(NameTables, DeviceStatusFollowsThePort)
{
    // Only BVT_E_PORT_NOT_EXISTS on a client-mode port is read differently; every other pair gives
    // the same text StatusText would.
    const struct
    {
        bvt_status status;
        bvt_port_type port;
        const char* text;
    } cases[] = {
        {BVT_E_PORT_NOT_EXISTS, BVT_PORT_IP_CLIENT, "связь с конвертером потеряна"},
        {BVT_E_PORT_NOT_EXISTS, BVT_PORT_SERIAL, "порт не существует"},
        {BVT_E_PORT_NOT_EXISTS, BVT_PORT_IP_SERVER, "порт не существует"},
        {BVT_E_PORT_NOT_EXISTS, BVT_PORT_PROXY, "порт не существует"},
        {BVT_E_PORT_NOT_EXISTS, BVT_PORT_NONE, "порт не существует"},
        {BVT_E_CONNECTION_LOST, BVT_PORT_IP_CLIENT, "связь с конвертером потеряна"},
        {BVT_E_REQUEST_TIMEOUT, BVT_PORT_IP_CLIENT, "нет ответа за отведённое время"},
        {BVT_E_PORT_OPEN, BVT_PORT_IP_CLIENT, "порт не удалось открыть"},
        {43, BVT_PORT_IP_CLIENT, "неизвестная ошибка"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(DeviceStatusText(c.status, c.port), c.text) << c.status << " " << c.port;
}

}  // namespace
