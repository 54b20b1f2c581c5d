/*
 * Defines the name tables the header declares, plus the three status-text lookups. The converter
 * and controller model tables share constant texts, so one device shows the same name in both.
 * StatusText turns any status without a text into row 1's text. DeviceStatusText first rewrites
 * one status for client-mode ports, then defers to StatusText. ConnectionStatusText maps only 0 to
 * 2 and gives nullptr for anything else.
 */
#include "NameTables.h"

#include "bvtolva.h"

#include <iterator>

namespace {

// Devices that are both a converter and a controller show one text in both
// model tables.
constexpr const char kCorvixVIWiFi[] = "Corvix VI Wi-Fi";
constexpr const char kQ4TWebBT[] = "Q-4T Web BT";
constexpr const char kQ4TWiFi[] = "Q-4T Wi-Fi";
constexpr const char kCorvixIIEHWeb[] = "Corvix-II EH Web";
constexpr const char kCorvixVIEHWeb[] = "Corvix-VI EH Web";
constexpr const char kQ4TWebMini[] = "Q-4T Web mini";
constexpr const char kCorvixVINfcWiFi[] = "Corvix VI NFC WiFi";

// Rows 2 and 7 of kPassPointTypeNames both point here, so those two values show one text.
constexpr const char kTurnstile[] = "Турникет";

}  // namespace

namespace bvt {

// Row 0 here and in the three bvt tables below is "", so a zero value reads as blank, the same as
// a value NameAt finds outside the table.
const char* const kPortTypeNames[5] = {"", "COM", "Server", "Client", "Proxy"};

const char* const kConverterModeNames[5] = {"", "Normal", "Advanced", "Test", "Accept"};

// Rows 9 to 15 use the shared constants, and so match rows 14 to 20 of kControllerModelNames. Each
// array size must equal the header's extern declaration.
const char* const kConverterModelNames[16] = {
    "",          "K-620",           "K-620 Pelso", "K-620 Pelso 115", "K-620 Tolva", "K-620 IP",     "K-620 Web",
    "Q-4T Web",  "Corvix II Wi-Fi", kCorvixVIWiFi, kQ4TWebBT,         kQ4TWiFi,      kCorvixIIEHWeb, kCorvixVIEHWeb,
    kQ4TWebMini, kCorvixVINfcWiFi,
};

const char* const kControllerModelNames[23] = {
    "",
    "Vosk 2000",
    "Corvix-II (E K Net)",
    "Q-4T (Net)",
    "Q-4T Net 8k",
    "Q-4T (Net 16000)",
    "Corvix-III (MF K Net)",
    "Tolva (Net)",
    "Q-4T (Web)",
    "Corvix-II (E K Wi-Fi)",
    "K-Ferramox",
    "K-4 EHT net v2",
    "Corvix-VI (NFC K Net)",
    "Corvix-VI (EH K Net)",
    kCorvixVIWiFi,
    kQ4TWebBT,
    kQ4TWiFi,
    kCorvixIIEHWeb,
    kCorvixVIEHWeb,
    kQ4TWebMini,
    kCorvixVINfcWiFi,
    "RD K-3 EH K Relay",
    "RD K-3 EH K",
};

}  // namespace bvt

// Declared outside namespace bvt, like the rest below. Row 0 holds a real text, so mode 0 is not
// blank.
const char* const kControllerModeNames[5] = {"Неактивный", "Обычный", "Блокировка", "Свободный", "Ожидание"};

const char* const kDirectionNames[3] = {"", "Вход", "Выход"};

const char* const kKeyTypeAbbrs[3] = {"П", "Б", "М"};

const char* const kReaderMode[2] = {"Dallas", "Wiegand"};

const char* const kPassPointTypeNames[12] = {
    "",
    "Дверь",
    kTurnstile,
    "Шлюз",
    "Шлагбаум",
    "Электромагнитный замок",
    "Электромеханический замок",
    kTurnstile,
    "Моторный через два реле",
    "Моторный через одно реле",
    "Электроконтроль",
    "Автоконтроль",
};

