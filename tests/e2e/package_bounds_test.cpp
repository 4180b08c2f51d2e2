// Which pieces a join takes and when it gives up an older output, through the built binary:
// the record's count bounds the package, a piece it counts that is missing or cannot be
// opened is named with its reason, an existing output is replaced only by a join that
// checks out, and the checksum file proves a package whose record is gone. Each case
// compares the whole folder after the join with what it must hold.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/folder_snapshot.h"
#include "support/screen_text.h"
#include "support/test_files.h"
#include "support/work_folder_test.h"

namespace zarp_test {
namespace {

constexpr int nobody = 65534;
const std::string old_output = "the output before this join\n";

struct BoundsCase {
    const char* what;
    void (*change)(const std::string& work);  // what happens to the package of 3 pieces
    bool existing_output;                     // out.bin holds old_output before the join
    bool as_nobody;                           // the join runs as nobody (root only)
    int status;
    enum class Output { as_before, source, pieces_as_found } output;  // out.bin after the join
    int row;                    // the row that names what happened, 0 for none
    std::string line;           // that row from column 3, and a line of standard error
};
void PrintTo(const BoundsCase& c, std::ostream* out) { *out << c.what; }

class PackageBounds : public WorkFolderTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(PackageBounds, TakesThePackageTheRecordDescribesAndKeepsAnOlderOutputUnlessItChecksOut)
{
    const BoundsCase& c = GetParam();
    if (c.as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to run the join as nobody";
    const Bytes source = pattern_bytes(3000, 41);
    write_file(at("src"), source);
    ASSERT_EQ(zarp({"f", "src", "pk", "1"}).status, 0);
    ASSERT_EQ(::unlink(at("src").c_str()), 0);
    if (c.existing_output) write_text_file(at("out.bin"), old_output);
    c.change(work_);
    RunOptions options;
    if (c.as_nobody) {
        share_with_other_users();
        options.as_user = nobody;
        if (c.existing_output) {
            ASSERT_EQ(::chown(at("out.bin").c_str(), nobody, nobody), 0);
        }
    }
    Snapshot expected = take_snapshot(work_);
    if (c.output == BoundsCase::Output::source) expected["out.bin"] = source;
    if (c.output == BoundsCase::Output::pieces_as_found) {
        Bytes joined;
        for (const char* piece : {"pk.1", "pk.2", "pk.3"}) {
            const Bytes bytes = read_file(at(piece));
            joined.insert(joined.end(), bytes.begin(), bytes.end());
        }
        expected["out.bin"] = joined;
    }

    const ZarpRun run = zarp({"d", "pk", "out.bin"}, options);

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
    if (c.row != 0) {
        EXPECT_EQ(text_from(first_screen(run).at(static_cast<std::size_t>(c.row - 1)), 3), c.line);
        EXPECT_NE(run.err.find("zarp: " + c.line + "\n"), std::string::npos) << run.err;
    }
}

void nothing(const std::string&) {}

// A re-cut into fewer pieces left the earlier package's higher pieces.
void pieces_of_an_earlier_package(const std::string& work)
{
    for (int n = 4; n <= 31; ++n) write_file(work + "/pk." + std::to_string(n), pattern_bytes(1024, 50 + n));
}
void middle_piece_gone(const std::string& work) { ASSERT_EQ(::unlink((work + "/pk.2").c_str()), 0); }
void middle_piece_unreadable(const std::string& work) { ASSERT_EQ(::chmod((work + "/pk.2").c_str(), 0600), 0); }
void record_gone(const std::string& work) { ASSERT_EQ(::unlink((work + "/pk.CRC").c_str()), 0); }
void middle_piece_damaged(const std::string& work) { write_file(work + "/pk.2", pattern_bytes(1024, 99)); }

const std::string kept = "out.bin was kept as it was: the join did not check out.";
constexpr auto as_before = BoundsCase::Output::as_before;
constexpr auto source = BoundsCase::Output::source;

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageBounds,
    ::testing::Values(
        BoundsCase{"pieces_past_the_record_count", pieces_of_an_earlier_package, true, false, 0, source, 14,
                   "pk.4 to pk.31 are not part of this package: not joined."},
        BoundsCase{"missing_middle_piece_keeps_the_older_output", middle_piece_gone, true, false, 99, as_before, 15, kept},
        BoundsCase{"missing_middle_piece_is_named", middle_piece_gone, true, false, 99, as_before, 14,
                   "pk.2 could not be opened: No such file or directory"},
        BoundsCase{"unreadable_piece_is_named_and_the_output_kept", middle_piece_unreadable, true, true, 99, as_before, 14,
                   "pk.2 could not be opened: Permission denied"},
        BoundsCase{"damaged_piece_keeps_the_older_output", middle_piece_damaged, true, false, 99, as_before, 15, kept},
        // A new name keeps what was joined, with its warnings.
        BoundsCase{"damaged_piece_into_a_new_name", middle_piece_damaged, false, false, 99,
                   BoundsCase::Output::pieces_as_found, 0, ""},
        BoundsCase{"record_gone_the_checksums_prove_it", record_gone, true, false, 0, source, 0, ""},
        BoundsCase{"clean_join_replaces_the_older_output", nothing, true, false, 0, source, 0, ""}),
    [](const ::testing::TestParamInfo<BoundsCase>& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace zarp_test
