// The 40-byte record of a package and its byte layout on disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zarp {

inline constexpr std::size_t check_record_size = 40;
inline constexpr std::size_t recorded_name_size = 34;  // 33 bytes of name and a zero byte

struct CheckRecord {
    std::int16_t piece_count = 0;
    std::int32_t source_size = 0;  // the low 32 bits of the size, two's complement
    std::array<char, recorded_name_size> recorded_name {};
};

using CheckBytes = std::array<unsigned char, check_record_size>;

// The record for a package: the name cut to its first 33 bytes, the size to its low 32 bits.
CheckRecord make_check_record(const std::string& source_name, std::int64_t source_size,
                              int piece_count);

// Little-endian layout: piece_count at 0 (2 bytes), source_size at 2 (4), the name at 6 (34).
CheckBytes encode_check_record(const CheckRecord& record);

// Reads as many fields as `bytes` delivers (at most 40); the rest of `record` is left as it
// was, as a short read into the record leaves it.
void decode_check_record(std::span<const unsigned char> bytes, CheckRecord& record);

// The recorded name up to its terminator, never past the field.
std::string recorded_name_text(const CheckRecord& record);

// The low 32 bits of a size, as the record keeps it.
std::int32_t low_32_bits(std::int64_t size);

}  // namespace zarp
