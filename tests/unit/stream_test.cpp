// The stream under every copy: stdio's end-of-file indicator, every byte reaching the file
// whatever the chunks, and write failures shown at the write that flushes or at the close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <chrono>
#include <vector>

#include "os/page_buffer.h"
#include "os/stream.h"
#include "os/write_all.h"
#include "support/small_disk.h"
#include "support/test_files.h"

namespace zarp_test {
namespace {

using zarp::Stream;
using zarp::stream_buffer_size;

constexpr std::size_t buffer = stream_buffer_size;

std::size_t file_size(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

// Bytes of the disk the file takes, reserved or written.
std::size_t disk_bytes(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_blocks) * 512 : 0;
}

// --- Reading ---------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::size_t length;                // bytes in the file
    std::vector<std::size_t> requests;  // sizes asked for, repeated in turn
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class StreamReadsLikeStdio : public testing::TestWithParam<ReadCase> {};

// Every read, its count, its bytes and the end-of-file indicator after it, against fread and
// feof on the same file with the same sizes, up to two reads past the end.
TEST_P(StreamReadsLikeStdio, CountsBytesAndEndOfFileIndicator)
{
    const ReadCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder / "source";
    const Bytes content = pattern_bytes(c.length);
    write_file(path, content);

    Stream stream;
    ASSERT_TRUE(stream.open_read(path));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);

    std::size_t offset = 0;
    int reads_after_end = 0;
    for (std::size_t step = 0; reads_after_end < 2; ++step) {
        const std::size_t want = c.requests[step % c.requests.size()];
        Bytes ours(want, 0xEE);
        Bytes theirs(want, 0xEE);
        const std::size_t got = stream.read(ours);
        const std::size_t expected = std::fread(theirs.data(), 1, want, file);
        SCOPED_TRACE("read " + std::to_string(step) + " of " + std::to_string(want) + " bytes at " +
                     std::to_string(offset));
        ASSERT_EQ(got, expected);
        ASSERT_EQ(stream.eof(), std::feof(file) != 0);
        ASSERT_TRUE(std::equal(ours.begin(), ours.begin() + static_cast<long>(got),
                               content.begin() + static_cast<long>(offset)));
        offset += got;
        if (stream.eof()) ++reads_after_end;
    }
    EXPECT_EQ(offset, c.length);
    std::fclose(file);
    EXPECT_TRUE(stream.close());
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, StreamReadsLikeStdio,
    testing::Values(ReadCase{"empty", 0, {1024}},
                    ReadCase{"one_byte", 1, {1024}},
                    ReadCase{"one_block_short", 1023, {1024}},
                    ReadCase{"one_exact_block", 1024, {1024}},
                    ReadCase{"one_block_and_a_byte", 1025, {1024}},
                    ReadCase{"thirty_blocks", 30 * 1024, {1024}},
                    ReadCase{"buffer_less_one", buffer - 1, {1024}},
                    ReadCase{"exact_buffer", buffer, {1024}},
                    ReadCase{"buffer_and_a_byte", buffer + 1, {1024}},
                    ReadCase{"blocks_over_three_buffers", 3 * buffer + 1024, {1024}},
                    ReadCase{"record_sized", 40, {40}},
                    ReadCase{"short_record", 10, {40}},
                    ReadCase{"uneven_requests", 2 * buffer + 1000, {1000, 24, 3000, 1}},
                    ReadCase{"request_over_a_buffer", 2 * buffer + 5, {buffer + 1}}));

// stdio's indicator stays set: bytes added after the end has been met are not delivered.
TEST(StreamRead, EndOfFileStaysSetWhenTheFileGrowsAfterward)
{
    TempFolder folder;
    const std::string path = folder / "growing";
    write_file(path, pattern_bytes(1500));
    Stream stream;
    ASSERT_TRUE(stream.open_read(path));
    Bytes block(1024);
    EXPECT_EQ(stream.read(block), 1024u);
    EXPECT_EQ(stream.read(block), 476u);
    EXPECT_TRUE(stream.eof());

    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
    EXPECT_EQ(stream.read(block), 0u);
    EXPECT_TRUE(stream.eof());
}

// The modes clear errno before a read and take an early end with errno set for a failure.
TEST(StreamRead, TheEndAndAFailedReadAreToldApartByTheStreamNotByErrno)
{
    TempFolder folder;
    const std::string path = folder / "source";
    write_file(path, pattern_bytes(2048));
    Stream stream;
    ASSERT_TRUE(stream.open_read(path));
    Bytes block(1024);
    errno = EINTR;  // left over from anything earlier: it must not turn the end into a failure
    EXPECT_EQ(stream.read(block), 1024u);
    EXPECT_EQ(stream.read(block), 1024u);
    EXPECT_EQ(stream.read(block), 0u);
    EXPECT_TRUE(stream.eof());
    EXPECT_FALSE(stream.read_failed());

    // A folder opens for reading, and every read of it fails.
    Stream folder_stream;
    ASSERT_TRUE(folder_stream.open_read(folder.path()));
    errno = 0;
    EXPECT_EQ(folder_stream.read(block), 0u);
    EXPECT_TRUE(folder_stream.eof());
    EXPECT_TRUE(folder_stream.read_failed());
    EXPECT_EQ(folder_stream.error(), EISDIR);
}

int alarms_seen = 0;
void count_alarm(int) { ++alarms_seen; }

// A read that a signal interrupts (a handler installed without SA_RESTART, as a library or a
// debugger may leave one) is taken up again; the clean end that follows is the end, not a
// failure, although errno still says EINTR from the interrupted call.
TEST(StreamRead, AnInterruptedReadThenACleanEndIsNoFailure)
{
    TempFolder folder;
    const std::string path = folder / "pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    // The writer thread must not take the alarm: it goes to the reader, blocked in read(2).
    sigset_t alarm_only {};
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr), 0);
    std::thread writer([&] {
        int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        const Bytes head = pattern_bytes(100);
        (void)!::write(fd, head.data(), head.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(fd);
    });
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr), 0);

    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked read returns EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
    alarms_seen = 0;

    Stream stream;
    ASSERT_TRUE(stream.open_read(path));
    itimerval once {};
    once.it_value.tv_usec = 100'000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
    std::size_t delivered = 0;
    for (std::span<const unsigned char> bytes = stream.peek(); !bytes.empty(); bytes = stream.peek()) {
        delivered += bytes.size();
        stream.consume(bytes.size());
    }
    writer.join();
    sigaction(SIGALRM, &before, nullptr);

    EXPECT_EQ(alarms_seen, 1) << "the read was not interrupted: the case did not happen";
    EXPECT_FALSE(stream.read_failed());
    EXPECT_TRUE(stream.eof());
    EXPECT_EQ(delivered, 100u);
}

