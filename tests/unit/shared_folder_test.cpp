// The shared-folder rules on real folders of mode 1777 under a temporary one: which links
// are followed and which files may be written, for root and for nobody, with names that
// belong to the user, to the folder's owner and to a third user.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os/shared_folder.h"
#include "support/other_user.h"
#include "support/test_files.h"

namespace {

using zarp::SharedFolderRule;
using zarp_test::TempFolder;

// Who owns what, as uids; `self` stands for the user the check runs as.
constexpr int self = -1;

struct Ownership {
    const char* what;
    int runs_as;       // 0 (root) or nobody
    unsigned folder_mode;
    int folder_owner;  // self, 0, nobody or the third user
    int name_owner;
    bool refused;
};
void PrintTo(const Ownership& c, std::ostream* out) { *out << c.what; }

// The kernel's rules: refused only in a folder that is sticky and world-writable, for a
// name that belongs neither to the user nor to the folder's owner.
const Ownership ownerships[] = {
    {"root_third_users_name_in_a_shared_folder", 0, 01777, 0, zarp_test::third_uid, true},
    {"root_nobodys_name_in_nobodys_shared_folder", 0, 01777, zarp_test::nobody_uid, zarp_test::nobody_uid, false},
    {"root_own_name_in_nobodys_shared_folder", 0, 01777, zarp_test::nobody_uid, self, false},
    {"root_third_users_name_in_a_world_writable_folder", 0, 0777, 0, zarp_test::third_uid, false},
    {"root_third_users_name_in_a_sticky_group_folder", 0, 01770, 0, zarp_test::third_uid, false},
    {"nobody_roots_name_in_roots_shared_folder", zarp_test::nobody_uid, 01777, 0, 0, false},
    {"nobody_third_users_name_in_roots_shared_folder", zarp_test::nobody_uid, 01777, 0, zarp_test::third_uid, true},
    {"nobody_own_name_in_roots_shared_folder", zarp_test::nobody_uid, 01777, 0, self, false},
};

class SharedFolderRules : public ::testing::TestWithParam<Ownership> {
protected:
    void SetUp() override
    {
        if (!zarp_test::can_switch_user()) GTEST_SKIP() << "needs root to give names to other users";
        const Ownership& c = GetParam();
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
        ASSERT_TRUE(zarp_test::give_to(folder_, owner(c.folder_owner)));
        ASSERT_EQ(::chmod(folder_.c_str(), c.folder_mode), 0);
        zarp_test::write_text_file(temp_ / "target", "the link's target\n");
        ASSERT_EQ(::chmod((temp_ / "target").c_str(), 0666), 0);
    }
    int owner(int who) const { return who == self ? GetParam().runs_as : who; }

    // Runs `check` as the case's user; its result is the exit status.
    template <class Check>
    int as_the_user(Check check) const
    {
        if (GetParam().runs_as == 0) return check();
        return zarp_test::run_as_user(GetParam().runs_as, check);
    }

    TempFolder temp_;
    const std::string folder_ = temp_ / "shared";
};

TEST_P(SharedFolderRules, ALinkIsFollowedOnlyWhereTheKernelWouldFollowIt)
{
    const Ownership& c = GetParam();
    const std::string link = folder_ + "/out";
    ASSERT_EQ(::symlink((temp_ / "target").c_str(), link.c_str()), 0);
    ASSERT_TRUE(zarp_test::give_to(link, owner(c.name_owner)));
    // As the last name, and as a folder on the way.
    ASSERT_EQ(::symlink(temp_.path().c_str(), (folder_ + "/up").c_str()), 0);
    ASSERT_TRUE(zarp_test::give_to(folder_ + "/up", owner(c.name_owner)));

    const int status = as_the_user([&] {
        std::string resolved;
        const zarp::SharedFolderCheck last = zarp::resolve_links(link, resolved);
        if (last.error != 0) return 10;
        if (c.refused != (last.rule == SharedFolderRule::another_users_link)) return 11;
        if (c.refused ? (last.name != link || resolved != link) : resolved != temp_ / "target") return 12;
        const zarp::SharedFolderCheck on_the_way = zarp::resolve_links(folder_ + "/up/target", resolved);
        if (c.refused != (on_the_way.rule == SharedFolderRule::another_users_link)) return 13;
        if (c.refused ? on_the_way.name != folder_ + "/up" : resolved != temp_ / "target") return 14;
        return 0;
    });
    if (status == zarp_test::could_not_switch) GTEST_SKIP() << "cannot become the user here";
    EXPECT_EQ(status, 0);
}

TEST_P(SharedFolderRules, AnExistingFileOrFifoIsWrittenOnlyWhereTheKernelWouldOpenIt)
{
    const Ownership& c = GetParam();
    const std::string file = folder_ + "/file";
    const std::string fifo = folder_ + "/fifo";
    const std::string socket_like = folder_ + "/folder";
    zarp_test::write_text_file(file, "someone's\n");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::mkdir(socket_like.c_str(), 0777), 0);
    for (const std::string& name : {file, fifo, socket_like}) ASSERT_TRUE(zarp_test::give_to(name, owner(c.name_owner)));

