// A piece size as the user types it and as the program shows it, in units of 1024 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarp {

// The largest piece size in K: the size is kept in 32 signed bits.
inline constexpr std::int64_t max_size_k = 2'147'483'647;

enum class SizeReading {
    usable,        // 1 to max_size_k K
    malformed,     // not digits with at most one unit letter
    out_of_range,  // well formed, but 0 or past max_size_k K
};

struct PieceSize {
    std::int32_t size_k = 0;  // the size in K when usable, else 0
    SizeReading reading = SizeReading::malformed;
};

// A piece size as typed: leading blanks or tabs, at most one '+', decimal digits, then at
// most one unit letter in either case, K (x 1, the default), M (x 1024) or G (x 1024 x 1024),
// and nothing after it. "720", "720K" and "+720k" are 720; "64abc", "1.5", "1e3", "0x40",
// "1 2" and "-5" are malformed; "0" and "2048G" are out of range.
PieceSize read_piece_size(std::string_view text);

// The size in K of read_piece_size, 0 for every size that cannot be used.
std::int32_t parse_size_k(std::string_view text);

// The largest unit that divides the size exactly, as the user would type it: 720K, 100M, 1G.
std::string size_with_unit(std::int32_t size_k);

}  // namespace zarp
