// SHA-256 through OpenSSL's libcrypto, which uses the processor's SHA instructions where it
// has them, and the digest's text as sha256sum writes it.
#pragma once

#include <array>
#include <cstdint>
#include <openssl/sha.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarp {

using Sha256Digest = std::array<unsigned char, 32>;

// One message at a time: update() with its bytes in order, then finish(), after which the
// same object takes a new message. Nothing is allocated and nothing fails: the state is a
// hundred bytes inside the object.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const unsigned char> bytes);
    Sha256Digest finish();

private:
    SHA256_CTX state_;
};

// The digest of `bytes` in one call.
Sha256Digest sha256_of(std::span<const unsigned char> bytes);

// The digest of the `length` bytes of `fd` from `offset` (pread: the file's offset stays),
// in `digest`: 0, or the errno of the read that failed, EIO when the file ends before them.
int sha256_of_range(int fd, std::uint64_t offset, std::uint64_t length, Sha256Digest& digest);

// 64 lower-case hex digits.
std::string sha256_hex(const Sha256Digest& digest);

// The value of a hex digit of either case, or -1 for any other character: a table, because
// the checksum file's 64 digits a line are read with it (a test of each range mispredicted
// on random digits, and the join of 999 pieces spent half a millisecond there).
inline constexpr std::array<signed char, 256> hex_digit_values = [] {
    std::array<signed char, 256> values {};
    values.fill(-1);
    for (int i = 0; i < 10; ++i) values[static_cast<std::size_t>('0' + i)] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
        values[static_cast<std::size_t>('a' + i)] = static_cast<signed char>(10 + i);
        values[static_cast<std::size_t>('A' + i)] = static_cast<signed char>(10 + i);
    }
    return values;
}();
inline int hex_digit_value(char c) { return hex_digit_values[static_cast<unsigned char>(c)]; }

// The digest written as exactly 64 hex digits, of either case (sha256sum -c reads both);
// nothing for any other text.
std::optional<Sha256Digest> sha256_from_hex(std::string_view text);

}  // namespace zarp
