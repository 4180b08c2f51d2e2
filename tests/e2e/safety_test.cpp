// What the two modes may write, through the built binary: a join never writes into its own
// package, stops at once at a piece that is not a plain file, and leaves an existing output
// as it was until the whole join is in place; a cut refuses names that would write through
// a link or twice into one file, leaves no record behind when it fails, and names the
// pieces an earlier package left. Each refusal compares the whole folder before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/folder_snapshot.h"
#include "support/package_files.h"
#include "support/run_zarp.h"
#include "support/screen_text.h"
#include "support/sha256sum.h"
#include "support/small_disk.h"
#include "support/test_files.h"
#include "support/unnamed_output.h"
#include "support/work_folder_test.h"
#include "support/zarp_process.h"

namespace zarp_test {
namespace {

constexpr int nobody = 65534;
constexpr std::size_t K = 1024;
constexpr std::size_t M = 1024 * 1024;

const std::string please_wait = "   * Please wait, defragmenting files ! *";

void make_folder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + path);
}

void make_fifo(const std::string& path)
{
    if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("cannot create " + path);
}

void make_link(const std::string& target, const std::string& path)
{
    if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
}

void make_hard_link(const std::string& existing, const std::string& path)
{
    if (::link(existing.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
}

// A listening socket's file, left behind when the socket is closed. Bound by its name in
// its folder, so that a long temporary folder cannot overflow the address.
void make_socket(const std::string& path)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    const int here = ::open(".", O_RDONLY | O_DIRECTORY);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = here >= 0 && fd >= 0 && ::chdir(folder.c_str()) == 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (here >= 0 && ::fchdir(here) != 0) throw std::runtime_error("cannot return to the test's folder");
    if (here >= 0) ::close(here);
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("cannot bind " + path);
}

void remove_name(const std::string& path)
{
    if (::unlink(path.c_str()) != 0) throw std::runtime_error("cannot remove " + path);
}

unsigned mode_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// The work folder lives inside a temporary folder that also holds what must stay out of the
// snapshot (the screens of background runs); both can be traversed by an unprivileged user.
// The package pk is made by hand: 3000 bytes in pieces of 1K and a record naming "out".
class SafetyTest : public WorkFolderTest {
protected:
    void SetUp() override
    {
        WorkFolderTest::SetUp();
        share_with_other_users();
    }

    // The package pk of `source` (source_ unless told), readable by everyone, in pieces of
    // `piece_bytes`.
    void write_package(std::size_t piece_bytes = K, const Bytes* source = nullptr)
    {
        const Bytes& bytes = source != nullptr ? *source : source_;
        int pieces = 0;
        for (std::size_t from = 0; from < bytes.size(); from += piece_bytes) {
            const std::string name = at("pk." + std::to_string(++pieces));
            write_file(name, slice_of(bytes, from, piece_bytes));
            ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
        }
        write_file(at("pk.CRC"), record_bytes(pieces, static_cast<std::uint32_t>(bytes.size()), "out"));
        ASSERT_EQ(::chmod(at("pk.CRC").c_str(), 0644), 0);
    }

    // Rows 6 and 7 of the "Done" screen hold the two lines of a refusal (from column 3), and
    // rows 4 to 15 nothing else, but for a join's "Please wait" line on row 10 (row 16, the
    // progress of what was done before the stop, is the progress tests' to check).
    static void expect_error_lines(const ZarpRun& run, const std::string& row6, const std::string& row7)
    {
        const std::vector<std::string> screen = first_screen(run);
        ASSERT_EQ(screen.size(), 25u) << run.out;
        for (int row = 4; row <= 15; ++row) {
            const std::string& shown = screen[static_cast<std::size_t>(row - 1)];
            std::string wanted = row == 6 ? "  " + row6 : row == 7 ? "  " + row7 : "";
            if (row == 10 && shown == please_wait) wanted = please_wait;
            EXPECT_EQ(shown, wanted) << "row " << row;
        }
    }

    // Whether the run `pid` writes an unnamed temporary file (O_TMPFILE) in the work folder
    // that holds `bytes`, within 20 seconds.
    bool wait_for_unnamed_output(pid_t pid, std::size_t bytes) const
    {
        return wait_until([&] {
            const std::optional<std::size_t> size = unnamed_output_size(pid, work_);
            return size && *size >= bytes;
        });
    }

    static std::string row(const ZarpRun& run, int number) { return first_screen(run)[static_cast<std::size_t>(number - 1)]; }

    const Bytes source_ = pattern_bytes(3000, 71);
};

// ---------------------------------------------------------------------------------------------
// An output that is, or would be, a file of the package being joined: writing it would
// destroy a piece or the record before it is read. Nothing is written, nothing created.

struct OutputClash {
    const char* what;
    void (*prepare)(const std::string& work);
    std::string output;  // as typed, in the work folder
    std::string clash;   // the package name it is
    // The shell's redirection that opens `output` as standard output of "zarp d pk -"
    // ("1<>", ">>"); the output is typed as its name when there is none.
    const char* redirect = nullptr;
};
void PrintTo(const OutputClash& c, std::ostream* out) { *out << c.what; }

class SafetyJoinRefusal : public SafetyTest, public ::testing::WithParamInterface<OutputClash> {};

TEST_P(SafetyJoinRefusal, OutputThatIsAPackageFileIsRefusedAndNothingChanges)
{
    const OutputClash& c = GetParam();
    write_package();
    write_text_file(at("keep.txt"), "a bystander\n");
    c.prepare(work_);
    const Snapshot before = take_snapshot(work_);

    RunOptions options;
    options.folder = work_;
    options.timeout_seconds = 60;
    const ZarpRun run = c.redirect == nullptr
                            ? zarp({"d", "pk", c.output})
                            : run_zarp_in_bash(std::string("exec \"$1\" d pk - </dev/null ") + c.redirect + "'" + c.output + "'",
                                               options);

    EXPECT_EQ(run.status, 2);
    const std::string refusal = "The output is " + c.clash + " itself: nothing was written.";
    // A join to standard output draws its screens on a terminal only: its refusal is the
    // line on standard error (after what it found of the recovery pieces).
    if (c.redirect == nullptr) expect_error_lines(run, "* Error * " + refusal, "Error with the file: " + c.output);
    else EXPECT_TRUE(run.err.ends_with("zarp: " + refusal + "\n")) << run.err;
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
}

void nothing(const std::string&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyJoinRefusal,
    ::testing::Values(
        // A name the join would take in as a piece once it exists, though it does not yet.
        OutputClash{"the_piece_after_the_last", nothing, "pk.4", "pk.4"},
        OutputClash{"the_highest_piece_number", nothing, "pk.999", "pk.999"},
        OutputClash{"an_existing_piece", nothing, "pk.2", "pk.2"},
        OutputClash{"a_piece_through_the_current_folder", nothing, "./pk.5", "pk.5"},
        OutputClash{"a_piece_through_the_parent_folder", nothing, "../work/pk.6", "pk.6"},
        OutputClash{"the_record", nothing, "pk.CRC", "pk.CRC"},
        OutputClash{"the_lock_file", nothing, ".pk.zarp-lock", ".pk.zarp-lock"},
        OutputClash{"the_record_when_there_is_none", [](const std::string& w) { remove_name(w + "/pk.CRC"); },
                    "pk.CRC", "pk.CRC"},
        OutputClash{"a_dangling_link_to_a_piece_name", [](const std::string& w) { make_link("pk.7", w + "/later"); },
                    "later", "pk.7"},
        OutputClash{"a_dangling_link_by_full_path", [](const std::string& w) { make_link(w + "/pk.8", w + "/far"); },
                    "far", "pk.8"},
        OutputClash{"a_link_in_another_folder_to_a_piece",
                    [](const std::string& w) {
                        make_folder(w + "/sub");
                        make_link("../pk.1", w + "/sub/link");
                    },
                    "sub/link", "pk.1"},
        OutputClash{"a_dangling_link_to_the_missing_record",
                    [](const std::string& w) {
                        remove_name(w + "/pk.CRC");
                        make_link("pk.CRC", w + "/rec");
                    },
                    "rec", "pk.CRC"},
        OutputClash{"a_hard_link_to_a_piece", [](const std::string& w) { make_hard_link(w + "/pk.3", w + "/copy"); },
                    "copy", "pk.3"},
        OutputClash{"a_hard_link_to_the_record", [](const std::string& w) { make_hard_link(w + "/pk.CRC", w + "/rec"); },
                    "rec", "pk.CRC"},
        OutputClash{"a_chain_of_links_to_a_piece_name",
                    [](const std::string& w) {
                        make_link("second", w + "/first");
                        make_link("pk.9", w + "/second");
                    },
                    "first", "pk.9"},
        OutputClash{"a_piece_through_a_linked_folder", [](const std::string& w) { make_link(".", w + "/here"); },
                    "here/pk.4", "pk.4"},
        // Standard output that the shell opened on a file of the package: it is known by its
        // identity before any byte goes out, whatever piece it is.
        OutputClash{"stdout_opened_on_a_piece", nothing, "pk.2", "pk.2", "1<>"},
        OutputClash{"stdout_appending_to_the_record", nothing, "pk.CRC", "pk.CRC", ">>"},
        OutputClash{"stdout_appending_to_the_checksum_file",
                    [](const std::string& w) { write_text_file(w + "/pk.sha256", "not read before the join\n"); },
                    "pk.sha256", "pk.sha256", ">>"},
        OutputClash{"stdout_appending_to_a_recovery_piece",
                    [](const std::string& w) { write_text_file(w + "/pk.R2", "a recovery piece\n"); }, "pk.R2", "pk.R2",
                    ">>"},
        OutputClash{"stdout_appending_to_the_lock_file",
                    [](const std::string& w) { write_text_file(w + "/.pk.zarp-lock", ""); }, ".pk.zarp-lock",
                    ".pk.zarp-lock", ">>"},
        OutputClash{"stdout_opened_on_a_hard_link_to_the_last_piece",
                    [](const std::string& w) { make_hard_link(w + "/pk.3", w + "/copy"); }, "copy", "pk.3", "1<>"}),
    [](const ::testing::TestParamInfo<OutputClash>& param_info) { return std::string(param_info.param.what); });

class SafetyJoinOutput : public SafetyTest {};

// Names next to the package that the join never reads are outputs like any other.
TEST_F(SafetyJoinOutput, NamesBesideThePackageAreJoinedInto)
{
    write_package();
    const Snapshot package = take_snapshot(work_);
    for (const std::string output : {"pk.0", "pk.1000", "pk.CRC.old", "pk", "pk.3.part"}) {
        SCOPED_TRACE(output);
        const ZarpRun run = zarp({"d", "pk", output});
        EXPECT_EQ(run.status, 0) << run.out;
        Snapshot expected = package;
        expected[output] = source_;
        EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
        ::unlink(at(output).c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// A piece that is not a regular file: a folder cannot be read, a named pipe or a socket
// would hold the run, a device would deliver without end. The join stops at once (the run
// has a deadline and a file size limit) and no output is left.

struct OddPiece {
    const char* what;
    int piece;
    void (*make)(const std::string& path);
};
void PrintTo(const OddPiece& c, std::ostream* out) { *out << c.what; }

class SafetyOddPiece : public SafetyTest, public ::testing::WithParamInterface<OddPiece> {};

TEST_P(SafetyOddPiece, StopsTheJoinAtOnceAndLeavesNoOutput)
{
    const OddPiece& c = GetParam();
    write_package();
    const std::string piece = "pk." + std::to_string(c.piece);
    remove_name(at(piece));
    c.make(at(piece));
    const Snapshot before = take_snapshot(work_);

    RunOptions options;
    options.timeout_seconds = 10;
    options.file_size_limit = static_cast<long>(16 * M);
    const ZarpRun run = zarp({"d", "pk", "out"}, options);

    EXPECT_EQ(run.status, 2) << "a run killed at its deadline ends with 137";
    expect_error_lines(run, "* Error * " + piece + " is not a regular file: the join stopped.",
                       "Error with the file: " + piece);
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyOddPiece,
    ::testing::Values(OddPiece{"first_piece_a_folder", 1, make_folder},
                      OddPiece{"first_piece_a_named_pipe", 1, make_fifo},
                      OddPiece{"middle_piece_a_folder", 2, make_folder},
                      OddPiece{"middle_piece_a_named_pipe", 2, make_fifo},
                      OddPiece{"last_piece_a_socket", 3, make_socket},
                      OddPiece{"middle_piece_a_link_to_dev_zero", 2,
                               [](const std::string& path) { make_link("/dev/zero", path); }},
                      OddPiece{"last_piece_a_link_to_dev_null", 3,
                               [](const std::string& path) { make_link("/dev/null", path); }}),
    [](const ::testing::TestParamInfo<OddPiece>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// A join that fails leaves an existing output byte for byte and mode for mode as it was, and
// no temporary file beside it.

struct FailedJoin {
    const char* what;
    std::size_t piece_bytes;
    void (*spoil)(const std::string& work);
    std::string output;
    std::size_t disk_bytes = 0;  // a tmpfs of this size at work/disk (root only)
    long file_size_limit = -1;
};
void PrintTo(const FailedJoin& c, std::ostream* out) { *out << c.what; }

class SafetyFailedJoin : public SafetyTest, public ::testing::WithParamInterface<FailedJoin> {};

TEST_P(SafetyFailedJoin, LeavesTheExistingOutputAsItWas)
{
    const FailedJoin& c = GetParam();
    const Bytes source = pattern_bytes(3 * c.piece_bytes - 100, 76);
    write_package(c.piece_bytes, &source);
    c.spoil(work_);
    std::optional<SmallDisk> disk;
    if (c.disk_bytes > 0) {
        disk.emplace(at("disk"), c.disk_bytes);
        if (!disk->mounted()) GTEST_SKIP() << disk->why_not();
    }
    // 10K of an older file, with a mode of its own.
    std::string old_text;
    while (old_text.size() < 10 * K) old_text += "the output before this join\n";
    write_text_file(at(c.output), old_text);
    ASSERT_EQ(::chmod(at(c.output).c_str(), 0640), 0);
    const Snapshot before = take_snapshot(work_);

    RunOptions options;
    options.timeout_seconds = 10;
    options.file_size_limit = c.file_size_limit;
    const ZarpRun run = zarp({"d", "pk", c.output}, options);

    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(row(run, 6).starts_with("  * Error * ")) << row(run, 6);
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
    EXPECT_EQ(mode_of(at(c.output)), 0640u);
}

// Three pieces of 1K, or of 512K for the full disks.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyFailedJoin,
    ::testing::Values(
        FailedJoin{"first_piece_a_folder", K,
                   [](const std::string& w) {
                       remove_name(w + "/pk.1");
                       make_folder(w + "/pk.1");
                   },
                   "out"},
        FailedJoin{"middle_piece_a_named_pipe", K,
                   [](const std::string& w) {
                       remove_name(w + "/pk.2");
                       make_fifo(w + "/pk.2");
                   },
                   "out"},
        FailedJoin{"last_piece_a_link_to_dev_zero", K,
                   [](const std::string& w) {
                       remove_name(w + "/pk.3");
                       make_link("/dev/zero", w + "/pk.3");
                   },
                   "out", 0, static_cast<long>(16 * M)},
        FailedJoin{"a_disk_that_fills", 512 * K, nothing, "disk/out", M},
        FailedJoin{"a_file_size_limit", 512 * K, nothing, "out", 0, static_cast<long>(M)}),
    [](const ::testing::TestParamInfo<FailedJoin>& param_info) { return std::string(param_info.param.what); });

// A signal in the middle of a long join (no terminal: the plain screens go to a file). The
// run is stopped as soon as its temporary file holds 4M; the output must still be the old
// one then, and the temporary file has no name in the folder, so that nothing is left of it
// after the signal, SIGKILL included.

struct JoinSignal {
    const char* what;
    int signal;
    bool existing_output;
};
void PrintTo(const JoinSignal& c, std::ostream* out) { *out << c.what; }

class SafetyJoinSignal : public SafetyTest, public ::testing::WithParamInterface<JoinSignal> {};

TEST_P(SafetyJoinSignal, EndsWith128PlusSignalAndLeavesTheOutputAsItWas)
{
    const JoinSignal& c = GetParam();
    const Bytes head = pattern_bytes(M, 72);
    const std::size_t first = 2048 * M;  // mostly a hole: joining it takes seconds
    write_sparse(at("pk.1"), head, first);
    write_file(at("pk.2"), source_);
    write_file(at("pk.CRC"), record_bytes(2, static_cast<std::uint32_t>(first + source_.size()), "out"));
    const std::string old_text = "the output before this join\n";
    std::set<std::string> names {"pk.1", "pk.2", "pk.CRC"};
    if (c.existing_output) {
        write_text_file(at("out"), old_text);
        ASSERT_EQ(::chmod(at("out").c_str(), 0640), 0);
        names.insert("out");
    }

    ZarpProcess process({"d", "pk", "out"}, work_, temp_ / "screens");
    ASSERT_TRUE(wait_for_unnamed_output(process.pid(), 4 * M))
        << "no unnamed temporary file grew; names now: " << testing::PrintToString(folder_names(work_));
    ASSERT_TRUE(process.stop()) << "the join ended before it could be stopped";
    // The package's lock file is there while the join holds the lock, and only then.
    const std::string lock_file = ".pk.zarp-lock";
    std::set<std::string> names_during = names;
    names_during.insert(lock_file);
    const std::vector<std::string> during = folder_names(work_);
    EXPECT_EQ(std::set<std::string>(during.begin(), during.end()), names_during) << "the temporary file has a name";
    if (c.existing_output) {
        EXPECT_EQ(read_text(at("out")), old_text) << "the output changed while the join ran";
    } else {
        EXPECT_FALSE(file_exists(at("out"))) << "the output exists while the join runs";
    }
    ASSERT_EQ(::kill(process.pid(), c.signal), 0);
    process.resume();

    EXPECT_EQ(process.wait(), 128 + c.signal);
    // A handled signal's cleanup removes the lock file; SIGKILL leaves it, empty and
    // unlocked, for the next run to take.
    if (c.signal == SIGKILL) {
        names.insert(lock_file);
        EXPECT_EQ(size_of(at(lock_file)), 0u);
    }
    // One line says what the stop left; SIGKILL leaves no moment to say anything.
    const std::string said = c.signal == SIGKILL ? ""
                             : c.existing_output ? "zarp: stopped: out was left as it was.\n"
                                                 : "zarp: stopped: out was not written.\n";
    EXPECT_EQ(read_text(temp_ / "screens.err"), said);
    const std::vector<std::string> left = folder_names(work_);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), names);
    if (c.existing_output) {
        EXPECT_EQ(read_text(at("out")), old_text);
        EXPECT_EQ(mode_of(at("out")), 0640u);
    }
    EXPECT_EQ(size_of(at("pk.1")), first);
    EXPECT_EQ(read_range(at("pk.1"), 0, head.size()), head);
}

// nohup zarp ...: a hang-up ignored when the run started stays ignored, and the join ends
// as if nothing had come.
TEST_F(SafetyTest, AHangUpIgnoredAtStartDoesNotEndTheJoin)
{
    const Bytes head = pattern_bytes(M, 73);
    const std::size_t first = 1024 * M;
    write_sparse(at("pk.1"), head, first);
    write_file(at("pk.2"), source_);
    write_file(at("pk.CRC"), record_bytes(2, static_cast<std::uint32_t>(first + source_.size()), "out"));

    ZarpProcess process({"d", "pk", "out"}, work_, temp_ / "screens", SIGHUP);
    ASSERT_TRUE(wait_for_unnamed_output(process.pid(), 4 * M)) << "the join never got going";
    ASSERT_EQ(::kill(process.pid(), SIGHUP), 0);

    EXPECT_EQ(process.wait(), 0);
    EXPECT_EQ(size_of(at("out")), first + source_.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetyJoinSignal,
                         ::testing::Values(JoinSignal{"interrupt", SIGINT, true}, JoinSignal{"terminate", SIGTERM, true},
                                           JoinSignal{"hang_up", SIGHUP, true}, JoinSignal{"quit", SIGQUIT, true},
                                           JoinSignal{"user_signal_1", SIGUSR1, true},
                                           JoinSignal{"user_signal_2_without_an_output", SIGUSR2, false},
                                           JoinSignal{"alarm", SIGALRM, true},
                                           JoinSignal{"terminate_without_an_output", SIGTERM, false},
                                           JoinSignal{"kill", SIGKILL, true},
                                           JoinSignal{"kill_without_an_output", SIGKILL, false}),
                         [](const ::testing::TestParamInfo<JoinSignal>& param_info) { return std::string(param_info.param.what); });

// A piece that changes while it is joined is not the piece that was cut: one that shrinks
// ends early, one that grows delivers more than its size at the open. The join stops at the
// first read past that size, or at the early end, and the older output stays. The run is
// stopped while it copies piece 1; the kernel's offset of the reader says how much it had.

struct PieceChange {
    const char* what;
    bool grows;         // else it is cut short below what was read
    std::size_t first;  // bytes of piece 1, mostly a hole
};
void PrintTo(const PieceChange& c, std::ostream* out) { *out << c.what; }

class SafetyPieceChanged : public SafetyTest, public ::testing::WithParamInterface<PieceChange> {};

TEST_P(SafetyPieceChanged, StopsTheJoinNamingWhatWasReadAndLeavesTheOutput)
{
    const PieceChange& c = GetParam();
    const Bytes head = pattern_bytes(16 * M, 77);
    const std::size_t first = c.first;
    write_sparse(at("pk.1"), head, first);
    write_file(at("pk.2"), source_);
    write_file(at("pk.CRC"), record_bytes(2, static_cast<std::uint32_t>(first + source_.size()), "out"));
    const std::string old_text = "the output before this join\n";
    write_text_file(at("out"), old_text);
    const std::set<std::string> names {"out", "pk.1", "pk.2", "pk.CRC"};

    ZarpProcess process({"d", "pk", "out"}, work_, temp_ / "screens");
    ASSERT_TRUE(wait_for_unnamed_output(process.pid(), 2 * M)) << "the join never got going";
    ASSERT_TRUE(process.stop()) << "the join ended before it could be stopped";
    const std::optional<long long> read = process.offset_in(at("pk.1"));
    ASSERT_TRUE(read.has_value());
    ASSERT_LT(*read, static_cast<long long>(first));
    if (c.grows) {
        const int fd = ::open(at("pk.1").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, source_.data(), source_.size()), static_cast<ssize_t>(source_.size()));
        ::close(fd);
    } else {
        // Below what was read: the reader's next read finds the end of the file.
        ASSERT_EQ(::truncate(at("pk.1").c_str(), *read / 2), 0);
    }
    process.resume();

    EXPECT_EQ(process.wait(), 2);
    // A piece that grew is stopped at its first read past its size, which takes in some of
    // the new bytes; one cut short has delivered exactly what had been read.
    const ZarpRun run = process.result();
    const std::string prefix = "  * Error * pk.1 changed while it was joined: ";
    const std::string suffix = " of " + std::to_string(first) + " bytes read.";
    const std::string shown = row(run, 6);
    const std::vector<std::string> left = folder_names(work_);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), names);
    EXPECT_EQ(read_text(at("out")), old_text);
    ASSERT_TRUE(shown.starts_with(prefix)) << "the line does not name the piece: " << shown;
    const long long delivered = std::atoll(shown.c_str() + prefix.size());
    if (c.grows) {
        EXPECT_GT(delivered, static_cast<long long>(first)) << shown;
        EXPECT_LE(delivered, static_cast<long long>(first + source_.size())) << shown;
    } else {
        EXPECT_EQ(delivered, *read) << shown;
    }
    const std::string line = prefix + std::to_string(delivered) + suffix;
    if (line.size() <= 80) {
        expect_error_lines(run, line.substr(2), "Error with the file: pk.1");
    } else {
        // Ten-digit figures leave the line no room on its row: its end may go, never the name
        // of the piece (checked above).
        EXPECT_EQ(row(run, 7), "  Error with the file: pk.1");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetyPieceChanged,
                         ::testing::Values(PieceChange{"grown", true, 512 * M}, PieceChange{"cut_short", false, 512 * M},
                                           PieceChange{"grown_past_a_gigabyte", true, 1024 * M}),
                         [](const ::testing::TestParamInfo<PieceChange>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// How a whole join puts its output in place.

// The temporary file takes the place of the output: the mode of the file it replaces must
// come with it, whatever the mode a new file gets.
TEST_F(SafetyJoinOutput, AReplacedOutputKeepsItsMode)
{
    write_package();
    for (const unsigned mode : {0600u, 0640u, 0755u, 0604u, 0666u}) {
        SCOPED_TRACE(mode);
        write_text_file(at("out"), "older\n");
        ASSERT_EQ(::chmod(at("out").c_str(), mode), 0);
        const ZarpRun run = zarp({"d", "pk", "out"});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(read_file(at("out")), source_);
        EXPECT_EQ(mode_of(at("out")), mode);
    }
}

// A new output is created as any file is: 0666 less the umask.
TEST_F(SafetyJoinOutput, ANewOutputGetsTheModeTheUmaskLeaves)
{
    write_package();
    const mode_t saved = ::umask(0);
    for (const unsigned mask : {027u, 0u, 022u}) {
        SCOPED_TRACE(mask);
        ::umask(static_cast<mode_t>(mask));
        const ZarpRun run = zarp({"d", "pk", "out"});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(read_file(at("out")), source_);
        EXPECT_EQ(mode_of(at("out")), 0666u & ~mask);
        ::unlink(at("out").c_str());
    }
    ::umask(saved);
}

// An output that is a symbolic link stays one: the file it points to, in another folder, is
// the one replaced, and keeps its mode; a link to no file yet gets its file.
TEST_F(SafetyJoinOutput, AnOutputThatIsALinkStaysALink)
{
    write_package();
    make_folder(at("real"));
    write_text_file(at("real/target"), "older\n");
    ASSERT_EQ(::chmod(at("real/target").c_str(), 0640), 0);
    make_link("real/target", at("out"));
    make_link("real/missing", at("later"));
    Snapshot expected = take_snapshot(work_);

    const ZarpRun run = zarp({"d", "pk", "out"});

    EXPECT_EQ(run.status, 0) << run.out;
    expected["real/target"] = source_;
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
    EXPECT_EQ(mode_of(at("real/target")), 0640u);

    const ZarpRun dangling = zarp({"d", "pk", "later"});

    EXPECT_EQ(dangling.status, 0) << dangling.out;
    expected["real/missing"] = source_;
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
}

// A named pipe as the output is written in place: the reader gets the whole join, and the
// pipe is still there. The join's 3000 bytes fit the pipe's buffer, so the reader is opened
// before the run and read after it.
TEST_F(SafetyJoinOutput, ANamedPipeOutputIsWrittenInPlace)
{
    write_package();
    make_fifo(at("pipe"));
    const Snapshot before = take_snapshot(work_);
    const int reader = ::open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    RunOptions options;
    options.timeout_seconds = 10;
    const ZarpRun run = zarp({"d", "pk", "pipe"}, options);

    Bytes received(2 * source_.size());
    const ssize_t got = ::read(reader, received.data(), received.size());
    ::close(reader);
    received.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_NE(run.status, 137) << "the run was killed at its deadline";
    EXPECT_FALSE(row(run, 6).starts_with("  * Error *")) << row(run, 6);
    EXPECT_EQ(received, source_);
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
}

// A device as the output (a node of /dev/null's numbers, made here so that a run that
// replaced it could not harm the real one) is written in place and stays a device.
TEST_F(SafetyJoinOutput, ADeviceOutputIsWrittenInPlace)
{
    write_package();
    if (::mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here (root only): " << std::strerror(errno);
    const Snapshot before = take_snapshot(work_);

    const ZarpRun run = zarp({"d", "pk", "null"});

    EXPECT_FALSE(row(run, 6).starts_with("  * Error *")) << row(run, 6);
    struct stat st {};
    ASSERT_EQ(::lstat(at("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
}

// A regular output is only ever replaced by a rename. An unprivileged user whose output is
// writable, in a folder that will not take its replacement (one that takes no new file, so
// no temporary file; a shared folder with the sticky bit, where only the owner may rename
// onto root's file), is refused before anything is written, as is one that may not write
// the output or create it.
TEST_F(SafetyJoinOutput, AnOutputWhoseFolderTakesNoReplacementIsRefusedNotWrittenInPlace)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as an unprivileged user";
    write_package();
    make_folder(at("shut"));
    make_folder(at("shared"));
    ASSERT_EQ(::chmod(at("shared").c_str(), 01777), 0);
    for (const std::string output : {"shut/open", "shared/open"}) {
        write_text_file(at(output), "older\n");
        ASSERT_EQ(::chmod(at(output).c_str(), 0666), 0);
    }
    write_text_file(at("shut/closed"), "older\n");
    ASSERT_EQ(::chmod(at("shut/closed").c_str(), 0644), 0);
    RunOptions as_nobody;
    as_nobody.as_user = nobody;
    const Snapshot before = take_snapshot(work_);

    // Each line says why and suggests another output; a file the user may not write gets
    // the system's reason.
    const std::pair<std::string, std::string> refusals[] = {
        {"shut/open", "  * Error * shut/open: its folder takes no new file; try another output."},
        {"shared/open", "  * Error * shared/open: only its owner may replace it; try another output."},
        {"shut/closed", "  * Error * : Permission denied"},
        {"shut/new", "  * Error * shut/new: its folder takes no new file; try another output."},
    };
    for (const auto& [output, line] : refusals) {
        SCOPED_TRACE(output);
        const ZarpRun refused = zarp({"d", "pk", output}, as_nobody);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(row(refused, 6), line);
        EXPECT_EQ(row(refused, 7), "  Error with the file: " + output);
        EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
        EXPECT_EQ(mode_of(at("shut/open")), 0666u);
    }
}

// In a shared folder (sticky, world-writable) root's join neither follows another user's
// link nor replaces another user's file, whatever fs.protected_symlinks and
// fs.protected_regular say on this machine: a link nobody planted there must not make root
// replace a root-only file. The user's own link there is followed, as the kernel allows.
struct SharedFolderOutput {
    const char* what;
    void (*plant)(const std::string& work);  // makes shared/out
    bool joined;                             // the join replaces what shared/out names
};
void PrintTo(const SharedFolderOutput& c, std::ostream* out) { *out << c.what; }

class SafetySharedFolder : public SafetyTest, public ::testing::WithParamInterface<SharedFolderOutput> {};

TEST_P(SafetySharedFolder, AnotherUsersLinkOrFileIsNeitherFollowedNorReplaced)
{
    const SharedFolderOutput& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's names";
    write_package();
    make_folder(at("shared"));
    ASSERT_EQ(::chmod(at("shared").c_str(), 01777), 0);
    write_text_file(at("secret"), "root only\n");
    ASSERT_EQ(::chmod(at("secret").c_str(), 0600), 0);
    c.plant(work_);
    Snapshot expected = take_snapshot(work_);

    const ZarpRun run = zarp({"d", "pk", "shared/out"});

    if (c.joined) {
        EXPECT_EQ(run.status, 0) << row(run, 6);
        expected["secret"] = source_;
    } else {
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(row(run, 6).starts_with("  * Error * ")) << row(run, 6);
        EXPECT_EQ(row(run, 7), "  Error with the file: shared/out");
    }
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
}

void lchown_or_throw(const std::string& path, int user)
{
    if (::lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)) != 0)
        throw std::runtime_error("cannot give " + path + " away");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetySharedFolder,
    ::testing::Values(SharedFolderOutput{"another_users_link",
                                         [](const std::string& w) {
                                             make_link("../secret", w + "/shared/out");
                                             lchown_or_throw(w + "/shared/out", nobody);
                                         },
                                         false},
                      SharedFolderOutput{"another_users_file",
                                         [](const std::string& w) {
                                             write_text_file(w + "/shared/out", "nobody's\n");
                                             ASSERT_EQ(::chmod((w + "/shared/out").c_str(), 0666), 0);
                                             lchown_or_throw(w + "/shared/out", nobody);
                                         },
                                         false},
                      SharedFolderOutput{"another_users_link_to_a_link_of_ones_own",
                                         [](const std::string& w) {
                                             make_link("../secret", w + "/shared/mine");
                                             make_link("mine", w + "/shared/out");
                                             lchown_or_throw(w + "/shared/out", nobody);
                                         },
                                         false},
                      SharedFolderOutput{"the_users_own_link", [](const std::string& w) { make_link("../secret", w + "/shared/out"); },
                                         true}),
    [](const ::testing::TestParamInfo<SharedFolderOutput>& param_info) { return std::string(param_info.param.what); });

// A file name may take 255 bytes: the join's temporary file beside it must not need more.
TEST_F(SafetyJoinOutput, AnOutputWithTheLongestNameIsJoinedInto)
{
    write_package();
    const std::string longest(255, 'o');
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing output" : "a new output");
        if (existing) write_text_file(at(longest), "older\n");
        const ZarpRun run = zarp({"d", "pk", longest});
        EXPECT_EQ(run.status, 0) << row(run, 6);
        EXPECT_TRUE(file_exists(at(longest)) && read_file(at(longest)) == source_) << "the output is not the join";
        EXPECT_EQ(folder_names(work_), (std::vector<std::string> {longest, "pk.1", "pk.2", "pk.3", "pk.CRC"}));
    }
}

// ---------------------------------------------------------------------------------------------
// A join without a record it can read is done, but cannot be checked: its package is not
// proven whole (status 1). A named pipe as the record must not hold the run.

struct UnreadableRecord {
    const char* what;
    void (*spoil)(const std::string& record);
    bool as_nobody;
    std::string row6;
};
void PrintTo(const UnreadableRecord& c, std::ostream* out) { *out << c.what; }

class SafetyRecord : public SafetyTest, public ::testing::WithParamInterface<UnreadableRecord> {};

TEST_P(SafetyRecord, AJoinThatCannotBeCheckedIsDoneButFails)
{
    const UnreadableRecord& c = GetParam();
    if (c.as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as an unprivileged user";
    write_package();
    c.spoil(at("pk.CRC"));
    Snapshot expected = take_snapshot(work_);

    RunOptions options;
    options.timeout_seconds = 10;
    if (c.as_nobody) options.as_user = nobody;
    const ZarpRun run = zarp({"d", "pk", "out"}, options);

    EXPECT_EQ(run.status, 1) << "a run killed at its deadline ends with 137";
    EXPECT_EQ(row(run, 6), "  " + c.row6);
    EXPECT_EQ(row(run, 7), "  i can't check the results with the error check file!");
    expected["out"] = source_;
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyRecord,
    ::testing::Values(
        UnreadableRecord{"missing", remove_name, false, "File pk.CRC was not present, defragmentation is done but"},
        UnreadableRecord{"a_named_pipe",
                         [](const std::string& record) {
                             remove_name(record);
                             make_fifo(record);
                         },
                         false, "File pk.CRC could not be read, defragmentation is done but"},
        UnreadableRecord{"a_folder",
                         [](const std::string& record) {
                             remove_name(record);
                             make_folder(record);
                         },
                         false, "File pk.CRC could not be read, defragmentation is done but"},
        UnreadableRecord{"not_readable_by_the_user", [](const std::string& record) { ::chmod(record.c_str(), 0600); },
                         true, "File pk.CRC could not be read, defragmentation is done but"}),
    [](const ::testing::TestParamInfo<UnreadableRecord>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// Names a cut would write that are unsafe to write: a symbolic link (the cut would write
// wherever it points) or two names of one file (the second would destroy the first). The
// source is 3000 bytes cut in pieces of 1K: pk.1 to pk.3, pk.CRC and pk.sha256.

struct CutClash {
    const char* what;
    void (*prepare)(const std::string& work);
    std::string base;
    std::string row6;
    std::string named;  // the name on row 7
};
void PrintTo(const CutClash& c, std::ostream* out) { *out << c.what; }

class SafetyCutRefusal : public SafetyTest, public ::testing::WithParamInterface<CutClash> {};

TEST_P(SafetyCutRefusal, UnsafeNameIsRefusedBeforeAnythingIsWritten)
{
    const CutClash& c = GetParam();
    write_file(at("src"), source_);
    write_text_file(at("keep.txt"), "a bystander\n");
    c.prepare(work_);
    const Snapshot before = take_snapshot(work_);

    const ZarpRun run = zarp({"f", "src", c.base, "1"});

    EXPECT_EQ(run.status, 2);
    expect_error_lines(run, c.row6, "Error with the file: " + c.named);
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
}

// Files of an earlier package, for names to be linked to.
void earlier_pieces(const std::string& work, int count)
{
    for (int n = 1; n <= count; ++n) write_text_file(work + "/pk." + std::to_string(n), "earlier piece " + std::to_string(n) + "\n");
}

std::string is_a_link(const std::string& name) { return "* Error * " + name + " is a symbolic link: nothing was written."; }
std::string one_file(const std::string& first, const std::string& second)
{
    return "* Error * " + first + " and " + second + " are one file: nothing was written.";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyCutRefusal,
    ::testing::Values(
        CutClash{"a_piece_a_link_to_another_file", [](const std::string& w) { make_link("keep.txt", w + "/pk.2"); }, "pk",
                 is_a_link("pk.2"), "pk.2"},
        CutClash{"the_first_piece_a_dangling_link", [](const std::string& w) { make_link("nowhere/pk.1", w + "/pk.1"); },
                 "pk", is_a_link("pk.1"), "pk.1"},
        CutClash{"the_last_piece_a_link_to_a_device", [](const std::string& w) { make_link("/dev/null", w + "/pk.3"); },
                 "pk", is_a_link("pk.3"), "pk.3"},
        CutClash{"the_record_a_link", [](const std::string& w) { make_link("keep.txt", w + "/pk.CRC"); }, "pk",
                 is_a_link("pk.CRC"), "pk.CRC"},
        CutClash{"the_digest_a_link", [](const std::string& w) { make_link("keep.txt", w + "/pk.sha256"); }, "pk",
                 is_a_link("pk.sha256"), "pk.sha256"},
        CutClash{"a_piece_in_a_folder_a_link",
                 [](const std::string& w) {
                     make_folder(w + "/sub");
                     make_link("../keep.txt", w + "/sub/pk.1");
                 },
                 "sub/pk", is_a_link("sub/pk.1"), "sub/pk.1"},
        CutClash{"two_pieces_one_file",
                 [](const std::string& w) {
                     earlier_pieces(w, 1);
                     make_hard_link(w + "/pk.1", w + "/pk.2");
                 },
                 "pk", one_file("pk.1", "pk.2"), "pk.1"},
        CutClash{"the_first_and_the_last_piece_one_file",
                 [](const std::string& w) {
                     earlier_pieces(w, 2);
                     make_hard_link(w + "/pk.1", w + "/pk.3");
                 },
                 "pk", one_file("pk.1", "pk.3"), "pk.1"},
        CutClash{"the_record_and_a_piece_one_file",
                 [](const std::string& w) {
                     earlier_pieces(w, 3);
                     make_hard_link(w + "/pk.2", w + "/pk.CRC");
                 },
                 "pk", one_file("pk.2", "pk.CRC"), "pk.2"},
        CutClash{"a_piece_a_folder", [](const std::string& w) { make_folder(w + "/pk.2"); }, "pk",
                 "* Error * pk.2 is not a regular file: nothing was written.", "pk.2"},
        CutClash{"the_digest_a_folder", [](const std::string& w) { make_folder(w + "/pk.sha256"); }, "pk",
                 "* Error * pk.sha256 is not a regular file: nothing was written.", "pk.sha256"},
        // A named pipe would hold the cut until someone read it.
        CutClash{"the_record_a_named_pipe", [](const std::string& w) { make_fifo(w + "/pk.CRC"); }, "pk",
                 "* Error * pk.CRC is not a regular file: nothing was written.", "pk.CRC"},
        CutClash{"the_record_and_the_digest_one_file",
                 [](const std::string& w) {
                     write_text_file(w + "/pk.CRC", "an earlier record\n");
                     make_hard_link(w + "/pk.CRC", w + "/pk.sha256");
                 },
                 "pk", one_file("pk.CRC", "pk.sha256"), "pk.CRC"}),
    [](const ::testing::TestParamInfo<CutClash>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// The lock's name, .pk.zarp-lock, holding a file that is no lock left by a killed run: one
// with bytes in it, or the cut's own source, empty or not. The run's end removes its lock
// file, so either would be lost: both modes refuse before anything is changed. The work
// folder holds the package pk, the source src, and ln, a link to the lock's name.

struct LockNameClash {
    const char* what;
    std::string lock_bytes;  // what .pk.zarp-lock holds
    std::vector<std::string> args;
    bool lock_file_on_stdin;
    std::string row6;
    std::string named;  // the name on row 7
};
void PrintTo(const LockNameClash& c, std::ostream* out) { *out << c.what; }

class SafetyLockName : public SafetyTest, public ::testing::WithParamInterface<LockNameClash> {};

TEST_P(SafetyLockName, IsRefusedBeforeAnythingIsWrittenAndTheFileStays)
{
    const LockNameClash& c = GetParam();
    write_package();
    write_file(at("src"), source_);
    write_text_file(at(".pk.zarp-lock"), c.lock_bytes);
    make_link(".pk.zarp-lock", at("ln"));
    const Snapshot before = take_snapshot(work_);

    RunOptions options;
    if (c.lock_file_on_stdin) options.stdin_fd = ::open(at(".pk.zarp-lock").c_str(), O_RDONLY | O_CLOEXEC);
    const ZarpRun run = zarp(c.args, options);
    if (options.stdin_fd >= 0) ::close(options.stdin_fd);

    EXPECT_EQ(run.status, 2);
    expect_error_lines(run, c.row6, "Error with the file: " + c.named);
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
}

const std::string holds_data = "* Error * .pk.zarp-lock holds data, so it is not a lock file: move it away.";
const std::string lock_is_the_source = "* Error * .pk.zarp-lock is the source itself: nothing was written.";

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyLockName,
    ::testing::Values(
        LockNameClash{"a_cut_beside_a_file_with_data", "notes\n", {"f", "src", "pk", "1"}, false, holds_data, ".pk.zarp-lock"},
        LockNameClash{"a_join_beside_a_file_with_data", "notes\n", {"d", "pk", "out"}, false, holds_data, ".pk.zarp-lock"},
        LockNameClash{"a_cut_of_the_file_with_data", std::string(3000, 'n'), {"f", ".pk.zarp-lock", "pk", "1"}, false,
                      lock_is_the_source, ".pk.zarp-lock"},
        // Empty, it passes for a lock a killed run left: only its being the source tells.
        LockNameClash{"a_cut_of_an_empty_file", "", {"f", ".pk.zarp-lock", "pk", "1"}, false, lock_is_the_source,
                      ".pk.zarp-lock"},
        LockNameClash{"a_cut_of_a_link_to_an_empty_file", "", {"f", "ln", "pk", "1"}, false, lock_is_the_source, "ln"},
        LockNameClash{"a_cut_of_an_empty_file_on_standard_input", "", {"f", "-", "pk", "1"}, true, lock_is_the_source, "-"}),
    [](const ::testing::TestParamInfo<LockNameClash>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// A cut over an earlier package that fails half-way must not leave the earlier record: with
// it, a join of the new pieces and the old ones could pass for the earlier file. The
// earlier package pk (3 pieces of 4K, a record, a digest) is made by a cut of `old`.

// Every piece is a new file, so a piece the user may not write breaks no cut whose folder
// the user may write: a limit on a file's size stops it part way instead.
enum class Break { file_size_limit, full_disk, terminated, interrupted };

struct ReCut {
    const char* what;
    Break how;
};
void PrintTo(const ReCut& c, std::ostream* out) { *out << c.what; }

class SafetyReCut : public SafetyTest, public ::testing::WithParamInterface<ReCut> {};

TEST_P(SafetyReCut, ACutThatFailsLeavesNoRecordAndTheJoinFails)
{
    const ReCut& c = GetParam();
    std::optional<SmallDisk> disk;
    std::string folder;  // where the package is, from the work folder
    if (c.how == Break::full_disk) {
        // 6 pages: the earlier package takes 4, the new one needs 7 pieces.
        disk.emplace(at("disk"), 6 * 4096);
        if (!disk->mounted()) GTEST_SKIP() << disk->why_not();
        folder = "disk/";
    }
    const std::string base = folder + "pk";
    write_file(at("old"), pattern_bytes(12 * K, 73));
    ASSERT_EQ(zarp({"f", "old", base, "4"}).status, 0);
    ASSERT_TRUE(file_exists(at(base + ".CRC")));
    if (!file_exists(at(base + ".sha256"))) write_text_file(at(base + ".sha256"), "an earlier digest\n");

    int status = -1;
    if (c.how == Break::file_size_limit || c.how == Break::full_disk) {
        const Bytes fresh = pattern_bytes(c.how == Break::full_disk ? 28 * K : 12 * K, 74);
        write_file(at("new"), fresh);
        ASSERT_EQ(::chmod(at("new").c_str(), 0644), 0);
        RunOptions options;
        // Pieces of 8K, of which 6K may be written.
        if (c.how == Break::file_size_limit) options.file_size_limit = 6 * K;
        const ZarpRun cut = zarp({"f", "new", base, c.how == Break::file_size_limit ? "8" : "4"}, options);
        status = cut.status;
        EXPECT_TRUE(row(cut, 6).starts_with("  * Error * : ")) << row(cut, 6);
        EXPECT_EQ(read_range(at(base + ".1"), 0, 4 * K), slice_of(fresh, 0, 4 * K)) << "the cut did not get going";
    } else {
        write_sparse(at("new"), pattern_bytes(M, 75), 4096 * M);
        ZarpProcess process({"f", "new", base, "8192"}, work_, temp_ / "screens");
        // The earlier pk.2 held 4K: a larger one is the new cut's.
        ASSERT_TRUE(wait_until([&] { return size_of(at(base + ".2")) >= M; })) << "the cut never got going";
        ASSERT_EQ(::kill(process.pid(), c.how == Break::terminated ? SIGTERM : SIGINT), 0);
        status = process.wait() - 128;
        EXPECT_EQ(status, c.how == Break::terminated ? SIGTERM : SIGINT);
        // The line the stop leaves names the pieces this cut left (those cut side by side past
        // the first that is not whole are gone, and that one holds what it got): the whole
        // ones are there at 8192K, the one in part under it, and the next one is not, or is
        // one of the earlier package's pieces of 4K.
        // A worker slower to start than the others may not have made piece 1 yet: then the
        // stop left no piece of this cut.
        const std::string said = read_text(temp_ / "screens.err");
        std::smatch found;
        const bool none = said == "zarp: stopped: no piece was written, and no record.\n";
        ASSERT_TRUE(none || std::regex_match(said, found,
                                             std::regex(R"(zarp: stopped: (pk\.1( to pk\.([0-9]+))? written)?(, )?(pk\.([0-9]+) in part)?, no record: the package is incomplete\.\n)")))
            << said;
        const int whole = none || !found[1].matched ? 0 : found[3].matched ? std::stoi(found[3].str()) : 1;
        const bool in_part = !none && found[5].matched;
        ASSERT_TRUE(none || whole > 0 || in_part) << said;
        if (in_part) {
            EXPECT_EQ(std::stoi(found[6].str()), whole + 1) << said;
        }
        const int left = whole + (in_part ? 1 : 0);
        for (int n = 1; n <= whole; ++n) EXPECT_EQ(size_of(at(base + "." + std::to_string(n))), 8192 * K) << n;
        if (in_part) {
            EXPECT_LT(size_of(at(base + "." + std::to_string(left))), 8192 * K) << "the piece left in part";
        }
        const std::string next = at(base + "." + std::to_string(left + 1));
        EXPECT_TRUE(!file_exists(next) || size_of(next) == 4 * K) << "piece " << left + 1 << " is this cut's";
    }
    EXPECT_NE(status, 0);
    EXPECT_FALSE(file_exists(at(base + ".CRC"))) << "the earlier record is still there";
    EXPECT_FALSE(file_exists(at(base + ".sha256"))) << "the earlier digest is still there";

    const ZarpRun join = zarp({"d", base, "joined"});
    EXPECT_EQ(join.status, 1);
    EXPECT_EQ(row(join, 6), "  File " + base + ".CRC was not present, defragmentation is done but");
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetyReCut,
                         ::testing::Values(ReCut{"a_file_size_limit", Break::file_size_limit},
                                           ReCut{"a_disk_that_fills", Break::full_disk},
                                           ReCut{"terminated", Break::terminated},
                                           ReCut{"interrupted", Break::interrupted}),
                         [](const ::testing::TestParamInfo<ReCut>& param_info) { return std::string(param_info.param.what); });

// A second cut writes over the first one's pieces where nobody else has them open, and makes
// anew the one a reader holds: the reader goes on reading the first cut's bytes, and the
// package is the second cut's through and through, its last piece cut to its new length.
TEST_F(SafetyTest, ACutOverAnEarlierPackageLeavesAReaderTheEarlierBytes)
{
    const Bytes first = pattern_bytes(12 * K, 81);
    const Bytes second = pattern_bytes(10 * K, 82);
    write_file(at("one"), first);
    write_file(at("two"), second);
    ASSERT_EQ(zarp({"f", "one", "pk", "4"}).status, 0);
    const InodeOf piece_1 = inode_of(at("pk.1"));
    const int held = ::open(at("pk.2").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const ino_t piece_2 = status_of(at("pk.2")).st_ino;
    // Leases (and so writing over) are not to be had on every filesystem, NFS for one.
    const int probe = ::open(at("pk.3").c_str(), O_RDWR | O_CLOEXEC);
    const bool leases = probe >= 0 && ::fcntl(probe, F_SETLEASE, F_WRLCK) == 0;
    if (probe >= 0) ::close(probe);

    const ZarpRun cut = zarp({"f", "two", "pk", "4"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    Bytes seen(4 * K);
    EXPECT_EQ(::pread(held, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    ::close(held);
    EXPECT_EQ(seen, slice_of(first, 4 * K, 4 * K)) << "the reader's piece was written into";
    EXPECT_NE(status_of(at("pk.2")).st_ino, piece_2);
    if (leases) {
        EXPECT_EQ(inode_of(at("pk.1")), piece_1) << "pk.1 was not written over";
    }
    EXPECT_EQ(size_of(at("pk.3")), 2 * K);
    EXPECT_EQ(run_tool_in(work_, {"sha256sum", "-c", "--quiet", "pk.sha256"}).status, 0);
    const ZarpRun join = zarp({"d", "pk", "joined"});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(read_file(at("joined")), second);
}

// Only pieces that go into the page cache within the time a waiting reader is given are
// written over: a stream's pieces, which take as long as the stream, and pieces over 64 MiB
// are made anew, each new inode the only one to see the new bytes.
TEST_F(SafetyTest, ACutWritesOverOnlyPiecesItWritesAtOnce)
{
    struct Case {
        const char* what;
        std::size_t bytes;
        const char* size_k;
        bool stream;
    };
    const Case cases[] = {{"a stream's piece", 8 * K, "4", true}, {"a piece of 65 MiB", 65 * M + 5, "66560", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_sparse(at("src"), pattern_bytes(8 * K, 91), c.bytes);
        ASSERT_EQ(zarp({"f", "src", "pk", c.size_k}).status, 0);
        const InodeOf earlier = inode_of(at("pk.1"));
        write_sparse(at("src"), pattern_bytes(8 * K, 92), c.bytes);
        RunOptions options;
        if (c.stream) options.stdin_fd = ::open(at("src").c_str(), O_RDONLY | O_CLOEXEC);
        const ZarpRun cut = zarp({"f", c.stream ? "-" : "src", "pk", c.size_k}, options);
        if (options.stdin_fd >= 0) ::close(options.stdin_fd);
        EXPECT_EQ(cut.status, 0) << cut.err;
        EXPECT_FALSE(inode_of(at("pk.1")) == earlier) << "pk.1 was written over";
        EXPECT_EQ(read_range(at("pk.1"), 0, 4 * K), slice_of(pattern_bytes(8 * K, 92), 0, 4 * K));
        for (const std::string& name : folder_names(work_))
            if (name.rfind("pk.", 0) == 0) ::unlink(at(name).c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Pieces with higher numbers than the cut makes are left as they are, but the next join
// would take them in: the cut names the run of them that follows its last piece.

struct Leftover {
    const char* what;
    std::string base;
    std::vector<int> earlier;  // numbers of pieces there before the cut of 3 pieces
    std::string line;          // "" when there must be none
};
void PrintTo(const Leftover& c, std::ostream* out) { *out << c.what; }

class SafetyLeftover : public SafetyTest, public ::testing::WithParamInterface<Leftover> {};

TEST_P(SafetyLeftover, TheCutNamesThePiecesAnEarlierPackageLeft)
{
    const Leftover& c = GetParam();
    write_file(at("src"), source_);
    if (c.base.find('/') != std::string::npos) make_folder(at(c.base.substr(0, c.base.find('/'))));
    std::map<std::string, Bytes> earlier;
    for (int n : c.earlier) {
        const std::string name = c.base + "." + std::to_string(n);
        earlier[name] = pattern_bytes(100, static_cast<unsigned>(n));
        write_file(at(name), earlier[name]);
    }

    const ZarpRun run = zarp({"f", "src", c.base, "1"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(row(run, 10), "  src have been fragmented in 3 files of 1K size.");
    EXPECT_EQ(row(run, 8), c.line.empty() ? "" : "  " + c.line);
    if (c.line.empty()) {
        EXPECT_EQ(run.err.find("left from an earlier package"), std::string::npos) << run.err;
    } else {
        EXPECT_NE(run.err.find("zarp: " + c.line + "\n"), std::string::npos) << "standard error: \"" << run.err << "\"";
    }
    for (const auto& [name, bytes] : earlier) {
        const int n = std::stoi(name.substr(name.rfind('.') + 1));
        if (n > 3) {
            EXPECT_EQ(read_file(at(name)), bytes) << name << " was changed";
        }
    }
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(read_file(at(c.base + "." + std::to_string(n))), slice_of(source_, static_cast<std::size_t>(n - 1) * K, K));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyLeftover,
    ::testing::Values(
        Leftover{"two_left", "pk", {1, 2, 3, 4, 5}, "pk.4 to pk.5 are left from an earlier package."},
        Leftover{"one_left", "pk", {1, 2, 3, 4}, "pk.4 is left from an earlier package."},
        // Only the run that the next join would read: it stops at the first gap.
        Leftover{"a_run_then_a_gap", "pk", {1, 2, 3, 4, 5, 6, 8, 9}, "pk.4 to pk.6 are left from an earlier package."},
        Leftover{"in_a_folder", "sub/pk", {4}, "sub/pk.4 is left from an earlier package."},
        Leftover{"after_a_gap_only", "pk", {5, 6}, ""},
        Leftover{"as_many_as_the_cut_makes", "pk", {1, 2, 3}, ""},
        Leftover{"none", "pk", {}, ""}),
    [](const ::testing::TestParamInfo<Leftover>& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace zarp_test
