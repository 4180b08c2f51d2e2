// The recovery piece's header: its bytes against the table the manual page gives, the
// round trip, each reason a header is refused, and the check of a recovery piece's file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "recovery/crc32.h"
#include "recovery/recovery_header.h"
#include "support/test_files.h"

namespace {

using zarp::GroupLayout;
using zarp::HeaderProblem;
using zarp::RecoveryHeader;
using zarp::RecoveryHeaderBytes;

// 200,000,000 bytes in pieces of 720K with N = 3: 272 pieces, groups of 253 and 19; this
// is recovery piece 2 of group 2.
RecoveryHeader manual_example()
{
    return zarp::make_recovery_header(GroupLayout {3, 737280, 200000000}, 2, 2, 0x0123456789ABCDEFull, 0xDEADBEEFu);
}

// The manual page's example, byte by byte (its CRC from Python's zlib.crc32). Its parity's
// CRC, 0xDEADBEEF, follows the parity.
constexpr RecoveryHeaderBytes manual_example_bytes {
    0x5A, 0x41, 0x52, 0x50, 0x52, 0x45, 0x43, 0x1A,  //  0 magic "ZARPREC" 0x1A
    0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 0x02, 0x00,  //  8 version 2, N 3, group 2, index 2
    0x02, 0x00, 0x13, 0x00, 0xFE, 0x00, 0x10, 0x01,  // 16 2 groups, 19 in it, from piece 254, of 272
    0x00, 0x40, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00,  // 24 piece size 737280
    0x00, 0xC2, 0xEB, 0x0B, 0x00, 0x00, 0x00, 0x00,  // 32 source size 200000000
    0x00, 0x40, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00,  // 40 parity length 737280
    0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,  // 48 package stamp
    0x00, 0x00, 0x00, 0x00, 0xCB, 0xF1, 0x32, 0x03,  // 56 zero, header CRC 0x0332F1CB
};

// The same piece as the cuts before version 2 wrote it: version 1, the parity's CRC at 56.
constexpr RecoveryHeaderBytes version_1_example_bytes {
    0x5A, 0x41, 0x52, 0x50, 0x52, 0x45, 0x43, 0x1A, 0x01, 0x00, 0x03, 0x00, 0x02, 0x00, 0x02, 0x00,
    0x02, 0x00, 0x13, 0x00, 0xFE, 0x00, 0x10, 0x01, 0x00, 0x40, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xC2, 0xEB, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0xEF, 0xBE, 0xAD, 0xDE, 0xDF, 0x4A, 0x79, 0x82,
};

TEST(RecoveryHeaderBytes, AreTheManualPagesTable)
{
    const RecoveryHeader header = manual_example();
    EXPECT_EQ(header.group_count, 2);
    EXPECT_EQ(header.group_pieces, 19);
    EXPECT_EQ(header.first_piece, 254);
    EXPECT_EQ(header.data_pieces, 272);
    EXPECT_EQ(header.parity_length, 737280u);
    const RecoveryHeaderBytes bytes = zarp::encode_recovery_header(header);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(bytes[i], manual_example_bytes[i]) << "byte " << i;
    const zarp::HeaderDecoding decoded = zarp::decode_recovery_header(manual_example_bytes);
    ASSERT_EQ(decoded.problem, HeaderProblem::none);
    RecoveryHeader without_crc = header;
    without_crc.parity_crc = 0;  // the file's reader takes it from after the parity
    EXPECT_EQ(decoded.header, without_crc);
    const zarp::RecoveryTrailerBytes trailer = zarp::encode_recovery_trailer(header.parity_crc);
    EXPECT_EQ(std::vector<unsigned char>(trailer.begin(), trailer.end()), (std::vector<unsigned char> {0xEF, 0xBE, 0xAD, 0xDE}));
}

// Recovery pieces cut before version 2 still read: the same header, its parity's CRC from
// offset 56, and one that is written anew is version 2.
TEST(RecoveryHeaderBytes, OfVersion1StillRead)
{
    const zarp::HeaderDecoding decoded = zarp::decode_recovery_header(version_1_example_bytes);
    ASSERT_EQ(decoded.problem, HeaderProblem::none);
    RecoveryHeader version_1 = manual_example();
    version_1.version = 1;
    EXPECT_EQ(decoded.header, version_1);
    EXPECT_EQ(zarp::recovery_piece_size(decoded.header), 64u + 737280u);
    EXPECT_EQ(zarp::recovery_piece_size(manual_example()), 64u + 737280u + 4u);
    const RecoveryHeaderBytes again = zarp::encode_recovery_header(decoded.header);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), version_1_example_bytes.begin()));
}

