// Files a cut makes anew, on real folders: nothing that had the name is written into or
// through, the new file is the user's with the umask's mode, and in a shared folder another
// user's name is left alone, for root as for anyone.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os/fresh_file.h"
#include "support/other_user.h"
#include "support/package_files.h"
#include "support/test_files.h"

namespace {

using zarp::SharedFolderRule;
using zarp_test::TempFolder;


// Writes `text` into a fresh `path` and closes it; the errno of what failed, or 0.
int write_fresh(const std::string& path, const std::string& text)
{
    const zarp::FreshFile file = zarp::remove_then_create_fresh(path);
    if (!file.ok()) return file.error != 0 ? file.error : -1;
    const bool written = ::write(file.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(file.fd) == 0;
    return written && closed ? 0 : EIO;
}

struct Earlier {
    const char* what;
    // Makes what had the name pk.1 in `folder` before the cut; the file that must keep its
    // bytes is folder/other.
    void (*make)(const std::string& folder);
};
void PrintTo(const Earlier& c, std::ostream* out) { *out << c.what; }

class FreshFileOverEarlier : public ::testing::TestWithParam<Earlier> {};

TEST_P(FreshFileOverEarlier, TheNewFileIsNewAndWhatWasThereKeepsItsBytes)
{
    TempFolder folder;
    zarp_test::write_text_file(folder / "other", "older bytes\n");
    GetParam().make(folder.path());
    const ino_t other = zarp_test::status_of(folder / "other").st_ino;

    ASSERT_EQ(write_fresh(folder / "pk.1", "the new piece\n"), 0);

    EXPECT_EQ(zarp_test::read_text(folder / "pk.1"), "the new piece\n");
    const struct stat piece = zarp_test::status_of(folder / "pk.1");
    EXPECT_TRUE(S_ISREG(piece.st_mode));
    EXPECT_EQ(piece.st_nlink, 1u);
    EXPECT_NE(piece.st_ino, other);
    EXPECT_EQ(zarp_test::read_text(folder / "other"), "older bytes\n");
    EXPECT_EQ(zarp_test::status_of(folder / "other").st_nlink, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FreshFileOverEarlier,
    ::testing::Values(
        Earlier{"nothing", [](const std::string&) {}},
        Earlier{"an_older_piece", [](const std::string& f) { zarp_test::write_text_file(f + "/pk.1", "an older piece, longer\n"); }},
        Earlier{"a_hard_link", [](const std::string& f) { ASSERT_EQ(::link((f + "/other").c_str(), (f + "/pk.1").c_str()), 0); }},
        Earlier{"a_link_planted_since_the_check",
                [](const std::string& f) { ASSERT_EQ(::symlink("other", (f + "/pk.1").c_str()), 0); }},
        Earlier{"a_dangling_link", [](const std::string& f) { ASSERT_EQ(::symlink("made-through", (f + "/pk.1").c_str()), 0); }},
        Earlier{"a_fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo((f + "/pk.1").c_str(), 0644), 0); }}),
    [](const ::testing::TestParamInfo<Earlier>& param_info) { return std::string(param_info.param.what); });

TEST(FreshFile, AFolderOfTheNameIsRefusedAndStays)
{
    TempFolder folder;
    ASSERT_EQ(::mkdir((folder / "pk.1").c_str(), 0755), 0);
    const zarp::FreshFile file = zarp::remove_then_create_fresh(folder / "pk.1");
    EXPECT_FALSE(file.ok());
    EXPECT_EQ(file.error, EISDIR);
    EXPECT_TRUE(S_ISDIR(zarp_test::status_of(folder / "pk.1").st_mode));
}

TEST(FreshFile, GetsTheUmasksModeNotTheOlderFilesMode)
{
    TempFolder folder;
    zarp_test::write_text_file(folder / "pk.1", "older\n");
    ASSERT_EQ(::chmod((folder / "pk.1").c_str(), 0606), 0);
    const mode_t before = ::umask(027);
    const int error = write_fresh(folder / "pk.1", "new\n");
    ::umask(before);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(zarp_test::status_of(folder / "pk.1").st_mode & 07777, 0640u);
}

// --- Other users --------------------------------------------------------------------------

class FreshFileOtherUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zarp_test::can_switch_user()) GTEST_SKIP() << "needs root to give files to other users";
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    }
    // A folder of `mode` owned by `owner`.
    std::string folder(const std::string& name, unsigned mode, int owner) const
    {
        const std::string path = temp_ / name;
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        EXPECT_TRUE(zarp_test::give_to(path, owner));
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // A file of another user, writable by anyone.
    static void plant(const std::string& path, int owner)
    {
        zarp_test::write_text_file(path, "someone else's\n");
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        ASSERT_TRUE(zarp_test::give_to(path, owner));
    }
    TempFolder temp_;
};

// Outside a shared folder another user's writable file is replaced by one of the user's
// own, written by root or by nobody: never written into, its owner and mode not kept.
TEST_F(FreshFileOtherUsers, AnotherUsersFileInAnOpenFolderIsReplacedByTheUsersOwn)
{
    const std::string open = folder("open", 0777, 0);
    for (const int user : {0, zarp_test::nobody_uid}) {
        const int owner = user == 0 ? zarp_test::nobody_uid : zarp_test::third_uid;
        const std::string piece = open + "/pk." + std::to_string(user);
        plant(piece, owner);
        const std::string keep = piece + ".other";
        ASSERT_EQ(::link(piece.c_str(), keep.c_str()), 0);
        const int status = zarp_test::run_as_user(user, [&] {
            ::umask(022);
            return write_fresh(piece, "the user's own\n");
        });
        if (status == zarp_test::could_not_switch) GTEST_SKIP() << "cannot become nobody here";
        EXPECT_EQ(status, 0) << "user " << user;
        const struct stat made = zarp_test::status_of(piece);
        EXPECT_EQ(made.st_uid, static_cast<uid_t>(user));
        EXPECT_EQ(made.st_mode & 07777, 0644u);
        EXPECT_EQ(zarp_test::read_text(piece), "the user's own\n");
        EXPECT_EQ(zarp_test::read_text(keep), "someone else's\n");
    }
}

// In a shared folder another user's name is not removed: nobody could not (the sticky bit),
// and root is held to the same. The name the folder's owner has is the kernel's to judge.
TEST_F(FreshFileOtherUsers, AnotherUsersNameInASharedFolderIsLeftAlone)
{
    const std::string shared = folder("shared", 01777, 0);
    plant(shared + "/pk.1", zarp_test::nobody_uid);
    ASSERT_EQ(::symlink("pk.1", (shared + "/pk.2").c_str()), 0);
    ASSERT_TRUE(zarp_test::give_to(shared + "/pk.2", zarp_test::nobody_uid));
    plant(shared + "/pk.3", zarp_test::third_uid);
    plant(shared + "/pk.4", 0);

    struct Case {
        const char* name;
        int user;
        SharedFolderRule rule;
        int error;
    };
    const Case cases[] = {
        {"pk.1", 0, SharedFolderRule::another_users_file, EPERM},
        {"pk.2", 0, SharedFolderRule::another_users_link, EPERM},
        {"pk.3", zarp_test::nobody_uid, SharedFolderRule::another_users_file, EPERM},
        // Root owns the folder: no rule of ours, and the kernel's sticky bit says no.
        {"pk.4", zarp_test::nobody_uid, SharedFolderRule::none, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = shared + "/" + c.name;
        const struct stat before = zarp_test::status_of(path);
        const int status = zarp_test::run_as_user(c.user, [&] {
            const zarp::FreshFile file = zarp::remove_then_create_fresh(path);
            if (file.ok()) return 1;
            if (file.refusal.rule != c.rule || file.error != c.error) return 2;
            if (c.rule != SharedFolderRule::none && file.refusal.name != path) return 3;
            return 0;
        });
        if (status == zarp_test::could_not_switch) GTEST_SKIP() << "cannot become nobody here";
        EXPECT_EQ(status, 0);
        EXPECT_EQ(zarp_test::status_of(path).st_ino, before.st_ino);
    }
    EXPECT_EQ(zarp_test::read_text(shared + "/pk.1"), "someone else's\n");

    // The user's own piece there is made anew as anywhere else.
    plant(shared + "/pk.5", zarp_test::nobody_uid);
    // A second name keeps the older inode, whose number could otherwise be given out again.
    ASSERT_EQ(::link((shared + "/pk.5").c_str(), (temp_ / "older").c_str()), 0);
    const ino_t older = zarp_test::status_of(shared + "/pk.5").st_ino;
    const int status = zarp_test::run_as_user(zarp_test::nobody_uid, [&] { return write_fresh(shared + "/pk.5", "new\n"); });
    EXPECT_EQ(status, 0);
    EXPECT_NE(zarp_test::status_of(shared + "/pk.5").st_ino, older);
    EXPECT_EQ(zarp_test::read_text(shared + "/pk.5"), "new\n");
}

}  // namespace
