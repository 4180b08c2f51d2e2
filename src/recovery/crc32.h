// CRC-32 as gzip, zlib and PNG compute it, through ISA-L (which uses the processor's
// carry-less multiply): reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF; the CRC of the nine bytes "123456789" is 0xCBF43926.
#pragma once

#include <cstdint>
#include <span>

namespace zarp {

// The CRC of `bytes`, or, given the CRC of what came before, of the whole run of bytes:
// crc32_of(b, crc32_of(a)) is the CRC of a followed by b.
std::uint32_t crc32_of(std::span<const unsigned char> bytes, std::uint32_t crc_before = 0);

// The CRC of a followed by b from crc32_of(a), crc32_of(b) and b's length in bytes, without
// the bytes: so that the parts of a long run can be taken on several threads at once.
std::uint32_t crc32_joined(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

}  // namespace zarp
