// The SHA-256 wrapper against the published test vectors, and the digest's hex text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "check/sha256.h"
#include "support/test_files.h"

namespace {

using zarp::Sha256;
using zarp::Sha256Digest;
using zarp_test::Bytes;

std::span<const unsigned char> bytes_of(const std::string& text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct Vector {
    const char* what;
    std::string message;
    const char* hex;
};
void PrintTo(const Vector& v, std::ostream* out) { *out << v.what; }

class Sha256Vector : public ::testing::TestWithParam<Vector> {};

// FIPS 180-2's examples and the digest of the empty message.
TEST_P(Sha256Vector, OneShotAndFedInPiecesGiveThePublishedDigest)
{
    const Vector& v = GetParam();
    EXPECT_EQ(zarp::sha256_hex(zarp::sha256_of(bytes_of(v.message))), v.hex);

    // The same message in uneven parts, through one object used twice: finish() leaves it
    // ready for a new message.
    Sha256 hash;
    hash.update(bytes_of("something else first"));
    (void)hash.finish();
    for (std::size_t at = 0, step = 1; at < v.message.size(); at += step, step = step * 3 + 1)
        hash.update(bytes_of(v.message.substr(at, step)));
    hash.update({});
    EXPECT_EQ(zarp::sha256_hex(hash.finish()), v.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Published, Sha256Vector,
    ::testing::Values(
        Vector{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"a_million_a", std::string(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const ::testing::TestParamInfo<Vector>& param_info) { return std::string(param_info.param.what); });

TEST(Sha256Hex, ReadsBackWhatItWritesInEitherCaseAndNothingElse)
{
    const Sha256Digest digest = zarp::sha256_of(zarp_test::pattern_bytes(100, 4));
    const std::string hex = zarp::sha256_hex(digest);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(zarp::sha256_from_hex(hex), digest);

    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(zarp::sha256_from_hex(upper), digest);

    // Too short, too long, a letter past f, a blank, a sign.
    std::vector<std::string> not_digests = {"", hex.substr(1), hex + "0", hex, hex, hex};
    not_digests[3][63] = 'g';
    not_digests[4][0] = ' ';
    not_digests[5][32] = '-';
    for (const std::string& text : not_digests) EXPECT_EQ(zarp::sha256_from_hex(text), std::nullopt) << text;
}

}  // namespace
