// The 40-byte record: its bytes on disk, and reading back records that are short, empty or
// not what the F mode writes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "check/check_record.h"

namespace {

using zarp::CheckBytes;
using zarp::CheckRecord;

// Pins the byte layout of the check record by encoding records made from a name, a size and a
// piece count, and by decoding bytes back into a record. The layout the tests rely on is a
// two-byte count, a four-byte size and a 34-byte name field that starts at offset 6. Decoding
// writes into a record its caller supplies, so the tests choose what that record held before:
// zeros, or an earlier record whose values must survive a short read.
std::vector<unsigned char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(CheckRecord, PackageOfThreePiecesIsStoredByteForByte)
{
    // myprog.exe of 2 x 720 x 1024 + 1 bytes cut into pieces of 720K.
    CheckBytes expected {0x03, 0x00, 0x01, 0x80, 0x16, 0x00,
                         'm', 'y', 'p', 'r', 'o', 'g', '.', 'e', 'x', 'e'};
    // The size is 1474561, or 0x00168001, so its bytes are 01 80 16 00 after the count 03 00. The
    // expected list spells out 16 bytes and the rest of the array is zero, so the comparison
    // covers the padding too.
    EXPECT_EQ(zarp::encode_check_record(zarp::make_check_record("myprog.exe", 2 * 720 * 1024 + 1, 3)),
              expected);
}

struct NameCase {
    std::string typed;
    std::string stored;  // the name field's bytes before the zero padding
};

class RecordedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(RecordedName, KeepsTheNameAsTypedUpTo33Bytes)
{
    const NameCase& c = GetParam();
    CheckBytes bytes = zarp::encode_check_record(zarp::make_check_record(c.typed, 10, 1));
    // The name field follows two bytes of count and four of size.
    std::string field(bytes.begin() + 6, bytes.end());
    ASSERT_EQ(field.size(), 34u);
    // The subtraction is unsigned, so a stored name must not be longer than 34 bytes. For
    // "myprog.exe" it gives 10 bytes of name and 24 zeros.
    EXPECT_EQ(field, c.stored + std::string(34 - c.stored.size(), '\0'));

    CheckRecord back;
    zarp::decode_check_record(bytes, back);
    EXPECT_EQ(zarp::recorded_name_text(back), c.stored);
}

// The 33-byte name is the longest kept whole, with one zero left behind it. The last name is
// longer and loses everything after its 33rd byte, extension included.
INSTANTIATE_TEST_SUITE_P(
    Names, RecordedName,
    ::testing::Values(NameCase{"myprog.exe", "myprog.exe"},
                      NameCase{"C:\\TOOLS\\MYPROG.EXE", "C:\\TOOLS\\MYPROG.EXE"},
                      NameCase{"../Tools/MyProg.Exe", "../Tools/MyProg.Exe"},
                      NameCase{"", ""},
                      NameCase{std::string(33, 'n'), std::string(33, 'n')},
                      NameCase{"a-source-name-much-longer-than-the-field.tar.gz",
                               "a-source-name-much-longer-than-th"}));

struct SizeCase {
    std::int64_t size;
    std::int32_t field;
    std::array<unsigned char, 4> bytes;  // offsets 2 to 5
};

class RecordedSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RecordedSize, KeepsTheLow32BitsLittleEndian)
{
    const SizeCase& c = GetParam();
    // The field is signed: 2147483648 is 0x80000000 and reads back as the lowest 32-bit value,
    // while 2^32 + 5 loses its upper half and reads back as 5.
    EXPECT_EQ(zarp::low_32_bits(c.size), c.field);
    CheckBytes bytes = zarp::encode_check_record(zarp::make_check_record("f", c.size, 1));
    EXPECT_EQ((std::array<unsigned char, 4>{bytes[2], bytes[3], bytes[4], bytes[5]}), c.bytes);
    CheckRecord back;
    zarp::decode_check_record(bytes, back);
    EXPECT_EQ(back.source_size, c.field);
}