TEST(StreamOpen, FailuresSetErrnoAndCreatingEmptiesAnExistingFile)
{
    TempFolder folder;
    Stream stream;
    EXPECT_FALSE(stream.open_read(folder / "missing"));
    EXPECT_EQ(stream.error(), ENOENT);
    EXPECT_FALSE(stream.create_write(folder / "no-such-folder/piece.1"));
    EXPECT_EQ(stream.error(), ENOENT);
    EXPECT_FALSE(stream.is_open());

    const std::string path = folder / "old";
    write_file(path, pattern_bytes(5000));
    ASSERT_TRUE(stream.create_write(path));
    EXPECT_EQ(file_size(path), 0u);
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(file_size(path), 0u);
}

unsigned char* no_memory(std::size_t) { return nullptr; }

// A new file is made only when the stream can write it: one made and then given up for want
// of a buffer was left behind, named as its caller's (the cut's record).
TEST(StreamOpen, ANewFileWithoutMemoryForItsBufferIsNotMade)
{
    TempFolder folder;
    const std::string path = folder / "pk.CRC";
    const zarp::PageAllocate usual = zarp::page_allocate;
    zarp::page_allocate = no_memory;
    Stream stream;
    const bool created = stream.create_new(path);
    zarp::page_allocate = usual;
    EXPECT_FALSE(created);
    EXPECT_EQ(stream.error(), ENOMEM);
    EXPECT_FALSE(stream.is_open());
    EXPECT_FALSE(file_exists(path)) << "the file was made and left";
}

