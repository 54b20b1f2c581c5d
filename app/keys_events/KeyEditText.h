// The key editor's number entries without widgets: the text each entry shows
// for a key number in its notation, reading an entry back, and the zone row
// texts. The editor only moves these between its record and its widgets.
//
// A plain key has one entry for bytes 0-5 (part -1); a dual key two, its
// first half bytes 0-2 (part 0) and its second half bytes 3-5 (part 1).
#pragma once

#include "AppSettings.h"
#include "bvtolva.h"

#include <string>

// Which bytes an entry covers.
constexpr int kKeyPartWhole = -1;
constexpr int kKeyPartFirst = 0;
constexpr int kKeyPartSecond = 1;

// The entry's text for `number` (b0..b5 its bytes, hexadecimal in capitals):
//   Dallas     whole "B5 B4 B3 B2 B1 B0"         half "B2 B1 B0" (or B5 B4 B3)
//   Em-Marine  whole "[B5 B4 B3] SSS,NNNNN"      half "SSS,NNNNN" (series b2, number b1b0;
//                                                 second half series b5, number b4b3)
//   keypad     whole 12 digits, half 6 digits, one per nibble from the highest,
//              '_' where a nibble is no digit (bvt::KeybCodeToStr)
// "" for a notation or part outside these.
std::string KeyEditText(const bvt_key_number& number, int part, edit_key_format format);

// Reads an entry's text in its notation into the bytes its part covers. The
// number changes only when the whole text reads: a text that does not read,
// or a value too big for its field (a byte above FF, a number above 65535,
// more keypad digits than the part has nibbles), gives false and leaves the
// number as it was. Blanks may stand between the fields and around them;
// hexadecimal groups may carry "0x"; anything else after the last field (a
// seventh group, say) is more than the notation holds, and the text does not
// read: it would otherwise be taken for another number. Keypad texts drop their leading '_' first (what
// KeyEditText writes for nibbles without a digit), and the empty text is the
// number 0.
bool TryEditTextToKeyNum(const std::string& text, bvt_key_number& number, int part, edit_key_format format);

// What an entry of the part in the notation holds, for the message that
// refuses a text ("Формат Dallas: 6 байт, ..."); "" for a part or notation
// outside the known ones.
std::string KeyNumberForm(int part, edit_key_format format);

// The texts of a key's number entries and reading them back.
struct SKeyNumEntries
{
    std::string first;   // the whole number, or the first half of a dual key
    std::string second;  // the second half of a dual key; "" for a plain key
};
SKeyNumEntries KeyNumEntries(const bvt_key_number& number, bool dual, edit_key_format format, edit_key_format format2);
// Reads the entries into `number` in the key's shape; returns -1 when every
// entry read, 0 when the first did not (it wins over the second), 1 when only
// the second did not. An entry whose text is still the one `shown` holds
// keeps its bytes unread: an unchanged entry always stands for the number it
// was made from, also where its notation cannot write every nibble.
int ReadKeyNumEntries(bvt_key_number& number, bool dual, const SKeyNumEntries& entries, const SKeyNumEntries& shown,
                      edit_key_format format, edit_key_format format2);

// A row of the editor's zone list: "<row> - <days>  <hh:mm-hh:mm>" for a
// controller with one direction, "<row> - Вход: <days>  <time> Выход: <days>
// <time>" with an exit bank (exit not null). Days: "ПВСЧПСВ", '-' for a day
// the zone leaves out.
std::string ZoneRowText(int row, const bvt_time_zone& entry, const bvt_time_zone* exit);