    const int status = as_the_user([&] {
        for (const std::string& name : {file, fifo}) {
            const zarp::SharedFolderCheck check = zarp::check_existing_for_writing(name);
            if (check.error != 0) return 10;
            if (c.refused != (check.rule == SharedFolderRule::another_users_file)) return 11;
            if (c.refused && check.name != name) return 12;
        }
        // Neither a folder nor a name that is not there is the rule's business.
        if (!zarp::check_existing_for_writing(socket_like).passed()) return 13;
        if (!zarp::check_existing_for_writing(folder_ + "/absent").passed()) return 14;
        return 0;
    });
    if (status == zarp_test::could_not_switch) GTEST_SKIP() << "cannot become the user here";
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Owners, SharedFolderRules, ::testing::ValuesIn(ownerships),
                         [](const ::testing::TestParamInfo<Ownership>& param_info) { return std::string(param_info.param.what); });

// --- Resolving links, any user ------------------------------------------------------------

struct Spelling {
    const char* what;
    std::string path;      // under the folder
    std::string resolved;  // under the folder; "" for the folder itself
};
void PrintTo(const Spelling& c, std::ostream* out) { *out << c.what; }

class ResolveLinks : public ::testing::TestWithParam<Spelling> {
protected:
    void SetUp() override
    {
        // folder/dir/file, links to it relative, absolute, through a linked folder, a chain,
        // and a dangling one whose target is the name a new output gets.
        ASSERT_EQ(::mkdir((temp_ / "dir").c_str(), 0755), 0);
        zarp_test::write_text_file(temp_ / "dir/file", "x");
        ASSERT_EQ(::symlink("dir/file", (temp_ / "relative").c_str()), 0);
        ASSERT_EQ(::symlink((temp_ / "dir/file").c_str(), (temp_ / "absolute").c_str()), 0);
        ASSERT_EQ(::symlink("dir", (temp_ / "linked").c_str()), 0);
        ASSERT_EQ(::symlink("relative", (temp_ / "chain").c_str()), 0);
        ASSERT_EQ(::symlink("../dir/file", (temp_ / "dir/up").c_str()), 0);
        ASSERT_EQ(::symlink("dir/new", (temp_ / "dangling").c_str()), 0);
        ASSERT_EQ(::symlink("loop", (temp_ / "loop").c_str()), 0);
    }
    TempFolder temp_;
};

TEST_P(ResolveLinks, SpellsThePathWithoutLinks)
{
    const Spelling& c = GetParam();
    std::string resolved;
    const zarp::SharedFolderCheck check = zarp::resolve_links(temp_ / c.path, resolved);
    EXPECT_TRUE(check.passed()) << check.error;
    EXPECT_EQ(resolved, c.resolved.empty() ? temp_.path() : temp_ / c.resolved);
}

INSTANTIATE_TEST_SUITE_P(Paths, ResolveLinks,
                         ::testing::Values(Spelling{"no_link", "dir/file", "dir/file"},
                                           Spelling{"relative_link", "relative", "dir/file"},
                                           Spelling{"absolute_link", "absolute", "dir/file"},
                                           Spelling{"linked_folder", "linked/file", "dir/file"},
                                           Spelling{"chain", "chain", "dir/file"},
                                           Spelling{"link_up_from_a_linked_folder", "linked/up", "dir/file"},
                                           Spelling{"dot_and_dot_dot", "./dir/../dir/./file", "dir/file"},
                                           Spelling{"a_new_name_in_a_linked_folder", "linked/new", "dir/new"},
                                           Spelling{"a_dangling_link", "dangling", "dir/new"},
                                           Spelling{"a_missing_folder_on_the_way", "linked/none/new", "dir/none/new"},
                                           Spelling{"the_folder_itself", "linked/..", ""}),
                         [](const ::testing::TestParamInfo<Spelling>& param_info) { return std::string(param_info.param.what); });

TEST(ResolveLinksFaults, ALoopAndTheEmptyNameAreErrors)
{
    TempFolder temp;
    ASSERT_EQ(::symlink("loop", (temp / "loop").c_str()), 0);
    std::string resolved;
    EXPECT_EQ(zarp::resolve_links(temp / "loop", resolved).error, ELOOP);
    EXPECT_EQ(zarp::resolve_links("", resolved).error, ENOENT);
    // A relative name stays relative.
    EXPECT_TRUE(zarp::resolve_links("no-such-name", resolved).passed());
    EXPECT_EQ(resolved, "no-such-name");
}

}  // namespace
