// The record's byte layout: building it from a package, and reading it back from whatever a
// record file delivers.
#include "check/check_record.h"

#include <algorithm>
#include <cstring>

namespace zarp {

std::int32_t low_32_bits(std::int64_t size)
{
    // Conversion to an unsigned type is modular, and from uint32_t to int32_t it is two's
    // complement since C++20: no implementation-defined step.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
}

CheckRecord make_check_record(const std::string& source_name, std::int64_t source_size,
                              int piece_count)
{
    CheckRecord record;
    record.piece_count = static_cast<std::int16_t>(piece_count);
    record.source_size = low_32_bits(source_size);
    // The last byte of the field stays zero: it is the terminator of a 33-byte name.
    std::size_t kept = std::min(source_name.size(), recorded_name_size - 1);
    std::memcpy(record.recorded_name.data(), source_name.data(), kept);
    return record;
}

CheckBytes encode_check_record(const CheckRecord& record)
{
    CheckBytes bytes {};
    auto count = static_cast<std::uint16_t>(record.piece_count);
    auto size = static_cast<std::uint32_t>(record.source_size);
    bytes[0] = static_cast<unsigned char>(count & 0xFF);
    bytes[1] = static_cast<unsigned char>(count >> 8);
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<unsigned char>(size >> (8 * i));
    std::memcpy(bytes.data() + 6, record.recorded_name.data(), recorded_name_size);
    return bytes;
}

void decode_check_record(std::span<const unsigned char> bytes, CheckRecord& record)
{
    // A short read into the record overwrites its first bytes and leaves the rest, even in
    // the middle of a field: lay the delivered bytes over the record's own.
    CheckBytes merged = encode_check_record(record);
    std::size_t delivered = std::min(bytes.size(), merged.size());
    // An empty span may have no data pointer at all, which memcpy must not be given.
    if (delivered > 0) std::memcpy(merged.data(), bytes.data(), delivered);

    record.piece_count = static_cast<std::int16_t>(merged[0] | (merged[1] << 8));
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(merged[2 + i]) << (8 * i);
    record.source_size = static_cast<std::int32_t>(size);
    std::memcpy(record.recorded_name.data(), merged.data() + 6, recorded_name_size);
}

std::string recorded_name_text(const CheckRecord& record)
{
    // A record from disk may have no terminator: the field's end bounds the name.
    const char* first = record.recorded_name.data();
    const char* end = std::find(first, first + recorded_name_size, '\0');
    return std::string(first, end);
}

}  // namespace zarp
