// The copy on several threads through the built binary, where only the real system can do
// the harm: a process limit that lets no thread start, an address space too small for the
// run, and a piece rewritten in place while a join reads ahead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/other_user.h"
#include "support/package_files.h"
#include "support/run_zarp.h"
#include "support/screen_text.h"
#include "support/sha256sum.h"
#include "support/test_files.h"
#include "support/tmux_session.h"
#include "support/unnamed_output.h"
#include "support/work_folder_test.h"
#include "support/zarp_process.h"

namespace zarp_test {
namespace {

constexpr std::size_t K = 1024;
constexpr std::size_t M = 1024 * 1024;

class EngineTest : public WorkFolderTest {
protected:
    // Row `number` of the run's first screen.
    static std::string row(const ZarpRun& run, int number) { return first_screen(run)[static_cast<std::size_t>(number - 1)]; }

    // Whether this build starts under an address-space limit: the sanitizer builds reserve
    // terabytes of it for their shadow memory.
    static bool runs_under_ulimit_v() { return run_zarp_in_bash("ulimit -v 40000 && exec \"$1\" --version").status == 0; }

    // `cut` (the arguments after `zarp -q`, in the work folder) under `ulimit -v limit`; the
    // pieces it made are removed after it.
    ZarpRun cut_under_ulimit_v(int limit, const std::string& cut)
    {
        RunOptions options;
        options.folder = work_;
        options.timeout_seconds = 60;
        ZarpRun run = run_zarp_in_bash("ulimit -v " + std::to_string(limit) + " && exec \"$1\" -q " + cut, options);
        for (const std::string& name : folder_names(work_))
            if (name.rfind("pk.", 0) == 0) ::unlink(at(name).c_str());
        return run;
    }
};

// A process limit at the user's own count of processes: no thread can start (root is not
// bound by it, so a run as root goes as the unprivileged user). Both modes do the work on
// the main thread alone, and it is the same work.
TEST_F(EngineTest, WithNoThreadToStartBothModesDoTheSameWork)
{
    if (!have_sha256sum()) GTEST_SKIP() << "no sha256sum on this machine";
    share_with_other_users();
    const Bytes source = pattern_bytes(16 * M + 5 * K, 61);  // 17 pieces of 1M: workers wanted
    write_file(at("src"), source);
    ASSERT_EQ(::chmod(at("src").c_str(), 0644), 0);
    RunOptions options;
    options.process_limit = 1;
    if (::geteuid() == 0) options.as_user = nobody_uid;

    const ZarpRun cut = zarp({"f", "src", "pk", "1024"}, options);
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(row(cut, 12), "  Checksums written to file: pk.sha256");
    EXPECT_EQ(run_tool_in(work_, {"sha256sum", "-c", "--quiet", "pk.sha256"}).status, 0);

    ASSERT_EQ(::unlink(at("src").c_str()), 0);
    const ZarpRun join = zarp({"d", "pk", "src"}, options);
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(row(join, 12), "  Content checked: the 17 pieces agree with pk.sha256.");
    EXPECT_EQ(read_file(at("src")), source);
}

// A cut of standard input whose stream gets no buffer fails for want of memory: the stream
// had closed its descriptor, and the cut then asked the closed one for its status and said
// "-: Bad file descriptor" (ulimit -v 5000 to 6300). Each limit of a range, as the one that
// bites moves with the build; every run checks out or names memory.
TEST_F(EngineTest, AStreamCutInALittleAddressSpaceFailsForMemory)
{
    if (!runs_under_ulimit_v()) GTEST_SKIP() << "this build of zarp cannot start under ulimit -v 40000";
    write_file(at("src"), pattern_bytes(2 * M, 63));
    for (int limit = 4000; limit <= 8000; limit += 200) {
        SCOPED_TRACE("ulimit -v " + std::to_string(limit));
        const ZarpRun cut = cut_under_ulimit_v(limit, "f - pk 256 < src");
        if (cut.status == 127) continue;  // below what the program needs to be loaded
        EXPECT_TRUE(cut.status == 0 || cut.status == 2) << cut.status << "\n" << cut.err;
        if (cut.status == 2) {
            EXPECT_TRUE(cut.err.find("Cannot allocate memory") != std::string::npos ||
                        cut.err.find("no memory was left") != std::string::npos)
                << cut.err;
        }
    }
}

// More address space never makes a cut fail that less let through: a limit at which the first
// worker's stack cannot be mapped leaves the work to the main thread, with the state made for
// that worker (a second state did not fit, and the cut of 35 MB into pieces of 33M failed at
// -v 7800 to 8100 where 7200 to 7600 and 8200 on succeeded).
TEST_F(EngineTest, MoreAddressSpaceNeverFailsACutThatLessLetThrough)
{
    if (!runs_under_ulimit_v()) GTEST_SKIP() << "this build of zarp cannot start under ulimit -v 40000";
    write_file(at("src"), pattern_bytes(35 * M, 64));
    int first_through = 0;
    for (int limit = 5000; limit <= 10000; limit += 200) {
        SCOPED_TRACE("ulimit -v " + std::to_string(limit));
        const ZarpRun cut = cut_under_ulimit_v(limit, "f src pk 33M");
        if (cut.status == 127) continue;  // below what the program needs to be loaded
        if (cut.status == 0 && first_through == 0) first_through = limit;
        if (first_through != 0) {
            EXPECT_EQ(cut.status, 0) << "through at " << first_through << "\n" << cut.err;
        }
    }
    EXPECT_NE(first_through, 0) << "no limit let the cut through";
}

// An address space too small for what the run would like: it takes what there is (fewer
// workers, fewer buffers) or fails with the reason, in a real terminal left as it was found,
// never with a signal, never with a temporary file left or a record that vouches for less.
TEST_F(EngineTest, InALittleAddressSpaceEachModeWorksOrFailsWithItsReason)
{
    if (!TmuxSession::available()) GTEST_SKIP() << "no tmux here";
    // The sanitizer builds reserve terabytes of address space for their shadow memory: under
    // a limit they cannot start at all.
    ZarpRun probe = run_zarp_in_bash("ulimit -v 40000 && exec \"$1\" --version");
    if (probe.status != 0) GTEST_SKIP() << "this build of zarp cannot start under ulimit -v 40000";
    const Bytes source = pattern_bytes(50 * M, 62);
    write_file(at("src"), source);
    ZarpRun cut = zarp({"f", "src", "pk", "8192"});
    ASSERT_EQ(cut.status, 0);
    ASSERT_EQ(::rename(at("src").c_str(), (temp_ / "src").c_str()), 0);
    const std::set<std::string> package {"pk.1", "pk.2", "pk.3", "pk.4", "pk.5", "pk.6", "pk.7", "pk.CRC", "pk.sha256"};

    for (const char* limit : {"40000", "20000", "14000", "12000"}) {
        // Below what the program itself needs, nothing is to be seen of it.
        if (run_zarp_in_bash(std::string("ulimit -v ") + limit + " && exec \"$1\" --version").status != 0) continue;
        for (char mode : {'f', 'd'}) {
            SCOPED_TRACE(std::string("ulimit -v ") + limit + ", mode " + mode);
            const std::string status_file = temp_ / "status";
            ::unlink(status_file.c_str());
            const std::string args = mode == 'f' ? "f ../src again 8192" : "d pk out";
            TmuxSession terminal({"bash", "-c",
                                  std::string("ulimit -v ") + limit + "; \"$1\" " + args + " </dev/null; echo $? > '" +
                                      status_file + "'; exec sleep 60",
                                  "bash", zarp_binary()},
                                 work_);
            ASSERT_TRUE(terminal.started());
            ASSERT_TRUE(wait_until([&] { return size_of(status_file) > 0; }, 60)) << terminal.screen();
            const std::string status = read_text(status_file);
            EXPECT_TRUE(status == "0\n" || status == "2\n") << "status " << status << terminal.screen();
            EXPECT_EQ(terminal.format("#{alternate_on}"), "0") << "the full screen was not left";
            EXPECT_EQ(terminal.format("#{cursor_flag}"), "1") << "the cursor was not shown again";
            const std::string screen = terminal.screen();
            std::set<std::string> names;
            for (const std::string& name : folder_names(work_)) names.insert(name);
            if (mode == 'f') {
                if (status == "0\n") {
                    EXPECT_TRUE(names.contains("again.CRC")) << screen;
                    EXPECT_EQ(run_tool_in(work_, {"sha256sum", "-c", "--quiet", "again.sha256"}).status, 0);
                } else {
                    EXPECT_NE(screen.find("Cannot allocate memory"), std::string::npos) << screen;
                    EXPECT_FALSE(names.contains("again.CRC")) << "a record of a cut that failed";
                }
                for (const std::string& name : folder_names(work_))
                    if (name.rfind("again.", 0) == 0) ::unlink(at(name).c_str());
            } else {
                if (status == "0\n") EXPECT_EQ(read_file(at("out")), source);
                else EXPECT_TRUE(screen.find("Cannot allocate memory") != std::string::npos ||
                                 screen.find("The run stopped") != std::string::npos)
                    << screen;
                ::unlink(at("out").c_str());
            }
            for (const std::string& name : folder_names(work_))
                EXPECT_TRUE(package.contains(name) || name.rfind("again.", 0) == 0) << name << " was left";
        }
    }
}

// A join reads its pieces ahead of what it writes. A piece rewritten in place, with as many
// bytes, while the join runs is joined as it is read, and checked as it is joined: the run
// never ends with 0 and an output that the checksum file does not vouch for.
struct Rewrite {
    const char* what;
    int piece;             // rewritten once the join is under way
    bool surely_unread;    // the join had not read it yet: it must find the change
};
void PrintTo(const Rewrite& c, std::ostream* out) { *out << c.what; }

class EngineRewrite : public EngineTest, public ::testing::WithParamInterface<Rewrite> {};

TEST_P(EngineRewrite, TheJoinChecksTheBytesItWrote)
{
    const Rewrite& c = GetParam();
    // Eight pieces of 16M; the join reads no more than two past the one it writes, and it is
    // stopped while it writes the first.
    const std::size_t piece_bytes = 16 * M;
    const Bytes source = pattern_bytes(8 * piece_bytes, 63);
    write_file(at("src"), source);
    ASSERT_EQ(zarp({"f", "src", "pk", "16384"}).status, 0);
    ASSERT_EQ(::rename(at("src").c_str(), (temp_ / "src").c_str()), 0);
    std::set<std::string> package {"pk.CRC", "pk.sha256"};
    for (int n = 1; n <= 8; ++n) package.insert("pk." + std::to_string(n));

    ZarpProcess process({"d", "pk", "out"}, work_, temp_ / "screens");
    // The join's temporary output: unnamed where the filesystem allows it.
    ASSERT_TRUE(wait_until([&] {
        if (unnamed_output_size(process.pid(), work_).value_or(0) >= M) return true;
        for (const std::string& name : folder_names(work_))
            if (!package.contains(name) && size_of(at(name)) >= 64 * K) return true;
        return false;
    })) << "the join never got going";
    ASSERT_TRUE(process.stop()) << "the join ended before it could be stopped";
    const Bytes other = pattern_bytes(piece_bytes, 64);
    const std::string piece = "pk." + std::to_string(c.piece);
    const int fd = ::open(at(piece).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    ::close(fd);
    process.resume();
    const int status = process.wait();
    const ZarpRun run = process.result();

    const Bytes joined = read_file(at("out"));
    if (status == 0) {
        EXPECT_EQ(joined, source) << "status 0 for an output the checksum file does not vouch for";
        EXPECT_FALSE(c.surely_unread) << "the change went unseen";
        return;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(row(run, 12), "  Warning! The content of " + piece + " differs from pk.sha256.");
    EXPECT_NE(joined, source);
    if (c.surely_unread) {
        Bytes expected = source;
        std::copy(other.begin(), other.end(), expected.begin() + static_cast<long>((c.piece - 1) * piece_bytes));
        EXPECT_EQ(joined, expected) << "the join wrote other bytes than it read";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRewrite,
                         ::testing::Values(Rewrite{"the_piece_being_read", 1, false},
                                           Rewrite{"a_piece_not_read_yet", 8, true}),
                         [](const ::testing::TestParamInfo<Rewrite>& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace zarp_test