// --- Writing ---------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::size_t total;
    std::vector<std::size_t> chunks;  // sizes handed to write(), repeated in turn
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class StreamWrites : public testing::TestWithParam<WriteCase> {};

// What the writes handed over is the file after close, byte for byte. Before the close the
// file holds only whole buffers of small writes; a large one goes to the file at once.
TEST_P(StreamWrites, EveryByteReachesTheFileByTheClose)
{
    const WriteCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder / "out";
    const Bytes content = pattern_bytes(c.total, 7);

    Stream stream;
    ASSERT_TRUE(stream.create_write(path));
    std::size_t offset = 0;
    bool any_large = false;
    for (std::size_t step = 0; offset < c.total; ++step) {
        const std::size_t n = std::min(c.chunks[step % c.chunks.size()], c.total - offset);
        ASSERT_TRUE(stream.write(std::span<const unsigned char>(content.data() + offset, n)));
        offset += n;
        any_large = any_large || n >= zarp::write_call_size;
        if (!any_large) {
            ASSERT_EQ(file_size(path) % buffer, 0u) << "after " << offset << " bytes";
        }
        ASSERT_LE(file_size(path), offset);
    }
    ASSERT_TRUE(stream.close());
    EXPECT_EQ(read_file(path), content);
}

// A large span that lies at the page offset it will have in the file (a read buffer's run of
// blocks) reaches the file at once, without waiting in the buffer; one shifted against the
// page waits there, placed at its page offset, and still reaches the file whole.
TEST(StreamWrite, ALargeSpanInStepWithThePageGoesStraightToTheFile)
{
    TempFolder folder;
    const std::string path = folder / "out";
    constexpr std::size_t span = 2 * zarp::write_call_size;
    auto* memory = static_cast<unsigned char*>(std::aligned_alloc(zarp::page_size, span + zarp::page_size));
    ASSERT_NE(memory, nullptr);
    const Bytes content = pattern_bytes(span + 100, 21);
    std::copy(content.begin(), content.end(), memory);

    Stream stream;
    ASSERT_TRUE(stream.create_write(path));
    ASSERT_TRUE(stream.write(std::span<const unsigned char>(memory, span)));
    EXPECT_EQ(file_size(path), span) << "an aligned span waited in the buffer";
    // The file now ends on a page boundary; a span starting 100 bytes into a page is not in step.
    ASSERT_TRUE(stream.write(std::span<const unsigned char>(memory + 100, span)));
    EXPECT_EQ(file_size(path), span) << "a shifted span went out without the buffer";
    ASSERT_TRUE(stream.close());
    Bytes expected(content.begin(), content.begin() + span);
    expected.insert(expected.end(), content.begin() + 100, content.begin() + 100 + span);
    EXPECT_EQ(read_file(path), expected);
    std::free(memory);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, StreamWrites,
    testing::Values(WriteCase{"nothing", 0, {1024}},
                    WriteCase{"one_byte", 1, {1024}},
                    WriteCase{"blocks_to_an_exact_buffer", buffer, {1024}},
                    WriteCase{"blocks_over_three_buffers", 3 * buffer + 5, {1024}},
                    WriteCase{"uneven_chunks", 2 * buffer + 77, {1000, 24, 3001, 1}},
                    WriteCase{"chunks_larger_than_the_buffer", 5 * buffer + 3, {2 * buffer + 1}}));

