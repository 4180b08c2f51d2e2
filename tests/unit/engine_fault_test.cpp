// Faults injected at chosen moments of a cut and a join, run in-process: a read that fails at
// an offset of a chosen file, a piece rewritten in place or emptied while the run goes on,
// threads that cannot start, memory that runs out on a worker. Each case checks the status,
// the error rows and everything the run left on disk; whatever happens, a digest in the
// checksum file or a content check is that of the bytes the run wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "check/piece_digests.h"
#include "check/sha256.h"
#include "join/join_pieces.h"
#include "os/page_buffer.h"
#include "os/read_all.h"
#include "os/worker_threads.h"
#include "run/package_names.h"
#include "support/package_files.h"
#include "unit/mode_fixture.h"

namespace zarp_test {
namespace {

constexpr std::size_t K = 1024;
constexpr std::size_t M = 1024 * K;

enum class Mode { cut_file, cut_stream, join };
enum class Fault {
    read_error,       // every read that takes the byte at `at` of the piece fails with EIO
    rewritten,        // the piece is rewritten in place, same size, when its reader gets to `at`
    emptied,          // the piece is emptied when the stream has delivered `at` bytes
    no_threads,       // no thread can start
    throw_on_worker,  // the observer of the bytes runs out of memory on a worker, in the piece
    worker_buffers,   // every buffer a worker asks for is refused
};

struct FaultCase {
    const char* what;
    Mode mode;
    std::size_t length;  // of the source
    int size_k;
    Fault fault;
    int piece;          // the piece whose file (a join) or range (a cut) the fault strikes
    std::size_t at;     // in that piece, or (emptied) in the stream
    int status;
    std::string row_6;  // and row 7 "Error with the file: <row_7>", when the run failed
    std::string row_7;
    std::size_t kept;   // a cut that failed: the bytes of the source its pieces hold
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.what; }

// What the stand-ins strike, set before a run and read by every thread of it.
struct Strike {
    std::atomic<ino_t> inode {0};          // the file they strike
    std::atomic<long long> from {0};       // its offset (a stream: the bytes it delivered)
    std::atomic<long long> streamed {0};   // a stream's bytes so far
    std::atomic<bool> done {false};
    std::atomic<int> piece {0};            // throw_on_worker
    std::string path;                      // rewritten, emptied: the piece's file
    Bytes replacement;                     // rewritten: its new bytes
};
Strike strike;

ino_t inode_of(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Whether a read of `count` bytes at `offset` of `fd` takes the struck byte. A pipe counts the
// bytes it delivered instead.
bool takes_the_byte(int fd, long long offset, std::size_t count)
{
    if (inode_of(fd) != strike.inode.load()) return false;
    const long long at = strike.from.load();
    return offset <= at && at < offset + static_cast<long long>(count);
}

// A pipe delivers up to the struck byte, then fails: the bytes before it are exactly known.
ssize_t failing_read(int fd, void* bytes, std::size_t count)
{
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset >= 0) {
        if (takes_the_byte(fd, offset, count)) {
            errno = EIO;
            return -1;
        }
        return ::read(fd, bytes, count);
    }
    const long long position = strike.streamed.load();
    if (takes_the_byte(fd, position, count)) {
        if (position == strike.from.load()) {
            errno = EIO;
            return -1;
        }
        count = static_cast<std::size_t>(strike.from.load() - position);
    }
    const ssize_t got = ::read(fd, bytes, count);
    if (got > 0) strike.streamed += got;
    return got;
}

ssize_t failing_pread(int fd, void* bytes, std::size_t count, off_t offset)
{
    if (takes_the_byte(fd, offset, count)) {
        errno = EIO;
        return -1;
    }
    return ::pread(fd, bytes, count, offset);
}

// The piece's file written over in place, from another descriptor, as another process would.
void rewrite_in_place()
{
    const int fd = ::open(strike.path.c_str(), O_WRONLY);
    if (fd < 0) return;
    const ssize_t put = ::pwrite(fd, strike.replacement.data(), strike.replacement.size(), 0);
    (void)put;
    ::close(fd);
}

ssize_t rewriting_read(int fd, void* bytes, std::size_t count)
{
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (!strike.done.load() && inode_of(fd) == strike.inode.load() && offset >= strike.from.load() &&
        !strike.done.exchange(true))
        rewrite_in_place();
    return ::read(fd, bytes, count);
}

// The stream's reader empties the piece once the stream has delivered `from` bytes: the piece
// is written, or being written, by a worker by then.
ssize_t emptying_read(int fd, void* bytes, std::size_t count)
{
    if (inode_of(fd) == strike.inode.load() && strike.streamed.load() >= strike.from.load() && !strike.done.exchange(true))
        (void)::truncate(strike.path.c_str(), 0);
    const ssize_t got = ::read(fd, bytes, count);
    if (got > 0) strike.streamed += got;
    return got;
}

int no_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

bool on_a_worker() { return ::gettid() != ::getpid(); }

void throw_on_a_worker(void*, int piece_no, std::int64_t, std::span<const unsigned char>)
{
    if (piece_no == strike.piece.load() && on_a_worker()) throw std::bad_alloc();
}

zarp::PageAllocate allocate_as_usual = zarp::page_allocate;
unsigned char* refuse_workers(std::size_t bytes) { return on_a_worker() ? nullptr : allocate_as_usual(bytes); }

// A FIFO fed from a thread, the end of the data its close. A cut that stops early closes
// the FIFO: the writer's SIGPIPE is blocked in its thread, its write fails instead.
class FifoFeed {
public:
    FifoFeed(const std::string& path, const Bytes& bytes)
        : thread_([path, &bytes] {
              sigset_t pipe_signal;
              sigemptyset(&pipe_signal);
              sigaddset(&pipe_signal, SIGPIPE);
              ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
              const int fd = ::open(path.c_str(), O_WRONLY);
              if (fd < 0) return;
              std::size_t done = 0;
              while (done < bytes.size()) {
                  const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
                  if (put <= 0) break;
                  done += static_cast<std::size_t>(put);
              }
              ::close(fd);
          })
    {
    }
    ~FifoFeed() { thread_.join(); }

private:
    std::thread thread_;
};

class EngineFault : public ModeTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    void TearDown() override
    {
        zarp::system_read = ::read;
        zarp::system_pread = ::pread;
        zarp::thread_create = ::pthread_create;
        zarp::page_allocate = allocate_as_usual;
        zarp::piece_bytes_observer = {};
        ModeTest::TearDown();
    }

