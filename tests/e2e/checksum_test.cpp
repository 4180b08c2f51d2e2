// The checksum file through the built binary: what a cut writes is what GNU sha256sum
// writes and accepts, a join checks every piece against it and says which one differs,
// checksum files that are damaged or missing, and Ctrl-C while the hashing workers run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/package_files.h"
#include "support/run_zarp.h"
#include "support/screen_text.h"
#include "support/sha256sum.h"
#include "support/test_files.h"
#include "support/unnamed_output.h"
#include "support/work_folder_test.h"
#include "support/tmux_session.h"

namespace zarp_test {
namespace {

constexpr std::size_t K = 1024;
constexpr std::size_t M = 1024 * 1024;

const std::string goodbye = "Zarp 1.1, Goodbye!\n";

// A work folder inside a temporary one, so that what a test keeps beside the run (a status
// file) stays out of the folder it compares.
class ChecksumTest : public WorkFolderTest {
protected:

    static std::string row(const ZarpRun& run, int number)
    {
        return first_screen(run)[static_cast<std::size_t>(number - 1)];
    }

    // What a run writes to standard output after its last screen.
    static std::string after_the_screens(const std::string& out)
    {
        const std::size_t last = out.rfind("\f\n");
        return last == std::string::npos ? out : out.substr(last + 2);
    }

    // Rows 6 to 11: the error block and the record's three warning pairs.
    static void expect_no_warning_of_the_record(const ZarpRun& run)
    {
        for (int r = 6; r <= 11; ++r) EXPECT_EQ(row(run, r), "") << "row " << r;
    }

};

// ---------------------------------------------------------------------------------------------
// Round trips. The cut's checksum file is compared with what sha256sum prints for the same
// pieces, in the pieces' folder, and `sha256sum -c` must accept it there; the join of the
// package then checks every piece against it.

struct PackageCase {
    const char* what;
    std::string folder;  // the pieces' folder inside the work folder; "" for the work folder
    std::string name;    // the base name in that folder
    std::string shown;   // the base as the screen and the outcome show it
    std::size_t length;  // bytes of the source
    int size_k;
    int pieces;
};
void PrintTo(const PackageCase& c, std::ostream* out) { *out << c.what; }

class ChecksumRoundTrip : public ChecksumTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(ChecksumRoundTrip, TheFileIsSha256sumsAndTheJoinChecksEveryPiece)
{
    const PackageCase& c = GetParam();
    if (!have_sha256sum()) GTEST_SKIP() << "no sha256sum on this machine";
    const std::string base = c.folder.empty() ? c.name : c.folder + "/" + c.name;
    const std::string folder = c.folder.empty() ? work_ : at(c.folder);
    if (!c.folder.empty()) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    const Bytes source = pattern_bytes(c.length, 91);
    write_file(at("src"), source);

    const ZarpRun cut = zarp({"f", "src", base, std::to_string(c.size_k)});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(row(cut, 12), "  Checksums written to file: " + c.shown + ".sha256");

    std::vector<std::string> pieces;
    for (int n = 1; n <= c.pieces; ++n) pieces.push_back(c.name + "." + std::to_string(n));
    std::vector<std::string> expected_names = pieces;
    expected_names.push_back(c.name + ".CRC");
    expected_names.push_back(c.name + ".sha256");
    if (c.folder.empty()) expected_names.push_back("src");
    std::sort(expected_names.begin(), expected_names.end());
    ASSERT_EQ(folder_names(folder), expected_names);

    EXPECT_EQ(read_text(folder + "/" + c.name + ".sha256"), sha256sum_of(folder, pieces));
    const ToolRun check = run_tool_in(folder, {"sha256sum", "-c", "--", c.name + ".sha256"});
    EXPECT_EQ(check.status, 0) << check.out;

