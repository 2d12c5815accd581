// The TEXTOUT packet's flag byte, named once for the driver's encoder and
// the reference client's decoder.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t TXF_COLORS_SAME = 0x01;  // no colour bytes: the last ones hold
inline constexpr std::uint8_t TXF_OPAQUE = 0x02;       // the background is filled
inline constexpr std::uint8_t TXF_FIXED = 0x04;        // fixed pitch: one advance for every glyph
inline constexpr std::uint8_t TXF_DEFPLACE = 0x08;     // with TXF_FIXED: the advance unchanged
inline constexpr std::uint8_t TXF_INCBASE = 0x10;
inline constexpr std::uint8_t TXF_DELTARCL = 0x20;     // the background as a step of its right edge
// Bits 6-7: how the first glyph's position is given.
inline constexpr std::uint8_t TXF_POSMODE_SHIFT = 6;
