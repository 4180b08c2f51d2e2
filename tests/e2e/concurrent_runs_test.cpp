// Runs that meet on one package, and names planted where a cut writes: two cuts racing into
// one base, a join meeting a cut, links put in a stream cut's way while it runs, and other
// users' names in a shared folder. Each compares the folder after the runs with what it must
// hold: names, owners, modes, sizes, contents and link counts.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/folder_snapshot.h"
#include "support/other_user.h"
#include "support/package_files.h"
#include "support/screen_text.h"
#include "support/sha256sum.h"
#include "support/test_files.h"
#include "support/work_folder_test.h"
#include "support/zarp_process.h"

namespace zarp_test {
namespace {

const std::string busy_line = "  * Error * Another zarp is working on pk: try again when it has finished.";

class ConcurrentRuns : public WorkFolderTest {
protected:
    // Writes `bytes` into the FIFO `path` once a reader has it open, then closes it: the
    // cut reading it reaches its end.
    static void feed(const std::string& path, const Bytes& bytes)
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::close(fd), 0);
    }

    static std::string text_of_file(const std::string& path) { return file_exists(path) ? read_text(path) : ""; }

    static std::string row(const ZarpRun& run, int number) { return first_screen(run)[static_cast<std::size_t>(number - 1)]; }

    // A source anyone may read, and beside it the shared folder `shared` (sticky and
    // world-writable, root's).
    void make_source_and_shared_folder(unsigned seed)
    {
        share_with_other_users();
        write_file(at("src"), pattern_bytes(2500, seed));
        ASSERT_EQ(::chmod(at("src").c_str(), 0644), 0);
        ASSERT_EQ(::mkdir(at("shared").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(at("shared").c_str(), 01777), 0);
    }
};

// Two cuts of one base started a few milliseconds apart, each from a FIFO that nobody writes
// yet: the first to take the package's lock waits at its source's open, holding it, and
// the other must refuse at once with the lock's line, having changed nothing. A join of the
// package meanwhile is refused too. Once fed, the cut that holds the lock finishes, and the
// join gives back its source.
TEST_F(ConcurrentRuns, OfTwoCutsRacingIntoOneBaseOneFinishesAndTheOtherRefuses)
{
    const std::string fifo[2] = {temp_ / "source-a", temp_ / "source-b"};
    const Bytes data[2] = {pattern_bytes(3000, 51), pattern_bytes(2500, 52)};
    for (const std::string& path : fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // An earlier package of the base, which the winner replaces.
        write_file(at("old"), pattern_bytes(2900, 50 + static_cast<unsigned>(round)));
        ASSERT_EQ(zarp({"f", "old", "pk", "1"}).status, 0);
        ASSERT_EQ(::unlink(at("old").c_str()), 0);
        const Snapshot before = take_snapshot(work_);

        const std::string screens[2] = {temp_ / ("a-" + std::to_string(round)), temp_ / ("b-" + std::to_string(round))};
        ZarpProcess first({"f", fifo[0], "pk", "1"}, work_, screens[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        ZarpProcess second({"f", fifo[1], "pk", "1"}, work_, screens[1]);
        ZarpProcess* runs[2] = {&first, &second};

        int loser = -1;
        ASSERT_TRUE(wait_until([&] {
            for (int n = 0; n < 2; ++n)
                if (runs[n]->ended()) loser = n;
            return loser >= 0;
        }, 10)) << "neither cut refused";
        const int winner = 1 - loser;
        EXPECT_NE(runs[loser]->wait(), 0);
        EXPECT_NE(text_of_file(screens[loser]).find(busy_line), std::string::npos) << text_of_file(screens[loser]);
        EXPECT_FALSE(runs[winner]->ended()) << "the cut holding the lock did not wait for its source";
        // The winner holds the lock but has changed nothing yet; the loser changed nothing.
        Snapshot during = before;
        during.erase(".pk.zarp-lock");
        Snapshot now = take_snapshot(work_);
        ASSERT_EQ(now.count(".pk.zarp-lock"), 1u) << "no lock file while a cut holds the package";
        EXPECT_EQ(now[".pk.zarp-lock"].bytes, Bytes{});
        now.erase(".pk.zarp-lock");
        EXPECT_EQ(snapshot_difference(during, now), "");

        const ZarpRun join = zarp({"d", "pk", "out"});
        EXPECT_NE(join.status, 0);
        EXPECT_EQ(row(join, 6), busy_line);
        EXPECT_FALSE(file_exists(at("out")));

        feed(fifo[winner], data[winner]);
        EXPECT_EQ(runs[winner]->wait(), 0);

        const ZarpRun joined = zarp({"d", "pk", "out"});
        EXPECT_EQ(joined.status, 0);
        EXPECT_EQ(read_file(at("out")), data[winner]);
        const std::vector<std::string> names = folder_names(work_);
        const std::vector<std::string> expected = {"out", "pk.1", "pk.2", "pk.3", "pk.CRC", "pk.sha256"};
        EXPECT_EQ(names, expected) << "the lock file is gone once the runs have ended";
        for (const std::string& name : names) ASSERT_EQ(::unlink(at(name).c_str()), 0);
    }
}

// A stream cut from a FIFO the test holds open: while it runs, links to a victim are put
// where the checksum file and a later piece will be. The cut makes each file anew and
// writes through neither; the victim keeps its bytes and its single name.
TEST_F(ConcurrentRuns, ALinkPlantedDuringAStreamCutIsNotWrittenThrough)
{
    const std::string fifo = temp_ / "source";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Bytes data = pattern_bytes(3500, 53);
    write_text_file(at("victim"), "the victim's bytes\n");
    ASSERT_EQ(::chmod(at("victim").c_str(), 0644), 0);

    ZarpProcess cut({"f", fifo, "pk", "1"}, work_, temp_ / "screens");
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), 1500), 1500);
    ASSERT_TRUE(wait_until([&] { return file_exists(at("pk.2")); })) << "the cut never got going";
    ASSERT_EQ(::symlink("victim", at("pk.sha256").c_str()), 0);
    ASSERT_EQ(::symlink("victim", at("pk.4").c_str()), 0);
    ASSERT_EQ(::link(at("victim").c_str(), at("pk.3").c_str()), 0);
    ASSERT_EQ(::write(fd, data.data() + 1500, data.size() - 1500), static_cast<ssize_t>(data.size() - 1500));
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(cut.wait(), 0) << text_of_file(temp_ / "screens");

