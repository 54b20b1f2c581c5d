// The converter list window's widget-free decisions: port names typed by the
// user, the texts of a row, which converters are listed and what "Открыть..."
// opens.
#include <gtest/gtest.h>

#include "BvtTexts.h"
#include "ConverterList.h"
#include "NameTables.h"

namespace {

TEST(ConverterList, PortTypeOfATypedName)
{
    struct Case
    {
        const char* name;
        bvt_port_type type;
    } cases[] = {
        {"", BVT_PORT_NONE},
        {"/dev/ttyUSB0", BVT_PORT_SERIAL},
        {"/dev/tty", BVT_PORT_SERIAL},
        {"/dev/serial/by-id/x", BVT_PORT_NONE},
        {"192.168.0.5:25000", BVT_PORT_IP_SERVER},
        {"10.0.0.1", BVT_PORT_IP_SERVER},
        {"1234@25000", BVT_PORT_IP_CLIENT},
        // A converter server with a numeric host is not a client-mode port.
        {"4321@127.0.0.1:5000", BVT_PORT_PROXY},
        {"4321@127.0.0.1", BVT_PORT_PROXY},
        {"1234@25000:1", BVT_PORT_PROXY},
        {"1234:5A5A@10.0.0.1:25001", BVT_PORT_PROXY},
        {"12AB@25000", BVT_PORT_PROXY},
        {"1234@host.local", BVT_PORT_PROXY},
        {"@", BVT_PORT_PROXY},
        {"host.local:1000", BVT_PORT_NONE},
        {"1.2.3", BVT_PORT_NONE},
        {"COM3", BVT_PORT_NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetPortTypeByName(c.name), c.type) << c.name;
    EXPECT_EQ(GetPortTypeByName(nullptr), BVT_PORT_NONE);
}

TEST(ConverterList, CellTexts)
{
    SConverterRow row;
    row.m_PortType = BVT_PORT_PROXY;
    row.m_PortName = "77:C0DE@10.0.0.1:25001";
    row.m_Model = BVT_CVT_MODEL_K620_IP;
    row.m_SerialNumber = 77;
    row.m_FwVersion = 0x01020304;
    row.m_FwBuild = 1678777500;
    row.m_Mode = BVT_CVT_MODE_ADVANCED;
    EXPECT_EQ(ConverterCellText(row, EConverterColumn::Port), "77:****@10.0.0.1:25001");
    EXPECT_EQ(ConverterCellText(row, EConverterColumn::Model), bvt::ConverterModelName(5));
    EXPECT_NE(ConverterCellText(row, EConverterColumn::Model), "");
    EXPECT_EQ(ConverterCellText(row, EConverterColumn::SerialNumber), "77");
    EXPECT_EQ(ConverterCellText(row, EConverterColumn::FwVersion), "1.2.3.4");
    EXPECT_EQ(ConverterCellText(row, EConverterColumn::FwBuild), bvt::TimeToStr(1678777500));
    EXPECT_EQ(ConverterCellText(row, EConverterColumn::Mode), "Advanced");

    // Unknown values give empty cells, never a wrong text.
    SConverterRow unknown;
    unknown.m_PortType = BVT_PORT_SERIAL;
    unknown.m_PortName = "/dev/ttyUSB\xFF";
    unknown.m_Model = 16;
    unknown.m_Mode = 5;
    EXPECT_EQ(ConverterCellText(unknown, EConverterColumn::Port), "/dev/ttyUSB\xEF\xBF\xBD");
    for (EConverterColumn c : {EConverterColumn::Model, EConverterColumn::SerialNumber, EConverterColumn::FwVersion,
                               EConverterColumn::FwBuild, EConverterColumn::Mode})
        EXPECT_EQ(ConverterCellText(unknown, c), "") << static_cast<int>(c);
    unknown.m_Model = -1;
    unknown.m_Mode = -1;
    EXPECT_EQ(ConverterCellText(unknown, EConverterColumn::Model), "");
    EXPECT_EQ(ConverterCellText(unknown, EConverterColumn::Mode), "");
}

TEST(ConverterList, RowsCopiedAndUnidentifiedListedOnRequest)
{
    std::string name = "4321@25000";
    bvt_converter_info info{BVT_PORT_IP_CLIENT, name.c_str(), "", 0, -1, 0, 0, 0, -1, 0, 2};
    const SConverterRow row = MakeConverterRow(info);
    name = "changed";
    EXPECT_EQ(row.m_PortName, "4321@25000");
    EXPECT_EQ(row.m_PortType, BVT_PORT_IP_CLIENT);
    EXPECT_FALSE(IsConverterListed(info, false));
    EXPECT_TRUE(IsConverterListed(info, true));
    info.model = BVT_CVT_MODEL_K620;
    EXPECT_TRUE(IsConverterListed(info, false));

    info.port_name = nullptr;
    EXPECT_EQ(MakeConverterRow(info).m_PortName, "");
}

TEST(ConverterList, OpenTarget)
{
    auto row = [](bvt_port_type type, const char* name, bvt_converter_model model) {
        SConverterRow r;
        r.m_PortType = type;
        r.m_PortName = name;
        r.m_Model = model;
        return r;
    };
    const std::vector<SConverterRow> rows = {
        row(BVT_PORT_SERIAL, "/dev/ttyUSB0", BVT_CVT_MODEL_K620_TOLVA),
        row(BVT_PORT_SERIAL, "/dev/ttyUSB1", BVT_CVT_MODEL_UNKNOWN),
        row(BVT_PORT_PROXY, "77:C0DE@10.0.0.1", BVT_CVT_MODEL_K620_WEB),
        // Listed under a type its name would not give by itself.
        row(BVT_PORT_IP_SERVER, "converter.local:25000", BVT_CVT_MODEL_K620_IP),
    };
    struct Case
    {
        const char* text;
        bvt_converter_model chosen;
        bvt_port_type type;
        const char* name;
        bvt_converter_model model;
    } cases[] = {
        // A listed row keeps its own type and model whatever the drop-down says.
        {"/dev/ttyUSB0", BVT_CVT_MODEL_K620, BVT_PORT_SERIAL, "/dev/ttyUSB0", BVT_CVT_MODEL_K620_TOLVA},
        {"converter.local:25000", 0, BVT_PORT_IP_SERVER, "converter.local:25000", BVT_CVT_MODEL_K620_IP},
        // A row of model 0 takes the drop-down's.
        {"/dev/ttyUSB1", BVT_CVT_MODEL_K620, BVT_PORT_SERIAL, "/dev/ttyUSB1", BVT_CVT_MODEL_K620},
        // The entry shows the masked name; the real one is opened.
        {"77:****@10.0.0.1", 0, BVT_PORT_PROXY, "77:C0DE@10.0.0.1", BVT_CVT_MODEL_K620_WEB},
        // Unlisted names: typed as they are; "Авто" leaves the model alone.
        {"/dev/ttyUSB2", 0, BVT_PORT_SERIAL, "/dev/ttyUSB2", 0},
        {"4321@127.0.0.1:5000", BVT_CVT_MODEL_K620_IP, BVT_PORT_PROXY, "4321@127.0.0.1:5000", BVT_CVT_MODEL_K620_IP},
        {"host.local:1000", 0, BVT_PORT_NONE, "host.local:1000", 0},
    };
    for (const Case& c : cases)
    {
        const auto target = ResolveOpenTarget(c.text, rows, c.chosen);
        ASSERT_TRUE(target) << c.text;
        EXPECT_EQ(target->m_PortType, c.type) << c.text;
        EXPECT_EQ(target->m_PortName, c.name) << c.text;
        EXPECT_EQ(target->m_Model, c.model) << c.text;
    }
    EXPECT_FALSE(ResolveOpenTarget("", rows, BVT_CVT_MODEL_K620));
}

TEST(ConverterList, OpenNeedsARowOrATypedName)
{
    EXPECT_FALSE(CanOpenConverter(false, ""));
    EXPECT_TRUE(CanOpenConverter(false, "/dev/ttyUSB0"));
    EXPECT_TRUE(CanOpenConverter(true, ""));
}

}  // namespace