// The lowest 32-bit value is written as -2147483647 - 1 because the literal 2147483648 does not
// fit an int, so negating it would not give an int either.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RecordedSize,
    ::testing::Values(SizeCase{0, 0, {0, 0, 0, 0}},
                      SizeCase{2147483647, 2147483647, {0xFF, 0xFF, 0xFF, 0x7F}},
                      SizeCase{2147483648LL, -2147483647 - 1, {0x00, 0x00, 0x00, 0x80}},
                      SizeCase{3LL << 30, -(1 << 30), {0x00, 0x00, 0x00, 0xC0}},
                      SizeCase{(1LL << 32) + 5, 5, {0x05, 0x00, 0x00, 0x00}}));

TEST(CheckRecord, PieceCountIsLittleEndian)
{
    // 999 is 0x03E7, so the low byte E7 comes first.
    CheckBytes bytes = zarp::encode_check_record(zarp::make_check_record("f", 0, 999));
    EXPECT_EQ(bytes[0], 0xE7);
    EXPECT_EQ(bytes[1], 0x03);
}

struct ShortCase {
    const char* what;
    std::vector<unsigned char> delivered;
    std::int16_t piece_count;
    std::int32_t source_size;
    std::string name;
};

class ShortRecord : public ::testing::TestWithParam<ShortCase> {};

// Whatever a record file delivers is laid over a zero record, as a short read leaves it.
TEST_P(ShortRecord, KeepsZeroWhereNothingWasDelivered)
{
    const ShortCase& c = GetParam();
    // The cases expect zeros for missing bytes, so this relies on a new record starting out as
    // zero.
    CheckRecord record;
    zarp::decode_check_record(c.delivered, record);
    EXPECT_EQ(record.piece_count, c.piece_count);
    EXPECT_EQ(record.source_size, c.source_size);
    EXPECT_EQ(zarp::recorded_name_text(record), c.name);
}

std::vector<unsigned char> full_record_then(std::size_t keep)
{
    // Each byte of the count and the size differs, so a cut shows exactly which ones arrived. The
    // record starts 02 01 78 56 34 12; keeping four bytes gives the count 0x0102 and the size
    // 0x5678. The caller must keep at most 40.
    CheckBytes bytes = zarp::encode_check_record(zarp::make_check_record("myprog.exe", 0x12345678, 0x0102));
    return {bytes.begin(), bytes.begin() + static_cast<long>(keep)};
}

INSTANTIATE_TEST_SUITE_P(
    Records, ShortRecord,
    ::testing::Values(
        ShortCase{"empty", {}, 0, 0, ""},
        ShortCase{"half of the count", full_record_then(1), 0x02, 0, ""},
        ShortCase{"count and half the size", full_record_then(4), 0x0102, 0x5678, ""},
        ShortCase{"cut to 10 bytes", full_record_then(10), 0x0102, 0x12345678, "mypr"},
        ShortCase{"whole", full_record_then(40), 0x0102, 0x12345678, "myprog.exe"},
        // A name field with no terminator ends at the field's end, never past it.
        ShortCase{"no terminator", [] {
                      std::vector<unsigned char> b{0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
                      std::vector<unsigned char> name = bytes_of(std::string(34, 'x'));
                      b.insert(b.end(), name.begin(), name.end());
                      return b;
                  }(), 1, 0, std::string(34, 'x')},
        // Bytes past the 40 of the record are not part of it.
        ShortCase{"longer than a record", [] {
                      std::vector<unsigned char> b = full_record_then(40);
                      b.resize(64, 'z');
                      return b;
                  }(), 0x0102, 0x12345678, "myprog.exe"}),
    [](const ::testing::TestParamInfo<ShortCase>& param_info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so the blanks of
        // the description are replaced.
        std::string name = param_info.param.what;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// Decoding overwrites only the bytes it is given: two bytes turn the count 7 into 5, and the size
// and name of the earlier record stay. A caller that reuses a record therefore has to clear it
// first if it wants zeros.
TEST(CheckRecord, ShortReadLeavesTheRestOfAnEarlierRecord)
{
    CheckRecord record = zarp::make_check_record("previous.bin", 777, 7);
    std::vector<unsigned char> two {0x05, 0x00};
    zarp::decode_check_record(two, record);
    EXPECT_EQ(record.piece_count, 5);
    EXPECT_EQ(record.source_size, 777);
    EXPECT_EQ(zarp::recorded_name_text(record), "previous.bin");
}

}  // namespace
