// The piece hasher: its digests equal a one-shot SHA-256 of each piece however the bytes
// arrive and however small its pool, its workers leave the signals to the main thread, and
// a cancelled or abandoned run ends without hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "check/piece_hasher.h"
#include "check/sha256.h"
#include "support/test_files.h"

namespace {

using zarp::HasherShape;
using zarp::PieceHasher;
using zarp_test::Bytes;

struct FeedCase {
    const char* what;
    std::vector<std::size_t> piece_sizes;  // bytes of pieces 1, 2, ...
    std::vector<std::size_t> add_sizes;    // add() lengths, used in turn
    HasherShape shape;
};
void PrintTo(const FeedCase& c, std::ostream* out) { *out << c.what; }

class HasherFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(HasherFeed, GivesEachPieceTheDigestOfItsBytes)
{
    const FeedCase& c = GetParam();
    std::vector<Bytes> pieces;
    for (std::size_t i = 0; i < c.piece_sizes.size(); ++i)
        pieces.push_back(zarp_test::pattern_bytes(c.piece_sizes[i], static_cast<unsigned>(i + 1)));

    PieceHasher hasher(c.shape);
    std::size_t next_add = 0;
    std::vector<unsigned char> reused;  // one buffer for every add, as the loops' block is
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        hasher.begin_piece(static_cast<int>(i + 1));
        for (std::size_t at = 0; at < pieces[i].size();) {
            std::size_t n = std::min(c.add_sizes[next_add++ % c.add_sizes.size()], pieces[i].size() - at);
            reused.assign(pieces[i].begin() + static_cast<std::ptrdiff_t>(at),
                          pieces[i].begin() + static_cast<std::ptrdiff_t>(at + n));
            hasher.add(reused);
            std::fill(reused.begin(), reused.end(), 0xEE);  // the hasher must have copied them
            at += n;
        }
        hasher.end_piece();
    }
    hasher.wait();

    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const int piece_no = static_cast<int>(i + 1);
        ASSERT_TRUE(hasher.has_digest(piece_no)) << "piece " << piece_no;
        EXPECT_EQ(zarp::sha256_hex(hasher.digest(piece_no)), zarp::sha256_hex(zarp::sha256_of(pieces[i])))
            << "piece " << piece_no;
    }
    EXPECT_FALSE(hasher.has_digest(static_cast<int>(pieces.size()) + 1));
    EXPECT_LE(hasher.workers_running(), c.shape.workers);
    EXPECT_GE(hasher.workers_running(), 1);
}

std::vector<std::size_t> many_small_pieces()
{
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 999; ++i) sizes.push_back((i * 37) % 3000);  // 0 to 2999 bytes
    return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, HasherFeed,
    ::testing::Values(
        // The loops' shape of feed: 1024-byte blocks, a short last block.
        FeedCase{"blocks_of_1024", {3 * 1024 * 1024 + 17, 1024 * 1024, 5000}, {1024}, zarp::default_hasher_shape()},
        FeedCase{"an_empty_piece_between_others", {4096, 0, 4096, 0}, {1024}, zarp::default_hasher_shape()},
        FeedCase{"a_single_empty_piece", {0}, {1024}, zarp::default_hasher_shape()},
        FeedCase{"999_small_pieces", many_small_pieces(), {1024, 1, 333}, {3, 4096, 4}},
        // Lengths that cross chunk boundaries at every offset, and adds larger than a chunk;
        // unaligned lengths take the streaming copy's head and tail paths.
        FeedCase{"uneven_adds_across_chunks", {1 << 20, 777777}, {1, 15, 16, 17, 1024, 4095, 4096, 10000},
                 {4, 4096, 3}},
        // One chunk and one worker: every add past the first chunk waits for the worker.
        FeedCase{"a_pool_of_one_chunk", {100000, 3, 100000}, {1024, 7}, {1, 1000, 1}},
        FeedCase{"chunks_of_one_byte", {5000, 1}, {3, 1024}, {2, 1, 2}}),
    [](const ::testing::TestParamInfo<FeedCase>& param_info) { return std::string(param_info.param.what); });