    const Snapshot after = take_snapshot(work_);
    const std::string victim_text = "the victim's bytes\n";
    EXPECT_EQ(after.at("victim").bytes, Bytes(victim_text.begin(), victim_text.end()));
    EXPECT_EQ(after.at("victim").links, 1u);
    for (const char* name : {"pk.1", "pk.2", "pk.3", "pk.4", "pk.sha256", "pk.CRC"}) {
        SCOPED_TRACE(name);
        struct stat status {};
        ASSERT_EQ(::lstat(at(name).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_nlink, 1u);
    }
    if (have_sha256sum()) {
        EXPECT_EQ(run_tool_in(work_, {"sha256sum", "-c", "--strict", "pk.sha256"}).status, 0);
    }
    const ZarpRun join = zarp({"d", "pk", "out"});
    EXPECT_EQ(join.status, 0);
    EXPECT_EQ(read_file(at("out")), data);
}

// Two joins into one new output under another name than the record's: the one that puts
// its file in place second finds the name taken (here strace holds its link, or its rename,
// while another file takes the name) and fails. It made no output, and notes no name it
// joined under; the file that won stays as it is. LeakSanitizer cannot run under ptrace.
TEST_F(ConcurrentRuns, AJoinThatFindsItsNewOutputTakenAtTheEndNotesNoName)
{
    if (!strace_can_run()) GTEST_SKIP() << "no strace here, or no tracing allowed";
    write_file(at("src"), pattern_bytes(3000, 54));
    ASSERT_EQ(zarp({"-q", "f", "src", "pk", "1"}).status, 0);
    RunOptions options;
    options.folder = work_;
    const ZarpRun run = run_zarp_traced_meanwhile(
        "-e trace=linkat,renameat2 -P out -P '" + at("out") + "' -e inject=linkat,renameat2:delay_enter=2000000",
        "-q d pk out", "printf 'the other join\\n' > out", options);

    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("out: File exists"), std::string::npos) << run.err;
    EXPECT_EQ(read_text(at("out")), "the other join\n");
}

// What the checksum file and the record vouch for must be there, by its names, when they are
// written: a piece removed, or replaced by another file of its name, or the folder renamed
// and made again under its name while the cut runs, and the cut fails with the name and no
// record (an adversarial run moved the folder of a stream cut, which then said the package
// was made, status 0, with its pieces in two folders). strace holds the cut at the checksum
// file's create or close, after the last piece, for the change. The pieces stay as the
// change left them; the recovery pieces and the checksum file, worth nothing without the
// record, go, but not a file put in one's place. What went with the old folder the cut has
// no name for any more: the pieces there, its recovery pieces, its lock file and a checksum
// file written before the move stay, with no record beside them.
struct ChangeBeforeTheRecord {
    const char* what;
    const char* held;                 // the call on d/pk.sha256 that strace holds
    const char* meanwhile;            // shell commands in the work folder
    const char* named;                // the name the line gives
    const char* replaced;             // the name that holds another file afterwards, or ""
    std::vector<std::string> in_d;    // d afterwards
    std::vector<std::string> in_old;  // d.old afterwards, when the commands made it
};
void PrintTo(const ChangeBeforeTheRecord& c, std::ostream* out) { *out << c.what; }