// The manual page's example header, its hex lines between .EX and .EE, is the table above.
TEST(RecoveryHeaderBytes, AreThoseTheManualPageShows)
{
    const zarp_test::Bytes page = zarp_test::read_file(ZARP_MANUAL);
    const std::string text(page.begin(), page.end());
    // The first example of the page's "Recovery pieces" subsection.
    const std::size_t section = text.find("\n.SS \"Recovery pieces\"\n");
    ASSERT_NE(section, std::string::npos);
    const std::size_t start = text.find("\n.EX\n", section);
    const std::size_t end = text.find("\n.EE\n", section);
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::vector<unsigned char> shown;
    std::istringstream hex(text.substr(start + 5, end - start - 5));
    for (std::string word; hex >> word;) {
        ASSERT_EQ(word.size(), 2u) << word;
        shown.push_back(static_cast<unsigned char>(std::stoul(word, nullptr, 16)));
    }
    EXPECT_TRUE(shown == std::vector<unsigned char>(manual_example_bytes.begin(), manual_example_bytes.end()));
}

TEST(RecoveryCrc, IsTheCrc32OfGzip)
{
    const std::string check = "123456789";
    const auto* bytes = reinterpret_cast<const unsigned char*>(check.data());
    EXPECT_EQ(zarp::crc32_of({bytes, check.size()}), 0xCBF43926u);
    EXPECT_EQ(zarp::crc32_of({bytes + 4, 5}, zarp::crc32_of({bytes, 4})), 0xCBF43926u) << "chained";
    EXPECT_EQ(zarp::crc32_of({}), 0u);
}

// The CRCs of two parts, joined by their arithmetic, are the CRC of the whole, wherever the
// cut falls: at either end, inside the first byte's bits' reach, past 64K, and for lengths
// whose bits run through the whole square-and-multiply (past 4 GiB, from zeros, whose CRC
// after a run of zeros is known from chaining).
TEST(RecoveryCrc, TheCrcsOfTwoPartsJoinIntoTheCrcOfTheWhole)
{
    std::vector<unsigned char> bytes(200003);
    std::mt19937 random(23);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
    const std::uint32_t whole = zarp::crc32_of(bytes);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{65537},
                            bytes.size() - 1, bytes.size()}) {
        const std::span<const unsigned char> all(bytes);
        EXPECT_EQ(zarp::crc32_joined(zarp::crc32_of(all.first(cut)), zarp::crc32_of(all.subspan(cut)), bytes.size() - cut),
                  whole)
            << "cut at " << cut;
    }
    // Past 4 GiB of zeros, chained a megabyte at a time, against the join of "123456789"
    // with zeros of the same length: the bits of the length above 32 count too.
    const std::vector<unsigned char> zeros(1 << 20, 0);
    const std::uint64_t zero_count = (4ull << 30) + zeros.size();
    std::uint32_t zeros_crc = 0;
    std::uint32_t chained = zarp::crc32_of({reinterpret_cast<const unsigned char*>("123456789"), 9});
    const std::uint32_t head = chained;
    for (std::uint64_t done = 0; done < zero_count; done += zeros.size()) {
        zeros_crc = zarp::crc32_of(zeros, zeros_crc);
        chained = zarp::crc32_of(zeros, chained);
    }
    EXPECT_EQ(zarp::crc32_joined(head, zeros_crc, zero_count), chained);
}

// Every group and index of packages of one group, several, an empty source and sizes past
// 32 bits: what is encoded decodes to the same header.
TEST(RecoveryHeaderBytes, RoundTripForEveryPieceOfSeveralPackages)
{
    const GroupLayout layouts[] = {
        {2, 1000, 32993}, {1, 4, 999 * 4}, {32, 4, 998 * 4 + 1}, {3, 737280, 0}, {2, 2147483647ull * 1024, 1ull << 43},
    };
    for (const GroupLayout& layout : layouts) {
        for (int g = 1; g <= layout.group_count(); ++g) {
            for (int r = 1; r <= layout.recovery_count; ++r) {
                // The parity's CRC is not the header's (version 2): 0 here.
                const RecoveryHeader header = zarp::make_recovery_header(layout, g, r, 0xFEDCBA9876543210ull ^ static_cast<unsigned>(g), 0);
                const zarp::HeaderDecoding decoded = zarp::decode_recovery_header(zarp::encode_recovery_header(header));
                ASSERT_EQ(decoded.problem, HeaderProblem::none) << "N " << layout.recovery_count << " group " << g << " index " << r;
                EXPECT_EQ(decoded.header, header);
            }
        }
    }
}