TEST(PieceHasher, StartsNoThreadForARunThatBeginsNoPiece)
{
    PieceHasher hasher;
    hasher.wait();
    EXPECT_EQ(hasher.workers_running(), 0);
    EXPECT_FALSE(hasher.has_digest(1));
}

// The threads of this process, by id, from /proc/self/task.
std::vector<std::string> thread_ids()
{
    std::vector<std::string> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (dirent* entry = ::readdir(tasks)) {
        std::string tid = entry->d_name;
        if (tid != "." && tid != "..") ids.push_back(tid);
    }
    ::closedir(tasks);
    return ids;
}

// The signal masks of the threads that are not in `earlier`, from /proc: "SigBlk:" as a
// 64-bit mask of signals 1 to 64.
std::vector<std::uint64_t> blocked_signals_of_threads_since(const std::vector<std::string>& earlier)
{
    std::vector<std::uint64_t> masks;
    for (const std::string& tid : thread_ids()) {
        if (std::find(earlier.begin(), earlier.end(), tid) != earlier.end()) continue;
        std::ifstream status("/proc/self/task/" + tid + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
    return masks;
}

std::uint64_t bit(int signal_number) { return std::uint64_t{1} << (signal_number - 1); }

TEST(PieceHasher, ItsWorkersBlockTheSignalsTheMainThreadHandles)
{
    // A runtime may start a thread of its own at the first thread the process makes
    // (ThreadSanitizer does): one made and joined here brings it up before the count.
    std::thread([] {}).join();
    const std::vector<std::string> earlier = thread_ids();
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);

    PieceHasher hasher({4, 1024, 64});
    const Bytes bytes = zarp_test::pattern_bytes(64 * 1024);
    for (int piece_no = 1; piece_no <= 8; ++piece_no) {
        hasher.begin_piece(piece_no);
        for (std::size_t at = 0; at < bytes.size(); at += 1024)
            hasher.add(std::span<const unsigned char>(bytes).subspan(at, 1024));
        hasher.end_piece();
    }
    hasher.wait();

    const std::vector<std::uint64_t> masks = blocked_signals_of_threads_since(earlier);
    ASSERT_EQ(masks.size(), static_cast<std::size_t>(hasher.workers_running()));
    ASSERT_FALSE(masks.empty());
    for (std::uint64_t mask : masks)
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGALRM, SIGUSR1, SIGCHLD, SIGPIPE})
            EXPECT_NE(mask & bit(signal_number), 0u) << "signal " << signal_number << " reaches a worker";

    // The main thread's own mask is as it was.
    sigset_t after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number)
        EXPECT_EQ(sigismember(&after, signal_number), sigismember(&before, signal_number)) << signal_number;
}

// A failed run stops in the middle of a piece, with chunks queued and the workers busy.
struct StopCase {
    const char* what;
    void (*stop)(std::unique_ptr<PieceHasher>& hasher);
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.what; }

class HasherStop : public ::testing::TestWithParam<StopCase> {};

