// Recovery pieces through the built binary: a cut with -r, joins that rebuild what was lost
// or damaged (data pieces and recovery pieces, at the start, the middle and the short end),
// one loss too many, several groups, a stream source, standard output, the leftovers of an
// earlier package and the command line's refusals.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/folder_snapshot.h"
#include "support/other_user.h"
#include "support/package_files.h"
#include "support/run_zarp.h"
#include "support/screen_text.h"
#include "support/sha256sum.h"
#include "support/test_files.h"
#include "support/work_folder_test.h"

namespace zarp_test {
namespace {

constexpr std::size_t K = 1024;
// Ten pieces of 4K, the last 1000 bytes: a short last piece.
constexpr std::size_t ten_pieces = 9 * 4 * K + 1000;

enum class Damage { removed, emptied, truncated, flipped, made_a_fifo };

struct Loss {
    std::string name;  // in the package: "p.1", "p.R2"
    Damage damage;
};

void damage(const std::string& path, Damage how)
{
    Bytes bytes = read_file(path);
    switch (how) {
    case Damage::removed: ASSERT_EQ(::unlink(path.c_str()), 0) << path; return;
    case Damage::emptied: bytes.clear(); break;
    case Damage::truncated: bytes.resize(bytes.size() / 2); break;
    case Damage::flipped: bytes[bytes.size() / 2] ^= 0x40; break;
    case Damage::made_a_fifo:
        ASSERT_EQ(::unlink(path.c_str()), 0) << path;
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
        return;
    }
    write_file(path, bytes);
}

class RecoveryTest : public WorkFolderTest {
protected:
    // Cuts `source` into work/p with pieces of `size` and -r `n`; status 0 expected.
    void cut(const Bytes& source, const std::string& size, int n)
    {
        write_file(temp_ / "source.bin", source);
        const ZarpRun run = zarp({"-q", "-r", std::to_string(n), "f", temp_ / "source.bin", "p", size});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // The same through a pipe: cat feeds `source` to "zarp f -".
    void cut_stream(const Bytes& source, const std::string& size, int n)
    {
        write_file(temp_ / "source.bin", source);
        RunOptions options;
        options.folder = work_;
        options.timeout_seconds = 60;
        const ZarpRun run = run_zarp_in_bash(
            "cat '" + (temp_ / "source.bin") + "' | \"$1\" -q f -r " + std::to_string(n) + " - p " + size, options);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    void lose(const std::vector<Loss>& losses)
    {
        for (const Loss& loss : losses) damage(at(loss.name), loss.damage);
    }
};

// ---------------------------------------------------------------------------------------------
// Up to N pieces lost, in every way a piece is lost, anywhere: the join rebuilds the data
// pieces among them, names each, checks the output, and leaves the package as it found it.

struct LossCase {
    const char* what;
    int n;
    std::vector<Loss> losses;
    std::string err = "";  // a recovery piece left out of a rebuild is named
};

class RecoveryLosses : public RecoveryTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(RecoveryLosses, AreRebuiltAndTheOutputChecksOut)
{
    const LossCase& c = GetParam();
    const Bytes source = pattern_bytes(ten_pieces, 11);
    cut(source, "4", c.n);
    lose(c.losses);
    const Snapshot package = take_snapshot(work_);

    const ZarpRun run = zarp({"d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
    EXPECT_EQ(run.err, c.err);
    std::vector<std::string> rebuilt;  // lowest number first, as row 13 names them
    for (int n = 1; n <= 10; ++n)
        for (const Loss& loss : c.losses)
            if (loss.name == "p." + std::to_string(n)) rebuilt.push_back(loss.name);
    for (const std::string& name : rebuilt)
        EXPECT_NE(run.out.find("zarp: " + name + " was rebuilt from the recovery pieces.\n"), std::string::npos) << name;
    EXPECT_NE(run.out.find("zarp: p.1 to p.10 joined into " + (temp_ / "out.bin") + " (" +
                           std::to_string(ten_pieces) + " bytes), content checked\n"),
              std::string::npos)
        << run.out;
    if (!rebuilt.empty()) {
        const std::string row13 = first_screen(run)[12];
        EXPECT_EQ(row13.find("  " + rebuilt.front() + (rebuilt.size() == 1 ? " was rebuilt" : " and ")), 0u) << row13;
    }
    // The rebuilt pieces stay out of the package.
    EXPECT_EQ(snapshot_difference(package, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryLosses,
    ::testing::Values(
        LossCase {"first_removed", 1, {{"p.1", Damage::removed}}},
        LossCase {"middle_flipped", 1, {{"p.5", Damage::flipped}}},
        LossCase {"short_last_truncated", 1, {{"p.10", Damage::truncated}}},
        LossCase {"short_last_removed", 2, {{"p.10", Damage::removed}, {"p.9", Damage::emptied}}},
        LossCase {"first_and_last_flipped", 2, {{"p.1", Damage::flipped}, {"p.10", Damage::flipped}}},
        LossCase {"a_data_and_a_recovery_piece", 2, {{"p.4", Damage::emptied}, {"p.R1", Damage::removed}}},
        LossCase {"a_flipped_recovery_piece_and_two_data", 3,
                  {{"p.R2", Damage::flipped}, {"p.2", Damage::truncated}, {"p.7", Damage::removed}},
                  "zarp: p.R2 differs from p.sha256: not used.\n"},
        LossCase {"only_recovery_pieces", 2, {{"p.R1", Damage::flipped}, {"p.R2", Damage::removed}}},
        // Their headers no longer read: named, not left out in silence.
        LossCase {"an_emptied_recovery_piece_and_a_data_piece", 2, {{"p.R1", Damage::emptied}, {"p.3", Damage::removed}},
                  "zarp: p.R1 is damaged: not used.\n"},
        LossCase {"a_truncated_recovery_piece_and_a_data_piece", 2, {{"p.R2", Damage::truncated}, {"p.8", Damage::flipped}},
                  "zarp: p.R2 is damaged: not used.\n"},
        LossCase {"a_recovery_piece_made_a_fifo_and_a_data_piece", 2, {{"p.R1", Damage::made_a_fifo}, {"p.6", Damage::removed}},
                  "zarp: p.R1 is not a regular file: not used.\n"},
        LossCase {"every_way_at_once", 4,
                  {{"p.1", Damage::removed}, {"p.5", Damage::emptied}, {"p.6", Damage::flipped}, {"p.10", Damage::truncated}}}),
    [](const auto& case_info) { return std::string(case_info.param.what); });

// A recovery piece of another package of the same shape in R1's place (its header sound, its
// stamp another): the rebuild leaves it out by its digest and uses the sound R2, as it does
// for an R1 whose parity was changed and its CRCs made to fit. Without the checksum file
// nothing could check a rebuilt piece: no recovery piece is used, and the lost piece fails
// the join as in a package without them.
TEST_F(RecoveryTest, OnlyTheRecoveryPiecesTheChecksumFileListsAreUsed)
{
    const Bytes other = pattern_bytes(ten_pieces, 21);
    write_file(temp_ / "other.bin", other);
    ASSERT_EQ(::mkdir((temp_ / "other").c_str(), 0755), 0);
    ZarpRun run = run_zarp_in_bash("cd '" + (temp_ / "other") + "' && exec \"$1\" -q -r 2 f ../other.bin p 4");
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes source = pattern_bytes(ten_pieces, 20);
    cut(source, "4", 2);
    write_file(at("p.R1"), read_file(temp_ / "other/p.R1"));
    lose({{"p.3", Damage::removed}});

    run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "zarp: p.R1 differs from p.sha256: not used.\n");
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);

    ASSERT_EQ(::unlink(at("p.sha256").c_str()), 0);
    ASSERT_EQ(::unlink((temp_ / "out.bin").c_str()), 0);
    run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.find("zarp: p.R1 to p.R2 not used: without p.sha256 nothing could check a rebuilt piece.\n"), 0u)
        << run.err;
    EXPECT_NE(run.err.find("zarp: p.3 could not be opened"), std::string::npos) << run.err;
}

// Files under recovery pieces' names that no sound header makes the package's own: the line
// that leaves them out names the first one there to the last, never a name that is not there.
struct ForeignRecoveryCase {
    const char* what;
    int n;                           // the cut's -r; 0 for none
    std::vector<std::string> junk;   // written over, or in place of, these
    std::vector<std::string> gone;   // removed
    std::string err;
};
void PrintTo(const ForeignRecoveryCase& c, std::ostream* out) { *out << c.what; }

class ForeignRecoveryPieces : public RecoveryTest, public ::testing::WithParamInterface<ForeignRecoveryCase> {};

TEST_P(ForeignRecoveryPieces, AreNamedAsTheyAreThere)
{
    const ForeignRecoveryCase& c = GetParam();
    const Bytes source = pattern_bytes(ten_pieces, 24);
    if (c.n > 0) {
        cut(source, "4", c.n);
    } else {
        write_file(temp_ / "source.bin", source);
        const ZarpRun cut_run = zarp({"-q", "f", temp_ / "source.bin", "p", "4"});
        ASSERT_EQ(cut_run.status, 0) << cut_run.err;
    }
    for (const std::string& name : c.junk) write_text_file(at(name), "not a recovery piece\n");
    for (const std::string& name : c.gone) ASSERT_EQ(::unlink(at(name).c_str()), 0) << name;

    const ZarpRun run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignRecoveryPieces,
    ::testing::Values(
        // Once "p.R1 to p.R3 not of this package: not used."
        ForeignRecoveryCase {"a_lone_r3_beside_a_package_without_any", 0, {"p.R3"}, {},
                             "zarp: p.R3 not of this package: not used.\n"},
        ForeignRecoveryCase {"r2_and_r3_unreadable_r1_gone", 3, {"p.R2", "p.R3"}, {"p.R1"},
                             "zarp: p.R2 to p.R3 not of this package: not used.\n"},
        ForeignRecoveryCase {"r1_and_r2_unreadable", 2, {"p.R1", "p.R2"}, {},
                             "zarp: p.R1 to p.R2 not of this package: not used.\n"}),
    [](const auto& case_info) { return std::string(case_info.param.what); });

// Sound recovery pieces of the package under other names than their headers give: each is
// taken under its header's number when no file of that name holds it, and named; none is
// called damaged or another package's.
struct MisnamedCase {
    const char* what;
    std::size_t length;
    std::string size;
    int n;
    bool copied;   // p.R1 a copy of p.R2; otherwise the two are swapped
    bool flipped;  // and then a byte of p.R1's parity changed
    std::string err;
};
void PrintTo(const MisnamedCase& c, std::ostream* out) { *out << c.what; }

class MisnamedRecoveryPieces : public RecoveryTest, public ::testing::WithParamInterface<MisnamedCase> {};

TEST_P(MisnamedRecoveryPieces, AreTakenByTheirHeaders)
{
    const MisnamedCase& c = GetParam();
    const Bytes source = pattern_bytes(c.length, 23);
    cut(source, c.size, c.n);
    if (c.copied) {
        write_file(at("p.R1"), read_file(at("p.R2")));
    } else {
        ASSERT_EQ(::rename(at("p.R1").c_str(), at("x").c_str()), 0);
        ASSERT_EQ(::rename(at("p.R2").c_str(), at("p.R1").c_str()), 0);
        ASSERT_EQ(::rename(at("x").c_str(), at("p.R2").c_str()), 0);
    }
    if (c.flipped) lose({{"p.R1", Damage::flipped}});
    lose({{"p.7", Damage::removed}});

    const ZarpRun run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
}

const std::string swapped_lines = "zarp: p.R2 holds p.R1 (by its header): taken as p.R1.\n"
                                  "zarp: p.R1 holds p.R2 (by its header): taken as p.R2.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MisnamedRecoveryPieces,
    ::testing::Values(
        // Once "p.R1 to p.R2 not of this package", and the join stopped at p.6 with status 1.
        MisnamedCase {"the_only_two_of_one_group_swapped", ten_pieces, "4", 2, false, false, swapped_lines},
        // 300 pieces of 1K with -r 3: groups of 253 and 47; once "p.R1 is damaged" and
        // "p.R2 is damaged", p.7 rebuilt from R3.
        MisnamedCase {"two_of_three_swapped_in_the_first_of_two_groups", 300 * K - 10, "1", 3, false, false,
                      swapped_lines},
        // Taken as p.R2, it is checked against p.R2's line, and named by its own name.
        MisnamedCase {"swapped_and_one_changed", ten_pieces, "4", 2, false, true,
                      swapped_lines + "zarp: p.R1 differs from p.sha256: not used.\n"},
        // Once "p.R1 is damaged"; p.7 is rebuilt from R2.
        MisnamedCase {"a_copy_of_another", ten_pieces, "4", 2, true, false,
                      "zarp: p.R1 holds p.R2 (by its header): not used.\n"}),
    [](const auto& case_info) { return std::string(case_info.param.what); });

// ---------------------------------------------------------------------------------------------

// One piece more than a group has recovery pieces: each lost piece is named, nothing is
// written and an existing output stays; status 1.
TEST_F(RecoveryTest, OneLossTooManyWritesNothing)
{
    const Bytes source = pattern_bytes(ten_pieces, 12);
    cut(source, "4", 2);
    lose({{"p.2", Damage::removed}, {"p.6", Damage::flipped}, {"p.R1", Damage::truncated}});
    write_text_file(temp_ / "old.bin", "older output");

    for (const std::string& output : {temp_ / "new.bin", temp_ / "old.bin"}) {
        const ZarpRun run = zarp({"-q", "d", "p", output});
        EXPECT_EQ(run.status, 1) << output;
        for (const char* name : {"p.2", "p.6"})
            EXPECT_NE(run.err.find(std::string("zarp: ") + name + " cannot be rebuilt: 2 of the pieces 1 to 10 are lost, "
                                                                   "and 1 recovery piece is sound.\n"),
                      std::string::npos)
                << run.err;
        EXPECT_NE(run.err.find("nothing was written"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(file_exists(temp_ / "new.bin"));
    EXPECT_EQ(read_text(temp_ / "old.bin"), "older output");
    EXPECT_EQ(folder_names(temp_.path()).size(), 3u) << "source.bin, work, old.bin and nothing more";
}

// 300 pieces of 1K with -r 1: groups of 255 and 45, R1 and R2; one piece lost in each
// group is rebuilt, two in one group are not, whatever the other group has.
TEST_F(RecoveryTest, GroupsAreRebuiltEachFromItsOwnRecoveryPieces)
{
    const Bytes source = pattern_bytes(300 * K - 10, 13);
    write_file(temp_ / "source.bin", source);
    const ZarpRun cut_run = zarp({"-q", "-r", "1", "f", temp_ / "source.bin", "p", "1"});
    ASSERT_EQ(cut_run.status, 0) << cut_run.err;
    EXPECT_EQ(cut_run.out, "zarp: " + (temp_ / "source.bin") +
                               " cut into 300 pieces of 1K: p.1 to p.300, p.CRC, p.sha256, p.R1 to p.R2 "
                               "(any 1 in each group of 255 may be lost)\n");
    EXPECT_FALSE(file_exists(at("p.R3")));
    EXPECT_EQ(read_file(at("p.R2")).size(), 64 + K + 4);  // the header, the parity, its CRC

    lose({{"p.255", Damage::flipped}, {"p.300", Damage::removed}});
    ZarpRun run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);

    lose({{"p.256", Damage::removed}});
    run = zarp({"-q", "d", "p", temp_ / "out2.bin"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("zarp: p.256 cannot be rebuilt"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("zarp: p.300 cannot be rebuilt"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("p.255"), std::string::npos) << "group 1 could be rebuilt";
    EXPECT_FALSE(file_exists(temp_ / "out2.bin"));
    // Nothing was written: p.255, rebuilt in its group, is not said to be, on the screen
    // (row 13) nor in the outcome.
    EXPECT_EQ(run.out, "");
    run = zarp({"d", "p", temp_ / "out2.bin"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("rebuilt from the recovery pieces"), std::string::npos) << run.out;
    EXPECT_FALSE(file_exists(temp_ / "out2.bin"));
}

// A stream cut with -r: the recovery pieces' headers get the size known only at its end;
// sha256sum -c checks the whole package; a lost piece comes back.
TEST_F(RecoveryTest, AStreamSourceIsCutWithRecoveryPiecesAndChecked)
{
    const Bytes source = pattern_bytes(ten_pieces, 14);
    cut_stream(source, "4", 2);
    if (have_sha256sum()) {
        const ToolRun check = run_tool_in(work_, {"sha256sum", "-c", "p.sha256"});
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_NE(check.out.find("p.R2: OK"), std::string::npos) << check.out;
    }
    lose({{"p.3", Damage::removed}, {"p.10", Damage::flipped}});
    const ZarpRun run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
}

// Pieces of 3M: the rebuild of each lost one is shared among threads in ranges of 1M or
// more, each written at its place; the pieces are hashed as the output then holds them.
TEST_F(RecoveryTest, LongPiecesAreRebuiltInRangesSideBySide)
{
    const Bytes source = pattern_bytes(4 * 3072 * K + 777 * K + 5, 17);
    cut(source, "3072", 2);
    lose({{"p.2", Damage::flipped}, {"p.5", Damage::removed}});
    const ZarpRun run = zarp({"d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
    for (const char* name : {"p.2", "p.5"})
        EXPECT_NE(run.out.find(std::string("zarp: ") + name + " was rebuilt from the recovery pieces.\n"), std::string::npos)
            << run.out;
}

// Six pieces of 4M, read ahead and written ahead at their places: a piece that is longer
// than its place is lost like a missing one, and nothing of it reaches the output, which
// ends where the package does; the pieces after it keep their places.
TEST_F(RecoveryTest, APieceLongerThanItsPlaceIsRebuiltAndTheOthersKeepTheirPlaces)
{
    const Bytes source = pattern_bytes(6 * 4096 * K, 18);
    cut(source, "4096", 2);
    write_file(at("p.3"), pattern_bytes(5 * 1024 * K, 19));
    write_file(at("p.6"), pattern_bytes(5 * 1024 * K, 20));
    const ZarpRun run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
}

// An empty source, a file and a stream: one empty piece, and recovery pieces that hold their
// header and the CRC of no parity only; the lost piece comes back as the empty file it was.
TEST_F(RecoveryTest, AnEmptySourceGetsRecoveryPiecesAndComesBack)
{
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "a stream" : "a file");
        for (const std::string& name : folder_names(work_)) ASSERT_EQ(::unlink(at(name).c_str()), 0);
        if (stream) cut_stream({}, "4", 2);
        else cut({}, "4", 2);
        EXPECT_EQ(read_file(at("p.R2")).size(), 68u);
        if (have_sha256sum()) {
            EXPECT_EQ(run_tool_in(work_, {"sha256sum", "-c", "--quiet", "p.sha256"}).status, 0);
        }
        lose({{"p.1", Damage::removed}});
        const ZarpRun run = zarp({"d", "p", temp_ / "out.bin"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("zarp: p.1 was rebuilt from the recovery pieces.\n"), std::string::npos) << run.out;
        EXPECT_TRUE(file_exists(temp_ / "out.bin"));
        EXPECT_EQ(read_file(temp_ / "out.bin").size(), 0u);
    }
}

// A stream of several groups: the first group is complete long before the stream's end,
// and its recovery piece gets the package's counts only then; the checksum file lists the
// pieces as they finally are, and a loss in each group comes back.
TEST_F(RecoveryTest, AStreamOfSeveralGroupsEndsWithTheFinalHeadersInEveryGroup)
{
    const Bytes source = pattern_bytes(300 * K - 10, 15);
    cut_stream(source, "1", 1);
    if (have_sha256sum()) {
        const ToolRun check = run_tool_in(work_, {"sha256sum", "-c", "--quiet", "p.sha256"});
        EXPECT_EQ(check.status, 0) << check.out;
    }
    lose({{"p.1", Damage::removed}, {"p.300", Damage::flipped}});
    const ZarpRun run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
}

// 17 pieces of 1M, the last a short one: the workers cut them side by side and the
// recovery pieces are written and hashed behind the parity's final edge as they fold it in
// (the short piece first); with a process limit at the user's own count of processes no
// thread can start, for the cut's copy nor for the recovery pieces, and the cut makes them
// on the main thread, and the join rebuilds from them there too. Either way the checksum
// file vouches for the pieces as they are and two losses come back.
class RecoveryThreads : public RecoveryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecoveryThreads, TheRecoveryPiecesAreMadeAndUsed)
{
    const bool threads = GetParam();
    share_with_other_users();
    const Bytes source = pattern_bytes(16 * 1024 * K + 5 * K, 16);
    write_file(at("src"), source);
    ASSERT_EQ(::chmod(at("src").c_str(), 0644), 0);
    RunOptions options;
    if (!threads) {
        options.process_limit = 1;
        if (::geteuid() == 0) options.as_user = nobody_uid;
    }

    const ZarpRun cut_run = zarp({"-q", "-r", "2", "f", "src", "p", "1024"}, options);
    ASSERT_EQ(cut_run.status, 0) << cut_run.err;
    if (have_sha256sum()) {
        EXPECT_EQ(run_tool_in(work_, {"sha256sum", "-c", "--quiet", "p.sha256"}).status, 0);
    }
    ASSERT_EQ(::rename(at("src").c_str(), (temp_ / "src").c_str()), 0);
    lose({{"p.1", Damage::flipped}, {"p.17", Damage::removed}});
    const ZarpRun join_run = zarp({"-q", "d", "p", "out"}, options);
    EXPECT_EQ(join_run.status, 0) << join_run.err;
    EXPECT_TRUE(read_file(at("out")) == source);
}

INSTANTIATE_TEST_SUITE_P(Ways, RecoveryThreads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& way) { return std::string(way.param ? "with_workers" : "with_no_thread"); });

// The CRC-32 of gzip, bit by bit: the tests' own, to make a header without the program's.
std::uint32_t crc32_of_bytes(const Bytes& bytes, std::size_t count)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Recovery pieces as the cuts before format version 2 wrote them (version 1, the parity's
// CRC at offset 56 and nothing after the parity), listed so in the checksum file: a lost
// piece still comes back from them.
TEST_F(RecoveryTest, RecoveryPiecesOfFormatVersion1StillRebuild)
{
    if (!have_sha256sum()) GTEST_SKIP() << "no sha256sum to list the rewritten pieces";
    const Bytes source = pattern_bytes(ten_pieces, 17);
    cut(source, "4", 2);
    for (const char* name : {"p.R1", "p.R2"}) {
        Bytes piece = read_file(at(name));
        ASSERT_EQ(piece.size(), 64 + 4 * K + 4);
        ASSERT_EQ(piece[8], 2);
        std::copy(piece.end() - 4, piece.end(), piece.begin() + 56);
        piece.resize(piece.size() - 4);
        piece[8] = 1;
        const std::uint32_t crc = crc32_of_bytes(piece, 60);
        for (std::size_t i = 0; i < 4; ++i) piece[60 + i] = static_cast<unsigned char>(crc >> (8 * i));
        write_file(at(name), piece);
    }
    std::vector<std::string> listed {"sha256sum"};
    for (int n = 1; n <= 10; ++n) listed.push_back("p." + std::to_string(n));
    listed.insert(listed.end(), {"p.R1", "p.R2"});
    const ToolRun sums = run_tool_in(work_, listed);
    ASSERT_EQ(sums.status, 0);
    write_text_file(at("p.sha256"), sums.out);
    lose({{"p.3", Damage::removed}, {"p.10", Damage::flipped}});

    const ZarpRun run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
}

// The rebuild reads the group's other pieces again, after the copy: one written to in
// between (here while strace holds the rebuild's open of it) is named and nothing is
// rebuilt from it; it once made the rebuilt piece fail its check, and the line blamed that
// piece.
TEST_F(RecoveryTest, APieceWrittenToBetweenTheCopyAndTheRebuildIsNamed)
{
    if (!strace_can_run()) GTEST_SKIP() << "no strace here, or no tracing allowed";
    const Bytes source = pattern_bytes(ten_pieces, 18);
    cut(source, "4", 2);
    lose({{"p.5", Damage::removed}});
    // The second open of p.2 is the rebuild's: held two seconds, while p.2 is written over in
    // place, its size kept.
    RunOptions options;
    options.folder = work_;
    const ZarpRun run = run_zarp_traced_meanwhile("-e trace=openat -P p.2 -e inject=openat:delay_enter=2000000:when=2",
                                                  "-q d p out",
                                                  "printf 'XXXX' | dd of=p.2 bs=1 seek=100 conv=notrunc 2>/dev/null", options);

    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("p.2 changed after it was joined: nothing was rebuilt."), std::string::npos) << run.err;
    EXPECT_FALSE(file_exists(at("out")));
}

// A join short of descriptors or memory fails for the system's want (status 2, the reason,
// no output), or works: it never takes a package's file it could not open or hash for one
// that is missing or damaged. Each limit is tried in a bash of its own.
struct LimitCase {
    const char* what;
    std::size_t length;
    std::string size;
    int n;
    std::vector<std::string> lost;
    const char* ulimit;  // the option; each of `limits` follows it
    std::vector<int> limits;
    const char* reason;  // the text a run that fails shows
};
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.what; }

class RecoveryUnderALimit : public RecoveryTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(RecoveryUnderALimit, FailsForTheSystemNeverForThePackage)
{
    const LimitCase& c = GetParam();
    // The sanitizer builds reserve terabytes of address space for their shadow memory.
    if (std::string(c.ulimit) == "-v" && run_zarp_in_bash("ulimit -v 40000 && exec \"$1\" --version").status != 0)
        GTEST_SKIP() << "this build of zarp cannot start under ulimit -v 40000";
    const Bytes source = pattern_bytes(c.length, 24);
    cut(source, c.size, c.n);
    for (const std::string& name : c.lost) lose({{name, Damage::removed}});
    RunOptions options;
    options.folder = work_;
    options.timeout_seconds = 60;
    for (int limit : c.limits) {
        const std::string ulimit = std::string("ulimit ") + c.ulimit + " " + std::to_string(limit);
        SCOPED_TRACE(ulimit);
        // Below what the program itself needs to start (the descriptors a test runner leaves
        // open count), nothing is to be seen of it.
        if (run_zarp_in_bash(ulimit + " && exec \"$1\" --version", options).status != 0) continue;
        const ZarpRun run = run_zarp_in_bash(ulimit + " && exec \"$1\" -q d p '" + (temp_ / "out.bin") + "'", options);
        EXPECT_TRUE(run.status == 0 || run.status == 2) << run.status << "\n" << run.err;
        EXPECT_EQ(run.err.find("differs from"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("without p.sha256"), std::string::npos) << run.err;
        if (run.status == 0) EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
        else {
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
            EXPECT_FALSE(file_exists(temp_ / "out.bin"));
        }
        ::unlink((temp_ / "out.bin").c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryUnderALimit,
    ::testing::Values(
        // R1 to R5 open took what -n 8 left: "without p.sha256" (the checksum file's open
        // failed with EMFILE), then the lost p.5 was "No such file or directory", status 1.
        LimitCase {"few_descriptors", ten_pieces, "4", 5, {"p.5"}, "-n", {5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
                   "Too many open files"},
        // 32 recovery pieces hashed side by side: those whose buffers could not be had were
        // "p.R5 differs from p.sha256", and the rebuild refused with status 1.
        LimitCase {"little_memory", 40 * 64 * K + 123, "64", 32,
                   {"p.3", "p.4", "p.5", "p.6", "p.7", "p.8", "p.9", "p.10", "p.11", "p.12"}, "-v",
                   {12000, 14000, 16000, 18000, 20000, 22000, 24000, 30000}, "Cannot allocate memory"}),
    [](const auto& case_info) { return std::string(case_info.param.what); });

// A join to standard output cannot fill a piece in after the copy: a missing piece is
// named before any byte goes out.
TEST_F(RecoveryTest, AJoinToStandardOutputRefusesALostPieceBeforeWriting)
{
    cut(pattern_bytes(ten_pieces, 15), "4", 2);
    lose({{"p.4", Damage::removed}});
    const ZarpRun run = run_zarp_in_bash("cd '" + work_ + "' && exec \"$1\" -q d p - > '" + (temp_ / "out.bin") + "'");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "zarp: p.4 is lost: only a join into a file can rebuild it.\n");
    EXPECT_EQ(read_file(temp_ / "out.bin").size(), 0u);
}

// A cut without -r over a package that had recovery pieces removes them, so that none
// vouches for the new package; the new package is exactly its own files.
TEST_F(RecoveryTest, ACutWithoutRecoveryRemovesTheOldRecoveryPieces)
{
    cut(pattern_bytes(ten_pieces, 16), "4", 3);
    ASSERT_TRUE(file_exists(at("p.R3")));
    const Bytes source = pattern_bytes(3 * K, 17);
    write_file(temp_ / "small.bin", source);
    const ZarpRun run = zarp({"-q", "f", temp_ / "small.bin", "p", "4"});
    ASSERT_EQ(run.status, 0) << run.err;
    Snapshot expected = take_snapshot(work_);
    for (int n = 2; n <= 10; ++n) expected.erase("p." + std::to_string(n));  // left, and named, as before
    EXPECT_EQ(expected.count("p.R1") + expected.count("p.R2") + expected.count("p.R3"), 0u);
    EXPECT_EQ(expected.size(), 3u) << "p.1, p.CRC, p.sha256";
    EXPECT_TRUE(read_file(at("p.1")) == source);
}

// A disk that takes the data pieces but not the recovery pieces, which are a header longer
// (a file size limit of exactly the piece size): the cut fails and names the first recovery
// piece, and leaves no checksum file, no record and no recovery piece. The same cut with
// room then makes the whole package.
TEST_F(RecoveryTest, ARecoveryPieceTheDiskRefusesFailsTheCutAndTheNextCutMakesThePackage)
{
    const Bytes source = pattern_bytes(ten_pieces, 19);
    write_file(temp_ / "source.bin", source);
    const std::string cut_command = "\"$1\" -q -r 2 f '" + (temp_ / "source.bin") + "' p 4";
    const ZarpRun refused = run_zarp_in_bash("cd '" + work_ + "' && trap '' XFSZ && ulimit -f 4 && " + cut_command);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("zarp: p.R1: File too large"), std::string::npos) << refused.err;
    EXPECT_FALSE(file_exists(at("p.sha256")));
    EXPECT_FALSE(file_exists(at("p.CRC")));
    EXPECT_FALSE(file_exists(at("p.R1")) || file_exists(at("p.R2"))) << "a cut without its record keeps no recovery piece";

    const ZarpRun made = run_zarp_in_bash("cd '" + work_ + "' && " + cut_command);
    ASSERT_EQ(made.status, 0) << made.err;
    if (have_sha256sum()) {
        EXPECT_EQ(run_tool_in(work_, {"sha256sum", "-c", "--quiet", "p.sha256"}).status, 0);
    }
    lose({{"p.3", Damage::removed}, {"p.R1", Damage::flipped}});
    const ZarpRun join_run = zarp({"-q", "d", "p", temp_ / "out.bin"});
    EXPECT_EQ(join_run.status, 0) << join_run.err;
    EXPECT_TRUE(read_file(temp_ / "out.bin") == source);
}

// -r belongs to the F mode and takes 1 to 32.
TEST_F(RecoveryTest, TheCommandLineRefusesOtherUses)
{
    write_file(temp_ / "source.bin", pattern_bytes(100, 18));
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-r", "2", "d", "p", "out"}, "zarp: option '-r' is for the F mode: the D mode uses the recovery pieces it finds\n"},
        {{"-r", "0", "f", temp_ / "source.bin", "p", "4"}, "zarp: invalid recovery count: '0' (1 to 32)\n"},
        {{"--recovery=33", "f", temp_ / "source.bin", "p", "4"}, "zarp: invalid recovery count: '33' (1 to 32)\n"},
        {{"-r", "2x", "f", temp_ / "source.bin", "p", "4"}, "zarp: invalid recovery count: '2x' (1 to 32)\n"},
        {{"f", temp_ / "source.bin", "p", "4", "-r"}, "zarp: option '-r' needs a value\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args {"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ZarpRun run = zarp(args);
        EXPECT_EQ(run.status, 99) << c.line;
        EXPECT_EQ(run.err, c.line + "zarp: Try 'zarp --help' for more information.\n");
    }
    EXPECT_TRUE(folder_names(work_).empty());
}

}  // namespace
}  // namespace zarp_test
