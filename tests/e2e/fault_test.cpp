// Faults under the built binary on real filesystems: full disks, an unprivileged user, names
// that cannot be used, files changed under the reader, and signals in a real terminal. Each
// case checks the screen's lines, the exit status, and everything on disk afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include "support/tmux_session.h"
#include "support/zarp_process.h"

namespace zarp_test {
namespace {

constexpr int nobody = 65534;
constexpr std::size_t K = 1024;
constexpr std::size_t M = 1024 * 1024;

// The work folder lives inside a temporary folder that also holds what must stay out of the
// snapshot (the output of background runs); both can be traversed by an unprivileged user.
class FaultTest : public WorkFolderTest {
protected:
    void SetUp() override
    {
        WorkFolderTest::SetUp();
        share_with_other_users();
    }

    // Checks rows `from` to `to` of the "Done" screen: each row in `rows` holds exactly its
    // text (from column 1), every other row in the range is blank. Row 16, the overall
    // progress with its durations and speeds, is progress_test.cpp's.
    static void expect_rows(const ZarpRun& run, int from, int to, const std::map<int, std::string>& rows)
    {
        const std::vector<std::string> screen = first_screen(run);
        ASSERT_EQ(screen.size(), 25u) << run.out;
        for (int row = from; row <= to; ++row) {
            if (row == 16) continue;
            auto wanted = rows.find(row);
            EXPECT_EQ(screen[static_cast<std::size_t>(row - 1)], wanted == rows.end() ? "" : wanted->second)
                << "row " << row;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Full disks. A tmpfs counts whole 4096-byte pages; a file size limit counts bytes per file.
// The streams hand the file system 1M at a time, so a piece or an output under 1M fails only
// at its close, a larger one at the write that hands over the buffer that does not fit.

enum class Disk { tmpfs, size_limit };

// The file the disk has no room for: a piece (F) or the output (D), or, once the pieces are
// whole, the checksum file or the record after it.
enum class Fails { piece_or_output, checksum_file, record };

struct FullDiskCase {
    const char* what;
    char mode;                  // 'f': cut src onto the disk; 'd': join pk (cut from src) onto it
    std::size_t length;         // bytes of src
    int size_k;                 // piece size of the cut
    Disk disk;
    std::size_t capacity;       // bytes of the tmpfs, or the file size limit
    std::vector<std::size_t> kept;  // F: bytes of each piece left on the disk; D: none, the
                                    // join's temporary file is removed and no output is left
    const char* system_text;
    Fails fails = Fails::piece_or_output;
};
void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.what; }

class FullDisk : public FaultTest, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, ShowsTheErrorKeepsWhatWasWrittenAndFails)
{
    const FullDiskCase& c = GetParam();
    if (c.fails == Fails::record && !have_sha256sum()) GTEST_SKIP() << "no sha256sum on this machine";
    const Bytes source = pattern_bytes(c.length, 21);
    write_file(at("src"), source);
    write_text_file(at("keep.txt"), "a bystander\n");
    if (c.mode == 'd') {
        ASSERT_EQ(zarp({"f", "src", "pk", std::to_string(c.size_k)}).status, 0);
    }

    std::optional<SmallDisk> disk;
    RunOptions options;
    if (c.disk == Disk::tmpfs) {
        disk.emplace(at("disk"), c.capacity);
        if (!disk->mounted()) GTEST_SKIP() << disk->why_not();
    } else {
        ASSERT_EQ(::mkdir(at("disk").c_str(), 0777), 0);
        options.file_size_limit = static_cast<long>(c.capacity);
    }
    Snapshot expected = take_snapshot(work_);

    const ZarpRun run = c.mode == 'f' ? zarp({"f", "src", "disk/pk", std::to_string(c.size_k)}, options)
                                      : zarp({"d", "pk", "disk/out"}, options);

