/*
 * Compares key numbers whole and gives the text a list shows for one.
 */
#include "MyKeyNumber.h"

#include "BvtTexts.h"

#include <cstring>

bool operator==(const MyKeyNumber& a, const MyKeyNumber& b) noexcept
{
    return std::memcmp(a.m_Number.bytes, b.m_Number.bytes, sizeof a.m_Number.bytes) == 0 && a.m_Flags == b.m_Flags &&
           a.m_NoNumber == b.m_NoNumber;
}

std::string KeyNumberText(const MyKeyNumber& number, bool emMarine)
{
    // No number gives empty text, whatever bytes and flags the record holds.
    if (number.m_NoNumber)
        return {};
    return bvt::KeyNumberToStr(number.m_Number, number.m_Flags, emMarine);
}