// One change to the example's bytes and the problem it must give. `recrc` writes a CRC
// that fits the changed bytes, so that the fields' own checks are reached.
struct DamageCase {
    const char* what;
    std::function<void(RecoveryHeaderBytes&)> change;
    bool recrc;
    HeaderProblem problem;
};
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.what; }

void put_16(RecoveryHeaderBytes& bytes, std::size_t at, unsigned value)
{
    bytes[at] = static_cast<unsigned char>(value);
    bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, IsRefusedWithItsReason)
{
    const DamageCase& c = GetParam();
    RecoveryHeaderBytes bytes = manual_example_bytes;
    c.change(bytes);
    if (c.recrc) {
        const std::uint32_t crc = zarp::crc32_of(std::span<const unsigned char>(bytes).first(60));
        for (std::size_t i = 0; i < 4; ++i) bytes[60 + i] = static_cast<unsigned char>(crc >> (8 * i));
    }
    EXPECT_EQ(zarp::decode_recovery_header(bytes).problem, c.problem);
}

const auto field_16 = [](std::size_t at, unsigned value) {
    return [at, value](RecoveryHeaderBytes& b) { put_16(b, at, value); };
};
const auto field_64 = [](std::size_t at, std::uint64_t value) {
    return [at, value](RecoveryHeaderBytes& b) {
        for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
};

INSTANTIATE_TEST_SUITE_P(
    Cases, Damage,
    ::testing::Values(
        DamageCase {"magic's first byte", [](RecoveryHeaderBytes& b) { b[0] = 'z'; }, true, HeaderProblem::bad_magic},
        DamageCase {"magic's last byte", [](RecoveryHeaderBytes& b) { b[7] = 0; }, true, HeaderProblem::bad_magic},
        DamageCase {"version 3", field_16(8, 3), true, HeaderProblem::unknown_version},
        DamageCase {"version 3, old CRC", field_16(8, 3), false, HeaderProblem::unknown_version},
        DamageCase {"version 0", field_16(8, 0), true, HeaderProblem::unknown_version},
        DamageCase {"a bit of the source size", [](RecoveryHeaderBytes& b) { b[33] ^= 0x10; }, false, HeaderProblem::bad_checksum},
        DamageCase {"a bit at 56", [](RecoveryHeaderBytes& b) { b[56] ^= 1; }, false, HeaderProblem::bad_checksum},
        DamageCase {"a parity CRC at 56 in version 2", [](RecoveryHeaderBytes& b) { b[57] = 0x01; }, true, HeaderProblem::inconsistent_fields},
        DamageCase {"the header CRC", [](RecoveryHeaderBytes& b) { b[63] ^= 0x80; }, false, HeaderProblem::bad_checksum},
        DamageCase {"N 0", field_16(10, 0), true, HeaderProblem::inconsistent_fields},
        DamageCase {"N 33", field_16(10, 33), true, HeaderProblem::inconsistent_fields},
        DamageCase {"N 4 with the counts of 3", field_16(10, 4), true, HeaderProblem::inconsistent_fields},
        DamageCase {"group 0", field_16(12, 0), true, HeaderProblem::inconsistent_fields},
        DamageCase {"group 3 of 2", field_16(12, 3), true, HeaderProblem::inconsistent_fields},
        DamageCase {"group 1 with group 2's counts", field_16(12, 1), true, HeaderProblem::inconsistent_fields},
        DamageCase {"index 0", field_16(14, 0), true, HeaderProblem::inconsistent_fields},
        DamageCase {"index 4 of 3", field_16(14, 4), true, HeaderProblem::inconsistent_fields},
        DamageCase {"group count 3", field_16(16, 3), true, HeaderProblem::inconsistent_fields},
        DamageCase {"20 pieces in the group", field_16(18, 20), true, HeaderProblem::inconsistent_fields},
        DamageCase {"first piece 253", field_16(20, 253), true, HeaderProblem::inconsistent_fields},
        DamageCase {"273 pieces", field_16(22, 273), true, HeaderProblem::inconsistent_fields},
        DamageCase {"piece size 0", [](RecoveryHeaderBytes& b) { std::memset(b.data() + 24, 0, 8); }, true, HeaderProblem::inconsistent_fields},
        DamageCase {"a byte longer source, the same counts", [](RecoveryHeaderBytes& b) { b[32] = 0x01; }, true, HeaderProblem::none},
        DamageCase {"a source of 273 pieces", field_64(32, 272ull * 737280 + 1), true, HeaderProblem::inconsistent_fields},
        DamageCase {"parity one byte short", [](RecoveryHeaderBytes& b) { b[40] = 0xFF; b[41] = 0x3F; }, true, HeaderProblem::inconsistent_fields},
        DamageCase {"a piece size that makes 2^64 - 1 pieces", [](RecoveryHeaderBytes& b) { field_64(24, 1)(b); field_64(32, UINT64_MAX)(b); }, true, HeaderProblem::inconsistent_fields}));

TEST(RecoveryHeaderDecode, NeedsAllSixtyFourBytes)
{
    EXPECT_EQ(zarp::decode_recovery_header(std::span<const unsigned char>(manual_example_bytes).first(63)).problem,
              HeaderProblem::too_short);
    EXPECT_EQ(zarp::decode_recovery_header({}).problem, HeaderProblem::too_short);
    std::vector<unsigned char> longer(manual_example_bytes.begin(), manual_example_bytes.end());
    longer.resize(100, 0xAA);
    EXPECT_EQ(zarp::decode_recovery_header(longer).problem, HeaderProblem::none) << "what follows is the parity";
}

// A recovery piece's file: the header, exactly the parity length after it and, from
// version 2, the parity's CRC after that, which the reader takes.
struct FileCase {
    const char* what;
    std::size_t bytes_after_header;  // the example announces 737280, and its CRC 4 more
    bool header_whole;
    HeaderProblem problem;
    bool version_1 = false;
};
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.what; }

class PieceFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(PieceFile, IsCheckedForItsSize)
{
    const FileCase& c = GetParam();
    zarp_test::TempFolder folder;
    const RecoveryHeaderBytes& header = c.version_1 ? version_1_example_bytes : manual_example_bytes;
    zarp_test::Bytes file(header.begin(), header.end());
    if (!c.header_whole) file.resize(40);
    file.resize(file.size() + c.bytes_after_header, 0x5A);
    if (!c.version_1 && c.bytes_after_header >= 4) {
        const unsigned char crc[] = {0xEF, 0xBE, 0xAD, 0xDE};
        std::copy_n(crc, 4, file.end() - 4);
    }
    zarp_test::write_file(folder / "p.R5", file);
    const int fd = ::open((folder / "p.R5").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
    const zarp::HeaderDecoding decoded = zarp::read_recovery_header(fd);
    EXPECT_EQ(decoded.problem, c.problem);
    if (c.problem == HeaderProblem::none) {
        EXPECT_EQ(decoded.header.parity_crc, 0xDEADBEEFu);
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17) << "the descriptor's offset is left alone";
    EXPECT_EQ(::close(fd), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceFile,
                         ::testing::Values(FileCase {"whole", 737284, true, HeaderProblem::none},
                                           FileCase {"a byte short", 737283, true, HeaderProblem::wrong_size},
                                           FileCase {"a byte long", 737285, true, HeaderProblem::wrong_size},
                                           FileCase {"without the parity's CRC", 737280, true, HeaderProblem::wrong_size},
                                           FileCase {"the header only", 0, true, HeaderProblem::wrong_size},
                                           FileCase {"cut inside the header", 0, false, HeaderProblem::too_short},
                                           FileCase {"version 1, whole", 737280, true, HeaderProblem::none, true},
                                           FileCase {"version 1 with 4 bytes more", 737284, true, HeaderProblem::wrong_size, true}));

TEST(RecoveryHeaderFile, ADirectoryIsUnreadableWithTheSystemsReason)
{
    zarp_test::TempFolder folder;
    const int fd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const zarp::HeaderDecoding decoded = zarp::read_recovery_header(fd);
    EXPECT_EQ(decoded.problem, HeaderProblem::unreadable);
    EXPECT_EQ(decoded.error_number, EISDIR);
    EXPECT_EQ(::close(fd), 0);
}

TEST(RecoveryHeaderPackage, StampsDifferAndTellCutsApart)
{
    const std::uint64_t first = zarp::new_package_stamp();
    EXPECT_NE(first, zarp::new_package_stamp());
    RecoveryHeader a = manual_example();
    RecoveryHeader b = zarp::make_recovery_header(GroupLayout {3, 737280, 200000000}, 1, 3, a.package_stamp, 0);
    EXPECT_TRUE(zarp::same_package(a, b)) << "another group and index of the same cut";
    b.package_stamp ^= 1;
    EXPECT_FALSE(zarp::same_package(a, b));
    b = zarp::make_recovery_header(GroupLayout {3, 737280, 200000001}, 2, 2, a.package_stamp, a.parity_crc);
    EXPECT_FALSE(zarp::same_package(a, b)) << "another source size";
}

}  // namespace