    EXPECT_EQ(run.status, 2);
    const bool record_fails = c.fails == Fails::record;
    const std::string error_line = std::string(record_fails ? "* Error *: " : "* Error * : ") + c.system_text;
    // The system's line as the screen shows it, then the outcome's line naming the file.
    const std::string failed_file = record_fails                    ? "disk/pk.CRC"
                                    : c.fails == Fails::checksum_file ? "disk/pk.sha256"
                                    : c.mode == 'f'                   ? "disk/pk"
                                                                      : "disk/out";
    EXPECT_EQ(run.err, error_line + "\nzarp: " + failed_file + ": " + c.system_text + "\n");
    if (record_fails) {
        expect_rows(run, 4, 15, {{10, "  src have been fragmented in 2 files of 4K size."},
                                 {12, "  Checksums written to file: disk/pk.sha256"},
                                 {13, "                        " + error_line},
                                 {15, "                        * Unable to open the error check file *"}});
    } else if (c.fails == Fails::checksum_file) {
        // No partial checksum file, and no record after it.
        expect_rows(run, 4, 15, {{6, "  " + error_line},
                                 {7, "  Error with the file: disk/pk.sha256"},
                                 {10, "  src have been fragmented in 2 files of 4K size."}});
    } else if (c.mode == 'f') {
        expect_rows(run, 4, 15, {{6, "  " + error_line}, {7, "  Error with the file: disk/pk"}});
    } else {
        // The join stopped before its end: no verification, and row 10 was never wiped.
        expect_rows(run, 4, 15, {{6, "  " + error_line},
                                 {7, "  Error with the file: disk/out"},
                                 {10, "   * Please wait, defragmenting files ! *"}});
    }

