// Files a cut makes anew, on real folders: nothing that had the name is written into or
// through, the new file is the user's with the umask's mode, and in a shared folder another
// user's name is left alone, for root as for anyone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "os/fresh_file.h"
#include "support/other_user.h"
#include "support/package_files.h"
#include "support/test_files.h"

namespace {

using zarp::SharedFolderRule;
using zarp_test::TempFolder;


using MakeFresh = zarp::FreshFile (*)(const std::string& path);

// The two ways a cut makes a piece: every name removed first, or a piece of an earlier cut
// written over where nothing can tell.
const MakeFresh ways[] = {zarp::remove_then_create_fresh, zarp::write_over_or_create_fresh};
const char* name_of(MakeFresh way) { return way == ways[0] ? "remove_then_create_fresh" : "write_over_or_create_fresh"; }

// Writes `text` into a fresh `path` as a cut does (from the start, cut to what it wrote) and
// closes it; the errno of what failed, or 0.
int write_fresh(const std::string& path, const std::string& text, MakeFresh way = zarp::remove_then_create_fresh)
{
    const zarp::FreshFile file = way(path);
    if (!file.ok()) return file.error != 0 ? file.error : -1;
    const bool written = ::write(file.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::ftruncate(file.fd, static_cast<off_t>(text.size())) == 0;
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
    for (MakeFresh way : ways) {
        SCOPED_TRACE(name_of(way));
        TempFolder folder;
        zarp_test::write_text_file(folder / "other", "older bytes\n");
        GetParam().make(folder.path());
        const ino_t other = zarp_test::status_of(folder / "other").st_ino;

        ASSERT_EQ(write_fresh(folder / "pk.1", "the new piece\n", way), 0);

        EXPECT_EQ(zarp_test::read_text(folder / "pk.1"), "the new piece\n");
        const struct stat piece = zarp_test::status_of(folder / "pk.1");
        EXPECT_TRUE(S_ISREG(piece.st_mode));
        EXPECT_EQ(piece.st_nlink, 1u);
        EXPECT_NE(piece.st_ino, other);
        EXPECT_EQ(zarp_test::read_text(folder / "other"), "older bytes\n");
        EXPECT_EQ(zarp_test::status_of(folder / "other").st_nlink, 1u);
    }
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
            return write_fresh(piece, "the user's own\n", zarp::write_over_or_create_fresh);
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
    const int status = zarp_test::run_as_user(zarp_test::nobody_uid, [&] {
        return write_fresh(shared + "/pk.5", "new\n", zarp::write_over_or_create_fresh);
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(zarp_test::status_of(shared + "/pk.5").st_ino, older);
    EXPECT_EQ(zarp_test::read_text(shared + "/pk.5"), "new\n");
}

// --- Writing over a piece of an earlier cut -------------------------------------------------

// Whether this filesystem grants write leases on the user's own files (not NFS, for one).
bool leases_here(const std::string& folder)
{
    const std::string probe = folder + "/lease-probe";
    zarp_test::write_text_file(probe, "probe\n");
    const int fd = ::open(probe.c_str(), O_RDWR | O_CLOEXEC);
    const bool granted = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return granted;
}

// Debian's group of nobody, for files given a group the user is not in.
constexpr gid_t nogroup = 65534;

mode_t new_file_mode()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

// An older piece of the user's that nobody holds is written over where it is, longer or
// shorter than the new one: nothing of its bytes is left.
TEST(FreshFileWriteOver, AnOlderPieceNobodyHoldsIsWrittenOverInPlace)
{
    TempFolder folder;
    if (!leases_here(folder.path())) GTEST_SKIP() << "no write leases on this filesystem";
    for (const char* older : {"an older piece, longer than the new one\n", "older\n"}) {
        SCOPED_TRACE(older);
        zarp_test::write_text_file(folder / "pk.1", older);
        ASSERT_EQ(::chmod((folder / "pk.1").c_str(), new_file_mode()), 0);
        const zarp_test::InodeOf before = zarp_test::inode_of(folder / "pk.1");
        ASSERT_EQ(write_fresh(folder / "pk.1", "the new piece\n", zarp::write_over_or_create_fresh), 0);
        EXPECT_EQ(zarp_test::read_text(folder / "pk.1"), "the new piece\n");
        EXPECT_EQ(zarp_test::inode_of(folder / "pk.1"), before);
    }
}

// What would keep something of the older file, or take the bytes from under whoever holds
// it, gets a new file instead: its mode, its extended attributes and a reader's view of it
// are not carried over.
TEST(FreshFileWriteOver, WhatWouldShowIsMadeAnew)
{
    TempFolder folder;
    if (!leases_here(folder.path())) GTEST_SKIP() << "no write leases on this filesystem";
    const std::string piece = folder / "pk.1";
    // Not every filesystem takes user attributes (tmpfs before 6.6): that row is left out.
    zarp_test::write_text_file(piece, "probe\n");
    const bool user_attributes = ::setxattr(piece.c_str(), "user.probe", "", 0, 0) == 0;
    // Only root may give a file a group it is not in.
    const bool any_group = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool can;  // whether the older file can be made so here
        void (*make)(const std::string& piece);
    };
    const Case cases[] = {
        {"another mode", true, [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }},
        // Its group's members would read the new bytes (the mode lets the group read).
        {"another group", any_group, [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), -1, nogroup), 0); }},
        {"an extended attribute", user_attributes,
         [](const std::string& p) { ASSERT_EQ(::setxattr(p.c_str(), "user.note", "kept", 4, 0), 0); }},
    };
    for (const Case& c : cases) {
        if (!c.can) continue;
        SCOPED_TRACE(c.what);
        ::unlink(piece.c_str());
        zarp_test::write_text_file(piece, "older\n");
        ASSERT_EQ(::chmod(piece.c_str(), new_file_mode()), 0);
        c.make(piece);
        ASSERT_EQ(write_fresh(piece, "new\n", zarp::write_over_or_create_fresh), 0);
        EXPECT_EQ(zarp_test::read_text(piece), "new\n");
        EXPECT_EQ(zarp_test::status_of(piece).st_mode & 07777, new_file_mode());
        EXPECT_EQ(zarp_test::status_of(piece).st_gid, ::getegid());
        EXPECT_EQ(::listxattr(piece.c_str(), nullptr, 0), 0);
    }
    ::unlink(piece.c_str());