class CutChangedBeforeTheRecord : public ConcurrentRuns, public ::testing::WithParamInterface<ChangeBeforeTheRecord> {};

TEST_P(CutChangedBeforeTheRecord, FailsNamingThePieceAndWritesNoRecord)
{
    const ChangeBeforeTheRecord& c = GetParam();
    if (!strace_can_run()) GTEST_SKIP() << "no strace here, or no tracing allowed";
    const Bytes source = pattern_bytes(3000, 58);
    write_file(at("src"), source);
    ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
    RunOptions options;
    options.folder = work_;
    const ZarpRun run = run_zarp_traced_meanwhile(
        std::string("-e trace=") + c.held + " -P d/pk.sha256 -P '" + at("d/pk.sha256") + "' -e inject=" + c.held +
            ":delay_enter=2000000",
        "-q -r 2 f src d/pk 1", c.meanwhile, options);

    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("zarp: ") + c.named + " is no longer the piece this cut wrote: no record was written.\n");
    EXPECT_EQ(folder_names(at("d")), c.in_d);
    if (!c.in_old.empty()) {
        EXPECT_EQ(folder_names(at("d.old")), c.in_old);
    }
    // The pieces left hold what the cut wrote into them.
    const std::string folder = c.in_old.empty() ? "d/" : "d.old/";
    for (std::size_t n = 1; n <= 3; ++n) {
        const std::string piece = folder + "pk." + std::to_string(n);
        if (!file_exists(at(piece)) || piece == c.replaced) continue;
        const std::size_t from = (n - 1) * 1024;
        EXPECT_TRUE(read_file(at(piece)) == slice_of(source, from, std::min<std::size_t>(1024, source.size() - from))) << piece;
    }
    if (*c.replaced != '\0') {
        EXPECT_EQ(read_text(at(c.replaced)), "another file\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutChangedBeforeTheRecord,
    ::testing::Values(
        ChangeBeforeTheRecord{"piece_removed", "openat", "rm d/pk.2", "d/pk.2", "", {"pk.1", "pk.3"}, {}},
        ChangeBeforeTheRecord{"piece_replaced", "openat", "printf 'another file\\n' > d/other && mv d/other d/pk.2", "d/pk.2",
                              "d/pk.2", {"pk.1", "pk.2", "pk.3"}, {}},
        ChangeBeforeTheRecord{"recovery_piece_replaced", "openat", "printf 'another file\\n' > d/other && mv d/other d/pk.R1",
                              "d/pk.R1", "d/pk.R1", {"pk.1", "pk.2", "pk.3", "pk.R1"}, {}},
        // Another run's lock file in the new folder is not this cut's to remove.
        ChangeBeforeTheRecord{"folder_renamed_and_made_again", "openat", "mv d d.old && mkdir d && : > d/.pk.zarp-lock",
                              "d/pk.1", "", {".pk.zarp-lock"}, {".pk.zarp-lock", "pk.1", "pk.2", "pk.3", "pk.R1", "pk.R2"}},
        // Nor is a file of the checksum file's name in the new folder, once the checksum file
        // was written into the old one.
        ChangeBeforeTheRecord{"folder_renamed_after_the_checksum_file", "close",
                              "mv d d.old && mkdir d && printf 'another file\\n' > d/pk.sha256", "d/pk.1", "d/pk.sha256",
                              {"pk.sha256"}, {".pk.zarp-lock", "pk.1", "pk.2", "pk.3", "pk.R1", "pk.R2", "pk.sha256"}}),
    [](const ::testing::TestParamInfo<ChangeBeforeTheRecord>& param_info) { return std::string(param_info.param.what); });

// In a shared folder (sticky, world-writable) another user's link or file where the cut
// would write a piece, the record or the checksum file is refused before anything is
// changed, whatever fs.protected_* say here: as root, against nobody's names in root's
// folder; as nobody, against root's names in a third user's folder.
struct SharedName {
    const char* what;
    const char* name;  // in shared/
    bool link;         // a link to ../secret, else a file anyone may write
    bool as_nobody;
};
void PrintTo(const SharedName& c, std::ostream* out) { *out << c.what; }

class CutInASharedFolder : public ConcurrentRuns, public ::testing::WithParamInterface<SharedName> {};

TEST_P(CutInASharedFolder, RefusesAnotherUsersLinkOrFileBeforeChangingAnything)
{
    const SharedName& c = GetParam();
    if (!can_switch_user()) GTEST_SKIP() << "needs root to plant another user's names";
    ASSERT_NO_FATAL_FAILURE(make_source_and_shared_folder(54));
    if (c.as_nobody) {
        ASSERT_TRUE(give_to(at("shared"), third_uid));
    }
    write_text_file(at("secret"), "not to be written\n");
    ASSERT_EQ(::chmod(at("secret").c_str(), 0666), 0);
    const std::string planted = at(std::string("shared/") + c.name);
    if (c.link) {
        ASSERT_EQ(::symlink("../secret", planted.c_str()), 0);
    } else {
        write_text_file(planted, "another user's file\n");
        ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    }
    // Root's names are the planter's for nobody; nobody's for root.
    if (!c.as_nobody) {
        ASSERT_TRUE(give_to(planted, nobody_uid));
    }
    const Snapshot before = take_snapshot(work_);

    RunOptions options;
    if (c.as_nobody) options.as_user = nobody_uid;
    const ZarpRun cut = zarp({"f", "src", "shared/pk", "1"}, options);

    EXPECT_NE(cut.status, 0);
    const std::string shown = std::string("shared/") + c.name;
    EXPECT_EQ(row(cut, 6), "  * Error * " + shown + (c.link ? ": another user's link, not followed." : ": another user's file, not replaced."));
    EXPECT_EQ(row(cut, 7), "  Error with the file: " + shown);
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, CutInASharedFolder,
    ::testing::Values(SharedName{"a_link_as_a_piece", "pk.2", true, false},
                      SharedName{"a_file_as_a_piece", "pk.1", false, false},
                      SharedName{"a_link_as_the_record", "pk.CRC", true, false},
                      SharedName{"a_file_as_the_checksum_file", "pk.sha256", false, false},
                      SharedName{"a_link_as_a_piece_as_nobody", "pk.3", true, true},
                      SharedName{"a_file_as_the_record_as_nobody", "pk.CRC", false, true},
                      // An earlier package's recovery piece, which every cut removes.
                      SharedName{"a_file_as_an_old_recovery_piece", "pk.R7", false, false},
                      SharedName{"a_link_as_an_old_recovery_piece_as_nobody", "pk.R1", true, true}),
    [](const ::testing::TestParamInfo<SharedName>& param_info) { return std::string(param_info.param.what); });

// In a sticky folder only a name's owner and the folder's owner may remove it. Where the
// folder's owner has put a name the cut must remove (an old recovery piece, a piece), the
// user's second cut is refused before it removes its old record and checksum file, which
// vouch for the package still there; it used to fail at the name only after that.
class CutOverAnUnremovableName : public ConcurrentRuns, public ::testing::WithParamInterface<const char*> {};

TEST_P(CutOverAnUnremovableName, IsRefusedBeforeTheOldPackageIsTouched)
{
    if (!can_switch_user()) GTEST_SKIP() << "needs root to plant the folder owner's name";
    ASSERT_NO_FATAL_FAILURE(make_source_and_shared_folder(55));
    ASSERT_TRUE(give_to(at("shared"), third_uid));
    RunOptions as_nobody;
    as_nobody.as_user = nobody_uid;
    ASSERT_EQ(zarp({"f", "src", "shared/pk", "1"}, as_nobody).status, 0);
    const std::string planted = at(std::string("shared/") + GetParam());
    (void)::unlink(planted.c_str());
    write_text_file(planted, "the folder owner's file\n");
    ASSERT_TRUE(give_to(planted, third_uid));
    const Snapshot before = take_snapshot(work_);

    const ZarpRun cut = zarp({"f", "src", "shared/pk", "1"}, as_nobody);

    EXPECT_NE(cut.status, 0);
    EXPECT_EQ(row(cut, 6), std::string("  * Error * shared/") + GetParam() + ": not yours to remove (sticky folder).");
    EXPECT_EQ(snapshot_difference(before, take_snapshot(work_)), "");
}

INSTANTIATE_TEST_SUITE_P(Names, CutOverAnUnremovableName, ::testing::Values("pk.R1", "pk.2"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                             return std::string(param_info.param[3] == 'R' ? "an_old_recovery_piece" : "a_piece");
                         });

}  // namespace
}  // namespace zarp_test
