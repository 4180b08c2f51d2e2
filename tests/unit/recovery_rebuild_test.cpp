// The rebuild: any N lost pieces of a group, data or recovery, at its start, middle or end
// (the short last piece too), in one group of several, come back byte for byte; more are
// refused with the list; damaged and foreign recovery pieces are passed over; failing
// reads and a refusing output are values.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "recovery/crc32.h"
#include "recovery/rebuild.h"
#include "unit/recovery_package.h"

namespace {

using zarp::ParityStorage;
using zarp::RebuildOutcome;
using zarp::RebuildResult;
using zarp::RecoveryInput;
using zarp_test::Bytes;
using zarp_test::RecoveryPackage;

// What the rebuild delivered, piece by piece; a delivery out of order, with a gap, twice or
// past the piece's end is recorded as a fault.
struct Delivered {
    // An entry appears with the first delivery for a piece, even one of no bytes, so an empty map
    // means that the output was not called.
    std::map<int, Bytes> pieces;
    std::vector<std::string> faults;

    // The returned function holds a pointer to this object and a reference to the package, so both
    // have to outlive the rebuild it is passed to.
    zarp::RebuildOutput output(const RecoveryPackage& package)
    {
        return [this, &package](int piece_no, std::uint64_t offset, std::span<const unsigned char> bytes) {
            Bytes& piece = pieces[piece_no];
            // The bytes so far give the next offset: after 4096 bytes the next delivery must be at
            // 4096. A gap, a repeat and a swapped order all break this one equality. The bytes are
            // appended even so, and the test reads the fault list afterwards.
            if (offset != piece.size()) faults.push_back("piece " + std::to_string(piece_no) + " at " + std::to_string(offset));
            piece.insert(piece.end(), bytes.begin(), bytes.end());
            if (piece.size() > package.piece(piece_no).size()) faults.push_back("piece " + std::to_string(piece_no) + " too long");
            return true;
        };
    }
};

// The open pieces of one group as the join would hand them over; closes them at the end.
struct GroupFiles {
    // Position i holds the group's data piece i, with -1 for a lost one. The slot is kept so that
    // the position still tells the piece's number.
    std::vector<int> data;
    std::vector<RecoveryInput> recovery;
    zarp::RecoveryHeader group;

