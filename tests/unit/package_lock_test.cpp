// The package lock on real files: conflicts between runs (two opens in one process conflict
// as two processes do, flock locks being per open file), what is left once runs end, even
// by SIGKILL, spellings of one base, odd names in the lock's place, and a second user.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os/package_lock.h"
#include "os/signals.h"
#include "support/other_user.h"
#include "support/test_files.h"

namespace {

using zarp::LockMode;
using zarp::LockState;
using zarp::PackageLock;
using zarp_test::TempFolder;

struct stat status_of(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
    return st;
}

TEST(PackageLockName, LiesBesideThePackageAndIsNoneOfItsNames)
{
    EXPECT_EQ(zarp::package_lock_name("mybackup"), ".mybackup.zarp-lock");
    EXPECT_EQ(zarp::package_lock_name("../dir/mybackup"), "../dir/.mybackup.zarp-lock");
    EXPECT_EQ(zarp::package_lock_name("/mybackup"), "/.mybackup.zarp-lock");
    // The longest base a piece name allows still gets a name that fits, and two such bases
    // with one beginning get two names.
    const std::string long_a(240, 'a');
    const std::string long_b = std::string(239, 'a') + "b";
    const std::string name_a = zarp::package_lock_name("dir/" + long_a);
    EXPECT_LE(name_a.size() - 4, 255u) << name_a;
    EXPECT_NE(name_a, zarp::package_lock_name("dir/" + long_b));
    EXPECT_EQ(zarp::package_lock_name(std::string(244, 'c')).size(), 255u);
}

struct Conflict {
    const char* what;
    LockMode held;
    LockMode wanted;
    LockState got;
};
void PrintTo(const Conflict& c, std::ostream* out) { *out << c.what; }

class PackageLockConflict : public ::testing::TestWithParam<Conflict> {};

// Two locks in this process: two opens of the lock file, as two runs make them.
TEST_P(PackageLockConflict, ASecondRunGetsWhatTheFirstOneLeaves)
{
    const Conflict& c = GetParam();
    TempFolder folder;
    PackageLock first;
    PackageLock second;
    ASSERT_EQ(first.acquire(folder / "pk", c.held).state, LockState::ok);
    EXPECT_TRUE(first.held());

    const zarp::LockResult result = second.acquire(folder / "pk", c.wanted);
    EXPECT_EQ(result.state, c.got) << "error " << result.error;
    EXPECT_EQ(second.held(), c.got == LockState::ok);

    // Once the first run has ended, the second one gets the lock whatever it wants, and the
    // last one to end leaves nothing.
    first.release();
    if (c.got == LockState::busy) {
        EXPECT_EQ(second.acquire(folder / "pk", c.wanted).state, LockState::ok);
    }
    EXPECT_TRUE(zarp_test::file_exists(folder / ".pk.zarp-lock"));
    second.release();
    EXPECT_EQ(zarp_test::folder_names(folder.path()), std::vector<std::string> {});
}

INSTANTIATE_TEST_SUITE_P(Modes, PackageLockConflict,
                         ::testing::Values(Conflict{"cut_then_cut", LockMode::exclusive, LockMode::exclusive, LockState::busy},
                                           Conflict{"cut_then_join", LockMode::exclusive, LockMode::shared, LockState::busy},
                                           Conflict{"join_then_cut", LockMode::shared, LockMode::exclusive, LockState::busy},
                                           Conflict{"join_then_join", LockMode::shared, LockMode::shared, LockState::ok}),
                         [](const ::testing::TestParamInfo<Conflict>& param_info) { return std::string(param_info.param.what); });

TEST(PackageLock, TwoPackagesInOneFolderDoNotConflict)
{
    TempFolder folder;
    PackageLock first;
    PackageLock second;
    ASSERT_EQ(first.acquire(folder / "pk", LockMode::exclusive).state, LockState::ok);
    EXPECT_EQ(second.acquire(folder / "pk2", LockMode::exclusive).state, LockState::ok);
    EXPECT_EQ(second.acquire(folder / "pk.1", LockMode::exclusive).state, LockState::ok);
}

// p, ./p, ../dir/p and a linked folder are one package.
TEST(PackageLock, EverySpellingOfOneBaseLocksTheSameFile)
{
    TempFolder folder;
    ASSERT_EQ(::mkdir((folder / "dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder / "dir/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("dir", (folder / "linked").c_str()), 0);
    const std::vector<std::string> spellings = {folder / "dir/p", folder / "dir/./p", folder / "dir/sub/../p",
                                                folder / "linked/p", folder / "dir//p"};
    PackageLock held;
    ASSERT_EQ(held.acquire(spellings.front(), LockMode::shared).state, LockState::ok);
    for (const std::string& spelling : spellings) {
        PackageLock other;
        EXPECT_EQ(other.acquire(spelling, LockMode::exclusive).state, LockState::busy) << spelling;
    }
    // A relative spelling, from inside the folder.
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(here, 0);
    ASSERT_EQ(::chdir((folder / "dir/sub").c_str()), 0);
    PackageLock relative;
    const LockState state = relative.acquire("../p", LockMode::exclusive).state;
    EXPECT_EQ(::fchdir(here), 0);
    ::close(here);
    EXPECT_EQ(state, LockState::busy);
}

// A forked child holds the lock until it dies: a real second process, ended by SIGKILL,
// which gives its lock up but cannot remove the file. The next run takes the file it left
// and removes it at its end.
TEST(PackageLock, ARunKilledLeavesAtMostAnEmptyFileThatTheNextRunReuses)
{
    TempFolder folder;
    const std::string lock_file = folder / ".pk.zarp-lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        PackageLock lock;
        const char state = lock.acquire(folder / "pk", LockMode::exclusive).state == LockState::ok ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(state, 'y');

    PackageLock meanwhile;
    EXPECT_EQ(meanwhile.acquire(folder / "pk", LockMode::shared).state, LockState::busy);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait_status));

    const struct stat left = status_of(lock_file);
    ASSERT_NE(left.st_ino, 0u) << "nothing was left at all";
    EXPECT_TRUE(S_ISREG(left.st_mode));
    EXPECT_EQ(left.st_size, 0);
    EXPECT_EQ(zarp_test::folder_names(folder.path()), std::vector<std::string> {".pk.zarp-lock"});

    PackageLock next;
    ASSERT_EQ(next.acquire(folder / "pk", LockMode::exclusive).state, LockState::ok);
    EXPECT_EQ(status_of(lock_file).st_ino, left.st_ino) << "the file left was not reused";
    next.release();
    EXPECT_EQ(zarp_test::folder_names(folder.path()), std::vector<std::string> {});
}

// A lock file whose run has ended and that was removed while this run had it open but not
// yet locked: the lock then holds on a file of no name, and is taken again on the new one.
TEST(PackageLock, ALockFileRemovedUnderARunIsNotTrusted)
{
    TempFolder folder;
    PackageLock first;
    ASSERT_EQ(first.acquire(folder / "pk", LockMode::exclusive).state, LockState::ok);
    // The file is removed and made anew as another run's release and acquire would.
    ASSERT_EQ(::unlink((folder / ".pk.zarp-lock").c_str()), 0);
    PackageLock second;
    EXPECT_EQ(second.acquire(folder / "pk", LockMode::exclusive).state, LockState::ok);
    // The first run's end must not take away the second run's file.
    first.release();
    EXPECT_TRUE(zarp_test::file_exists(folder / ".pk.zarp-lock"));
    PackageLock third;
    EXPECT_EQ(third.acquire(folder / "pk", LockMode::shared).state, LockState::busy);
}

// Runs that keep taking and giving up the lock, each removing the lock file at its end:
// a run that opened the file just before another removed it must not hold a lock on the
// removed file beside the one on the new file. Each holder makes a marker that must not
// exist yet. The processes race for real, so a fault shows in most runs, not in all.
TEST(PackageLock, RunsThatComeAndGoNeverHoldTheLockTogether)
{
    TempFolder folder;
    const std::string marker = folder / "holder";
    constexpr int runs = 4;
    constexpr int turns = 300;
    std::vector<pid_t> children;
    for (int n = 0; n < runs; ++n) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int done = 0; done < turns;) {
                PackageLock lock;
                const zarp::LockResult result = lock.acquire(folder / "pk", LockMode::exclusive);
                if (result.state == LockState::failed) ::_exit(2);
                if (result.state == LockState::busy) continue;
                const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) ::_exit(1);
                ::close(fd);
                ::usleep(20);
                ::unlink(marker.c_str());
                ++done;
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int wait_status = 0;
        ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
        ASSERT_TRUE(WIFEXITED(wait_status));
        EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "1: two runs held the lock at once; 2: a lock failed";
    }
    EXPECT_EQ(zarp_test::folder_names(folder.path()), std::vector<std::string> {});
}

