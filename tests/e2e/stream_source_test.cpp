// Cuts of sources that are read to their end instead of measured first: standard input
// ("-"), a named pipe, a process substitution, a /proc file, a device. Each round trip is
// joined back; then the bound of 999 pieces, read errors of the stream, the package's own
// names as the source, a regular file that grows while it is cut, and the keys of a cut of
// standard input in a real terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/folder_snapshot.h"
#include "support/package_files.h"
#include "support/run_zarp.h"
#include "support/screen_text.h"
#include "support/sha256sum.h"
#include "support/test_files.h"
#include "support/work_folder_test.h"
#include "support/tmux_session.h"
#include "support/zarp_process.h"

namespace zarp_test {
namespace {

constexpr std::size_t K = 1024;
constexpr std::size_t M = 1024 * 1024;
constexpr int max_pieces = 999;

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The outcome line of a cut that succeeded, as it follows the screens on standard output.
std::string cut_line(const std::string& source, int pieces, int size_k)
{
    return "zarp: " + source + " cut into " + std::to_string(pieces) + (pieces == 1 ? " piece" : " pieces") +
           " of " + std::to_string(size_k) + "K: p.1" + (pieces == 1 ? "" : " to p." + std::to_string(pieces)) +
           ", p.CRC, p.sha256\n";
}

// The outcome line of a join of p whose pieces agreed with p.sha256.
std::string join_line(int pieces, std::size_t length, const std::string& output)
{
    return "zarp: p.1" + (pieces == 1 ? std::string() : " to p." + std::to_string(pieces)) + " joined into " + output +
           " (" + std::to_string(length) + (length == 1 ? " byte)" : " bytes)") + ", content checked\n";
}

SnapshotEntry fifo_entry()
{
    SnapshotEntry entry;
    entry.kind = SnapshotEntry::Kind::fifo;
    return entry;
}

// Feeds a named pipe from a thread. The writer's open fails (ENXIO) until the run has
// opened the pipe for reading, so the writer never holds data the run could miss; the
// bytes go in as the run reads them, and the close is the end of the data. It gives up at
// its deadline, so a run that never reads cannot hang the test.
class FifoFeeder {
public:
    FifoFeeder(const std::string& path, const Bytes& bytes) : thread_([this, path, bytes] { feed(path, bytes); }) {}
    ~FifoFeeder()
    {
        if (thread_.joinable()) thread_.join();
    }
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

    // Waits for the writer; true when every byte went in before it closed the pipe.
    bool finish()
    {
        if (thread_.joinable()) thread_.join();
        return fed_;
    }

private:
    void feed(const std::string& path, const Bytes& bytes)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int fd = -1;
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno != ENXIO) return;
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd < 0) return;
        std::size_t done = 0;
        while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd room {fd, POLLOUT, 0};
            if (::poll(&room, 1, 100) <= 0) continue;
            ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (put > 0) done += static_cast<std::size_t>(put);
            else if (errno != EAGAIN && errno != EINTR) break;
        }
        fed_ = done == bytes.size();
        ::close(fd);
    }

    std::atomic<bool> fed_ {false};
    std::thread thread_;
};

// The work folder holds only what a run makes there; the data fed to the runs, their
// screens and the statuses of terminal runs lie beside it in the temporary folder.
class StreamSourceTest : public WorkFolderTest {
protected:
    ZarpRun zarp_in_bash(const std::string& script) const
    {
        RunOptions options;
        options.folder = work_;
        options.timeout_seconds = 60;
        return run_zarp_in_bash(script, options);
    }

    // Rows `from` to `to` of the first screen: each row in `rows` holds exactly its text,
    // every other row in the range is blank, but for row 16, the overall progress, which is
    // the progress tests' to check unless `rows` names it.
    static void expect_rows(const ZarpRun& run, int from, int to, const std::map<int, std::string>& rows)
    {
        const std::vector<std::string> screen = first_screen(run);
        ASSERT_EQ(screen.size(), 25u) << run.out;
        for (int row = from; row <= to; ++row) {
            auto wanted = rows.find(row);
            if (row == 16 && wanted == rows.end()) continue;
            EXPECT_EQ(screen[static_cast<std::size_t>(row - 1)], wanted == rows.end() ? "" : wanted->second)
                << "row " << row;
        }
    }