// Runs in a child that an alarm ends, so a stop that hangs fails instead of holding up the
// tests; the child's exit status is the first check that failed.
TEST_P(HasherStop, EndsPromptlyInTheMiddleOfAPieceAndKeepsEarlierDigests)
{
    const StopCase& c = GetParam();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        auto hasher = std::make_unique<PieceHasher>(HasherShape {2, 4096, 8});
        const Bytes block = zarp_test::pattern_bytes(1024);
        hasher->begin_piece(1);
        for (int i = 0; i < 64; ++i) hasher->add(block);
        hasher->end_piece();
        hasher->wait();
        if (!hasher->has_digest(1)) ::_exit(1);
        const zarp::Sha256Digest first = hasher->digest(1);
        hasher->begin_piece(2);
        for (int i = 0; i < 2000; ++i) hasher->add(block);  // 2 MB through a pool of 32 KB
        c.stop(hasher);
        if (hasher) {
            // Stopped: the rest of the run is taken and dropped, and nothing waits.
            hasher->add(block);
            hasher->end_piece();
            hasher->begin_piece(3);
            hasher->wait();
            if (hasher->has_digest(2) || hasher->has_digest(3)) ::_exit(2);
            if (!hasher->has_digest(1) || hasher->digest(1) != first) ::_exit(3);
            if (hasher->workers_running() != 0) ::_exit(4);
            hasher.reset();
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, HasherStop,
    ::testing::Values(StopCase{"cancel", [](std::unique_ptr<PieceHasher>& h) { h->cancel(); }},
                      StopCase{"cancel_twice", [](std::unique_ptr<PieceHasher>& h) { h->cancel(); h->cancel(); }},
                      StopCase{"destroyed_without_cancel", [](std::unique_ptr<PieceHasher>& h) { h.reset(); }}),
    [](const ::testing::TestParamInfo<StopCase>& param_info) { return std::string(param_info.param.what); });

}  // namespace

namespace {

// Open descriptors of this process, to show that every file handed over is closed.
int open_descriptors()
{
    int count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder) != nullptr) ++count;
        ::closedir(folder);
    }
    return count;
}

// Pieces read back from files by the workers, mixed with pieces fed by the loop: each
// digest is that of the piece's bytes, a file that ends before the bytes it was handed
// with gets none, and every descriptor is closed, also when the run is cancelled with
// files still queued.
TEST(PieceHasher, HashesFilesReadBackAndClosesEveryDescriptor)
{
    zarp_test::TempFolder folder;
    const std::vector<std::size_t> sizes = {0, 1, 64 * 1024, 3 * 1024 * 1024 + 17, 5000};
    std::vector<Bytes> contents;
    const int before = open_descriptors();
    {
        PieceHasher hasher;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            contents.push_back(zarp_test::pattern_bytes(sizes[i], static_cast<unsigned>(i)));
            const int piece_no = static_cast<int>(i) + 1;
            if (i == 2) {  // fed by the loop, between files
                hasher.begin_piece(piece_no);
                hasher.add(contents[i]);
                hasher.end_piece();
                continue;
            }
            const std::string path = folder / ("piece." + std::to_string(piece_no));
            zarp_test::write_file(path, contents[i]);
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            hasher.hash_file(piece_no, fd, static_cast<std::int64_t>(sizes[i]));
        }
        // Handed over as longer than it is: the file ended early, so no digest.
        const std::string short_path = folder / "piece.6";
        zarp_test::write_file(short_path, zarp_test::pattern_bytes(100));
        int fd = ::open(short_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        hasher.hash_file(6, fd, 200);
        hasher.wait();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const int piece_no = static_cast<int>(i) + 1;
            ASSERT_TRUE(hasher.has_digest(piece_no)) << "piece " << piece_no;
            EXPECT_EQ(hasher.digest(piece_no), zarp::sha256_of(contents[i])) << "piece " << piece_no;
        }
        EXPECT_FALSE(hasher.has_digest(6));
    }
    EXPECT_EQ(open_descriptors(), before) << "a file handed to the hasher stayed open";

    // Cancelled with small files still queued for a worker: they are closed too.
    {
        PieceHasher hasher;
        for (int piece_no = 1; piece_no <= 40; ++piece_no) {
            const std::string path = folder / ("small." + std::to_string(piece_no));
            zarp_test::write_file(path, zarp_test::pattern_bytes(4096, static_cast<unsigned>(piece_no)));
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            hasher.hash_file(piece_no, fd, 4096);
        }
        hasher.cancel();
    }
    EXPECT_EQ(open_descriptors(), before) << "a queued file stayed open after cancel()";
}

}  // namespace