    // A reader that holds the older piece open keeps reading its bytes.
    zarp_test::write_text_file(piece, "older, still read\n");
    ASSERT_EQ(::chmod(piece.c_str(), new_file_mode()), 0);
    const int held = ::open(piece.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const ino_t older = zarp_test::status_of(piece).st_ino;
    ASSERT_EQ(write_fresh(piece, "new\n", zarp::write_over_or_create_fresh), 0);
    char seen[64] = {};
    const ssize_t got = ::pread(held, seen, sizeof seen - 1, 0);
    ::close(held);
    EXPECT_EQ(std::string(seen, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "older, still read\n");
    EXPECT_NE(zarp_test::status_of(piece).st_ino, older);
    EXPECT_EQ(zarp_test::read_text(piece), "new\n");
}

// One who opens a piece while it is written over waits until it is closed, then reads the
// whole new piece: never the older bytes behind the new ones.
TEST(FreshFileWriteOver, OneWhoOpensItMeanwhileWaitsForTheWholePiece)
{
    TempFolder folder;
    if (!leases_here(folder.path())) GTEST_SKIP() << "no write leases on this filesystem";
    const std::string piece = folder / "pk.1";
    zarp_test::write_text_file(piece, "older older older older\n");
    ASSERT_EQ(::chmod(piece.c_str(), new_file_mode()), 0);
    const zarp::FreshFile file = zarp::write_over_or_create_fresh(piece);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(::write(file.fd, "new ", 4), 4);
    // One who may not wait is told to try again.
    const int without_waiting = ::open(piece.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_TRUE(without_waiting < 0 && errno == EWOULDBLOCK) << without_waiting;
    if (without_waiting >= 0) ::close(without_waiting);

    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::close(file.fd);  // the lease lives while any copy of the descriptor does
        ::close(channel[0]);
        const std::string text = zarp_test::read_text(piece);
        (void)!::write(channel[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    ::usleep(300 * 1000);
    int status = 0;
    EXPECT_EQ(::waitpid(reader, &status, WNOHANG), 0) << "the reader did not wait";
    ASSERT_EQ(::write(file.fd, "piece\n", 6), 6);
    ASSERT_EQ(::ftruncate(file.fd, 10), 0);
    ASSERT_EQ(::close(file.fd), 0);
    std::string seen;
    char chunk[64];
    for (ssize_t got; (got = ::read(channel[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(got));
    ::close(channel[0]);
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_EQ(seen, "new piece\n");
}

// In a folder that gives its files its group, a new piece has the folder's group: an older
// piece with it is written over, one with another group is made anew.
TEST(FreshFileWriteOver, InASetGroupFolderThePieceHasTheFoldersGroup)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder a group of its own";
    TempFolder temp;
    if (!leases_here(temp.path())) GTEST_SKIP() << "no write leases on this filesystem";
    const std::string folder = temp / "shared-group";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), -1, nogroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02755), 0);
    const std::string piece = folder + "/pk.1";
    for (const bool own_group : {true, false}) {
        SCOPED_TRACE(own_group ? "the folder's group" : "root's group");
        ::unlink(piece.c_str());
        zarp_test::write_text_file(piece, "older\n");
        ASSERT_EQ(::chmod(piece.c_str(), new_file_mode()), 0);
        if (!own_group) {
            ASSERT_EQ(::chown(piece.c_str(), -1, 0), 0);
        }
        const zarp_test::InodeOf before = zarp_test::inode_of(piece);
        ASSERT_EQ(write_fresh(piece, "new\n", zarp::write_over_or_create_fresh), 0);
        EXPECT_EQ(zarp_test::read_text(piece), "new\n");
        EXPECT_EQ(zarp_test::status_of(piece).st_gid, nogroup);
        EXPECT_EQ(zarp_test::inode_of(piece) == before, own_group);
    }
}

}  // namespace
