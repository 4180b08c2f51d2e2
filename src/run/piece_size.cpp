// Reading a typed piece size and showing one in its largest exact unit.
#include "run/piece_size.h"

namespace zarp {

PieceSize read_piece_size(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    const std::size_t first_digit = i;
    // Digits past the largest size only matter for the verdict, never for the value: the
    // value stops growing there, so it cannot overflow however many digits follow.
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value <= max_size_k) value = value * 10 + (text[i] - '0');
    if (i == first_digit) return {};

    std::int64_t unit = 1;
    if (i < text.size()) {
        switch (text[i]) {
        case 'k': case 'K': unit = 1; break;
        case 'm': case 'M': unit = 1024; break;
        case 'g': case 'G': unit = 1024 * 1024; break;
        default: return {};
        }
        ++i;
    }
    if (i != text.size()) return {};
    // Checked before multiplying: value is below 10 * max_size_k + 10 here, unit at most 2^20.
    if (value < 1 || value > max_size_k / unit) return {0, SizeReading::out_of_range};
    return {static_cast<std::int32_t>(value * unit), SizeReading::usable};
}

std::int32_t parse_size_k(std::string_view text) { return read_piece_size(text).size_k; }

std::string size_with_unit(std::int32_t size_k)
{
    if (size_k > 0 && size_k % (1024 * 1024) == 0) return std::to_string(size_k / (1024 * 1024)) + "G";
    if (size_k > 0 && size_k % 1024 == 0) return std::to_string(size_k / 1024) + "M";
    return std::to_string(size_k) + "K";
}

}  // namespace zarp