    // The package p of `data` in pieces of `size_k`: the pieces, the record of a cut of
    // `source`, and the checksum file as GNU sha256sum writes it for the same pieces laid out
    // in a scratch folder beside the work folder.
    void add_package(Snapshot& expected, const Bytes& data, int size_k, const std::string& source) const
    {
        const std::size_t piece_bytes = static_cast<std::size_t>(size_k) * K;
        TempFolder scratch(temp_.path());
        std::vector<std::string> names;
        std::size_t n = 0;
        do {
            const std::string name = "p." + std::to_string(n + 1);
            const Bytes piece = slice_of(data, n * piece_bytes, piece_bytes);
            expected[name] = piece;
            write_file(scratch / name, piece);
            names.push_back(name);
            ++n;
        } while (n * piece_bytes < data.size());
        expected["p.CRC"] = record_bytes(static_cast<int>(n), static_cast<std::uint32_t>(data.size()), source);
        const std::string checksums = sha256sum_of(scratch.path(), names);
        expected["p.sha256"] = Bytes(checksums.begin(), checksums.end());
    }

};

// Row 24 of `screen` holds the size line of `size` bytes and blanks up to the frame, nothing
// of a longer line shown before it.
void expect_size_line(const std::vector<std::string>& screen, std::size_t size)
{
    ASSERT_EQ(screen.size(), 25u);
    const std::regex line(" \u2502Size: " + std::to_string(size) +
                          " bytes  Created: [A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4} +\u2502");
    EXPECT_TRUE(std::regex_match(screen[23], line)) << screen[23];
}

// Tests that compare a whole package: its checksum file is expected as sha256sum writes it.
class StreamSourcePackageTest : public StreamSourceTest {
protected:
    void SetUp() override
    {
        StreamSourceTest::SetUp();
        if (!have_sha256sum()) GTEST_SKIP() << "no sha256sum here to tell what the checksum file must hold";
    }
};

// ---------------------------------------------------------------------------------------------
// Round trips: the cut reads the source to its end, shows and records the bytes it read
// under the name as typed, and the join gives the data back with no warning but the name's.

enum class Feed {
    pipe,                  // "-", standard input a pipe
    file_on_stdin,         // "-", standard input a regular file: still read to its end
    named_fifo,            // a named pipe "stream", fed by the test
    process_substitution,  // bash's <(cat data), named /dev/fd/N
    proc_file,             // /proc/self/cmdline: zarp's own command line, whose size says 0
    sys_file,              // /sys/devices/system/cpu/online: a short text whose size says 4096
};

struct RoundTrip {
    const char* what;
    Feed feed;
    std::size_t length;  // bytes of data (what the file holds for proc_file and sys_file)
    int size_k;
    int pieces;
};
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.what; }

