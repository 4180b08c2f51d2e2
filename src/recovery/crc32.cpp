// CRC-32 (gzip's) through ISA-L, and the joining of two CRCs by arithmetic on polynomials
// over GF(2) modulo the CRC's own.
#include "recovery/crc32.h"

#include <isa-l/crc.h>

namespace zarp {

std::uint32_t crc32_of(std::span<const unsigned char> bytes, std::uint32_t crc_before)
{
    // ISA-L's gzip CRC takes and gives the CRC with the final XOR done, so it chains as is.
    return crc32_gzip_refl(crc_before, bytes.data(), bytes.size());
}

namespace {

// Polynomials of degree below 32 in the CRC's reflected order: the top bit is the
// coefficient of x^0, the bottom one that of x^31.
constexpr std::uint32_t reflected_polynomial = 0xEDB88320u;
constexpr std::uint32_t one = 0x80000000u;

// a times b, modulo the CRC's polynomial.
std::uint32_t times(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t product = 0;
    for (std::uint32_t bit = one; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) product ^= b;
        b = (b & 1u) != 0 ? (b >> 1) ^ reflected_polynomial : b >> 1;  // b times x
    }
    return product;
}

// x to the power 8 n (n bytes of zeros pass through the register), by squaring.
std::uint32_t x_to_8n(std::uint64_t n)
{
    std::uint32_t power = one >> 8;  // x^8
    std::uint32_t result = one;
    for (; n != 0; n >>= 1) {
        if ((n & 1u) != 0) result = times(result, power);
        power = times(power, power);
    }
    return result;
}

}  // namespace

// The register after a, run on over b's length in zeros, then with b's own CRC added: the
// initial value and the final XOR, the same 0xFFFFFFFF, cancel out in between.
std::uint32_t crc32_joined(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b)
{
    return times(crc_a, x_to_8n(length_b)) ^ crc_b;
}

}  // namespace zarp