    GroupFiles(const RecoveryPackage& package, int g, const std::vector<int>& lost_pieces, const std::vector<int>& lost_recovery)
    {
        const zarp::GroupLayout& layout = package.layout;
        const int first = zarp::first_piece_of_group(layout.recovery_count, g);
        // Piece numbers run through the whole package and not through the group: with N = 2 the
        // second group starts at piece 255, and that is how the lost pieces are given.
        for (int p = first; p < first + layout.pieces_in_group(g); ++p) {
            const bool lost = std::count(lost_pieces.begin(), lost_pieces.end(), p) != 0;
            data.push_back(lost ? -1 : ::open(package.data_path(p).c_str(), O_RDONLY));
            EXPECT_TRUE(lost || data.back() >= 0) << package.data_path(p);
        }
        // The header that tells rebuild_group which cut and which group it works on. It is made
        // from the layout and not read from a file, so it holds even when all the recovery pieces
        // are lost or foreign.
        group = zarp::make_recovery_header(layout, g, 1, RecoveryPackage::stamp, 0);
        for (int r = 1; r <= layout.recovery_count; ++r) {
            // A lost recovery piece leaves a default RecoveryInput in its place, so index r stays
            // at position r - 1.
            RecoveryInput input;
            if (std::count(lost_recovery.begin(), lost_recovery.end(), r) == 0) {
                input.fd = ::open(package.recovery_path(g, r).c_str(), O_RDONLY);
                EXPECT_GE(input.fd, 0) << package.recovery_path(g, r);
                const zarp::HeaderDecoding decoded = zarp::read_recovery_header(input.fd);
                // A restamped piece passes this check too, as its header is sound in itself. That
                // it belongs to another cut is for rebuild_group to find by comparing it with
                // `group`.
                EXPECT_EQ(decoded.problem, zarp::HeaderProblem::none) << package.recovery_path(g, r);
                input.header = decoded.header;
            }
            recovery.push_back(input);
        }
    }
    // Closes whatever descriptors the lists hold at the end, so a test may close one and put
    // another in its place, as the failure test with the directory does.
    ~GroupFiles()
    {
        for (int fd : data) {
            if (fd >= 0) {
                EXPECT_EQ(::close(fd), 0);
            }
        }
        for (const RecoveryInput& input : recovery) {
            if (input.fd >= 0) {
                EXPECT_EQ(::close(input.fd), 0);
            }
        }
    }
    // A copy would hold the same descriptors, and the second destructor would close them again.
    GroupFiles(const GroupFiles&) = delete;
    GroupFiles& operator=(const GroupFiles&) = delete;
};

// Overwrites part of a recovery piece's file: a byte of its parity, or its header by one of
// another cut (another stamp, a sound header all the same).
void flip_parity_byte(const std::string& path, std::size_t at)
{
    Bytes file = zarp_test::read_file(path);
    // `at` counts from the start of the parity and must be below its length, or the flip would
    // land in the trailer or past the file. Header and trailer stay as they were, so the header
    // still decodes and the damage shows only when the parity is checked against its CRC.
    file[zarp::recovery_header_size + at] ^= 0x01;
    zarp_test::write_file(path, file);
}

void restamp(const std::string& path)
{
    Bytes file = zarp_test::read_file(path);
    zarp::HeaderDecoding decoded = zarp::decode_recovery_header(file);
    ASSERT_EQ(decoded.problem, zarp::HeaderProblem::none);
    // Flipping the low eight bits gives a stamp that is sure to differ from the old one. Encoding
    // the header anew keeps it sound, and parity and trailer are left alone, so the stamp is the
    // one thing that sets the piece apart.
    decoded.header.package_stamp ^= 0xFF;
    const zarp::RecoveryHeaderBytes bytes = zarp::encode_recovery_header(decoded.header);
    std::copy(bytes.begin(), bytes.end(), file.begin());
    zarp_test::write_file(path, file);
}

// The inputs come first and the expected results after them. The expected lost_recovery lists each
// recovery piece that could not serve, be it not given, damaged or foreign, while damaged_recovery
// lists just those whose parity was found bad. A flipped byte in piece 1 therefore puts 1 in both
// lists, and a foreign header on it puts 1 in the first alone.
struct LossCase {
    const char* what;
    int recovery_count;
    std::uint64_t piece_size;
    std::size_t source_size;
    ParityStorage storage;
    int group;
    std::vector<int> lost_pieces;    // data piece numbers not given
    std::vector<int> lost_recovery;  // recovery indices in the group not given
    std::vector<int> damaged;        // recovery indices with a flipped parity byte
    std::vector<int> foreign;        // recovery indices with another cut's header
    RebuildOutcome outcome;
    std::vector<int> used;                  // expected used_recovery
    std::vector<int> lost_recovery_result;  // expected lost_recovery
    std::vector<int> damaged_result;        // expected damaged_recovery
};
void PrintTo(const LossCase& c, std::ostream* out) { *out << c.what; }

class Loss : public ::testing::TestWithParam<LossCase> {};

TEST_P(Loss, RebuildsEveryLostPieceOrRefusesWithTheList)
{
    const LossCase& c = GetParam();
    RecoveryPackage package(c.recovery_count, c.piece_size, c.source_size);
    ASSERT_NO_FATAL_FAILURE(package.cut(c.storage, 65536));
    // The flipped byte is in the middle of the parity, at 5000 for pieces of 10000 bytes. Damage
    // and restamping come before GroupFiles, which reads the headers as it opens the files.
    for (int r : c.damaged) flip_parity_byte(package.recovery_path(c.group, r), package.layout.parity_length(c.group) / 2);
    for (int r : c.foreign) ASSERT_NO_FATAL_FAILURE(restamp(package.recovery_path(c.group, r)));

    GroupFiles files(package, c.group, c.lost_pieces, c.lost_recovery);
    Delivered delivered;
    const RebuildResult result = zarp::rebuild_group(files.group, files.data, files.recovery, delivered.output(package));

    ASSERT_EQ(result.outcome, c.outcome);
    // The lists are compared before the outcome splits the test, so a refusal has to name the lost
    // pieces just as a success does.
    EXPECT_EQ(result.lost_pieces, c.lost_pieces);
    EXPECT_EQ(result.used_recovery, c.used);
    EXPECT_EQ(result.lost_recovery, c.lost_recovery_result);
    EXPECT_EQ(result.damaged_recovery, c.damaged_result);
    // gtest evaluates the streamed message only when the check fails, and then there is a first
    // fault to show; front() is not called on an empty list.
    EXPECT_TRUE(delivered.faults.empty()) << delivered.faults.front();
    // This also covers the case where damage is found while the pieces are read: with too few
    // left, the output must not have received a part of any piece.
    if (c.outcome != RebuildOutcome::rebuilt) {
        EXPECT_TRUE(delivered.pieces.empty()) << "nothing is delivered unless it is rebuilt";
        return;
    }
    for (int p : c.lost_pieces) {
        const Bytes original = package.piece(p);
        if (original.empty()) continue;  // an empty piece has no bytes to deliver
        // The count is asserted first because operator[] on a missing piece would add an empty
        // entry and upset the comparison of sizes after the loop.
        ASSERT_EQ(delivered.pieces.count(p), 1u) << "piece " << p;
        EXPECT_EQ(delivered.pieces[p].size(), original.size()) << "piece " << p;
        EXPECT_TRUE(delivered.pieces[p] == original) << "piece " << p << " differs";
    }
    // Catches deliveries nobody asked for: the map may hold the lost pieces that have bytes and
    // nothing else, so a surviving piece sent along would raise the count.
    EXPECT_EQ(delivered.pieces.size(), static_cast<std::size_t>(std::count_if(
        c.lost_pieces.begin(), c.lost_pieces.end(), [&](int p) { return !package.piece(p).empty(); })));
}

// Twelve pieces of 10000 bytes, the last of 5000, N = 3: one group.
constexpr std::size_t twelve = 11 * 10000 + 5000;
// 300 pieces of 600 bytes, the last of 350, N = 2: groups of 254 and 46.
constexpr std::size_t three_hundred = 299 * 600 + 350;
// Three pieces of 2.5 MiB and a byte, the last 1 MiB shorter: several stripes a piece.
constexpr std::uint64_t striped_piece = 2621441;
// 3 * 2621441 - 1048576 = 6815747 bytes, which leaves 1572865 for the last piece, so its end falls
// well inside the range of the full pieces.
constexpr std::size_t striped = 3 * striped_piece - (1 << 20);

const auto memory = ParityStorage::memory;
const auto in_files = ParityStorage::files;
const auto rebuilt = RebuildOutcome::rebuilt;
const auto too_many = RebuildOutcome::too_many_lost;

// A rebuild uses as many recovery pieces as there are lost data pieces, the lowest usable indices
// first: with 1 and 12 lost and recovery piece 2 gone, it uses 1 and 3. Lost recovery pieces alone
// are nothing_lost, as there is no data to bring back. A refusal from the count of pieces at hand
// uses none, but where a damaged piece turns up on reading, {1, 3} were already in use. In the N
// 32 cases 39 * 100 + 1 bytes make 40 pieces, the last of one byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Loss,
    ::testing::Values(
        LossCase {"the first piece", 3, 10000, twelve, memory, 1, {1}, {}, {}, {}, rebuilt, {1}, {}, {}},
        LossCase {"a middle piece", 3, 10000, twelve, in_files, 1, {6}, {}, {}, {}, rebuilt, {1}, {}, {}},
        LossCase {"the short last piece", 3, 10000, twelve, memory, 1, {12}, {}, {}, {}, rebuilt, {1}, {}, {}},
        LossCase {"N at the start", 3, 10000, twelve, memory, 1, {1, 2, 3}, {}, {}, {}, rebuilt, {1, 2, 3}, {}, {}},
        LossCase {"N in the middle", 3, 10000, twelve, in_files, 1, {5, 6, 7}, {}, {}, {}, rebuilt, {1, 2, 3}, {}, {}},
        LossCase {"N at the end, the short one too", 3, 10000, twelve, memory, 1, {10, 11, 12}, {}, {}, {}, rebuilt, {1, 2, 3}, {}, {}},
        LossCase {"N scattered", 3, 10000, twelve, memory, 1, {1, 7, 12}, {}, {}, {}, rebuilt, {1, 2, 3}, {}, {}},
        LossCase {"two data pieces and a recovery piece", 3, 10000, twelve, memory, 1, {1, 12}, {2}, {}, {}, rebuilt, {1, 3}, {2}, {}},
        LossCase {"a data piece and two recovery pieces", 3, 10000, twelve, in_files, 1, {6}, {1, 2}, {}, {}, rebuilt, {3}, {1, 2}, {}},
        LossCase {"only recovery pieces", 3, 10000, twelve, memory, 1, {}, {1, 2, 3}, {}, {}, RebuildOutcome::nothing_lost, {}, {1, 2, 3}, {}},
        LossCase {"nothing lost", 3, 10000, twelve, memory, 1, {}, {}, {}, {}, RebuildOutcome::nothing_lost, {}, {}, {}},
        LossCase {"N + 1 data pieces", 3, 10000, twelve, memory, 1, {1, 2, 3, 4}, {}, {}, {}, too_many, {}, {}, {}},
        LossCase {"N + 1 with recovery pieces among them", 3, 10000, twelve, memory, 1, {5, 12}, {1, 3}, {}, {}, too_many, {}, {1, 3}, {}},
        LossCase {"a damaged recovery piece is passed over", 3, 10000, twelve, memory, 1, {2, 3}, {}, {1}, {}, rebuilt, {2, 3}, {1}, {1}},
        LossCase {"a damaged one makes N + 1", 3, 10000, twelve, in_files, 1, {1, 2, 3}, {}, {2}, {}, too_many, {1, 3}, {2}, {2}},
        LossCase {"one of another cut is passed over", 3, 10000, twelve, memory, 1, {4}, {}, {}, {1}, rebuilt, {2}, {1}, {}},
        LossCase {"one of another cut makes N + 1", 3, 10000, twelve, memory, 1, {4, 5, 6}, {}, {}, {3}, too_many, {}, {3}, {}},
        LossCase {"second group: its first and the short last", 2, 600, three_hundred, memory, 2, {255, 300}, {}, {}, {}, rebuilt, {1, 2}, {}, {}},
        LossCase {"first group: its first and last", 2, 600, three_hundred, in_files, 1, {1, 254}, {}, {}, {}, rebuilt, {1, 2}, {}, {}},
        LossCase {"second group: N + 1", 2, 600, three_hundred, memory, 2, {256, 257}, {1}, {}, {}, too_many, {}, {1}, {}},
        LossCase {"across stripes: a whole piece", 1, striped_piece, striped, in_files, 1, {2}, {}, {}, {}, rebuilt, {1}, {}, {}},
        LossCase {"across stripes: the short last", 1, striped_piece, striped, memory, 1, {3}, {}, {}, {}, rebuilt, {1}, {}, {}},
        LossCase {"N 32: 32 lost of 40", 32, 100, 39 * 100 + 1, memory, 1,
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 40},
                  {}, {}, {}, rebuilt,
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
                  {}, {}},
        LossCase {"N 32: 31 lost and 1 recovery", 32, 100, 39 * 100 + 1, in_files, 1,
                  {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40},
                  {32}, {}, {}, rebuilt,
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
                  {32}, {}},
        LossCase {"the one empty piece of an empty source", 2, 4096, 0, memory, 1, {1}, {}, {}, {}, rebuilt, {1}, {}, {}},
        LossCase {"the one short piece", 2, 737280, 3000, in_files, 1, {1}, {}, {}, {}, rebuilt, {1}, {}, {}}),
    [](const auto& case_info) {
        // Punctuation becomes underscores, as gtest names require: "N + 1 data pieces" turns into
        // "N___1_data_pieces". Rows must still differ after that.
        std::string name = case_info.param.what;
        for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Every subset of up to N lost among the data and recovery pieces of a small group (seven
// pieces, N = 3): each is rebuilt, each larger one refused.
TEST(LossSubsets, AnyNOfTheGroupComeBack)
{
    // 6 * 700 + 123 bytes make six full pieces and one of 123, so the subsets cover the short
    // piece as well.
    RecoveryPackage package(3, 700, 6 * 700 + 123);
    ASSERT_NO_FATAL_FAILURE(package.cut(ParityStorage::memory, 300));
    const int pieces = 7, all = pieces + 3;
    // Counts the sets that reach the rebuilt branch, so that the loop cannot pass by taking other
    // branches. The total at the end is 7 + 42 + 119 = 168: of the 10, 45 and 120 sets of one, two
    // and three pieces, 3, 3 and 1 hold recovery pieces alone.
    int rebuilt_sets = 0;
    // Each of the 1024 values is one set of lost pieces. Bits 0 to 6 stand for data pieces 1 to 7
    // and bits 7 to 9 for recovery pieces 1 to 3, so 130 = 128 + 2 loses data piece 2 and recovery
    // piece 1.
    for (unsigned set = 0; set < (1u << all); ++set) {
        std::vector<int> lost_pieces, lost_recovery;
        for (int i = 0; i < all; ++i) {
            if ((set & (1u << i)) == 0) continue;
            (i < pieces ? lost_pieces : lost_recovery).push_back(i < pieces ? i + 1 : i - pieces + 1);
        }
        const int lost = static_cast<int>(lost_pieces.size() + lost_recovery.size());
        GroupFiles files(package, 1, lost_pieces, lost_recovery);
        Delivered delivered;
        const RebuildResult result = zarp::rebuild_group(files.group, files.data, files.recovery, delivered.output(package));
        SCOPED_TRACE("lost set " + std::to_string(set));
        // Asked before the count, because sets of recovery pieces alone, and the empty set, have
        // no data piece to rebuild.
        if (lost_pieces.empty()) {
            EXPECT_EQ(result.outcome, RebuildOutcome::nothing_lost);
        } else if (lost > 3) {
            EXPECT_EQ(result.outcome, RebuildOutcome::too_many_lost);
            EXPECT_EQ(result.lost_pieces, lost_pieces);
            EXPECT_EQ(result.lost_recovery, lost_recovery);
        } else {
            ASSERT_EQ(result.outcome, RebuildOutcome::rebuilt);
            for (int p : lost_pieces) ASSERT_TRUE(delivered.pieces[p] == package.piece(p)) << "piece " << p;
            ++rebuilt_sets;
        }
    }
    // Sets of one to three lost with at least one data piece among them.
    EXPECT_EQ(rebuilt_sets, (10 - 3) + (45 - 3) + (120 - 1));
}

// A surviving piece that fails while it is read: the rebuild stops and names it.
TEST(RebuildFailure, ASurvivorThatShrankOrCannotBeReadIsNamed)
{
    RecoveryPackage package(2, 10000, 5 * 10000);
    ASSERT_NO_FATAL_FAILURE(package.cut(ParityStorage::memory));
    {
        GroupFiles files(package, 1, {2}, {});
        // The file is cut short after it was opened and its header work is done, so the open
        // descriptor sees the new length. Reading the 10000 bytes of piece 4 then ends at 9000,
        // which is no system error, hence an error number of 0.
        ASSERT_EQ(::truncate(package.data_path(4).c_str(), 9000), 0);
        Delivered delivered;
        const RebuildResult result = zarp::rebuild_group(files.group, files.data, files.recovery, delivered.output(package));
        EXPECT_EQ(result.outcome, RebuildOutcome::read_failed);
        EXPECT_EQ(result.failed_piece, 4);
        EXPECT_EQ(result.failed_recovery, 0);
        EXPECT_EQ(result.error_number, 0) << "a short read";
    }
    {
        GroupFiles files(package, 1, {2}, {});
        // The old descriptor is closed by hand, since the destructor closes just what is in the
        // list at the end. Position 2 is piece 3. A directory opens for reading without trouble,
        // but read() on it fails with EISDIR.
        ASSERT_EQ(::close(files.data[2]), 0);
        files.data[2] = ::open(package.folder.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(files.data[2], 0);
        Delivered delivered;
        const RebuildResult result = zarp::rebuild_group(files.group, files.data, files.recovery, delivered.output(package));
        EXPECT_EQ(result.outcome, RebuildOutcome::read_failed);
        // Piece 4 is still short from the block above, so the result also shows that the rebuild
        // stops at the first survivor that fails.
        EXPECT_EQ(result.failed_piece, 3);
        EXPECT_EQ(result.error_number, EISDIR);
    }
}

TEST(RebuildFailure, AnOutputThatRefusesStopsTheRebuild)
{
    // Pieces of 3 MiB do not fit one stripe, which is at most 1 MiB, so the third delivery falls
    // in the middle of the work.
    RecoveryPackage package(2, 3u << 20, 3 * (3u << 20));
    ASSERT_NO_FATAL_FAILURE(package.cut(ParityStorage::files, 1 << 20));
    GroupFiles files(package, 1, {1, 3}, {});
    int calls = 0;
    // Accepts two deliveries and refuses the third. A count of exactly 3 afterwards shows that the
    // output is not called again once it has refused.
    const RebuildResult result = zarp::rebuild_group(files.group, files.data, files.recovery,
                                                     [&](int, std::uint64_t, std::span<const unsigned char>) { return ++calls < 3; });
    EXPECT_EQ(result.outcome, RebuildOutcome::output_failed);
    EXPECT_EQ(calls, 3);
}

TEST(RebuildFailure, SpansNotOfTheGroupsCountsAreABadCall)
{
    RecoveryPackage package(2, 1000, 4 * 1000);
    ASSERT_NO_FATAL_FAILURE(package.cut(ParityStorage::memory));
    GroupFiles files(package, 1, {1}, {});
    Delivered delivered;
    // The group has four data pieces and two recovery pieces; spans are made here to pass one too
    // few of either. A missing piece is given as a -1 in its place and not by a shorter list, so a
    // wrong length is a misuse and not a loss.
    const std::span<const int> data(files.data);
    const std::span<const RecoveryInput> recovery(files.recovery);
    EXPECT_EQ(zarp::rebuild_group(files.group, data.first(3), recovery, delivered.output(package)).outcome, RebuildOutcome::bad_call);
    EXPECT_EQ(zarp::rebuild_group(files.group, data, recovery.first(1), delivered.output(package)).outcome, RebuildOutcome::bad_call);
    EXPECT_TRUE(delivered.pieces.empty());
}

// The stripes of every group shape fit the 16 MiB the rebuild promises.
TEST(RebuildMemory, StripesStayWithinTheBudget)
{
    for (int n = zarp::min_recovery_count; n <= zarp::max_recovery_count; ++n) {
        for (int lost = 1; lost <= n; ++lost) {
            // With k pieces in the group and m of them lost, the rebuild reads k - m survivors and
            // m recovery pieces, k sources in all. The number of sources therefore goes from
            // `lost`, when all the data is gone, up to the group's capacity.
            for (int sources : {lost, 2 * lost, zarp::group_capacity(n)}) {
                const std::size_t stripe = zarp::rebuild_stripe_bytes(sources, lost);
                EXPECT_EQ(stripe % 4096, 0u);
                EXPECT_LE(stripe, 1u << 20);
                // A rebuild needs one buffer of a stripe for each source and one for each piece it
                // makes, so their sum is what the budget has to cover.
                EXPECT_LE(stripe * static_cast<std::size_t>(sources + lost), 16u << 20) << sources << " sources, " << lost << " lost";
            }
        }
    }
    // The budget met exactly: 254 + 2 = 256 buffers of 64 KiB are 16 MiB.
    EXPECT_EQ(zarp::rebuild_stripe_bytes(254, 2), 64u << 10);
}

}  // namespace
