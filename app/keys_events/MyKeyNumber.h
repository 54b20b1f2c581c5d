// The key number a list row carries: the number's bytes, the key flags that
// choose its text form, and a mark for rows that have no number at all (an
// event that names no key). Key rows and event rows both hold one as a
// property value, so it stays a plain record that is copied whole.
#pragma once

#include "bvtolva.h"

#include <cstdint>
#include <string>

struct MyKeyNumber
{
    bvt_key_number m_Number{};    // bytes 0-5 the number, byte 0 lowest
    std::uint8_t m_Flags = 0;     // the key flags byte of a bvt_key (BVT_KEY_FLAG_DUAL, BVT_KEY_FLAG_SHORT)
    std::uint8_t m_NoNumber = 1;  // non-zero: nothing to show

    // No number: what an event row without a key holds.
    MyKeyNumber() = default;
    MyKeyNumber(const bvt_key_number& number, std::uint8_t flags) noexcept
        : m_Number(number), m_Flags(flags), m_NoNumber(0)
    {}
    // The number and flags of a key record.
    explicit MyKeyNumber(const bvt_key& key) noexcept : MyKeyNumber(key.number, key.flags) {}

    friend bool operator==(const MyKeyNumber& a, const MyKeyNumber& b) noexcept;
};

// The text a list shows for it: "" without a number, else the number in the
// form its flags choose (bvt::KeyNumberToStr), in Em-Marine notation when the
// controller shows its keys so (capability BVT_CTR_FLAG_EM_MARINE).
std::string KeyNumberText(const MyKeyNumber& number, bool emMarine);
