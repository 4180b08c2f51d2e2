// The recovery groups: which data pieces a group holds, their lengths, the recovery
// pieces' lengths and names, for one group, several, the short last piece and the bounds.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "recovery/group_layout.h"

namespace {

using zarp::GroupLayout;

struct LayoutCase {
    const char* what;
    int recovery_count;
    std::uint64_t piece_size;
    std::uint64_t source_size;
    int data_pieces;
    std::vector<int> group_pieces;            // K of groups 1, 2, ...
    std::vector<std::uint64_t> parity_lengths;  // of groups 1, 2, ...
};
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.what; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, GroupsConsecutivePiecesByTheCapacity)
{
    const LayoutCase& c = GetParam();
    const GroupLayout layout {c.recovery_count, c.piece_size, c.source_size};
    ASSERT_EQ(layout.data_pieces(), c.data_pieces);
    ASSERT_EQ(layout.group_count(), static_cast<int>(c.group_pieces.size()));
    for (int g = 1; g <= layout.group_count(); ++g) {
        EXPECT_EQ(layout.pieces_in_group(g), c.group_pieces[g - 1]) << "group " << g;
        EXPECT_EQ(layout.parity_length(g), c.parity_lengths[g - 1]) << "group " << g;
    }
    EXPECT_EQ(layout.pieces_in_group(layout.group_count() + 1), 0);
    EXPECT_EQ(layout.parity_length(layout.group_count() + 1), 0u);

    // Every piece lies in exactly one group, in order, at its own index; the lengths add
    // up to the source and only the last piece may be short.
    int next = 1;
    std::uint64_t total = 0;
    for (int g = 1; g <= layout.group_count(); ++g) {
        EXPECT_EQ(zarp::first_piece_of_group(c.recovery_count, g), next);
        for (int i = 0; i < layout.pieces_in_group(g); ++i, ++next) {
            EXPECT_EQ(zarp::group_of_piece(c.recovery_count, next), g) << "piece " << next;
            EXPECT_EQ(zarp::index_in_group(c.recovery_count, next), i) << "piece " << next;
            const std::uint64_t length = zarp::data_piece_length(c.piece_size, c.source_size, next);
            if (next < layout.data_pieces()) {
                EXPECT_EQ(length, c.piece_size) << "piece " << next;
            }
            EXPECT_LE(length, layout.parity_length(g)) << "piece " << next;
            total += length;
        }
    }
    EXPECT_EQ(next, layout.data_pieces() + 1);
    EXPECT_EQ(total, c.source_size);
    EXPECT_EQ(zarp::data_piece_length(c.piece_size, c.source_size, next), 0u) << "past the last piece";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    ::testing::Values(
        LayoutCase {"one group, short last piece", 2, 1000, 33 * 1000 - 7, 33, {33}, {1000}},
        LayoutCase {"one group, full last piece", 2, 1000, 33 * 1000, 33, {33}, {1000}},
        LayoutCase {"exactly one full group", 2, 10, 254 * 10, 254, {254}, {10}},
        LayoutCase {"one piece past a full group", 2, 10, 254 * 10 + 3, 255, {254, 1}, {10, 3}},
        LayoutCase {"N = 1, 999 pieces", 1, 4, 999 * 4, 999, {255, 255, 255, 234}, {4, 4, 4, 4}},
        LayoutCase {"N = 32, 999 pieces", 32, 4, 998 * 4 + 1, 999, {224, 224, 224, 224, 103}, {4, 4, 4, 4, 4}},
        LayoutCase {"a source shorter than a piece", 4, 737280, 100000, 1, {1}, {100000}},
        LayoutCase {"an empty source makes one empty piece", 3, 737280, 0, 1, {1}, {0}},
        LayoutCase {"pieces of 2 TiB, sizes past 32 bits", 2, 2147483647ull * 1024, 3 * 2147483647ull * 1024 + 5, 4,
                    {4}, {2147483647ull * 1024}}),
    [](const auto& case_info) {
        std::string name = case_info.param.what;
        for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(LayoutBounds, RecoveryCountIsOneToThirtyTwo)
{
    EXPECT_FALSE(zarp::valid_recovery_count(0));
    EXPECT_TRUE(zarp::valid_recovery_count(1));
    EXPECT_TRUE(zarp::valid_recovery_count(32));
    EXPECT_FALSE(zarp::valid_recovery_count(33));
    EXPECT_FALSE(zarp::valid_recovery_count(-1));
    EXPECT_EQ(zarp::group_capacity(1), 255);
    EXPECT_EQ(zarp::group_capacity(32), 224);
}

// A source size near 2^64 must not wrap the piece count to a small number.
TEST(LayoutBounds, PieceCountOfHugeSourcesSaturates)
{
    EXPECT_EQ(zarp::data_piece_count(1, UINT64_MAX), INT32_MAX);
    EXPECT_EQ(zarp::data_piece_count(UINT64_MAX, UINT64_MAX), 1);
    EXPECT_EQ(zarp::data_piece_count(UINT64_MAX / 2 + 1, UINT64_MAX), 2);
    EXPECT_EQ(zarp::data_piece_length(UINT64_MAX / 2 + 1, UINT64_MAX, 2), UINT64_MAX / 2);
    EXPECT_EQ(zarp::data_piece_length(UINT64_MAX / 2 + 1, UINT64_MAX, 3), 0u);
}

TEST(RecoveryNames, AreNumberedAcrossGroups)
{
    EXPECT_EQ(zarp::recovery_piece_name("mybackup", 2, 1, 1), "mybackup.R1");
    EXPECT_EQ(zarp::recovery_piece_name("mybackup", 2, 1, 2), "mybackup.R2");
    EXPECT_EQ(zarp::recovery_piece_name("mybackup", 2, 2, 1), "mybackup.R3");
    EXPECT_EQ(zarp::recovery_piece_name("dir/p", 32, 5, 32), "dir/p.R160");
}

// For every N and every group a package of 999 pieces can have: the names are all
// different, also ignoring case, and none is a data piece's, the record's or the checksum
// file's name, in any case.
TEST(RecoveryNames, NeverMeetThePackagesOtherNames)
{
    const auto folded = [](std::string name) {
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return name;
    };
    std::set<std::string> others {"p.crc", "p.sha256"};
    for (int piece = 1; piece <= 999; ++piece) others.insert("p." + std::to_string(piece));
    for (int n = zarp::min_recovery_count; n <= zarp::max_recovery_count; ++n) {
        const GroupLayout layout {n, 1, 999};
        std::set<std::string> seen;
        for (int g = 1; g <= layout.group_count(); ++g) {
            for (int r = 1; r <= n; ++r) {
                const std::string name = folded(zarp::recovery_piece_name("p", n, g, r));
                EXPECT_EQ(others.count(name), 0u) << name;
                EXPECT_TRUE(seen.insert(name).second) << name << " twice for N = " << n;
            }
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(n * layout.group_count()));
    }
}

}  // namespace