    // The stand-ins of the case, striking the file `path` (its inode now) at `from`.
    static void put_the_fault_in_place(const FaultCase& c, const std::string& path, std::size_t from)
    {
        strike.inode = inode_of_path(path);
        strike.from = static_cast<long long>(from);
        strike.streamed = 0;
        strike.done = false;
        strike.piece = c.piece;
        switch (c.fault) {
        case Fault::read_error:
            zarp::system_read = failing_read;
            zarp::system_pread = failing_pread;
            break;
        case Fault::rewritten: zarp::system_read = rewriting_read; break;
        case Fault::emptied: zarp::system_read = emptying_read; break;
        case Fault::no_threads: zarp::thread_create = no_thread; break;
        case Fault::throw_on_worker: zarp::piece_bytes_observer.observe = throw_on_a_worker; break;
        case Fault::worker_buffers: zarp::page_allocate = refuse_workers; break;
        }
    }

    static ino_t inode_of_path(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // The pieces a cut of `source` into `piece_bytes` must leave when it kept `kept` bytes.
    static std::vector<std::string> expect_pieces(const Bytes& source, std::size_t piece_bytes, std::size_t kept)
    {
        std::vector<std::string> names;
        for (std::size_t from = 0, n = 1; from < kept; from += piece_bytes, ++n) {
            const std::string name = "mybackup." + std::to_string(n);
            const std::size_t length = std::min(piece_bytes, kept - from);
            EXPECT_EQ(read_file(name), Bytes(source.begin() + static_cast<long>(from),
                                             source.begin() + static_cast<long>(from + length)))
                << name;
            names.push_back(name);
        }
        return names;
    }

    // Every piece of the package agrees with its line in the checksum file, and the line is
    // the digest of the source's slice: the bytes the cut wrote.
    static void expect_true_checksums(const Bytes& source, std::size_t piece_bytes)
    {
        const Bytes text = read_file("mybackup.sha256");
        std::string expected;
        for (std::size_t from = 0, n = 1; from < source.size() || n == 1; from += piece_bytes, ++n) {
            const std::size_t length = std::min(piece_bytes, source.size() - from);
            const Bytes slice(source.begin() + static_cast<long>(from), source.begin() + static_cast<long>(from + length));
            expected += zarp::sha256_hex(zarp::sha256_of(slice)) + "  mybackup." + std::to_string(n) + "\n";
            if (from + length >= source.size()) break;
        }
        EXPECT_EQ(std::string(text.begin(), text.end()), expected);
    }

    static bool temporary_file_left()
    {
        for (const std::string& name : folder_names("."))
            if (name.find(".zarp-") != std::string::npos) return true;
        return false;
    }
};

TEST_P(EngineFault, FailsAsAValueAndLeavesWhatTheWrittenBytesVouchFor)
{
    const FaultCase& c = GetParam();
    const Bytes source = pattern_bytes(c.length, 41);
    const std::size_t piece_bytes = static_cast<std::size_t>(c.size_k) * K;
    const std::string piece = zarp::compose_piece_name("mybackup", c.piece);

    if (c.mode == Mode::join) {
        write_file("src", source);
        ASSERT_EQ(split("src", "mybackup", c.size_k), zarp::status_ok);
        ASSERT_EQ(::unlink("src"), 0);
        write_text_file("myprog.exe", "an older output\n");
        new_run();
        if (c.fault == Fault::rewritten) {
            strike.path = piece;
            strike.replacement = pattern_bytes(read_file(piece).size(), 77);
        }
        put_the_fault_in_place(c, piece, c.at);

        const int status = join("mybackup", "myprog.exe");

        EXPECT_FALSE(temporary_file_left());
        if (c.status == zarp::status_ok) {
            EXPECT_EQ(status, zarp::status_ok);
            EXPECT_EQ(read_file("myprog.exe"), source);
            EXPECT_EQ(text_at(12, 3), "Content checked: the " + std::to_string((c.length + piece_bytes - 1) / piece_bytes) +
                                          " pieces agree with mybackup.sha256.");
            return;
        }
        if (c.fault == Fault::rewritten) {
            // The check is of the bytes written: the rewritten piece differs from the checksum
            // file, the check says so, and the older output is kept as it was.
            EXPECT_EQ(status, zarp::status_not_whole);
            EXPECT_EQ(text_at(12, 3), "Warning! The content of " + piece + " differs from mybackup.sha256.");
            EXPECT_EQ(read_text("myprog.exe"), "an older output\n");
            return;
        }
        EXPECT_EQ(status, zarp::status_failed);
        EXPECT_EQ(text_at(6, 3), c.row_6);
        EXPECT_EQ(text_at(7, 3), "Error with the file: " + c.row_7);
        EXPECT_EQ(read_text("myprog.exe"), "an older output\n");
        return;
    }

    // A cut: of a file, or of a FIFO fed from a thread.
    const std::string input = c.mode == Mode::cut_file ? "src" : "src.fifo";
    if (c.mode == Mode::cut_file) write_file(input, source);
    else ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    if (c.fault == Fault::emptied) strike.path = piece;
    // A cut's fault strikes its source: in the piece's range, or (emptied) when the stream
    // has delivered `at` bytes.
    put_the_fault_in_place(c, input, c.fault == Fault::emptied ? c.at : static_cast<std::size_t>(c.piece - 1) * piece_bytes + c.at);
    int status = -1;
    if (c.mode == Mode::cut_file) {
        status = split(input, "mybackup", c.size_k);
    } else {
        FifoFeed feed(input, source);
        status = split(input, "mybackup", c.size_k);
    }
    std::vector<std::string> left = folder_names(".");
    std::erase(left, input);

    if (c.status == zarp::status_ok) {
        ASSERT_EQ(status, zarp::status_ok);
        expect_true_checksums(source, piece_bytes);
        if (c.fault != Fault::emptied) {
            std::vector<std::string> names = expect_pieces(source, piece_bytes, source.size());
            names.push_back("mybackup.CRC");
            names.push_back("mybackup.sha256");
            std::sort(names.begin(), names.end());
            EXPECT_EQ(left, names);
            return;
        }
        // The emptied piece: the checksum file holds the digest of what was written to it, so
        // the next join finds the damage. An emptying that came before the piece's first
        // write (a busy machine) damaged nothing, and then the join must agree.
        const auto from = static_cast<long>(static_cast<std::size_t>(c.piece - 1) * piece_bytes);
        const bool damaged =
            read_file(piece) != Bytes(source.begin() + from, source.begin() + from + static_cast<long>(piece_bytes));
        new_run();
        zarp::system_read = ::read;
        if (!damaged) {
            EXPECT_EQ(join("mybackup", "joined.bin"), zarp::status_ok);
            EXPECT_EQ(read_file("joined.bin"), source);
            return;
        }
        EXPECT_EQ(join("mybackup", "joined.bin"), zarp::status_not_whole);
        EXPECT_EQ(text_at(12, 3), "Warning! The content of " + piece + " differs from mybackup.sha256.");
        return;
    }
    EXPECT_EQ(status, zarp::status_failed);
    EXPECT_EQ(text_at(6, 3), c.row_6);
    EXPECT_EQ(text_at(7, 3), "Error with the file: " + c.row_7);
    std::vector<std::string> names = expect_pieces(source, piece_bytes, c.kept);
    // The piece the fault struck may be made and hold a beginning of its slice, short of
    // its first span of 1M when the fault struck in that span.
    const std::size_t struck_from = static_cast<std::size_t>(c.piece - 1) * piece_bytes;
    if (c.kept == struck_from && file_exists(piece)) {
        const Bytes held = read_file(piece);
        EXPECT_TRUE(held == Bytes(source.begin() + static_cast<long>(struck_from),
                                  source.begin() + static_cast<long>(struck_from + held.size())))
            << piece << " is not a beginning of its slice";
        names.push_back(piece);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(left, names) << "no record, no checksum file, no piece above the one that failed";
}

const std::string io_error = "* Error * : Input/output error";
const std::string no_memory = "* Error * : Cannot allocate memory";

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineFault,
    ::testing::Values(
        // The main thread alone (a small source): the read of piece 3 fails; it is never made.
        FaultCase{"cut_read_error_alone", Mode::cut_file, 300 * K, 64, Fault::read_error, 3, 2 * K, 99, io_error, "src",
                  128 * K},
        // Twelve pieces on several workers: piece 5 fails in its first span; the pieces the
        // others had written above it go.
        FaultCase{"cut_read_error_on_workers", Mode::cut_file, 12 * M, 1024, Fault::read_error, 5, 512 * K, 99, io_error,
                  "src", 4 * M},
        // In a later span: piece 2 keeps its first two megabytes.
        FaultCase{"cut_read_error_inside_a_piece", Mode::cut_file, 12 * M, 4096, Fault::read_error, 2, 2 * M + 5 * K, 99,
                  io_error, "src", 6 * M},
        FaultCase{"cut_of_a_stream_read_error", Mode::cut_stream, 6 * M, 1024, Fault::read_error, 4, 7, 99, io_error,
                  "src.fifo", 3 * M + 7},
        FaultCase{"join_read_error_alone", Mode::join, 300 * K, 64, Fault::read_error, 3, 2 * K, 99, io_error,
                  "mybackup.3", 0},
        FaultCase{"join_read_error_on_workers", Mode::join, 20 * M, 4096, Fault::read_error, 2, 3 * M / 2, 99, io_error,
                  "mybackup.2", 0},
        // Rewritten in place while it is read: the run fails its content check; it never says
        // "checked" of bytes that are not the ones the checksum file vouches for.
        FaultCase{"join_piece_rewritten_alone", Mode::join, 300 * K, 64, Fault::rewritten, 3, 0, 99, "", "", 0},
        FaultCase{"join_piece_rewritten_on_workers", Mode::join, 20 * M, 4096, Fault::rewritten, 2, M, 99, "", "", 0},
        // Emptied while the stream goes on: the cut's digest is of the bytes it wrote, and the
        // next join fails.
        FaultCase{"cut_of_a_stream_piece_emptied_alone", Mode::cut_stream, 300 * K, 64, Fault::emptied, 1, 200 * K, 0, "",
                  "", 0},
        FaultCase{"cut_of_a_stream_piece_emptied_on_workers", Mode::cut_stream, 12 * M, 1024, Fault::emptied, 6, 9 * M, 0,
                  "", "", 0},
        // No thread can start: the main thread does the same work.
        FaultCase{"cut_without_threads", Mode::cut_file, 12 * M, 1024, Fault::no_threads, 1, 0, 0, "", "", 0},
        FaultCase{"cut_of_a_stream_without_threads", Mode::cut_stream, 12 * M, 1024, Fault::no_threads, 1, 0, 0, "", "",
                  0},
        FaultCase{"join_without_threads", Mode::join, 20 * M, 1024, Fault::no_threads, 1, 0, 0, "", "", 0},
        // Memory that runs out on a worker fails the piece it was copying.
        FaultCase{"cut_out_of_memory_on_a_worker", Mode::cut_file, 12 * M, 1024, Fault::throw_on_worker, 3, 0, 99,
                  no_memory, "mybackup", 2 * M},
        FaultCase{"cut_of_a_stream_out_of_memory_on_a_worker", Mode::cut_stream, 12 * M, 1024, Fault::throw_on_worker, 7,
                  0, 99, no_memory, "mybackup", 6 * M},
        FaultCase{"join_out_of_memory_on_a_worker", Mode::join, 20 * M, 4096, Fault::throw_on_worker, 2, 0, 99, no_memory,
                  "mybackup.2", 0},
        // Buffers refused to the workers: the join goes on with those the main thread made.
        FaultCase{"join_with_no_buffer_for_the_workers", Mode::join, 20 * M, 1024, Fault::worker_buffers, 1, 0, 0, "", "",
                  0},
        // The same with short pieces, which the workers read in runs packed into a buffer:
        // a run that went on in the buffer of the one before took it past the piece being
        // written, and with a pool that could not grow the join waited for ever.
        FaultCase{"join_of_short_pieces_with_no_buffer_for_the_workers", Mode::join, 20 * M, 64, Fault::worker_buffers, 1,
                  0, 0, "", "", 0}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace zarp_test
