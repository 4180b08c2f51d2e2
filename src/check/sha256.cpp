// The RAII owner of one EVP digest context, the digest of a range of a file, and the hex
// text of a digest.
#include "check/sha256.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

#include "os/read_all.h"

namespace zarp {

// ERR_get_error is 0 when libcrypto left no reason; its allocation failures say so there.
[[noreturn]] static void fail(const char* call)
{
    unsigned long code = ERR_get_error();
    if (code == 0 || ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) throw std::bad_alloc();
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    throw std::runtime_error(std::string(call) + ": " + reason);
}

void Sha256::ContextFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    if (!context_) fail("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) fail("EVP_DigestInit_ex");
}

void Sha256::update(std::span<const unsigned char> bytes)
{
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) fail("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
        fail("EVP_DigestFinal_ex");
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) fail("EVP_DigestInit_ex");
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

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Sha256Digest> sha256_from_hex(std::string_view text)
{
    Sha256Digest digest {};
    if (text.size() != 2 * digest.size()) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

}  // namespace zarp