TEST(PackageLock, TheLockFileIsReadableByOthersWhateverTheUmask)
{
    TempFolder folder;
    const mode_t before = ::umask(077);
    PackageLock lock;
    const LockState state = lock.acquire(folder / "pk", LockMode::exclusive).state;
    ::umask(before);
    ASSERT_EQ(state, LockState::ok);
    const struct stat st = status_of(folder / ".pk.zarp-lock");
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

struct OddLockName {
    const char* what;
    void (*make)(const std::string& lock_file, const std::string& folder);
    LockState state;
    int error;
};
void PrintTo(const OddLockName& c, std::ostream* out) { *out << c.what; }

class PackageLockOddName : public ::testing::TestWithParam<OddLockName> {};

// Something that is no lock file in the lock's place is refused, without waiting (a FIFO),
// without creating anything through it (a dangling link) and without changing it (a file
// with bytes in it, which the run's end would have removed).
TEST_P(PackageLockOddName, IsRefusedAndLeftAsItWas)
{
    const OddLockName& c = GetParam();
    TempFolder folder;
    const std::string lock_file = folder / ".pk.zarp-lock";
    c.make(lock_file, folder.path());
    const std::vector<std::string> before = zarp_test::folder_names(folder.path());
    const struct stat lock_before = status_of(lock_file);

    for (LockMode mode : {LockMode::shared, LockMode::exclusive}) {
        PackageLock lock;
        ::alarm(5);
        const zarp::LockResult result = lock.acquire(folder / "pk", mode);
        ::alarm(0);
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(result.error, c.error);
        EXPECT_FALSE(lock.held());
    }
    EXPECT_EQ(zarp_test::folder_names(folder.path()), before);
    const struct stat lock_after = status_of(lock_file);
    EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
    if (S_ISREG(lock_before.st_mode)) {
        EXPECT_EQ(lock_after.st_size, lock_before.st_size);
    }
    if (zarp_test::file_exists(folder / "target")) {
        EXPECT_EQ(status_of(folder / "target").st_size, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PackageLockOddName,
    ::testing::Values(
        OddLockName{"a_dangling_link", [](const std::string& l, const std::string&) { ASSERT_EQ(::symlink("target", l.c_str()), 0); },
                    LockState::failed, ELOOP},
        OddLockName{"a_link_to_a_file",
                    [](const std::string& l, const std::string& f) {
                        zarp_test::write_text_file(f + "/target", "keep");
                        ASSERT_EQ(::symlink("target", l.c_str()), 0);
                    },
                    LockState::failed, ELOOP},
        OddLockName{"a_hard_link_to_a_file",
                    [](const std::string& l, const std::string& f) {
                        zarp_test::write_text_file(f + "/target", "keep");
                        ASSERT_EQ(::link((f + "/target").c_str(), l.c_str()), 0);
                    },
                    LockState::failed, EMLINK},
        OddLockName{"a_folder", [](const std::string& l, const std::string&) { ASSERT_EQ(::mkdir(l.c_str(), 0755), 0); },
                    LockState::failed, EISDIR},
        OddLockName{"a_fifo", [](const std::string& l, const std::string&) { ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0); },
                    LockState::failed, ENOLCK},
        OddLockName{"a_file_with_data", [](const std::string& l, const std::string&) { zarp_test::write_text_file(l, "notes\n"); },
                    LockState::holds_data, 0},
        // A single byte is data too: only the empty file a killed run leaves is a lock.
        OddLockName{"a_file_of_one_byte", [](const std::string& l, const std::string&) { zarp_test::write_text_file(l, "x"); },
                    LockState::holds_data, 0}),
    [](const ::testing::TestParamInfo<OddLockName>& param_info) { return std::string(param_info.param.what); });

// Bytes that another program writes into the lock file while a run holds it make it a file
// of theirs: the run's end leaves it, whether the run releases the lock or a signal ends it.
// The run is a child that takes the lock, waits for the bytes, then ends in its way.
class PackageLockGotData : public ::testing::TestWithParam<bool> {};

TEST_P(PackageLockGotData, TheRunsEndLeavesTheFile)
{
    const bool by_signal = GetParam();
    TempFolder folder;
    const std::string lock_file = folder / ".pk.zarp-lock";
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        if (by_signal) zarp::install_signal_policy();
        PackageLock lock;
        const char state = lock.acquire(folder / "pk", LockMode::exclusive).state == LockState::ok ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        char ch;
        (void)!::read(go[0], &ch, 1);
        if (by_signal) ::raise(SIGTERM);
        lock.release();
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(state, 'y');
    const int fd = ::open(lock_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(::write(fd, "notes\n", 6), 6);
        ::close(fd);
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    if (by_signal) {
        EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM);
    } else {
        EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    }

    ASSERT_TRUE(zarp_test::file_exists(lock_file)) << "the file with the bytes was removed";
    const zarp_test::Bytes left = zarp_test::read_file(lock_file);
    EXPECT_EQ(std::string(left.begin(), left.end()), "notes\n");
}

INSTANTIATE_TEST_SUITE_P(Ends, PackageLockGotData, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return std::string(param_info.param ? "ended_by_a_signal" : "released");
                         });

// --- A second user ------------------------------------------------------------------------

class PackageLockTwoUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zarp_test::can_switch_user()) GTEST_SKIP() << "needs root to run a part as nobody";
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(shared_.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    }

    // Takes `mode` as nobody and ends without releasing it, as a killed run does: what is
    // left is nobody's lock file.
    int lock_as_nobody_and_die(LockMode mode) const
    {
        return zarp_test::run_as_user(zarp_test::nobody_uid, [&] {
            PackageLock lock;
            const zarp::LockResult result = lock.acquire(shared_ + "/pk", mode);
            ::_exit(result.state == LockState::ok ? 0 : 10 + static_cast<int>(result.state));
            return 1;
        });
    }

    TempFolder temp_;
    const std::string shared_ = temp_ / "shared";
    const std::string lock_file_ = shared_ + "/.pk.zarp-lock";
};

