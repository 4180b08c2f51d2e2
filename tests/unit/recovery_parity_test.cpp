// The encoder: the recovery pieces it writes hold the header and the parity the manual page
// defines, in memory or in the files, however the bytes arrive and from however many
// threads at once; misuse and failing files are values, never a wrong recovery piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "recovery/crc32.h"
#include "recovery/parity.h"
#include "recovery/recovery_header.h"
#include "unit/recovery_package.h"

namespace {

using zarp::GroupParity;
using zarp::ParityFailure;
using zarp::ParityStorage;
using zarp_test::Bytes;
using zarp_test::RecoveryPackage;

// The result goes into traces and into gtest parameter names. It has to stay letters, digits or
// underscores, because the ParityThreads and ParityMisuse suites hand it to gtest as it is,
// without the replacement that the ParityFormula suite makes.
const char* storage_name(ParityStorage storage)
{
    return storage == ParityStorage::memory ? "memory" : "files";
}

// Every recovery piece of `package` holds a sound header for its place, exactly the
// reference parity of its group, and that parity's CRC after it.
void expect_recovery_pieces(const RecoveryPackage& package)
{
    // Groups and indices both count from 1, as in the pieces' file names. The expected parity
    // comes from the package's source in memory, not from the data files, so the check does not
    // lean on anything read back from the cut. A failed ASSERT leaves this function at the first
    // bad piece, but not the test that called it.
    const zarp::GroupLayout& layout = package.layout;
    for (int g = 1; g <= layout.group_count(); ++g) {
        const std::vector<Bytes> pieces = package.group_pieces(g);
        for (int r = 1; r <= layout.recovery_count; ++r) {
            SCOPED_TRACE("group " + std::to_string(g) + " index " + std::to_string(r));
            const Bytes file = zarp_test::read_file(package.recovery_path(g, r));
            // The size has to hold before the slices below are taken: in a file shorter than
            // header and trailer together the iterators would cross. With an empty source the
            // parity length is 0 and the file is header and trailer alone.
            ASSERT_EQ(file.size(), zarp::recovery_header_size + layout.parity_length(g) + zarp::recovery_trailer_size);
            const Bytes parity(file.begin() + zarp::recovery_header_size, file.end() - zarp::recovery_trailer_size);
            const Bytes trailer(file.end() - zarp::recovery_trailer_size, file.end());
            const zarp::HeaderDecoding decoded = zarp::decode_recovery_header(file);
            ASSERT_EQ(decoded.problem, zarp::HeaderProblem::none);
            // Group, index and stamp all go into the expected header, so a sound header written to
            // the wrong file of the cut fails here.
            EXPECT_EQ(decoded.header, zarp::make_recovery_header(layout, g, r, RecoveryPackage::stamp, 0));
            // The CRC is computed over the parity as it stands in the file, so this check tells
            // whether trailer and parity agree, and the next one whether the parity itself is
            // right. Both are EXPECTs, so one run reports both.
            const zarp::RecoveryTrailerBytes crc = zarp::encode_recovery_trailer(zarp::crc32_of(parity));
            EXPECT_TRUE(trailer == Bytes(crc.begin(), crc.end())) << "the parity's CRC after it";
            EXPECT_TRUE(parity == zarp_test::reference_parity(layout.recovery_count, r, pieces)) << "the parity bytes differ";
        }
    }
}

// One shape of cut. The text in `what` also becomes part of the test's name, so two cases must
// still differ once their punctuation has been turned into underscores; gtest does not accept
// duplicate names in a suite.
struct FormulaCase {
    const char* what;
    int recovery_count;
    std::uint64_t piece_size;
    std::size_t source_size;
    std::size_t span;  // add() length
};
// gtest finds this overload by the argument's type and prints the case's words instead of a dump
// of the struct's bytes.
void PrintTo(const FormulaCase& c, std::ostream* out) { *out << c.what; }

class ParityFormula : public ::testing::TestWithParam<std::tuple<FormulaCase, ParityStorage>> {};

TEST_P(ParityFormula, RecoveryPiecesHoldTheDefinedParity)
{
    // The bindings refer into the parameter tuple, which gtest keeps for as long as the test runs,
    // so nothing is copied here.
    const auto& [c, storage] = GetParam();
    RecoveryPackage package(c.recovery_count, c.piece_size, c.source_size);
    package.cut(storage, c.span);
    expect_recovery_pieces(package);
}

// Seven shapes times two storages make 14 tests. The sizes are picked at the edges: 5 * 10000 -
// 1234 leaves a last piece of 8766 bytes, and 999 does not divide 10000, so each full piece ends
// in a span of 10 bytes; 11 * 5000 + 1 leaves a last piece of one byte; with N = 32 a group holds
// 256 - 32 = 224 pieces, so 230 pieces make groups of 224 and 6. For the empty source add() is not
// called at all and finish() alone makes the files.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParityFormula,
    ::testing::Combine(
        ::testing::Values(
            FormulaCase {"N 1, short last piece, odd spans", 1, 10000, 5 * 10000 - 1234, 999},
            FormulaCase {"N 3, spans of 1 byte", 3, 300, 4 * 300 + 17, 1},
            FormulaCase {"N 7, more rows than ISA-L updates at once", 7, 5000, 11 * 5000 + 1, 4096},
            FormulaCase {"N 32, two groups", 32, 64, 230 * 64 - 5, 64},
            FormulaCase {"N 2, pieces across stripes, spans across them", 2, 2621440 + 3, 3 * (2621440 + 3) - 100000, 777777},
            FormulaCase {"one short piece: parity as long as it", 2, 737280, 100000, 65536},
            FormulaCase {"empty source: header only", 3, 737280, 0, 4096}),
        ::testing::Values(ParityStorage::memory, ParityStorage::files)),
    [](const auto& case_info) {
        // gtest takes only letters, digits and underscores in a name, so "N 1, short last piece,
        // odd spans" in memory becomes "N_1__short_last_piece__odd_spans_memory". The storage at
        // the end keeps the two runs of one case apart.
        std::string name = std::string(std::get<0>(case_info.param).what) + "_" + storage_name(std::get<1>(case_info.param));
        for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Several threads add their own pieces at once, all at the same offsets in small spans so
// that they meet on every stripe: the recovery pieces are those one thread makes (which
// the formula's cases hold to the reference). A lost update, two read-modify-writes of one
// stripe at once, would show as a byte that differs.
class ParityThreads : public ::testing::TestWithParam<ParityStorage> {};

// Sixteen pieces of 1310720 bytes, the last 999 bytes shorter, are shared out by index: thread t
// takes pieces t and t + 8. Each piece thus belongs to one thread, and what the threads contend
// for is the parity they all update.
TEST_P(ParityThreads, GiveTheSameParityAsOneThread)
{
    const ParityStorage storage = GetParam();
    const int threads = 8;
    RecoveryPackage package(4, (1 << 20) + (1 << 18), 16 * ((1 << 20) + (1 << 18)) - 999);
    const zarp::GroupLayout& layout = package.layout;
    // The test opens files for group 1 and adds the pieces of group 1 alone, so a shape that
    // spilled into a second group would leave finish() with a source it was not fully given.
    ASSERT_EQ(layout.group_count(), 1);
    // The same sizes and the same default seed give the same source bytes, while the package has
    // its own folder, so the two sets of recovery files do not collide.
    RecoveryPackage one_thread(layout.recovery_count, layout.piece_size, layout.source_size);
    // An ASSERT that fails inside cut() returns from cut() alone. The macro carries the stop over
    // to this test, which would otherwise compare against files that were not finished.
    ASSERT_NO_FATAL_FAILURE(one_thread.cut(ParityStorage::memory, 1 << 20));
    std::vector<int> files;
    for (int r = 1; r <= layout.recovery_count; ++r) {
        files.push_back(::open(package.recovery_path(1, r).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
        ASSERT_GE(files.back(), 0);
    }
    // One encoder is shared by all the workers, so add() runs on it from eight threads at once
    // with no lock on the test's side.
    GroupParity parity(layout.recovery_count, layout.piece_size, 1, files, storage);
    const std::vector<Bytes> pieces = package.group_pieces(1);
    // A starting gate: each worker counts itself in and yields until all eight are there. Without
    // it the first threads could be done with their pieces before the last had started, and the
    // updates would hardly meet.
    std::atomic<int> ready {0};
    std::atomic<bool> all_added {true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Seeding by thread number gives the threads different span lengths, from 1000 to 8999
            // bytes, that are the same on each run. What still varies between runs is how the
            // threads interleave.
            std::mt19937 spans(static_cast<unsigned>(t));
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            for (std::size_t i = static_cast<std::size_t>(t); i < pieces.size(); i += threads) {
                for (std::size_t at = 0; at < pieces[i].size();) {
                    const std::size_t count = std::min<std::size_t>(1000 + spans() % 8000, pieces[i].size() - at);
                    // A worker only notes the failure in the atomic flag; the main thread asserts
                    // on it after the join, since an ASSERT in the lambda would end that worker
                    // and not the test.
                    if (!parity.add(static_cast<int>(i), at, {pieces[i].data() + at, count})) all_added = false;
                    at += count;
                }
            }
        });
    }
    // finish() must come after the last add(), and the joins guarantee that. They also make the
    // workers' writes visible to this thread before it reads the flag and finishes the parity.
    for (std::thread& worker : workers) worker.join();
    ASSERT_TRUE(all_added.load());
    ASSERT_TRUE(parity.finish(layout.source_size, RecoveryPackage::stamp));
    for (int fd : files) ASSERT_EQ(::close(fd), 0);
    // Whole files are compared, headers and trailers included. They can be equal because both cuts
    // have the same layout, group and stamp.
    for (int r = 1; r <= layout.recovery_count; ++r)
        EXPECT_TRUE(zarp_test::read_file(package.recovery_path(1, r)) == zarp_test::read_file(one_thread.recovery_path(1, r)))
            << "recovery piece " << r << " differs";
}

INSTANTIATE_TEST_SUITE_P(Storages, ParityThreads, ::testing::Values(ParityStorage::memory, ParityStorage::files),
                         [](const auto& case_info) { return std::string(storage_name(case_info.param)); });

// A group of three pieces of 100 bytes and a short one of 40, N = 2, with its two recovery
// files, for the misuse cases.
class ParityMisuse : public ::testing::TestWithParam<ParityStorage> {
protected:
    // 340 bytes in pieces of 100 give four pieces, indices 0 to 3, the last of 340 - 300 = 40
    // bytes. The encoder is told the piece size when it is made but the source size only at
    // finish(), and several cases below turn on that.
    static constexpr std::uint64_t piece_size = 100;
    static constexpr std::uint64_t source_size = 340;

    void SetUp() override
    {
        for (int r = 1; r <= 2; ++r) {
            files_.push_back(::open((folder_ / ("p.R" + std::to_string(r))).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
            ASSERT_GE(files_.back(), 0);
        }
        // This encoder is for the tests that take a group through to its finish. The others make
        // their own encoders on the same two descriptors.
        parity_ = std::make_unique<GroupParity>(2, piece_size, 1, files_, GetParam());
    }
    // The descriptors belong to the fixture: the encoder is handed them open and leaves the
    // closing to its caller.
    void TearDown() override
    {
        for (int fd : files_) EXPECT_EQ(::close(fd), 0);
    }
    // Every byte of every piece once, but `skip` (a piece index) not at all.
    void add_all(int skip = -1)
    {
        // The pieces all get the same pattern bytes, which is enough here because these tests look
        // at results and failure kinds and not at the parity. With the default of -1 no index
        // matches and nothing is skipped.
        for (int i = 0; i < 4; ++i) {
            if (i == skip) continue;
            ASSERT_TRUE(parity_->add(i, 0, std::span(bytes_).first(i == 3 ? 40 : 100)));
        }
    }

    // Members are destroyed in reverse order, so the encoder goes before the folder that holds its
    // files. The descriptors are closed earlier still, in TearDown().
    zarp_test::TempFolder folder_;
    std::vector<int> files_;
    std::unique_ptr<GroupParity> parity_;
    Bytes bytes_ = zarp_test::pattern_bytes(100);
};

TEST_P(ParityMisuse, CallsOutsideThePieceAreRefusedAndStopTheGroup)
{
    struct BadAdd {
        const char* what;
        int index;
        std::uint64_t offset;
        std::size_t count;
    };
    // Each case steps just over one bound. With N = 2 a group holds at most 254 pieces, so 254 is
    // the first index too high; 50 + 51 = 101 is one byte past the piece; offset 101 is refused
    // even with no bytes to add; and UINT64_MAX + 1 wraps to 0, so a plain test of offset + count
    // against the piece size would let it through.
    const BadAdd cases[] = {
        {"index -1", -1, 0, 1},
        {"index 254, past the group", 254, 0, 1},
        {"a span over the piece's end", 0, 50, 51},
        {"an offset past the piece", 0, 101, 0},
        {"an offset near 2^64", 0, UINT64_MAX, 1},
    };
    for (const BadAdd& c : cases) {
        SCOPED_TRACE(c.what);
        // A new encoder for each case, because a failure sticks: the good call further down is
        // refused on account of the bad one before it.
        GroupParity parity(2, piece_size, 1, files_, GetParam());
        EXPECT_FALSE(parity.add(c.index, c.offset, std::span(bytes_).first(c.count)));
        EXPECT_EQ(parity.failure().kind, ParityFailure::Kind::bad_call);
        EXPECT_EQ(parity.failure().piece_index, c.index);
        EXPECT_FALSE(parity.add(0, 0, std::span(bytes_).first(10))) << "a later good call";
        EXPECT_FALSE(parity.finish(source_size, 1));
        EXPECT_TRUE(parity.headers().empty());
    }
}

TEST_P(ParityMisuse, APieceGivenWronglyIsFoundAtTheFinish)
{
    struct WrongBytes {
        const char* what;
        std::function<void(GroupParity&)> extra;
        int skip;
        int piece_index;
    };
    // All these calls stay within the piece size and the 254 indices a group may have, so they can
    // be told wrong only once finish() learns the source size. Piece 2 gets 101 bytes instead of
    // 100, piece 3 gets 41 instead of 40, and index 4 does not exist in a source of four pieces.
    const WrongBytes cases[] = {
        {"a piece missing", nullptr, 1, 1},
        {"a byte given twice", [this](GroupParity& p) { (void)p.add(2, 99, std::span(bytes_).first(1)); }, -1, 2},
        {"a byte past the short piece's end", [this](GroupParity& p) { (void)p.add(3, 40, std::span(bytes_).first(1)); }, -1, 3},
        {"a piece the group does not hold", [this](GroupParity& p) { (void)p.add(4, 0, std::span(bytes_).first(1)); }, -1, 4},
    };
    for (const WrongBytes& c : cases) {
        SCOPED_TRACE(c.what);
        parity_ = std::make_unique<GroupParity>(2, piece_size, 1, files_, GetParam());
        add_all(c.skip);
        // An empty std::function throws when it is called, and the case of the missing piece has
        // none to call.
        if (c.extra) c.extra(*parity_);
        EXPECT_FALSE(parity_->finish(source_size, 1));
        EXPECT_EQ(parity_->failure().kind, ParityFailure::Kind::wrong_piece_bytes);
        EXPECT_EQ(parity_->failure().piece_index, c.piece_index);
    }
}

TEST_P(ParityMisuse, FinishTakesOnlyASourceThatHasTheGroupAndOnlyOnce)
{
    add_all();
    // Neither this encoder nor the next is given any bytes, yet both report bad_layout and not
    // wrong_piece_bytes: the layout is judged before the pieces' byte counts.
    GroupParity second(2, piece_size, 2, files_, GetParam());
    EXPECT_FALSE(second.finish(source_size, 1));
    EXPECT_EQ(second.failure().kind, ParityFailure::Kind::bad_layout) << "340 bytes make one group";
    GroupParity too_many(2, 1, 1, files_, GetParam());
    EXPECT_FALSE(too_many.finish(65536, 1));
    EXPECT_EQ(too_many.failure().kind, ParityFailure::Kind::bad_layout) << "65536 pieces overflow the header";

    ASSERT_TRUE(parity_->finish(source_size, 1));
    EXPECT_EQ(parity_->headers().size(), 2u);
    // A second finish() is a misuse even after a good one, and it replaces the clean state with a
    // bad_call failure.
    EXPECT_FALSE(parity_->finish(source_size, 1));
    EXPECT_EQ(parity_->failure().kind, ParityFailure::Kind::bad_call);
}

TEST_P(ParityMisuse, AShapeOutsideTheBoundsIsRefused)
{
    const std::vector<int> three {files_[0], files_[1], files_[1]};
    struct BadShape {
        const char* what;
        int recovery_count;
        std::uint64_t piece_size;
        int group;
        std::vector<int> files;
    };
    // Each row breaks one rule and keeps the others: N 0 comes with no files and N 33 with 33, so
    // the file count matches and N alone is at fault. The constructor has no result to return, so
    // the refusal shows at the first add().
    const BadShape cases[] = {
        {"N 0", 0, 100, 1, {}},
        {"N 33", 33, 100, 1, std::vector<int>(33, files_[0])},
        {"pieces of 0 bytes", 2, 0, 1, files_},
        {"group 0", 2, 100, 0, files_},
        {"three files for N 2", 2, 100, 1, three},
    };
    for (const BadShape& c : cases) {
        SCOPED_TRACE(c.what);
        GroupParity parity(c.recovery_count, c.piece_size, c.group, c.files, GetParam());
        EXPECT_FALSE(parity.add(0, 0, std::span(bytes_).first(1)));
        EXPECT_EQ(parity.failure().kind, ParityFailure::Kind::bad_call);
    }
}

INSTANTIATE_TEST_SUITE_P(Storages, ParityMisuse, ::testing::Values(ParityStorage::memory, ParityStorage::files),
                         [](const auto& case_info) { return std::string(storage_name(case_info.param)); });

// Recovery files that cannot be written: the failure names the recovery piece and the
// system's error, from add() for the files' storage, from finish() for the memory's.
TEST(ParityFiles, AReadOnlyRecoveryPieceFailsWithItsError)
{
    for (ParityStorage storage : {ParityStorage::memory, ParityStorage::files}) {
        SCOPED_TRACE(storage_name(storage));
        zarp_test::TempFolder folder;
        // Both files are made beforehand, since opening for reading does not create one. The fault
        // lies in the descriptor's mode and not in the file's permissions, so it also shows when
        // the tests run as root.
        zarp_test::write_file(folder / "p.R1", {});
        zarp_test::write_file(folder / "p.R2", {});
        const int writable = ::open((folder / "p.R1").c_str(), O_RDWR);
        const int read_only = ::open((folder / "p.R2").c_str(), O_RDONLY);
        ASSERT_GE(writable, 0);
        ASSERT_GE(read_only, 0);
        GroupParity parity(2, 4096, 1, {writable, read_only}, storage);
        const Bytes bytes = zarp_test::pattern_bytes(4096);
        const bool added = parity.add(0, 0, bytes);
        // In memory add() does not touch the files and succeeds; with the parity in the files it
        // has to write to the second descriptor at once and fails.
        EXPECT_EQ(added, storage == ParityStorage::memory);
        EXPECT_FALSE(parity.finish(4096, 1));
        EXPECT_EQ(parity.failure().kind, ParityFailure::Kind::file_error);
        EXPECT_EQ(parity.failure().recovery_index, 2);
        EXPECT_EQ(parity.failure().error_number, EBADF);
        EXPECT_EQ(::close(writable), 0);
        EXPECT_EQ(::close(read_only), 0);
    }
}

// A file size limit, which needs no privileges, stands for a full disk: the write that
// crosses it fails with EFBIG once SIGXFSZ is ignored. In a child, which the limit binds;
// the child's exit status is the failure's errno, or 100 + the step that went wrong.
TEST(ParityFiles, AWriteOverTheFileSizeLimitIsAFailureNotAShortPiece)
{
    for (ParityStorage storage : {ParityStorage::memory, ParityStorage::files}) {
        SCOPED_TRACE(storage_name(storage));
        zarp_test::TempFolder folder;
        const std::string path = folder / "p.R1";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The signal's default action would kill the child before write() could return an
            // error.
            std::signal(SIGXFSZ, SIG_IGN);
            // The limit falls inside the 300000 bytes of parity. A write that starts below it may
            // come back short, and the one after it then fails with EFBIG, so the encoder has to
            // carry on after a short write to see the error.
            const rlimit cap {100000, 100000};
            // _exit() leaves without running destructors or exit handlers, which belong to the
            // parent's copy of the test. The codes from 101 up stay clear of EFBIG, which is 27 on
            // Linux.
            if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(101);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            if (fd < 0) ::_exit(102);
            GroupParity parity(1, 300000, 1, {fd}, storage);
            const Bytes bytes = zarp_test::pattern_bytes(300000);
            const bool added = parity.add(0, 0, bytes);
            if (added != (storage == ParityStorage::memory)) ::_exit(103);
            if (parity.finish(300000, 1)) ::_exit(104);
            if (parity.failure().kind != ParityFailure::Kind::file_error || parity.failure().recovery_index != 1) ::_exit(105);
            ::_exit(parity.failure().error_number);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    }
}

// A fold of the files' storage whose scratch memory cannot be had (ulimit -v) fails with
// no_memory, and a fold after it returns: the allocation threw, with the stripe's lock taken,
// and the cut's worker then waited for ever on its own lock at its next fold. In a child
// whose address space ends just above what it uses (the sanitizer builds cannot run so);
// its exit status is 0, or 100 + the step that went wrong.
TEST(ParityFiles, AFoldWithoutMemoryFailsAndTheNextFoldReturns)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer builds reserve terabytes of address space for their shadow memory";
#endif
    zarp_test::TempFolder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);  // a fold that waits for ever ends the child by its signal
        std::vector<int> files;
        for (int r = 1; r <= 4; ++r) {
            const int fd = ::open((folder / ("p.R" + std::to_string(r))).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            if (fd < 0) ::_exit(101);
            files.push_back(fd);
        }
        GroupParity parity(4, 4 << 20, 1, files, ParityStorage::files);
        const Bytes bytes = zarp_test::pattern_bytes(256 << 10);
        std::size_t pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = pages * 4096 + (64 << 10);
        const rlimit cap {limit, limit};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(102);
        // What the heap holds free from the tests before is taken too, so that no free
        // chunk can give the fold its scratch.
        void* taken = nullptr;  // a chain through the blocks, kept to the child's end
        for (int n = 0; n < 1000000; ++n) {
            void** block = static_cast<void**>(std::malloc(16 << 10));
            if (block == nullptr) break;
            *block = taken;
            taken = block;
        }
        asm volatile("" : : "r"(taken) : "memory");
        try {
            if (parity.add(0, 0, bytes)) ::_exit(103);
            if (parity.failure().kind != ParityFailure::Kind::no_memory) ::_exit(104);
            if (parity.add(1, 0, bytes)) ::_exit(105);
        } catch (...) {
            ::_exit(106);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The memory storage reserves N blocks of the piece size but the pages cost nothing until
// the parity reaches them: a tiny source cut into 256 MiB pieces stays small.
TEST(ParityMemory, OnlyThePagesTheParityReachesAreResident)
{
    // Reads the resident size from /proc, so it works on Linux; if the line is not found the
    // result is -1, which the check of `before` catches.
    const auto resident_kib = [] {
        FILE* status = std::fopen("/proc/self/status", "r");
        long kib = -1;
        char line[256];
        while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
        if (status != nullptr) std::fclose(status);
        return kib;
    };
    zarp_test::TempFolder folder;
    const int fd = ::open((folder / "p.R1").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    const std::uint64_t piece_size = 256ull << 20;
    // One block of exactly 256 MiB is the largest that the default still keeps in memory, so the
    // test measures a case that the default really chooses.
    ASSERT_EQ(zarp::default_parity_storage(1, piece_size), ParityStorage::memory);
    const long before = resident_kib();
    ASSERT_GT(before, 0);
    {
        GroupParity parity(1, piece_size, 1, {fd}, ParityStorage::memory);
        const Bytes bytes = zarp_test::pattern_bytes(5000);
        ASSERT_TRUE(parity.add(0, 0, bytes));
        // Measured while the encoder still holds its block. Touching all of it would add 262144
        // KiB, four times the limit of 65536; 5000 bytes of parity need just a few pages, and the
        // rest of the margin absorbs other allocations.
        EXPECT_LT(resident_kib() - before, 64 * 1024) << "KiB resident for 5000 bytes of parity";
        ASSERT_TRUE(parity.finish(5000, 1));
    }
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(zarp_test::read_file(folder / "p.R1").size(), zarp::recovery_header_size + 5000 + zarp::recovery_trailer_size);
}

TEST(ParityStorageChoice, MemoryUpTo256MiBOfParity)
{
    // The measure is N times the piece size: 8 * 32 MiB is exactly 256 MiB and stays in memory, 9
    // * 32 MiB is 288 MiB and goes to the files, and so does a single block one byte over. The
    // last row needs its ull, as the product does not fit an int.
    EXPECT_EQ(zarp::default_parity_storage(2, 32767 * 1024), ParityStorage::memory);
    EXPECT_EQ(zarp::default_parity_storage(8, 32 << 20), ParityStorage::memory);
    EXPECT_EQ(zarp::default_parity_storage(9, 32 << 20), ParityStorage::files);
    EXPECT_EQ(zarp::default_parity_storage(1, (256 << 20) + 1), ParityStorage::files);
    EXPECT_EQ(zarp::default_parity_storage(32, 2147483647ull * 1024), ParityStorage::files);
}

}  // namespace