// Row 0 is the text for an unknown event. A type past row 30 still gives "" through EventTypeName,
// not this row.
const char* const kEventTypeNames[31] = {
    "Неизвестное событие",
    "Открыто кнопкой изнутри",
    "Ключ не найден в банке ключей",
    "Ключ найден, дверь открыта",
    "Ключ найден, доступ не разрешен",
    "Открыто оператором по сети",
    "Ключ найден, дверь заблокирована",
    "Попытка открыть заблокированную дверь кнопкой",
    "Дверь взломана",
    "Дверь оставлена открытой (таймаут)",
    "Проход состоялся",
    "Перезагрузка контроллера",
    "Заблокирована кнопка открывания",
    "Попытка двойного прохода",
    "Дверь открыта",
    "Дверь закрыта",
    "Пропало питание",
    "Появилось питание",
    "Включение замка (триггер)",
    "Отключение замка (триггер)",
    "Изменено состояние режима \"Электроконтроль\"",
    "Переключение режима контроллера",
    "Изменено состояние режима \"Пожар\"",
    "Изменено состояние режима \"Охрана\"",
    "Совершён вход в шлюз",
    "Заблокирован вход в шлюз (занят)",
    "Разрешен вход в шлюз",
    "Заблокирован проход (Антипассбек)",
    "Hotel (Изменен режим работы)",
    "Hotel (Отработка карт)",
    "Номер ключа",
};

// Indexed directly by status. Rows 24 to 29 are nullptr, and StatusText replaces them with row 1's
// text.
const char* const kStatusTexts[43] = {
    "нет ошибки",
    "неизвестная ошибка",
    "операция ещё выполняется",
    "значение вне допустимого диапазона",
    "операция невозможна для этого объекта",
    "неверный указатель",
    "операция отменена",
    "неверный дескриптор",
    "недостаточно памяти",
    "недопустимые параметры",
    "неподходящая версия библиотеки",
    "библиотека не запущена",
    "недостаточный размер буфера",
    "недостаточно системных ресурсов",
    "блокирующий вызов из обработчика сообщений",
    "порт не существует",
    "нет доступа к порту",
    "порт не удалось открыть",
    "не удалось установить связь с конвертером",
    "связь с конвертером потеряна",
    "нет ответа за отведённое время",
    "ответ не распознан",
    "конвертер сообщил об ошибке",
    "контроллер не найден по своему адресу",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "команда не поддерживается контроллером",
    "размер файла прошивки не тот, что запрошен",
    "загрузчик не запустился",
    "прошивка не подходит для этой модели",
    "прошивка не подходит для этого серийного номера",
    "слишком большой объём прошивки (возможно, выбран не тот файл)",
    "нарушена последовательность данных прошивки",
    "нарушена целостность данных прошивки",
    "ошибка при записи прошивки",
    "не найдена работающая прошивка, перезапустите устройство",
    "неверный образ прошивки",
    "контроллер отказался выполнить команду",
    "порт занят",
};

const char* StatusText(std::uint32_t status) noexcept
{
    // Both an index at or past the end and a null row give nullptr here. Examples: status 25 gives
    // a null row, so row 1. Status 50 is not below 43, so row 1. Status 42 reads row 42.
    const char* text = status < std::size(kStatusTexts) ? kStatusTexts[status] : nullptr;
    return text ? text : kStatusTexts[1];
}

// Only this one pair of status and port type is rewritten; every other status, and every other
// port type, goes to StatusText unchanged.
const char* DeviceStatusText(std::uint32_t status, std::int32_t portType) noexcept
{
    // The library opens a client-mode port by taking the connection its
    // converter called in with; after a hang-up there is none to take.
    if (status == BVT_E_PORT_NOT_EXISTS && portType == BVT_PORT_IP_CLIENT)
        return StatusText(BVT_E_CONNECTION_LOST);
    return StatusText(status);
}

const char* ConnectionStatusText(std::int32_t status) noexcept
{
    // Returns nullptr for anything but 0, 1 and 2, so the caller must check it before using the
    // text.
    switch (status)
    {
    case 0: return "Отключён";
    case 1: return "Подключён";
    case 2: return "Подключение...";
    default: return nullptr;
    }
}
