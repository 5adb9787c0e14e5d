// Range tables generated from the Unicode Character Database (unicode_tables.cpp, written
// by scripts/gen_unicode_tables.py). Each table is sorted by code point and its ranges do
// not overlap, so a binary search finds the one range that can hold a code point.
#pragma once

#include <cstdint>
#include <span>

namespace kivosh::text::detail {

struct cp_range {
  char32_t lo;
  char32_t hi;
};

// Every stride-th code point from lo to hi maps to itself plus delta; the ones between
// map to themselves.
struct case_range {
  char32_t lo;
  char32_t hi;
  std::uint32_t stride;
  std::int32_t delta;
};

std::span<const cp_range> print_ranges() noexcept;    // categories L, M, N, P, S
std::span<const cp_range> space_ranges() noexcept;    // White_Space
std::span<const case_range> lower_ranges() noexcept;  // simple lower-case mapping

}  // namespace kivosh::text::detail