    const std::size_t piece_bytes = static_cast<std::size_t>(c.size_k) * K;
    for (std::size_t n = 0; n < c.kept.size(); ++n) {
        if (c.mode == 'f') expected["disk/pk." + std::to_string(n + 1)] = slice_of(source, n * piece_bytes, c.kept[n]);
        else expected["disk/out"] = slice_of(source, 0, c.kept[n]);
    }
    // Pieces cut at the same time share the disk: the piece that met the full disk holds a
    // true beginning of its slice, as much as the pieces written beside it (and removed
    // since, being above it) left it, at most what a cut of one piece at a time leaves.
    if (c.mode == 'f' && c.disk == Disk::tmpfs && c.fails == Fails::piece_or_output && !c.kept.empty()) {
        const std::string failing = "disk/pk." + std::to_string(c.kept.size());
        const std::size_t held = size_of(at(failing));
        EXPECT_LE(held, c.kept.back()) << failing;
        expected[failing] = slice_of(source, (c.kept.size() - 1) * piece_bytes, std::min(held, c.kept.back()));
    }
    // A cut whose record fails is no package: the checksum file it wrote goes too, and
    // nothing vouches for the pieces.
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDisk,
    ::testing::Values(
        // Piece 1 of 3M: the second megabyte handed over finds only half its room.
        FullDiskCase{"f_first_piece_at_a_write", 'f', 4 * M, 3072, Disk::tmpfs, 1536 * K, {1536 * K},
                     "No space left on device"},
        FullDiskCase{"f_middle_piece", 'f', 200 * K, 40, Disk::tmpfs, 100 * K, {40 * K, 40 * K, 20 * K},
                     "No space left on device"},
        FullDiskCase{"f_buffered_tail_of_the_last_piece", 'f', 90 * K, 40, Disk::tmpfs, 88 * K,
                     {40 * K, 40 * K, 8 * K}, "No space left on device"},
        // Two pieces of a page each, then the checksum file's page: the record finds no room.
        FullDiskCase{"f_record", 'f', 8 * K, 4, Disk::tmpfs, 12 * K, {4 * K, 4 * K}, "No space left on device",
                     Fails::record},
        FullDiskCase{"f_checksum_file", 'f', 8 * K, 4, Disk::tmpfs, 8 * K, {4 * K, 4 * K}, "No space left on device",
                     Fails::checksum_file},
        FullDiskCase{"f_first_piece_at_a_write_limit", 'f', 4 * M, 3072, Disk::size_limit, 1536 * K, {1536 * K},
                     "File too large"},
        FullDiskCase{"f_close_of_the_only_piece_limit", 'f', 10 * K, 20, Disk::size_limit, 5000, {5000},
                     "File too large"},
        // Output of 3M: the write of block 2049 hands over the second megabyte.
        FullDiskCase{"d_middle_at_a_write", 'd', 3 * M, 768, Disk::tmpfs, 1280 * K, {}, "No space left on device"},
        FullDiskCase{"d_at_the_close", 'd', 120 * K, 40, Disk::tmpfs, 100 * K, {}, "No space left on device"},
        FullDiskCase{"d_middle_at_a_write_limit", 'd', 3 * M, 768, Disk::size_limit, 1280 * K, {}, "File too large"},
        FullDiskCase{"d_at_the_close_limit", 'd', 120 * K, 40, Disk::size_limit, 100000, {}, "File too large"},
        // Six pieces of 4M, read and written at their places by the workers: a write of
        // theirs past 10M fails, and the join meets that failure itself.
        FullDiskCase{"d_on_the_workers_limit", 'd', 24 * M, 4096, Disk::size_limit, 10 * M, {}, "File too large"}),
    [](const ::testing::TestParamInfo<FullDiskCase>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// The free space on the Done screen: taken after the last piece, the whole field rewritten.

struct FreeSpaceCase {
    const char* what;
    char mode;              // 'f': cut src onto the disk; 'd': join pk (cut from src) onto it
    std::size_t length;     // bytes of src
    int size_k;
    std::size_t capacity;   // bytes of the tmpfs
    int status;
};
void PrintTo(const FreeSpaceCase& c, std::ostream* out) { *out << c.what; }

class FreeSpaceShown : public FaultTest, public ::testing::WithParamInterface<FreeSpaceCase> {};

// Nothing else writes to the disk: the figure on the Done screen must be what it has free
// once the run has ended.
TEST_P(FreeSpaceShown, IsTheDisksFreeSpaceAfterTheRun)
{
    const FreeSpaceCase& c = GetParam();
    write_file(at("src"), pattern_bytes(c.length, 23));
    if (c.mode == 'd') {
        ASSERT_EQ(zarp({"f", "src", "pk", std::to_string(c.size_k)}).status, 0);
    }
    SmallDisk disk(at("disk"), c.capacity);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();

    const ZarpRun run = c.mode == 'f' ? zarp({"f", "src", "disk/pk", std::to_string(c.size_k)}) : zarp({"d", "pk", "disk/out"});

    EXPECT_EQ(run.status, c.status);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(at("disk").c_str(), &vfs), 0);
    const std::string free_line = "  Free disk space: " + std::to_string(static_cast<long long>(vfs.f_bavail * vfs.f_frsize));
    EXPECT_EQ(first_screen(run).at(c.mode == 'f' ? 19 : 20), free_line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreeSpaceShown,
    ::testing::Values(
        // Piece 1 fills the disk exactly; piece 2 is opened with 0 free and fails. The line
        // that showed 1048576 read "0     6" with the figure written over it.
        FreeSpaceCase{"f_disk_full_at_piece_2", 'f', M + K, 1024, M, 2},
        // A figure taken when the last piece was opened missed that piece and the record.
        FreeSpaceCase{"f_after_the_last_piece_and_the_record", 'f', 100 * K, 40, M, 0},
        FreeSpaceCase{"d_after_the_last_piece", 'd', 300 * K, 100, M, 0}),
    [](const ::testing::TestParamInfo<FreeSpaceCase>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// Files that cannot be used. The work folder holds src (3000 bytes), the package pk cut from
// it into pieces of 1K (pk.1, pk.2, pk.3, pk.CRC, pk.sha256) and a bystander; each case
// spoils one thing.

struct StopCase {
    const char* what;
    bool as_nobody;                        // run as an unprivileged user (the tests run as root)
    void (*prepare)(const std::string& work);
    std::vector<std::string> args;
    int status;                            // 2 for a file that cannot be used, 1 for a package not whole
    std::map<int, std::string> rows;       // rows 4 to 16 of the "Done" screen; the rest blank
    std::string err;                       // standard error
    std::map<std::string, std::size_t> created;  // new file -> its length, a prefix of src
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.what; }

class StopsAndKeeps : public FaultTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopsAndKeeps, ShowsTheReasonFailsAndChangesNothingElse)
{
    const StopCase& c = GetParam();
    if (c.as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as an unprivileged user";
    const Bytes source = pattern_bytes(3000, 33);
    write_file(at("src"), source);
    write_text_file(at("keep.txt"), "a bystander\n");
    ASSERT_EQ(zarp({"f", "src", "pk", "1"}).status, 0);
    c.prepare(work_);
    Snapshot expected = take_snapshot(work_);

    RunOptions options;
    if (c.as_nobody) options.as_user = nobody;
    const ZarpRun run = zarp(c.args, options);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    expect_rows(run, 4, 16, c.rows);
    for (const auto& [name, length] : c.created) expected[name] = slice_of(source, 0, length);
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
}

const std::string please_wait = "   * Please wait, defragmenting files ! *";

INSTANTIATE_TEST_SUITE_P(
    Cases, StopsAndKeeps,
    ::testing::Values(
        StopCase{"unreadable_source", true, [](const std::string& w) { ::chmod((w + "/src").c_str(), 0600); },
                 {"f", "src", "new", "1"}, 2,
                 {{6, "  * Error * : Permission denied"}, {7, "  Error with the file: src"}},
                 "* Error * : Permission denied\nzarp: src: Permission denied\n", {}},
        StopCase{"unwritable_folder_for_pieces", true, [](const std::string& w) { ::mkdir((w + "/ro").c_str(), 0755); },
                 {"f", "src", "ro/new", "1"}, 2,
                 {{6, "  * Error * : Permission denied"}, {7, "  Error with the file: ro/new"}},
                 "* Error * : Permission denied\nzarp: ro/new: Permission denied\n", {}},
        // A piece that exists but cannot be opened ends the join there; the record tells. The
        // piece that was joined agrees with its line: the missing ones are the record's count.
        StopCase{"unreadable_middle_piece", true, [](const std::string& w) { ::chmod((w + "/pk.2").c_str(), 0600); },
                 {"d", "pk", "out"}, 1,
                 {{6, "  Warning! The original file name was: src"},
                  {7, "           You named the output file: out"},
                  {8, "  Warning! The original file size was: 3000"},
                  {9, "           The new file size is: 1024"},
                  {10, "  Warning! I found 1 files to defragment."},
                  {11, "           The original package was fragmented in 3 files."},
                  {12, content_checked_row(1, "pk.sha256")},
                  {14, "  pk.2 could not be opened: Permission denied"}},
                 "zarp: pk.2 could not be opened: Permission denied\n"
                 "zarp: Warning! The original file name was: src\n"
                 "zarp: You named the output file: out\n"
                 "zarp: Warning! The original file size was: 3000\n"
                 "zarp: The new file size is: 1024\n"
                 "zarp: Warning! I found 1 files to defragment.\n"
                 "zarp: The original package was fragmented in 3 files.\n",
                 {{"out", 1024}}},
        // Root's read-only file in a folder anyone may write: the user may not write the file,
        // so the join must not replace it with a file of its own either.
        StopCase{"read_only_output", true,
                 [](const std::string& w) {
                     write_text_file(w + "/out", "precious\n");
                     ::chmod((w + "/out").c_str(), 0444);
                 },
                 {"d", "pk", "out"}, 2,
                 {{6, "  * Error * : Permission denied"}, {7, "  Error with the file: out"}, {10, please_wait}},
                 "* Error * : Permission denied\nzarp: out: Permission denied\n", {}},
        // Refused before the first piece is made.
        StopCase{"piece_is_a_folder_when_cutting", false, [](const std::string& w) { ::mkdir((w + "/new.2").c_str(), 0755); },
                 {"f", "src", "new", "1"}, 2,
                 {{6, "  * Error * new.2 is not a regular file: nothing was written."}, {7, "  Error with the file: new.2"}},
                 "zarp: new.2 is not a regular file: nothing was written.\n", {}},
        StopCase{"piece_is_a_folder_when_joining", false,
                 [](const std::string& w) {
                     ::unlink((w + "/pk.2").c_str());
                     ::mkdir((w + "/pk.2").c_str(), 0755);
                 },
                 {"d", "pk", "out"}, 2,
                 {{6, "  * Error * pk.2 is not a regular file: the join stopped."},
                  {7, "  Error with the file: pk.2"},
                  {10, please_wait}},
                 "zarp: pk.2 is not a regular file: the join stopped.\n", {}},
        StopCase{"source_in_a_missing_folder", false, [](const std::string&) {}, {"f", "nowhere/src", "new", "1"}, 2,
                 {{6, "  * Error * : No such file or directory"}, {7, "  Error with the file: nowhere/src"}},
                 "* Error * : No such file or directory\nzarp: nowhere/src: No such file or directory\n", {}},
        StopCase{"base_name_in_a_missing_folder_when_cutting", false, [](const std::string&) {},
                 {"f", "src", "nowhere/new", "1"}, 2,
                 {{6, "  * Error * : No such file or directory"}, {7, "  Error with the file: nowhere/new"}},
                 "* Error * : No such file or directory\nzarp: nowhere/new: No such file or directory\n", {}},
        StopCase{"base_name_in_a_missing_folder_when_joining", false, [](const std::string&) {},
                 {"d", "nowhere/pk", "out"}, 1,
                 {{10, please_wait}, {15, "   * error * Can't find file 'nowhere/pk.1' *"}},
                 "zarp: Can't find file 'nowhere/pk.1'\n", {}},
        StopCase{"output_in_a_missing_folder", false, [](const std::string&) {}, {"d", "pk", "nowhere/out"}, 2,
                 {{6, "  * Error * : No such file or directory"},
                  {7, "  Error with the file: nowhere/out"},
                  {10, please_wait}},
                 "* Error * : No such file or directory\nzarp: nowhere/out: No such file or directory\n", {}}),
    [](const ::testing::TestParamInfo<StopCase>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// Files changed under the reader. The run is stopped while it copies a large file, the file
// is changed where it has not been read yet, the run resumes; so the expected result is
// exact whatever the timing. (A piece changed while it is joined: see safety_test.cpp.)

struct SourceChange {
    enum class How {
        unlink,               // the name removed; the open file stays as it was
        truncate,             // cut short below what was read
        write_in_place,       // bytes already read written over, the size kept
        write_times_set_back  // the same, then its access and modification times put back
    };
    const char* what;
    How how;
};
void PrintTo(const SourceChange& c, std::ostream* out) { *out << c.what; }

class SourceChangedWhileCut : public FaultTest, public ::testing::WithParamInterface<SourceChange> {};

// A source removed while it is cut is still read to its end through the open file. One cut
// short while it is read leaves pieces that hold less than the size shown and taken for the
// record: that package is not the file, and the cut must say so rather than record it. One
// written to in place, its size kept, leaves pieces read from two versions of it: refused as
// well, also when the writer put its modification time back, and all its pieces stay.
TEST_P(SourceChangedWhileCut, CutsWhatItReadAndRecordsOnlyAWholeFile)
{
    const SourceChange& c = GetParam();
    using How = SourceChange::How;
    if (c.how == How::unlink && !have_sha256sum()) GTEST_SKIP() << "no sha256sum on this machine";
    // Four pieces of 16M: large enough that the run is stopped early in piece 1, however fast
    // its workers write.
    const std::size_t length = 64 * M;
    const std::size_t piece_bytes = 16 * M;
    const Bytes source = pattern_bytes(length, 43);
    write_file(at("src"), source);

    // The pieces are read beside each other, each by its own worker, which reads at most a
    // span of 1M past what it has written: the source cut 2M past what piece 1 holds is cut
    // where no worker has read yet, inside piece 1. On a busy machine the cut may be far on
    // before it is stopped: it is killed then, its files go, and it starts again.
    std::optional<ZarpProcess> process;
    std::size_t end = piece_bytes;
    for (int attempt = 0; attempt < 10 && end >= piece_bytes; ++attempt) {
        process.reset();
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(work_))
            if (entry.path().filename() != "src") std::filesystem::remove(entry.path());
        process.emplace(std::vector<std::string> {"f", "src", "pk", "16384"}, work_, temp_ / "screens");
        ASSERT_TRUE(wait_until([&] { return size_of(at("pk.1")) >= 64 * K; })) << "the cut never got going";
        ASSERT_TRUE(process->stop()) << "the cut ended before it could be stopped";
        end = size_of(at("pk.1")) + 2 * M;
    }
    ASSERT_LT(end, piece_bytes) << "piece 1 was nearly whole whenever the cut was stopped";
    // Bytes 10 to 17, which piece 1 holds already: the pieces keep the old ones.
    Bytes changed = source;
    const std::string over = "AAAAAAAA";
    std::copy(over.begin(), over.end(), changed.begin() + 10);
    switch (c.how) {
    case How::unlink: ASSERT_EQ(::unlink(at("src").c_str()), 0); break;
    case How::truncate: ASSERT_EQ(::truncate(at("src").c_str(), static_cast<off_t>(end)), 0); break;
    case How::write_in_place:
    case How::write_times_set_back: {
        struct stat before {};
        ASSERT_EQ(::stat(at("src").c_str(), &before), 0);
        const int fd = ::open(at("src").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, over.data(), over.size(), 10), static_cast<ssize_t>(over.size()));
        if (c.how == How::write_times_set_back) {
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            EXPECT_EQ(::futimens(fd, times), 0);
        }
        ASSERT_EQ(::close(fd), 0);
        break;
    }
    }
    process->resume();
    const int status = process->wait();
    const ZarpRun run = process->result();

    // Cut short, the source gave piece 1 up to its new end: the pieces above it, which met
    // the end before anything, are gone.
    Snapshot expected;
    const std::size_t cut = c.how == How::truncate ? end : length;
    for (std::size_t from = 0, n = 1; from < cut; from += piece_bytes, ++n)
        expected["pk." + std::to_string(n)] = slice_of(source, from, std::min(piece_bytes, cut - from));
    switch (c.how) {
    case How::unlink: {
        EXPECT_EQ(status, 0);
        expect_rows(run, 4, 16, {{10, "  src have been fragmented in 4 files of 16384K size."},
                                 {12, "  Checksums written to file: pk.sha256"}});
        expected["pk.CRC"] = record_bytes(4, static_cast<std::uint32_t>(length), "src");
        const std::string lines = sha256sum_of(work_, {"pk.1", "pk.2", "pk.3", "pk.4"});
        expected["pk.sha256"] = Bytes(lines.begin(), lines.end());
        break;
    }
    case How::truncate:
        EXPECT_EQ(status, 2);
        expect_rows(run, 4, 16,
                    {{6, "  * Error * src changed while it was cut: " + std::to_string(cut) + " of " +
                             std::to_string(length) + " bytes read."},
                     {7, "  Error with the file: src"}});
        expected["src"] = slice_of(source, 0, end);
        break;
    case How::write_in_place:
    case How::write_times_set_back:
        EXPECT_EQ(status, 2);
        expect_rows(run, 4, 16,
                    {{6, "  * Error * src changed while it was cut: written to as it was read."},
                     {7, "  Error with the file: src"}});
        expected["src"] = changed;
        break;
    }
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceChangedWhileCut,
                         ::testing::Values(SourceChange{"removed", SourceChange::How::unlink},
                                           SourceChange{"cut_short", SourceChange::How::truncate},
                                           SourceChange{"written_in_place", SourceChange::How::write_in_place},
                                           SourceChange{"written_with_its_times_set_back",
                                                        SourceChange::How::write_times_set_back}),
                         [](const ::testing::TestParamInfo<SourceChange>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// Signals in a real terminal. bash runs zarp in the pane and records its status; its own
// trap keeps it alive after Ctrl-C so the pane can be read while the terminal is as zarp
// left it. A stopped cut keeps the pieces it wrote (exact beginnings of their slices) and
// no record; a stopped join removes its temporary file and leaves the older output.

struct SignalCase {
    const char* what;
    char mode;
    int signal;  // SIGINT and SIGQUIT are typed into the pane (Ctrl-C, Ctrl-\); the others are sent to zarp alone
    bool recovery = false;  // the cut makes recovery pieces: none may stay
};
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.what; }

class SignalInTerminal : public FaultTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalInTerminal, EndsWith128PlusSignalRestoresTheTerminalAndLeavesNoHalfDoneWork)
{
    const SignalCase& c = GetParam();
    if (!TmuxSession::available()) GTEST_SKIP() << "no tmux here";
    const std::size_t piece_bytes = 8 * M;
    // Sparse sources: a long run that costs no disk until it is stopped.
    const Bytes head = pattern_bytes(24 * M, 51);
    const Bytes second = pattern_bytes(3000, 52);
    // The join writes a temporary file beside an older output that must survive the signal.
    const std::string older = "the output before this join\n";
    std::vector<std::string> args;
    if (c.mode == 'f') {
        write_sparse(at("big"), head, 4096 * M);
        args = {"f", "big", "pk", "8192"};
        if (c.recovery) args.insert(args.begin(), {"-r", "2"});
    } else {
        write_sparse(at("pk.1"), head, 2048 * M);
        write_file(at("pk.2"), second);
        write_text_file(at("out"), older);
        args = {"d", "pk", "out"};
    }
    const std::string status_file = temp_ / "status";
    // No core file from SIGQUIT: the folder is compared name by name below.
    std::vector<std::string> command {"bash", "-c", "ulimit -c 0; trap : INT QUIT; \"$@\"; echo $? > '" + status_file + "'; exec sleep 60",
                                      "bash", zarp_binary()};
    command.insert(command.end(), args.begin(), args.end());
    TmuxSession terminal(command, work_);
    ASSERT_TRUE(terminal.started());

    // The join's temporary file has no name: it is found among zarp's open files (zarp is
    // the shell's one child).
    auto temporary_size = [&] {
        const std::string shell = terminal.format("#{pane_pid}");
        const std::string child = shell.empty() ? "" : read_text("/proc/" + shell + "/task/" + shell + "/children");
        if (child.empty()) return std::size_t {0};
        return unnamed_output_size(static_cast<pid_t>(std::stoi(child)), work_).value_or(0);
    };
    // A cut that has made piece 10 has finished at least two pieces, however many it writes
    // at once.
    const bool going = c.mode == 'f' ? wait_until([&] { return file_exists(at("pk.10")); })
                                     : wait_until([&] { return temporary_size() >= 4 * M; });
    ASSERT_TRUE(going) << terminal.screen();
    EXPECT_EQ(terminal.format("#{alternate_on}"), "1") << "not on the full screen";
    if (c.signal == SIGINT) {
        terminal.send_keys("C-c");
    } else if (c.signal == SIGQUIT) {
        terminal.send_keys("C-\\");
    } else {
        const std::string shell = terminal.format("#{pane_pid}");
        std::string children = read_text("/proc/" + shell + "/task/" + shell + "/children");
        ASSERT_FALSE(children.empty());
        ASSERT_EQ(::kill(std::stoi(children), c.signal), 0);
    }
    ASSERT_TRUE(wait_until([&] { return size_of(status_file) > 0; })) << terminal.screen();

    EXPECT_EQ(read_text(status_file), std::to_string(128 + c.signal) + "\n");
    EXPECT_EQ(terminal.format("#{pane_dead}"), "0");
    EXPECT_EQ(terminal.format("#{alternate_on}"), "0") << "the full screen was not left";
    EXPECT_EQ(terminal.format("#{cursor_flag}"), "1") << "the cursor was not shown again";
    // On the terminal, after the full screen is gone: the line that says what was left.
    // (A cut whose worker for piece 1 had not begun yet left no piece of its own.)
    const std::string shown = terminal.screen();
    if (c.mode == 'f')
        EXPECT_TRUE(shown.find("zarp: stopped: pk.1") != std::string::npos ||
                    shown.find("zarp: stopped: no piece was written, and no record.") != std::string::npos)
            << shown;
    else
        EXPECT_NE(shown.find("zarp: stopped: out was left as it was."), std::string::npos) << shown;

    const std::vector<std::string> names = folder_names(work_);
    if (c.mode == 'f') {
        // Pieces 1 to n - 1 whole, piece n a beginning of its slice, no record: the pieces
        // written beside piece n, above it, went with the signal.
        ASSERT_GE(names.size(), 2u);
        ASSERT_EQ(names.front(), "big");
        const std::size_t pieces = names.size() - 1;
        for (std::size_t n = 1; n <= pieces; ++n) {
            const std::string piece = at("pk." + std::to_string(n));
            ASSERT_TRUE(file_exists(piece)) << "gap or stray file at " << names[n];
            const std::size_t length = size_of(piece);
            if (n < pieces) EXPECT_EQ(length, piece_bytes) << piece;
            else EXPECT_LE(length, piece_bytes) << piece;
            EXPECT_TRUE(read_file(piece) == read_range(at("big"), (n - 1) * piece_bytes, length))
                << piece << " is not a beginning of its slice";
        }
        EXPECT_EQ(size_of(at("big")), 4096 * M);
        EXPECT_EQ(read_range(at("big"), 0, head.size()), head);
    } else {
        // No temporary file left, and the older output as it was.
        EXPECT_EQ(names, (std::vector<std::string> {"out", "pk.1", "pk.2"}));
        EXPECT_EQ(read_text(at("out")), older);
        EXPECT_EQ(size_of(at("pk.1")), 2048 * M);
        EXPECT_EQ(read_range(at("pk.1"), 0, head.size()), head);
        EXPECT_EQ(read_file(at("pk.2")), second);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalInTerminal,
                         ::testing::Values(SignalCase{"f_interrupt", 'f', SIGINT}, SignalCase{"f_terminate", 'f', SIGTERM},
                                           SignalCase{"f_terminate_with_recovery_pieces", 'f', SIGTERM, true},
                                           SignalCase{"d_interrupt", 'd', SIGINT}, SignalCase{"d_terminate", 'd', SIGTERM},
                                           SignalCase{"d_quit", 'd', SIGQUIT}, SignalCase{"f_user_signal_1", 'f', SIGUSR1},
                                           SignalCase{"d_user_signal_1", 'd', SIGUSR1}, SignalCase{"d_alarm", 'd', SIGALRM}),
                         [](const ::testing::TestParamInfo<SignalCase>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// Signals in the short steps between a file's create and the moment the signal cleanup knows
// of it, or between the cleanup forgetting a file and its removal. strace delivers the signal
// as the run enters the named system call on the named file (the `when`-th such call), so
// each case meets its step on every run rather than once in hundreds of timed kills.

struct SignalStepCase {
    const char* what;
    char mode;                      // 'f': src cut into 3 pieces of 1K with -r 2; 'd': that package joined
    const char* call;               // the system call, on `file` (from the work folder)
    const char* file;
    int when;
    int signal;
    std::vector<std::string> left;  // the work folder afterwards, src aside
    std::string err;
};
void PrintTo(const SignalStepCase& c, std::ostream* out) { *out << c.what; }

class SignalInAStep : public FaultTest, public ::testing::WithParamInterface<SignalStepCase> {};

TEST_P(SignalInAStep, LeavesNoFileTheCleanupDidNotKnowOf)
{
    const SignalStepCase& c = GetParam();
    if (!strace_can_run()) GTEST_SKIP() << "no strace here, or no tracing allowed";
    const Bytes source = pattern_bytes(3000, 57);
    write_file(at("src"), source);
    if (c.mode == 'd') {
        ASSERT_EQ(zarp({"-r", "2", "f", "src", "pk", "1"}).status, 0);
    }
    const std::string args = c.mode == 'f' ? "-r 2 f src pk 1" : "d pk out";
    // fd calls (write, close, fchmod, flock) are matched by the file's full path, the
    // others by the name as zarp gives it.
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    const std::string script = "exec strace -o /dev/null -P " + quoted(c.file) + " -P " + quoted(at(c.file)) +
                               " -e trace=" + c.call + " -e inject=" + c.call + ":signal=" + std::to_string(c.signal) +
                               ":when=" + std::to_string(c.when) + " \"$1\" " + args;
    RunOptions options;
    options.folder = work_;
    options.timeout_seconds = 60;
    const ZarpRun run = run_zarp_in_bash(script, options);

    EXPECT_EQ(run.status, 128 + c.signal) << run.err;
    EXPECT_EQ(run.err, c.err);
    std::vector<std::string> expected = c.left;
    expected.push_back("src");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_names(work_), expected);
    for (std::size_t n = 1; n <= 3; ++n) {
        const std::string piece = at("pk." + std::to_string(n));
        if (!file_exists(piece)) continue;
        EXPECT_EQ(read_file(piece), slice_of(source, (n - 1) * K, std::min(K, source.size() - (n - 1) * K))) << piece;
    }
}

const std::vector<std::string> pieces = {"pk.1", "pk.2", "pk.3"};
const std::vector<std::string> package = {"pk.1", "pk.2", "pk.3", "pk.CRC", "pk.R1", "pk.R2", "pk.sha256"};
const std::string pieces_without_record = "zarp: stopped: pk.1 to pk.3 written, no record: the package is incomplete.\n";
const std::string package_whole = "zarp: stopped after the cut: pk.CRC was written: the package is whole.\n";

INSTANTIATE_TEST_SUITE_P(
    Steps, SignalInAStep,
    ::testing::Values(
        // The lock file: just created, made readable to all, locked, and given up at the end.
        // A stop before the first piece says nothing of pieces; none were made.
        SignalStepCase{"cut_lock_file_created", 'f', "openat", ".pk.zarp-lock", 1, SIGTERM, {}, ""},
        SignalStepCase{"cut_lock_file_opened_to_all", 'f', "fchmod", ".pk.zarp-lock", 1, SIGHUP, {}, ""},
        SignalStepCase{"join_lock_file_locked", 'd', "flock", ".pk.zarp-lock", 1, SIGINT, package, ""},
        SignalStepCase{"cut_lock_file_given_up", 'f', "flock", ".pk.zarp-lock", 2, SIGTERM, package, package_whole},
        // The checksum file: created, written, closed; it goes with the recovery pieces, as
        // the record that would vouch for it was not written.
        SignalStepCase{"cut_checksum_file_created", 'f', "openat", "pk.sha256", 1, SIGTERM, pieces, pieces_without_record},
        SignalStepCase{"cut_checksum_file_written", 'f', "write", "pk.sha256", 1, SIGHUP, pieces, pieces_without_record},
        SignalStepCase{"cut_checksum_file_closed", 'f', "close", "pk.sha256", 1, SIGINT, pieces, pieces_without_record},
        // A signal while the record is written waits for it: the package is whole, stays, and
        // the line says so.
        SignalStepCase{"cut_record_created", 'f', "openat", "pk.CRC", 1, SIGTERM, package, package_whole}),
    [](const ::testing::TestParamInfo<SignalStepCase>& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace zarp_test