// In a shared folder, another user's lock file is opened read-only, never created over
// (which protected_regular refuses), locked, and left as it was: empty, its owner's, 0644.
TEST_F(PackageLockTwoUsers, AnotherUsersLockFileIsUsedWithoutBeingWritten)
{
    const int status = lock_as_nobody_and_die(LockMode::exclusive);
    if (status == zarp_test::could_not_switch) GTEST_SKIP() << "cannot become nobody here";
    ASSERT_EQ(status, 0);
    const struct stat left = status_of(lock_file_);
    ASSERT_EQ(left.st_uid, static_cast<uid_t>(zarp_test::nobody_uid));

    {
        PackageLock lock;
        ASSERT_EQ(lock.acquire(shared_ + "/pk", LockMode::exclusive).state, LockState::ok);
        const struct stat during = status_of(lock_file_);
        EXPECT_EQ(during.st_ino, left.st_ino);
        EXPECT_EQ(during.st_size, 0);
        EXPECT_EQ(during.st_mode & 07777, 0644u);
        // While root holds it, nobody's run is refused.
        EXPECT_EQ(zarp_test::run_as_user(zarp_test::nobody_uid, [&] {
                      PackageLock other;
                      return other.acquire(shared_ + "/pk", LockMode::shared).state == LockState::busy ? 0 : 1;
                  }),
                  0);
    }
    // Root may remove any name from a sticky folder.
    EXPECT_FALSE(zarp_test::file_exists(lock_file_));
}