// /dev/full takes nothing, so the first write(2) of the stream fails. The blocks that fit
// the buffer are taken; the one that needs it written out fails, and so does every later
// one; the close reports the failure too.
TEST(StreamWrite, AFullDiskShowsAtTheWriteThatFlushes)
{
    Stream stream;
    if (!stream.create_write("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    Bytes block = pattern_bytes(1024);
    for (std::size_t i = 0; i < buffer / 1024; ++i) ASSERT_TRUE(stream.write(block)) << "block " << i;
    errno = 0;
    EXPECT_FALSE(stream.write(block));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(stream.write(block));
    EXPECT_FALSE(stream.close());
}

TEST(StreamWrite, AFullDiskShowsAtTheCloseWhenOnlyATailWasBuffered)
{
    Stream stream;
    if (!stream.create_write("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    EXPECT_TRUE(stream.write(pattern_bytes(100)));
    errno = 0;
    EXPECT_FALSE(stream.close());
    EXPECT_EQ(errno, ENOSPC);
}

// What one write and the close report in a child process whose files may not grow past
// `limit` bytes (SIGXFSZ ignored, so the system call fails with EFBIG instead).
struct LimitedRun {
    int failed_block = -1;  // index of the first write() that returned false, -1 for none
    int write_errno = 0;
    bool closed = false;
    int close_errno = 0;
};

LimitedRun write_blocks_under_limit(const std::string& path, long limit, std::size_t blocks)
{
    int channel[2];
    if (::pipe(channel) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit cap {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ::setrlimit(RLIMIT_FSIZE, &cap);
        LimitedRun run;
        Stream stream;
        if (stream.create_write(path)) {
            Bytes block = pattern_bytes(1024, 3);
            for (std::size_t i = 0; i < blocks && run.failed_block < 0; ++i) {
                if (!stream.write(block)) {
                    run.failed_block = static_cast<int>(i);
                    run.write_errno = errno;
                }
            }
            run.closed = stream.close();
            run.close_errno = errno;
        }
        (void)!::write(channel[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(channel[1]);
    LimitedRun run;
    if (::read(channel[0], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) run.failed_block = -2;
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return run;
}

// A real file that fills up: the limit falls inside the second buffer, so the write that
// flushes it stores what fits and then fails; the first megabyte and the stored part stay,
// and no more of the disk than that.
TEST(StreamWrite, AFileThatFillsUpInsideABufferFailsAtThatFlushAndKeepsWhatFit)
{
    TempFolder folder;
    const std::string path = folder / "limited";
    const long limit = static_cast<long>(buffer + buffer / 2);
    LimitedRun run = write_blocks_under_limit(path, limit, 3 * buffer / 1024);
    EXPECT_EQ(run.failed_block, static_cast<int>(2 * buffer / 1024));
    EXPECT_EQ(run.write_errno, EFBIG);
    EXPECT_FALSE(run.closed);
    EXPECT_EQ(file_size(path), static_cast<std::size_t>(limit));
    EXPECT_LE(disk_bytes(path), static_cast<std::size_t>(limit) + 4096);
    Bytes expected;
    Bytes block = pattern_bytes(1024, 3);
    while (expected.size() < static_cast<std::size_t>(limit)) expected.insert(expected.end(), block.begin(), block.end());
    expected.resize(static_cast<std::size_t>(limit));
    EXPECT_EQ(read_file(path), expected);
}

TEST(StreamWrite, AFileWhoseBufferedTailDoesNotFitFailsAtTheClose)
{
    TempFolder folder;
    const std::string path = folder / "limited";
    const long limit = static_cast<long>(buffer + 100);
    LimitedRun run = write_blocks_under_limit(path, limit, buffer / 1024 + 1);
    EXPECT_EQ(run.failed_block, -1);
    EXPECT_FALSE(run.closed);
    EXPECT_EQ(run.close_errno, EFBIG);
    EXPECT_EQ(file_size(path), static_cast<std::size_t>(limit));
}

// A full filesystem, where the stream's reservation of a whole buffer fails first: the
// writes that follow still store what fits and report the full disk.
TEST(StreamWrite, AFullFilesystemKeepsWhatFitAndReportsNoSpace)
{
    TempFolder folder;
    SmallDisk disk(folder / "disk", buffer + buffer / 2);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const std::string path = folder / "disk/out";
    Stream stream;
    ASSERT_TRUE(stream.create_write(path));
    Bytes block = pattern_bytes(1024, 5);
    int failed_block = -1;
    int error_number = 0;
    for (std::size_t i = 0; i < 3 * buffer / 1024 && failed_block < 0; ++i) {
        if (!stream.write(block)) {
            failed_block = static_cast<int>(i);
            error_number = errno;
        }
    }
    EXPECT_EQ(failed_block, static_cast<int>(2 * buffer / 1024));
    EXPECT_EQ(error_number, ENOSPC);
    EXPECT_FALSE(stream.close());
    EXPECT_EQ(file_size(path), buffer + buffer / 2);
}

// --- The system's write(2) behaving as no local filesystem does on demand ------------------

struct ScriptedWrite {
    const char* name;
    std::vector<int> script;  // per write(2) call: -errno, 0 for "stored nothing, no error",
                              // or the percentage of the asked bytes really written; real
                              // writes after the script
    bool write_succeeds;
    int errno_after;          // when the write fails
    std::size_t file_bytes;   // in the file at the end
};

void PrintTo(const ScriptedWrite& c, std::ostream* out) { *out << c.name; }

std::vector<int> write_script;
std::size_t write_calls = 0;
std::size_t largest_write = 0;

ssize_t scripted_write(int fd, const void* bytes, std::size_t count)
{
    largest_write = std::max(largest_write, count);
    if (write_calls >= write_script.size()) return ::write(fd, bytes, count);
    const int step = write_script[write_calls++];
    if (step < 0) {
        errno = -step;
        return -1;
    }
    if (step == 0) return 0;
    return ::write(fd, bytes, count * static_cast<std::size_t>(step) / 100);
}

class StreamSystemWrite : public testing::TestWithParam<ScriptedWrite> {
protected:
    void SetUp() override
    {
        write_script = GetParam().script;
        write_calls = 0;
        largest_write = 0;
        zarp::system_write = scripted_write;
    }
    void TearDown() override { zarp::system_write = ::write; }
};

// Two buffers handed over as 1024-byte blocks: the flush of the first happens at the
// write of block 1024, within the script.
TEST_P(StreamSystemWrite, InterruptionsRetryAndPartialStoresAreReported)
{
    const ScriptedWrite& c = GetParam();
    TempFolder folder;
    const std::string path = folder / "out";
    const Bytes content = pattern_bytes(2 * buffer, 9);
    Stream stream;
    ASSERT_TRUE(stream.create_write(path));
    bool all_taken = true;
    int error_number = -1;
    for (std::size_t offset = 0; offset < content.size() && all_taken; offset += 1024) {
        errno = -1;  // the stream's own record of the failure counts, not what errno holds
        all_taken = stream.write(std::span<const unsigned char>(content.data() + offset, 1024));
        if (!all_taken) error_number = stream.error();
    }
    if (all_taken) {
        all_taken = stream.close();
    } else {
        EXPECT_FALSE(stream.close());
    }
    EXPECT_EQ(all_taken, c.write_succeeds);
    if (!c.write_succeeds) {
        EXPECT_EQ(error_number, c.errno_after);
    }
    EXPECT_EQ(file_size(path), c.file_bytes);
    Bytes stored = read_file(path);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), content.begin()));
    // Larger writes ran several times slower here (see stream_buffer_size).
    EXPECT_LE(largest_write, zarp::write_call_size);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, StreamSystemWrite,
    testing::Values(ScriptedWrite{"interrupted_then_written", {-EINTR, -EINTR}, true, 0, 2 * buffer},
                    ScriptedWrite{"written_in_parts", {25, 50, 100}, true, 0, 2 * buffer},
                    ScriptedWrite{"part_stored_then_nothing_and_no_error", {100, 50, 0}, false, 0,
                                  zarp::write_call_size * 3 / 2},
                    ScriptedWrite{"nothing_stored_and_no_error", {0}, false, 0, 0},
                    ScriptedWrite{"part_stored_then_no_space", {50, -ENOSPC}, false, ENOSPC,
                                  zarp::write_call_size / 2}));

// --- Closing -------------------------------------------------------------------------------

// The modes close both streams on every failure path, open or not.
TEST(StreamClose, ClosingAStreamNotOpenOrClosedAlreadySucceeds)
{
    TempFolder folder;
    Stream never_opened;
    EXPECT_TRUE(never_opened.close());

    Stream stream;
    ASSERT_TRUE(stream.create_write(folder / "out"));
    ASSERT_TRUE(stream.write(pattern_bytes(10)));
    EXPECT_TRUE(stream.close());
    EXPECT_TRUE(stream.close());
    EXPECT_FALSE(stream.write(pattern_bytes(10)));
    EXPECT_EQ(file_size(folder / "out"), 10u);
}

}  // namespace
}  // namespace zarp_test
