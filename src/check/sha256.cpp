// The digest through libcrypto's SHA256_* calls, the digest of a range of a file, and the hex
// text of a digest.
//
// Those calls are marked deprecated since OpenSSL 3.0 in favour of EVP, and kept on purpose:
// EVP's first use sets up the library (reads openssl.cnf, loads the default provider), each
// of its inits looks the digest up under a lock that every worker shares, and its clean-up
// runs at exit. For the join of 999 pieces of 1K that was 2.6 ms of its 24 (README,
// "Benchmark"). The block function underneath, and so the speed of a long piece, is the same.
// They come from libcrypto's static library (CMakeLists.txt says why).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "check/sha256.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "os/read_all.h"

namespace zarp {

// SHA256_Init, _Update and _Final return 1 whatever they are given.
Sha256::Sha256() { SHA256_Init(&state_); }

void Sha256::update(std::span<const unsigned char> bytes)
{
    if (!bytes.empty()) SHA256_Update(&state_, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest {};
    SHA256_Final(digest.data(), &state_);
    SHA256_Init(&state_);
    return digest;
}

Sha256Digest sha256_of(std::span<const unsigned char> bytes)
{
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

int sha256_of_range(int fd, std::uint64_t offset, std::uint64_t length, Sha256Digest& digest)
{
    Sha256 hash;
    std::vector<unsigned char> block(std::size_t{1} << 20);
    for (std::uint64_t done = 0; done < length;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
        const ReadResult got = read_file_span(fd, block.data(), count, static_cast<off_t>(offset + done));
        if (got.failed) return got.error;
        if (got.got != count) return EIO;  // the file was cut short meanwhile
        hash.update({block.data(), count});
        done += count;
    }
    digest = hash.finish();
    return 0;
}

std::string sha256_hex(const Sha256Digest& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::optional<Sha256Digest> sha256_from_hex(std::string_view text)
{
    Sha256Digest digest {};
    if (text.size() != 2 * digest.size()) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_digit_value(text[2 * i]);
        const int low = hex_digit_value(text[2 * i + 1]);
        if ((high | low) < 0) return std::nullopt;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

}  // namespace zarp
