// SHA-256 through OpenSSL's libcrypto (EVP), which uses the processor's SHA instructions
// where it has them, and the digest's text as sha256sum writes it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zarp {

using Sha256Digest = std::array<unsigned char, 32>;

// One message at a time: update() with its bytes in order, then finish(), after which the
// same object takes a new message. libcrypto fails these calls only when it cannot allocate
// (or is configured without SHA-256): that throws std::bad_alloc (std::runtime_error), as
// any other allocation in the program would.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const unsigned char> bytes);
    Sha256Digest finish();

private:
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const;
    };
    std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

// The digest of `bytes` in one call.
Sha256Digest sha256_of(std::span<const unsigned char> bytes);

// The digest of the `length` bytes of `fd` from `offset` (pread: the file's offset stays),
// in `digest`: 0, or the errno of the read that failed, EIO when the file ends before them.
int sha256_of_range(int fd, std::uint64_t offset, std::uint64_t length, Sha256Digest& digest);

// 64 lower-case hex digits.
std::string sha256_hex(const Sha256Digest& digest);

// The digest written as exactly 64 hex digits, of either case (sha256sum -c reads both);
// nothing for any other text.
std::optional<Sha256Digest> sha256_from_hex(std::string_view text);

}  // namespace zarp