class StreamSourceRoundTrip : public StreamSourcePackageTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(StreamSourceRoundTrip, IsCutAsReadRecordedAndJoinedBack)
{
    const RoundTrip& c = GetParam();
    const std::string size = std::to_string(c.size_k);
    Bytes data = pattern_bytes(c.length, 81);
    std::string source = "-";
    Snapshot expected;
    ZarpRun cut;
    switch (c.feed) {
    case Feed::pipe: {
        RunOptions options;
        options.keys = text_of(data);
        cut = zarp({"f", "-", "p", size}, options);
        break;
    }
    case Feed::file_on_stdin: {
        write_file(temp_ / "data", data);
        RunOptions options;
        options.stdin_fd = ::open((temp_ / "data").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(options.stdin_fd, 0);
        cut = zarp({"f", "-", "p", size}, options);
        ::close(options.stdin_fd);
        break;
    }
    case Feed::named_fifo: {
        source = "stream";
        ASSERT_EQ(::mkfifo(at(source).c_str(), 0644), 0);
        expected["stream|"] = fifo_entry();
        FifoFeeder feeder(at(source), data);
        cut = zarp({"f", source, "p", size});
        EXPECT_TRUE(feeder.finish()) << "the run did not read the whole pipe";
        break;
    }
    case Feed::process_substitution: {
        write_file(temp_ / "data", data);
        cut = zarp_in_bash("exec \"$1\" f <(cat " + quoted(temp_ / "data") + ") p " + size);
        // The name bash chose, as the summary shows it; the panel, the record and the
        // outcome line must agree with it.
        std::smatch name;
        const std::string summary = first_screen(cut).at(9);
        ASSERT_TRUE(std::regex_match(summary, name, std::regex("  (/dev/fd/[0-9]+) have been fragmented in .*")))
            << summary;
        source = name[1];
        break;
    }
    case Feed::proc_file: {
        source = "/proc/self/cmdline";
        const std::string command_line = zarp_binary() + '\0' + "f" + '\0' + source + '\0' + "p" + '\0' + size + '\0';
        data.assign(command_line.begin(), command_line.end());
        cut = zarp({"f", source, "p", size});
        break;
    }
    case Feed::sys_file: {
        source = "/sys/devices/system/cpu/online";
        if (!file_exists(source)) GTEST_SKIP() << "no " << source << " on this machine";
        data = read_file(source);
        cut = zarp({"f", source, "p", size});
        break;
    }
    }

    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(cut.err, "");
    const std::string pieces = std::to_string(c.pieces);
    expect_rows(cut, 4, 16,
                {{10, "  " + source + " have been fragmented in " + pieces + " files of " + size + "K size."},
                 {12, "  Checksums written to file: p.sha256"}});
    const std::vector<std::string> screen = first_screen(cut);
    EXPECT_EQ(screen.at(20), "  Fragmenting to file: p." + pieces);
    EXPECT_TRUE(screen.at(22).starts_with(" \u2502File: " + source + " Drive /: ")) << screen.at(22);
    expect_size_line(screen, data.size());
    EXPECT_TRUE(cut.out.ends_with("\f\n" + cut_line(source, c.pieces, c.size_k) + "Zarp 1.1, Goodbye!\n")) << cut.out;
    add_package(expected, data, c.size_k, source);
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");

    const ZarpRun join = zarp({"d", "p", "joined"});
    EXPECT_EQ(join.status, 0) << join.err;
    // A package of standard input recorded no name: nothing to compare the output's with.
    std::map<int, std::string> join_rows {{12, content_checked_row(c.pieces, "p.sha256")}};
    if (source != "-") {
        join_rows[6] = "  Warning! The original file name was: " + source;
        join_rows[7] = "           You named the output file: joined";
    }
    expect_rows(join, 6, 16, join_rows);
    const std::string note = source == "-" ? "" : "zarp: note: the original file name was " + source + "; joined as joined\n";
    EXPECT_TRUE(join.out.ends_with("\f\n" + note + join_line(c.pieces, data.size(), "joined") + "Zarp 1.1, Goodbye!\n"))
        << join.out;
    EXPECT_TRUE(read_file(at("joined")) == data) << "the joined file differs from what was cut";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSourceRoundTrip,
    ::testing::Values(
        // An empty stream still makes its one, empty piece.
        RoundTrip{"pipe_empty", Feed::pipe, 0, 64, 1},
        RoundTrip{"pipe_exactly_one_piece", Feed::pipe, 64 * K, 64, 1},
        // No empty third piece after a stream that ends at a piece's end.
        RoundTrip{"pipe_exact_multiple_of_the_piece", Feed::pipe, 128 * K, 64, 2},
        // Pieces of 100K cut across the pipe's reads of 64K.
        RoundTrip{"pipe_many_pieces", Feed::pipe, M + 3, 100, 11},
        RoundTrip{"regular_file_on_stdin", Feed::file_on_stdin, 3000, 1, 3},
        RoundTrip{"named_pipe", Feed::named_fifo, 300 * K + 1, 64, 5},
        RoundTrip{"named_pipe_empty", Feed::named_fifo, 0, 64, 1},
        RoundTrip{"process_substitution", Feed::process_substitution, 200000, 64, 4},
        RoundTrip{"proc_file_whose_size_says_0", Feed::proc_file, 0, 64, 1},
        RoundTrip{"sys_file_whose_size_says_4096", Feed::sys_file, 0, 1, 1}),
    [](const ::testing::TestParamInfo<RoundTrip>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// A folder as the source is a stream until its open refuses it: the size its status gave
// gives way to the 0 bytes read, and the shorter line leaves nothing of the longer one (the
// /sys file of the round trips shows the same after a read).

TEST_F(StreamSourceTest, AFolderRefusedAsTheSourceShowsTheSizeLineOfNothingRead)
{
    ASSERT_EQ(::mkdir(at("folder").c_str(), 0755), 0);
    // A name in it gives the folder a size above 0 on every filesystem (btrfs counts names).
    write_file(at("folder") + "/a_name_that_takes_room_in_its_folder", Bytes{});
    const ZarpRun run = zarp({"f", "folder", "p", "1"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "* Error * : Is a directory\nzarp: folder: Is a directory\n");
    expect_size_line(first_screen(run), 0);
}

// ---------------------------------------------------------------------------------------------
// The bound: a stream that has filled piece 999 and still delivers a byte is stopped. The
// 999 pieces stay, and no record says they are a whole package.

struct BoundCase {
    const char* what;
    std::string source;  // "-" for the pipe of `length` bytes
    std::size_t length;
    bool stopped;
};
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.what; }

class StreamSourceBound : public StreamSourcePackageTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(StreamSourceBound, StopsAStreamPast999PiecesAndKeepsThemWithoutARecord)
{
    const BoundCase& c = GetParam();
    RunOptions options;
    Bytes data(max_pieces * K, 0);  // what /dev/zero gives the 999 pieces
    if (c.source == "-") {
        data = pattern_bytes(c.length, 82);
        options.keys = text_of(data);
    }
    const ZarpRun run = zarp({"f", c.source, "p", "1"}, options);

    Snapshot expected;
    add_package(expected, slice_of(data, 0, max_pieces * K), 1, c.source);
    if (c.stopped) {
        EXPECT_EQ(run.status, 2);
        const std::string reason = c.source + " needs more than 999 pieces of 1K: the cut stopped.";
        EXPECT_EQ(run.err, "zarp: " + reason + "\n");
        expect_rows(run, 4, 16, {{6, "  * Error * " + reason}, {7, "  Error with the file: " + c.source}});
        expected.erase("p.CRC");
        expected.erase("p.sha256");
    } else {
        EXPECT_EQ(run.status, 0) << run.err;
        expect_rows(run, 4, 16,
                    {{10, "  " + c.source + " have been fragmented in 999 files of 1K size."},
                     {12, "  Checksums written to file: p.sha256"}});
    }
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSourceBound,
    ::testing::Values(BoundCase{"device_without_end", "/dev/zero", 0, true},
                      BoundCase{"pipe_of_exactly_999_pieces", "-", max_pieces * K, false},
                      BoundCase{"pipe_of_999_pieces_and_one_byte", "-", max_pieces * K + 1, true}),
    [](const ::testing::TestParamInfo<BoundCase>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// A stream that fails while it is read: the error block names the source, the pieces of what
// came before stay, no record.

struct ReadErrorCase {
    const char* what;
    std::string source;
    // Standard input for the run (the test closes it afterwards), or -1 for none.
    int (*standard_input)(const Bytes& data, const std::string& temp);
    std::size_t delivered;  // bytes of data the stream gives before it fails
    const char* system_text;
};
void PrintTo(const ReadErrorCase& c, std::ostream* out) { *out << c.what; }

// A socket that holds `data` and then fails with ECONNRESET: its peer is closed with a byte
// it never read, and the reader gets what was queued before the error.
int resetting_socket(const Bytes& data, const std::string&)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    const bool queued = ::write(ends[0], data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                        ::write(ends[1], "x", 1) == 1;
    ::close(ends[0]);
    if (queued) return ends[1];
    ::close(ends[1]);
    return -1;
}

int folder_on_stdin(const Bytes&, const std::string& temp) { return ::open(temp.c_str(), O_RDONLY | O_CLOEXEC); }

class StreamSourceReadError : public StreamSourceTest, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(StreamSourceReadError, ShowsTheErrorForTheSourceKeepsThePiecesAndWritesNoRecord)
{
    const ReadErrorCase& c = GetParam();
    const Bytes data = pattern_bytes(c.delivered, 83);
    RunOptions options;
    if (c.standard_input != nullptr) {
        options.stdin_fd = c.standard_input(data, temp_.path());
        ASSERT_GE(options.stdin_fd, 0);
    }
    const ZarpRun run = zarp({"f", c.source, "p", "1"}, options);
    if (options.stdin_fd >= 0) ::close(options.stdin_fd);

    EXPECT_EQ(run.status, 2);
    const std::string error_line = std::string("* Error * : ") + c.system_text;
    EXPECT_EQ(run.err, error_line + "\nzarp: " + c.source + ": " + c.system_text + "\n");
    expect_rows(run, 4, 16, {{6, "  " + error_line}, {7, "  Error with the file: " + c.source}});
    Snapshot expected;
    for (std::size_t from = 0, n = 1; from < c.delivered; from += K, ++n)
        expected["p." + std::to_string(n)] = slice_of(data, from, K);
    EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSourceReadError,
    ::testing::Values(ReadErrorCase{"connection_reset_after_three_pieces", "-", resetting_socket, 3000,
                                    "Connection reset by peer"},
                      // Both fail at the first read: no piece is made.
                      ReadErrorCase{"folder_on_stdin", "-", folder_on_stdin, 0, "Is a directory"},
                      ReadErrorCase{"proc_file_that_cannot_be_read", "/proc/self/mem", nullptr, 0,
                                    "Input/output error"}),
    [](const ::testing::TestParamInfo<ReadErrorCase>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// The package's own names. The work folder holds src (12000 bytes) and its package p in
// pieces of 4K (p.1 to p.3, p.CRC); each case makes one more change and cuts a stream into
// pieces of 1K over it. Every refusal comes before anything is written.

struct OwnNameCase {
    const char* what;
    bool needs_root;  // makes a device node
    void (*prepare)(const std::string& work);
    std::vector<std::string> args;
    std::string stdin_name;  // a file of the folder given as standard input; "" for none
    std::string reason;      // row 6 after "* Error * "
    std::string file;        // row 7 after "Error with the file: "
};
void PrintTo(const OwnNameCase& c, std::ostream* out) { *out << c.what; }

void replace_with_fifo(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 || ::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("cannot make " + path);
}

// A socket's file, bound by its name in its folder, so that a long temporary folder cannot
// overflow the address.
void replace_with_socket(const std::string& path)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    const int here = ::open(".", O_RDONLY | O_DIRECTORY);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = here >= 0 && fd >= 0 && ::unlink(path.c_str()) == 0 && ::chdir(folder.c_str()) == 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (here >= 0 && ::fchdir(here) != 0) throw std::runtime_error("cannot return to the test's folder");
    if (here >= 0) ::close(here);
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("cannot bind " + path);
}

class StreamSourceOwnName : public StreamSourceTest, public ::testing::WithParamInterface<OwnNameCase> {};

TEST_P(StreamSourceOwnName, IsRefusedBeforeAnythingIsWritten)
{
    const OwnNameCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
    write_file(at("src"), pattern_bytes(12000, 84));
    ASSERT_EQ(zarp({"f", "src", "p", "4"}).status, 0);
    c.prepare(work_);
    const Snapshot before = take_snapshot(work_);

    RunOptions options;
    // Short: a run that waits on a named pipe nobody writes is a failure, not a slow test.
    options.timeout_seconds = 10;
    if (!c.stdin_name.empty()) {
        options.stdin_fd = ::open(at(c.stdin_name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(options.stdin_fd, 0);
    } else {
        options.keys = text_of(pattern_bytes(3000, 85));
    }
    const ZarpRun run = zarp(c.args, options);
    if (options.stdin_fd >= 0) ::close(options.stdin_fd);

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zarp: " + c.reason + "\n");
    expect_rows(run, 4, 16, {{6, "  * Error * " + c.reason}, {7, "  Error with the file: " + c.file}});
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSourceOwnName,
    ::testing::Values(
        OwnNameCase{"stdin_is_the_first_piece", false, [](const std::string&) {}, {"f", "-", "p", "1"}, "p.1",
                    "p.1 is the source itself: nothing was written.", "-"},
        OwnNameCase{"stdin_is_the_record", false, [](const std::string&) {}, {"f", "-", "p", "1"}, "p.CRC",
                    "p.CRC is the source itself: nothing was written.", "-"},
        OwnNameCase{"stdin_is_the_checksum_file", false, [](const std::string&) {}, {"f", "-", "p", "1"}, "p.sha256",
                    "p.sha256 is the source itself: nothing was written.", "-"},
        // A stream may need every piece up to 999: the ones past the first are checked
        // before p.1 is written, not when the cut reaches them.
        OwnNameCase{"stdin_is_a_later_piece", false, [](const std::string&) {}, {"f", "-", "p", "1"}, "p.3",
                    "p.3 is the source itself: nothing was written.", "-"},
        OwnNameCase{"second_piece_a_device", true,
                    [](const std::string& w) {
                        if (::unlink((w + "/p.2").c_str()) != 0 ||
                            ::mknod((w + "/p.2").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                            throw std::runtime_error("cannot make a device node");
                    },
                    {"f", "-", "p", "1"}, "", "p.2 is not a regular file: nothing was written.", "p.2"},
        OwnNameCase{"second_piece_a_named_pipe", false, [](const std::string& w) { replace_with_fifo(w + "/p.2"); },
                    {"f", "-", "p", "1"}, "", "p.2 is not a regular file: nothing was written.", "p.2"},
        OwnNameCase{"second_piece_a_socket", false, [](const std::string& w) { replace_with_socket(w + "/p.2"); },
                    {"f", "-", "p", "1"}, "", "p.2 is not a regular file: nothing was written.", "p.2"},
        OwnNameCase{"second_piece_a_symbolic_link", false,
                    [](const std::string& w) {
                        if (::unlink((w + "/p.2").c_str()) != 0 || ::symlink("elsewhere", (w + "/p.2").c_str()) != 0)
                            throw std::runtime_error("cannot link p.2");
                    },
                    {"f", "-", "p", "1"}, "", "p.2 is a symbolic link: nothing was written.", "p.2"},
        OwnNameCase{"last_piece_a_symbolic_link", false,
                    [](const std::string& w) {
                        if (::symlink("elsewhere", (w + "/p.999").c_str()) != 0)
                            throw std::runtime_error("cannot link p.999");
                    },
                    {"f", "-", "p", "1"}, "", "p.999 is a symbolic link: nothing was written.", "p.999"},
        OwnNameCase{"checksum_file_a_named_pipe", false,
                    [](const std::string& w) { replace_with_fifo(w + "/p.sha256"); }, {"f", "-", "p", "1"}, "",
                    "p.sha256 is not a regular file: nothing was written.", "p.sha256"},
        // A named pipe as the source is looked at, not opened, until its names have passed:
        // its open would wait for a writer.
        OwnNameCase{"named_pipe_as_its_own_first_piece", false, [](const std::string& w) { replace_with_fifo(w + "/p.1"); },
                    {"f", "p.1", "p", "1"}, "", "p.1 is not a regular file: nothing was written.", "p.1"},
        OwnNameCase{"named_pipe_as_its_own_second_piece", false, [](const std::string& w) { replace_with_fifo(w + "/p.2"); },
                    {"f", "p.2", "p", "1"}, "", "p.2 is not a regular file: nothing was written.", "p.2"}),
    [](const ::testing::TestParamInfo<OwnNameCase>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// A regular file keeps its rules: its size is taken before the cut, and one that grows while
// it is cut is refused at the first read past that size. The run is stopped while it copies,
// the file is extended (sparse) and the run resumes; what piece 1 held then had been read
// before. (Shrinking and removal: SourceChangedWhileCut.)

struct Growth {
    const char* what;
    std::size_t length;  // of src before it grows; pieces of 8192K
};
void PrintTo(const Growth& c, std::ostream* out) { *out << c.what; }

class StreamSourceGrowingFile : public StreamSourceTest, public ::testing::WithParamInterface<Growth> {};

TEST_P(StreamSourceGrowingFile, IsRefusedAndNoBytePastItsSizeReachesAPiece)
{
    const Growth& c = GetParam();
    const Bytes source = pattern_bytes(c.length, 86);
    const std::size_t grown = c.length + 5 * M;
    const std::size_t piece_bytes = 8 * M;
    const std::size_t last_piece = (c.length + piece_bytes - 1) / piece_bytes;
    const std::string last_name = at("pk." + std::to_string(last_piece));
    const std::size_t last_length = c.length - (last_piece - 1) * piece_bytes;

    // The workers cut the pieces side by side, in a few milliseconds: the stop must come
    // before the last piece's range is read to its end, which a busy machine may miss, and
    // then the cut is run again.
    std::optional<ZarpProcess> process;
    std::size_t written = 0;
    for (int attempt = 1;; ++attempt) {
        for (const std::string& name : folder_names(work_)) ::unlink(at(name).c_str());
        write_file(at("src"), source);
        process.emplace(std::vector<std::string> {"f", "src", "pk", "8192"}, work_, temp_ / "screens");
        ASSERT_TRUE(wait_until([&] { return size_of(at("pk.1")) > 0; })) << "the cut never got going";
        const bool stopped = process->stop();
        written = size_of(at("pk.1"));
        if (stopped && size_of(last_name) < last_length) break;
        if (stopped) process->resume();
        (void)process->wait();
        ASSERT_LT(attempt, 10) << "every cut read its source to the end before it could be stopped";
    }
    ASSERT_EQ(::truncate(at("src").c_str(), static_cast<off_t>(grown)), 0);
    process->resume();
    EXPECT_EQ(process->wait(), 2);
    const ZarpRun run = process->result();

    const std::vector<std::string> screen = first_screen(run);
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(screen.at(5), figures,
                                 std::regex("  \\* Error \\* src changed while it was cut: ([0-9]+) of " +
                                            std::to_string(c.length) + " bytes read\\.")))
        << screen.at(5);
    const long long delivered = std::stoll(figures[1]);
    EXPECT_GT(delivered, static_cast<long long>(c.length)) << "the line must tell of more bytes than the size";
    EXPECT_LE(delivered, static_cast<long long>(grown));
    EXPECT_EQ(screen.at(6), "  Error with the file: src");

    // Whole pieces, then a last one that holds something; together a beginning of the file
    // as it was, holding at least what had been read before it grew.
    int pieces = 0;
    while (file_exists(at("pk." + std::to_string(pieces + 1)))) ++pieces;
    ASSERT_GE(pieces, 1);
    EXPECT_EQ(folder_names(work_).size(), static_cast<std::size_t>(pieces) + 1) << "a record or a stray file";
    Bytes cut;
    for (int n = 1; n <= pieces; ++n) {
        const Bytes piece = read_file(at("pk." + std::to_string(n)));
        if (n < pieces) EXPECT_EQ(piece.size(), piece_bytes) << "pk." << n;
        else EXPECT_GT(piece.size(), 0u) << "pk." << n << " was made for bytes that were then refused";
        cut.insert(cut.end(), piece.begin(), piece.end());
    }
    EXPECT_GE(cut.size(), written);
    EXPECT_LE(cut.size(), c.length);
    EXPECT_TRUE(cut == slice_of(source, 0, cut.size())) << "the pieces are not a beginning of src";
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamSourceGrowingFile,
                         ::testing::Values(Growth{"inside_a_piece", 30 * M + 5000},
                                           // Refused before a fifth, empty piece is made for the growth.
                                           Growth{"at_a_piece_boundary", 32 * M}),
                         [](const ::testing::TestParamInfo<Growth>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// Keys in a real terminal. bash runs the pipeline in the pane and records zarp's status;
// standard input is the data, so the boxes must wait for keys from the terminal, or, with
// no terminal to ask, not wait at all. The live screen keeps up with a stream that waits,
// and the terminal itself is no source.

class StreamSourceTerminal : public StreamSourcePackageTest {
protected:
    void SetUp() override
    {
        StreamSourcePackageTest::SetUp();
        if (IsSkipped()) return;
        if (!TmuxSession::available()) GTEST_SKIP() << "no tmux here";
        write_file(data_file_, data_);
    }

    // Starts `pipeline` ("$1" is zarp) in a pane of 80 x 25 in the work folder; its status
    // goes to the status file, and the pane stays open after it.
    void start(const std::string& pipeline)
    {
        terminal_.emplace(std::vector<std::string> {"bash", "-c",
                                                    pipeline + "; echo $? > " + quoted(status_file_) + "; exec sleep 60",
                                                    "bash", zarp_binary()},
                          work_);
        ASSERT_TRUE(terminal_->started());
    }
    // With the Done box on the screen: a key for it, then the closing box, which must wait
    // for its own key from the terminal, then the end of the run.
    void answer_both_boxes()
    {
        terminal_->send_keys("x");
        ASSERT_TRUE(terminal_->wait_for_text("Press any key!")) << terminal_->screen();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(status(), "") << "the run did not wait at its closing box";
        terminal_->send_keys("y");
        ASSERT_TRUE(ended()) << terminal_->screen();
    }
    std::string status() const { return read_text(status_file_); }
    // Row `number` (1-based) of the pane as it is now.
    std::string row(int number)
    {
        std::vector<std::string> rows(1);
        for (char ch : terminal_->screen()) {
            if (ch == '\n') rows.emplace_back();
            else rows.back() += ch;
        }
        return number <= static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(number - 1)] : "";
    }
    bool ended() { return wait_until([&] { return !status().empty(); }); }

    // The package of the 200000 bytes, and nothing else.
    void expect_package()
    {
        Snapshot expected;
        add_package(expected, data_, 64, "-");
        EXPECT_EQ(snapshot_difference(expected, take_snapshot(work_)), "");
    }

    const Bytes data_ = pattern_bytes(200000, 87);
    const std::string data_file_ = temp_ / "data";
    const std::string status_file_ = temp_ / "status";
    std::optional<TmuxSession> terminal_;
};

TEST_F(StreamSourceTerminal, TheBoxesTakeTheirKeysFromTheTerminal)
{
    start("cat " + quoted(data_file_) + " | \"$1\" f - p 64");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(terminal_->wait_for_text("Done, press any key!")) << terminal_->screen();
    // Standard input is at its end: a box that read its key there would not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status(), "") << "the run did not wait at its Done box";
    const std::string done = terminal_->screen();
    EXPECT_NE(done.find("  - have been fragmented in 4 files of 64K size."), std::string::npos) << done;
    EXPECT_NE(done.find("\u2502Size: 200000 bytes  Created: "), std::string::npos) << done;
    EXPECT_NE(done.find("  Checksums written to file: p.sha256"), std::string::npos) << done;
    EXPECT_EQ(terminal_->format("#{alternate_on}"), "1") << "not on the full screen";

    answer_both_boxes();
    if (HasFatalFailure()) return;
    EXPECT_EQ(status(), "0\n");
    EXPECT_NE(terminal_->screen().find(cut_line("-", 4, 64) + "Zarp 1.1, Goodbye!"), std::string::npos)
        << terminal_->screen();
    expect_package();
}

// setsid: the live screen still goes to the pane, but there is no controlling terminal to
// take keys from. The deadline of ended() is what shows that nothing waited.
TEST_F(StreamSourceTerminal, WithoutAControllingTerminalNoBoxWaits)
{
    start("cat " + quoted(data_file_) + " | setsid -w \"$1\" f - p 64");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ended()) << "the run waited for keys nobody could give:\n" << terminal_->screen();
    EXPECT_EQ(status(), "0\n");
    EXPECT_EQ(terminal_->format("#{alternate_on}"), "0") << "the full screen was not left";
    EXPECT_NE(terminal_->screen().find(cut_line("-", 4, 64) + "Zarp 1.1, Goodbye!"), std::string::npos)
        << terminal_->screen();
    expect_package();
}

// The stream is held twice: before its first byte, and after 70000 bytes (p.1 full, p.2
// begun). While it waits, the panel shows the bytes read so far and row 21 the piece being
// written.
TEST_F(StreamSourceTerminal, WhileTheStreamWaitsThePanelShowsWhatWasRead)
{
    const std::string first_gate = temp_ / "first-gate";
    const std::string second_gate = temp_ / "second-gate";
    ASSERT_EQ(::mkfifo(first_gate.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(second_gate.c_str(), 0600), 0);
    // A gate's reader (cat) waits in its open until the test opens the gate and closes it.
    auto open_gate = [](const std::string& gate) {
        int opened = -1;
        EXPECT_TRUE(wait_until([&] { return (opened = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        if (opened >= 0) ::close(opened);
    };
    start("{ cat " + quoted(first_gate) + "; head -c 70000 " + quoted(data_file_) + "; cat " + quoted(second_gate) +
          "; tail -c +70001 " + quoted(data_file_) + "; } | \"$1\" f - p 64");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(terminal_->wait_for_text("\u2502Size: 0 bytes  Created: ", 5)) << "nothing read yet:\n"
                                                                              << terminal_->screen();
    open_gate(first_gate);
    ASSERT_TRUE(wait_until([&] { return file_exists(at("p.2")); })) << terminal_->screen();
    EXPECT_TRUE(terminal_->wait_for_text("\u2502Size: 70000 bytes  Created: ", 5)) << terminal_->screen();
    EXPECT_TRUE(terminal_->wait_for_text("  Fragmenting to file: p.2", 1)) << terminal_->screen();

    open_gate(second_gate);
    ASSERT_TRUE(terminal_->wait_for_text("Done, press any key!")) << terminal_->screen();
    terminal_->send_keys("x");
    ASSERT_TRUE(terminal_->wait_for_text("Press any key!")) << terminal_->screen();
    terminal_->send_keys("y");
    ASSERT_TRUE(ended()) << terminal_->screen();
    EXPECT_EQ(status(), "0\n");
    expect_package();
}

// Typed data would end only with Ctrl-D, which the live screen takes as a key: the terminal
// as standard input is refused before anything is read or written. Nothing is typed before
// the Done box is up, so no key can have been taken as data; the two boxes then wait for
// their keys from the same terminal.
TEST_F(StreamSourceTerminal, WithTheTerminalAsStandardInputTheCutIsRefused)
{
    start("\"$1\" f - p 64");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(terminal_->wait_for_text("Done, press any key!")) << terminal_->screen();
    EXPECT_EQ(row(6), "  * Error * Standard input is a terminal: give the data by a pipe or a file.")
        << terminal_->screen();
    EXPECT_EQ(row(7), "  Error with the file: -") << terminal_->screen();
    // Row 16 too: the refused cut never began, so it has no progress to show.
    for (int r = 8; r <= 16; ++r) EXPECT_EQ(row(r), "") << "row " << r << "\n" << terminal_->screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status(), "") << "the run did not wait at its Done box";

    answer_both_boxes();
    if (HasFatalFailure()) return;
    EXPECT_EQ(status(), "2\n");
    EXPECT_NE(terminal_->screen().find(
                  "zarp: Standard input is a terminal: give the data by a pipe or a file.\nZarp 1.1, Goodbye!"),
              std::string::npos)
        << terminal_->screen();
    EXPECT_EQ(folder_names(work_), std::vector<std::string> {}) << "a file was written";
}

}  // namespace
}  // namespace zarp_test