// Root's lock file, left by a killed run, in a shared folder: nobody's join uses it and
// cannot remove it (the sticky bit), so it stays, still empty, and the next run reuses it.
TEST_F(PackageLockTwoUsers, ALockFileTheUserMayNotRemoveStaysEmptyForTheNextRun)
{
    // A child that ends without its destructors leaves its lock file as a killed run does.
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        PackageLock lock;
        ::_exit(lock.acquire(shared_ + "/pk", LockMode::exclusive).state == LockState::ok ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(killed, &wait_status, 0), killed);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    const struct stat left = status_of(lock_file_);
    ASSERT_NE(left.st_ino, 0u);

    const int status = zarp_test::run_as_user(zarp_test::nobody_uid, [&] {
        PackageLock join;
        const zarp::LockResult result = join.acquire(shared_ + "/pk", LockMode::shared);
        return result.state == LockState::ok && join.held() ? 0 : 1;
    });
    if (status == zarp_test::could_not_switch) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(status, 0);
    const struct stat after = status_of(lock_file_);
    EXPECT_EQ(after.st_ino, left.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_size, 0);

    PackageLock next;
    ASSERT_EQ(next.acquire(shared_ + "/pk", LockMode::exclusive).state, LockState::ok);
    EXPECT_EQ(status_of(lock_file_).st_ino, left.st_ino);
    next.release();
    EXPECT_FALSE(zarp_test::file_exists(lock_file_));
}

// A folder the user cannot write: a join there goes on without a lock (no cut of this user
// can run there either), a cut is refused with the system's reason.
TEST_F(PackageLockTwoUsers, AFolderThatTakesNoLockFileLetsAJoinGoOnButNotACut)
{
    const std::string closed = temp_ / "closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
    const int status = zarp_test::run_as_user(zarp_test::nobody_uid, [&] {
        PackageLock join;
        const zarp::LockResult shared = join.acquire(closed + "/pk", LockMode::shared);
        if (shared.state != LockState::ok || join.held() || shared.error != EACCES) return 1;
        PackageLock cut;
        const zarp::LockResult exclusive = cut.acquire(closed + "/pk", LockMode::exclusive);
        if (exclusive.state != LockState::failed || exclusive.error != EACCES) return 2;
        return 0;
    });
    if (status == zarp_test::could_not_switch) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zarp_test::folder_names(closed), std::vector<std::string> {});
}

}  // namespace