    ASSERT_EQ(::unlink(at("src").c_str()), 0);
    const ZarpRun join = zarp({"d", base, "src"});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(join.err, "");
    expect_no_warning_of_the_record(join);
    EXPECT_EQ(row(join, 12),
              content_checked_row(c.pieces, std::string(c.shown) + ".sha256"));
    EXPECT_EQ(row(join, 13), "");
    const std::string range = c.pieces == 1 ? c.shown + ".1" : c.shown + ".1 to " + c.shown + "." + std::to_string(c.pieces);
    EXPECT_EQ(after_the_screens(join.out), "zarp: " + range + " joined into src (" + std::to_string(c.length) +
                                               (c.length == 1 ? " byte)" : " bytes)") + ", content checked\n" + goodbye);
    EXPECT_EQ(read_file(at("src")), source);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, ChecksumRoundTrip,
    ::testing::Values(PackageCase{"one_piece", "", "pk", "pk", 3000, 4, 1},
                      PackageCase{"many_pieces", "", "pk", "pk", 120 * K + 7, 1, 121},
                      PackageCase{"empty_source", "", "pk", "pk", 0, 1, 1},
                      // Pieces of several of the hasher's 1M chunks, hashed on several workers.
                      PackageCase{"pieces_of_several_chunks", "", "pk", "pk", 5 * M + 123, 2048, 3},
                      // The lines carry the pieces' names without their folder.
                      PackageCase{"pieces_in_another_folder", "parts", "pk", "parts/pk", 2500, 1, 3},
                      PackageCase{"name_with_a_blank", "", "my backup", "my backup", 2500, 1, 3},
                      // sha256sum escapes these, and starts their lines with a backslash.
                      PackageCase{"name_with_a_backslash", "", "back\\slash", "back\\slash", 2500, 1, 3},
                      PackageCase{"name_with_a_line_feed", "", "line\nfeed", "line\u25D9feed", 2500, 1, 3},
                      // Escaped by sha256sum since coreutils 9, as the line feed is.
                      PackageCase{"name_with_a_carriage_return", "", "car\rriage", "car\u266Ariage", 2500, 1, 3}),
    [](const ::testing::TestParamInfo<PackageCase>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// Pieces that are not the ones cut. The package pk holds three pieces of exactly 1K, so a
// piece swapped or replaced by one of the same size leaves the record's size, count and name
// as they were: only the content check can tell. The join is written all the same.

struct PieceSpoil {
    const char* what;
    void (*spoil)(const std::string& work);
    std::string first;  // the first piece that differs
    int differing;
};
void PrintTo(const PieceSpoil& c, std::ostream* out) { *out << c.what; }

void flip_a_byte(const std::string& piece, std::size_t offset)
{
    Bytes bytes = read_file(piece);
    bytes.at(offset) ^= 0xFF;
    write_file(piece, bytes);
}

class ChecksumPieceDiffers : public ChecksumTest, public ::testing::WithParamInterface<PieceSpoil> {};

TEST_P(ChecksumPieceDiffers, TheWarningNamesThePieceTheRunFailsAndTheOutputStays)
{
    const PieceSpoil& c = GetParam();
    write_file(at("src"), pattern_bytes(3 * K, 92));
    ASSERT_EQ(zarp({"f", "src", "pk", "1"}).status, 0);
    ASSERT_EQ(::unlink(at("src").c_str()), 0);
    c.spoil(work_);
    Bytes joined;
    for (const char* piece : {"pk.1", "pk.2", "pk.3"}) {
        const Bytes bytes = read_file(at(piece));
        ASSERT_EQ(bytes.size(), K) << piece;
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    }

    const ZarpRun run = zarp({"d", "pk", "src"});

    EXPECT_EQ(run.status, 1);
    expect_no_warning_of_the_record(run);
    const std::string warning = "Warning! The content of " + c.first + " differs from pk.sha256.";
    const std::string count = std::to_string(c.differing) + " of the 3 pieces joined differ from it.";
    EXPECT_EQ(row(run, 12), "  " + warning);
    EXPECT_EQ(row(run, 13), "           " + count);
    EXPECT_EQ(run.err, "zarp: " + warning + "\nzarp: " + count + "\n");
    EXPECT_EQ(after_the_screens(run.out), goodbye) << "a failed check has no success line";
    EXPECT_EQ(read_file(at("src")), joined) << "the join is kept as it was read";
}

INSTANTIATE_TEST_SUITE_P(
    Spoils, ChecksumPieceDiffers,
    ::testing::Values(PieceSpoil{"a_flipped_byte_in_piece_2", [](const std::string& w) { flip_a_byte(w + "/pk.2", 500); },
                                 "pk.2", 1},
                      PieceSpoil{"the_last_byte_of_the_last_piece",
                                 [](const std::string& w) { flip_a_byte(w + "/pk.3", K - 1); }, "pk.3", 1},
                      PieceSpoil{"pieces_2_and_3_swapped",
                                 [](const std::string& w) {
                                     ASSERT_EQ(::rename((w + "/pk.2").c_str(), (w + "/swap").c_str()), 0);
                                     ASSERT_EQ(::rename((w + "/pk.3").c_str(), (w + "/pk.2").c_str()), 0);
                                     ASSERT_EQ(::rename((w + "/swap").c_str(), (w + "/pk.3").c_str()), 0);
                                 },
                                 "pk.2", 2},
                      // Piece 2 of a package cut from another file of the same size.
                      PieceSpoil{"piece_2_of_another_package",
                                 [](const std::string& w) {
                                     TempFolder other;
                                     write_file(other / "src", pattern_bytes(3 * K, 93));
                                     RunOptions options;
                                     options.folder = other.path();
                                     ASSERT_EQ(run_zarp({"f", "src", "pk", "1"}, options).status, 0);
                                     write_file(w + "/pk.2", read_file(other / "pk.2"));
                                 },
                                 "pk.2", 1}),
    [](const ::testing::TestParamInfo<PieceSpoil>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// The checksum file itself damaged, changed or missing; the pieces and the record are whole.
// A file that cannot be read leaves the package not proven (status 1); one that is
// missing (a package from the DOS program or an earlier Zarp) leaves the status to the
// record.

struct ChecksumFileCase {
    const char* what;
    void (*change)(const std::string& work);
    int status;
    std::string row_12;
    std::string row_13;
    std::string err;
    std::string out;  // after the last screen, before the goodbye
};
void PrintTo(const ChecksumFileCase& c, std::ostream* out) { *out << c.what; }

std::string checksum_text(const std::string& work) { return read_text(work + "/pk.sha256"); }
void replace_checksums(const std::string& work, const std::string& text) { write_text_file(work + "/pk.sha256", text); }
// Where line 2 of the checksum file starts.
std::size_t line_2(const std::string& text) { return text.find('\n') + 1; }

class ChecksumFileState : public ChecksumTest, public ::testing::WithParamInterface<ChecksumFileCase> {};

TEST_P(ChecksumFileState, DecidesTheCheckAndTheStatus)
{
    const ChecksumFileCase& c = GetParam();
    const Bytes source = pattern_bytes(3000, 94);
    write_file(at("src"), source);
    ASSERT_EQ(zarp({"f", "src", "pk", "1"}).status, 0);
    ASSERT_EQ(::unlink(at("src").c_str()), 0);
    c.change(work_);

    const ZarpRun run = zarp({"d", "pk", "src"});

    EXPECT_EQ(run.status, c.status);
    expect_no_warning_of_the_record(run);
    EXPECT_EQ(row(run, 12), c.row_12);
    EXPECT_EQ(row(run, 13), c.row_13);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(after_the_screens(run.out), c.out + goodbye);
    EXPECT_EQ(read_file(at("src")), source) << "the pieces are whole: so is the join";
}

const std::string unreadable_row = "  Warning! pk.sha256 could not be read: the content was not checked.";
const std::string unreadable_err = "zarp: Warning! pk.sha256 could not be read: the content was not checked.\n";
const std::string checked_row = "  Content checked: the 3 pieces agree with pk.sha256.";
const std::string checked_out = "zarp: pk.1 to pk.3 joined into src (3000 bytes), content checked\n";

INSTANTIATE_TEST_SUITE_P(
    Files, ChecksumFileState,
    ::testing::Values(
        ChecksumFileCase{"as_written", [](const std::string&) {}, 0, checked_row, "", "", checked_out},
        // sha256sum -c reads lines that end in CR LF, as a file copied through another system has.
        ChecksumFileCase{"crlf_line_ends",
                         [](const std::string& w) {
                             std::string crlf;
                             for (char ch : checksum_text(w)) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
                             replace_checksums(w, crlf);
                         },
                         0, checked_row, "", "", checked_out},
        ChecksumFileCase{"truncated_inside_a_digest",
                         [](const std::string& w) {
                             const std::string text = checksum_text(w);
                             replace_checksums(w, text.substr(0, line_2(text) + 30));
                         },
                         1, unreadable_row, "", unreadable_err, ""},
        // Cut after "<digest>  pk": a whole line, of a name that is no piece. Pieces 2 and 3
        // have no line of their own.
        ChecksumFileCase{"truncated_inside_a_name",
                         [](const std::string& w) {
                             const std::string text = checksum_text(w);
                             replace_checksums(w, text.substr(0, line_2(text) + 64 + 2 + 2));
                         },
                         1, "  Warning! pk.2 is not in pk.sha256: its content was not checked.",
                         "           2 of the 3 pieces joined are not in it.",
                         "zarp: Warning! pk.2 is not in pk.sha256: its content was not checked.\n"
                         "zarp: 2 of the 3 pieces joined are not in it.\n",
                         ""},
        // sha256sum -c reads a line repeated as the one line: so does the join.
        ChecksumFileCase{"a_duplicate_line",
                         [](const std::string& w) {
                             const std::string text = checksum_text(w);
                             replace_checksums(w, text + text.substr(0, line_2(text)));
                         },
                         0, checked_row, "", "", checked_out},
        ChecksumFileCase{"a_name_twice_with_another_checksum",
                         [](const std::string& w) {
                             const std::string text = checksum_text(w);
                             replace_checksums(w, text + text.substr(line_2(text), 64) + "  pk.1\n");
                         },
                         1, unreadable_row, "", unreadable_err, ""},
        ChecksumFileCase{"empty", [](const std::string& w) { replace_checksums(w, ""); }, 1, unreadable_row, "",
                         unreadable_err, ""},
        ChecksumFileCase{"a_folder",
                         [](const std::string& w) {
                             ASSERT_EQ(::unlink((w + "/pk.sha256").c_str()), 0);
                             ASSERT_EQ(::mkdir((w + "/pk.sha256").c_str(), 0755), 0);
                         },
                         1, unreadable_row, "", unreadable_err, ""},
        ChecksumFileCase{"none", [](const std::string& w) { ASSERT_EQ(::unlink((w + "/pk.sha256").c_str()), 0); }, 0,
                         "  No checksum file: the content was not checked.", "", "",
                         "zarp: pk.1 to pk.3 joined into src (3000 bytes)\n"}),
    [](const ::testing::TestParamInfo<ChecksumFileCase>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// Ctrl-C in a real terminal while a join copies and its workers hash. The workers block the
// signals, so the main thread's handler must still restore the terminal and remove the
// temporary file before the run ends with 128 + SIGINT; the older output and the package
// stay as they were.

TEST_F(ChecksumTest, CtrlCWhileTheWorkersHashRestoresTheTerminalAndLeavesNoTemporaryFile)
{
    if (!TmuxSession::available()) GTEST_SKIP() << "no tmux here";
    if (!have_sha256sum()) GTEST_SKIP() << "no sha256sum on this machine";
    // Three pieces of 8M of data, each for a worker, then one of 2G, mostly a hole, that
    // keeps the join busy for seconds.
    const Bytes head = pattern_bytes(M, 95);
    const std::size_t last = 2048 * M;
    for (unsigned n = 1; n <= 3; ++n) write_file(at("pk." + std::to_string(n)), pattern_bytes(8 * M, 95 + n));
    write_sparse(at("pk.4"), head, last);
    write_file(at("pk.CRC"), record_bytes(4, static_cast<std::uint32_t>(24 * M + last), "out"));
    write_text_file(at("pk.sha256"), sha256sum_of(work_, {"pk.1", "pk.2", "pk.3"}));
    const std::string older = "the output before this join\n";
    write_text_file(at("out"), older);
    const std::set<std::string> names {"out", "pk.1", "pk.2", "pk.3", "pk.4", "pk.CRC", "pk.sha256"};
    const std::string checksums = read_text(at("pk.sha256"));

    const std::string status_file = temp_ / "status";
    std::vector<std::string> command {"bash", "-c",
                                      "ulimit -c 0; trap : INT QUIT; \"$@\"; echo $? > '" + status_file + "'; exec sleep 60",
                                      "bash", zarp_binary(), "d", "pk", "out"};
    TmuxSession terminal(command, work_);
    ASSERT_TRUE(terminal.started());

    // zarp is the shell's one child; its threads are the main one and the hasher's workers.
    std::string zarp_pid;
    ASSERT_TRUE(wait_until([&] {
        const std::string shell = terminal.format("#{pane_pid}");
        zarp_pid = shell.empty() ? "" : read_text("/proc/" + shell + "/task/" + shell + "/children");
        while (!zarp_pid.empty() && (zarp_pid.back() == ' ' || zarp_pid.back() == '\n')) zarp_pid.pop_back();
        return !zarp_pid.empty();
    })) << terminal.screen();
    auto threads = [&] {
        std::error_code error;
        std::size_t count = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + zarp_pid + "/task", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++count;
        return count;
    };
    // The temporary file has no name: it is found among the run's open files.
    auto temporary_size = [&] {
        return unnamed_output_size(static_cast<pid_t>(std::stoi(zarp_pid)), work_).value_or(0);
    };
    ASSERT_TRUE(wait_until([&] { return temporary_size() >= 24 * M + 4 * M && threads() >= 2; }))
        << "the join never reached its last piece with a worker running: " << threads() << " threads\n"
        << terminal.screen();
    EXPECT_EQ(terminal.format("#{alternate_on}"), "1") << "not on the full screen";
    terminal.send_keys("C-c");
    ASSERT_TRUE(wait_until([&] { return size_of(status_file) > 0; })) << terminal.screen();

    EXPECT_EQ(read_text(status_file), std::to_string(128 + SIGINT) + "\n");
    EXPECT_EQ(terminal.format("#{alternate_on}"), "0") << "the full screen was not left";
    EXPECT_EQ(terminal.format("#{cursor_flag}"), "1") << "the cursor was not shown again";
    const std::vector<std::string> left = folder_names(work_);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), names) << "a temporary file stayed";
    EXPECT_EQ(read_text(at("out")), older);
    EXPECT_EQ(read_text(at("pk.sha256")), checksums);
    EXPECT_EQ(size_of(at("pk.4")), last);
}

}  // namespace
}  // namespace zarp_test
