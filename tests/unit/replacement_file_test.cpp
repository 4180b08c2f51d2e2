// The join's output on real filesystems: an unnamed temporary file that a SIGKILL cannot
// leave behind, the replaced file's mode, owner, extended attributes and ACL carried over,
// and the refusals (no temporary file, a rename the folder would refuse, another user's
// names in a shared folder) made before a byte is written, never a write in place. The
// named temporary files of filesystems without O_TMPFILE run the same cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "os/page_buffer.h"
#include "os/replacement_file.h"
#include "os/stream.h"
#include "support/other_user.h"
#include "support/small_disk.h"
#include "support/package_files.h"
#include "support/test_files.h"

namespace {

using zarp::ReplacementFile;
using zarp::ReplacementRefusal;
using zarp_test::TempFolder;


std::optional<std::string> attribute(const std::string& path, const char* name)
{
    char value[4096];
    const ssize_t got = ::lgetxattr(path.c_str(), name, value, sizeof value);
    if (got < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(got));
}

// A filesystem without O_TMPFILE, as NFS or FAT is.
int no_unnamed_files(const char*, int, mode_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

enum class Temporary { unnamed, named };
void PrintTo(Temporary kind, std::ostream* out) { *out << (kind == Temporary::unnamed ? "unnamed" : "named"); }

// Each test runs with either kind of temporary file; the stand-in goes back at the end.
class ReplacementTest : public ::testing::TestWithParam<Temporary> {
protected:
    void SetUp() override
    {
        if (GetParam() == Temporary::named) zarp::unnamed_temporary_open = no_unnamed_files;
    }
    void TearDown() override { zarp::unnamed_temporary_open = saved_; }

    // Joins `text` into `path` through a ReplacementFile: 0, or a code saying which step
    // failed (for a child's exit status).
    static int join(const std::string& path, const std::string& text)
    {
        zarp::Stream stream;
        ReplacementFile output;
        if (!output.open(path, stream)) return 1;
        if (!stream.write({reinterpret_cast<const unsigned char*>(text.data()), text.size()})) return 2;
        if (!stream.close()) return 3;
        if (!output.commit()) return 4;
        return 0;
    }

    bool unnamed() const { return GetParam() == Temporary::unnamed; }

    zarp::TemporaryOpen saved_ = zarp::unnamed_temporary_open;
};

std::string kind_name(const ::testing::TestParamInfo<Temporary>& param_info)
{
    return param_info.param == Temporary::unnamed ? "unnamed" : "named";
}

TEST_P(ReplacementTest, ReplacesTheFileOnlyAtCommitAndLeavesNoOtherName)
{
    TempFolder folder;
    const std::string out = folder / "out";
    zarp_test::write_text_file(out, "older\n");
    ASSERT_EQ(::link(out.c_str(), (folder / "second-name").c_str()), 0);

    zarp::Stream stream;
    ReplacementFile output;
    ASSERT_TRUE(output.open(out, stream)) << output.error();
    EXPECT_FALSE(output.in_place());
    EXPECT_EQ(output.unnamed(), unnamed());
    const std::vector<std::string> during = zarp_test::folder_names(folder.path());
    EXPECT_EQ(during.size(), unnamed() ? 2u : 3u) << "the temporary file is named only where it must be";
    const std::string text(3 * 1024 * 1024 + 17, 'n');
    ASSERT_TRUE(stream.write({reinterpret_cast<const unsigned char*>(text.data()), text.size()}));
    ASSERT_TRUE(stream.close());
    EXPECT_EQ(zarp_test::read_text(out), "older\n");
    ASSERT_TRUE(output.commit()) << output.error();

    EXPECT_EQ(zarp_test::read_text(out), text);
    // A new inode: the other name keeps the older bytes.
    EXPECT_EQ(zarp_test::read_text(folder / "second-name"), "older\n");
    EXPECT_EQ(zarp_test::folder_names(folder.path()), (std::vector<std::string> {"out", "second-name"}));
}

// A new output is linked in under its name; a file that took the name meanwhile is not
// replaced unchecked.
TEST_P(ReplacementTest, ANewOutputDoesNotReplaceAFileThatAppearedMeanwhile)
{
    TempFolder folder;
    const std::string out = folder / "out";
    const mode_t before = ::umask(027);
    zarp::Stream stream;
    ReplacementFile output;
    const bool opened = output.open(out, stream);
    ::umask(before);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(stream.write({reinterpret_cast<const unsigned char*>("new\n"), 4}));
    ASSERT_TRUE(stream.close());

    zarp_test::write_text_file(out, "appeared\n");
    EXPECT_FALSE(output.commit());
    EXPECT_EQ(output.error(), EEXIST);
    EXPECT_EQ(zarp_test::read_text(out), "appeared\n");
    EXPECT_EQ(zarp_test::folder_names(folder.path()), std::vector<std::string> {"out"});

    ASSERT_EQ(::unlink(out.c_str()), 0);
    ::umask(027);
    const int joined = join(out, "new\n");
    ::umask(before);
    ASSERT_EQ(joined, 0);
    EXPECT_EQ(zarp_test::status_of(out).st_mode & 07777, 0640u);
}

// An existing output that a folder took the place of meanwhile: the commit fails as a rename
// onto the folder would, and the folder keeps its name and what it holds.
TEST_P(ReplacementTest, AFolderThatTookTheOutputsNameMeanwhileKeepsIt)
{
    TempFolder folder;
    const std::string out = folder / "out";
    zarp_test::write_text_file(out, "older\n");
    zarp::Stream stream;
    ReplacementFile output;
    ASSERT_TRUE(output.open(out, stream)) << output.error();
    ASSERT_TRUE(stream.write({reinterpret_cast<const unsigned char*>("new\n"), 4}));
    ASSERT_TRUE(stream.close());

    ASSERT_EQ(::unlink(out.c_str()), 0);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    zarp_test::write_text_file(out + "/inside", "kept\n");
    EXPECT_FALSE(output.commit());
    EXPECT_EQ(output.error(), EISDIR);
    EXPECT_EQ(zarp_test::read_text(out + "/inside"), "kept\n");
    EXPECT_EQ(zarp_test::folder_names(folder.path()), std::vector<std::string> {"out"});
}

// The older file's mode, owner and group (root may give them) and its extended attributes,
// a user.* one and an access ACL, come with the replacement.
TEST_P(ReplacementTest, TheReplacedFilesModeOwnerAttributesAndAclStay)
{
    TempFolder folder;
    const std::string out = folder / "out";
    zarp_test::write_text_file(out, "older\n");
    ASSERT_EQ(::chmod(out.c_str(), 0604), 0);
    const bool as_root = zarp_test::can_switch_user();
    if (as_root) {
        ASSERT_TRUE(zarp_test::give_to(out, zarp_test::nobody_uid));
    }
    const bool user_attributes = ::setxattr(out.c_str(), "user.zarp.test", "kept", 4, 0) == 0;
    ASSERT_EQ(::chmod(out.c_str(), 0604), 0);
    const struct stat older = zarp_test::status_of(out);

    ASSERT_EQ(join(out, "joined\n"), 0);

    const struct stat now = zarp_test::status_of(out);
    EXPECT_NE(now.st_ino, older.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0604u);
    EXPECT_EQ(now.st_uid, older.st_uid);
    EXPECT_EQ(now.st_gid, older.st_gid);
    if (!user_attributes) GTEST_SKIP() << "this filesystem takes no user.* attribute: " << std::strerror(errno);
    EXPECT_EQ(attribute(out, "user.zarp.test"), std::optional<std::string>("kept"));
}

// An ACL in the form the kernel keeps it: version 2, then (tag, permissions, id) entries
// sorted by tag, little-endian.
std::string acl_value(std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries)
{
    std::string value;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) value += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (auto [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return value;
}

constexpr std::uint16_t user_obj = 0x01, named_user = 0x02, group_obj = 0x04, mask = 0x10, other = 0x20;
constexpr std::uint32_t no_id = 0xFFFFFFFFu;

TEST_P(ReplacementTest, TheReplacedFilesAclStaysAndNoneComesFromTheFolder)
{
    TempFolder folder;
    const std::string out = folder / "out";
    zarp_test::write_text_file(out, "older\n");
    // user::rw- user:nobody:r-- group::r-- mask::r-- other::---, that is mode 0640.
    const std::string acl = acl_value({{user_obj, 6, no_id}, {named_user, 4, 65534}, {group_obj, 4, no_id},
                                       {mask, 4, no_id}, {other, 0, no_id}});
    if (::setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this filesystem takes no ACL: " << std::strerror(errno);
    // The folder's default ACL, which a new file there gets: the one replaced had it not.
    const std::string inherited = acl_value({{user_obj, 7, no_id}, {named_user, 7, 65533}, {group_obj, 7, no_id},
                                             {mask, 7, no_id}, {other, 7, no_id}});
    ASSERT_EQ(::setxattr(folder.path().c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0);
    zarp_test::write_text_file(folder / "plain", "older\n");
    ASSERT_EQ(::removexattr((folder / "plain").c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(::chmod((folder / "plain").c_str(), 0600), 0);

    ASSERT_EQ(join(out, "joined\n"), 0);
    ASSERT_EQ(join(folder / "plain", "joined\n"), 0);

    EXPECT_EQ(attribute(out, "system.posix_acl_access"), std::optional<std::string>(acl));
    EXPECT_EQ(zarp_test::status_of(out).st_mode & 07777, 0640u);
    EXPECT_EQ(attribute(folder / "plain", "system.posix_acl_access"), std::nullopt);
    EXPECT_EQ(zarp_test::status_of(folder / "plain").st_mode & 07777, 0600u);
}

// A process killed while it writes (SIGKILL: no handler runs) leaves nothing of its unnamed
// temporary file, on the test's filesystem and on a tmpfs.
TEST_P(ReplacementTest, AKilledJoinLeavesNoTemporaryFile)
{
    if (!unnamed()) GTEST_SKIP() << "a named temporary file stays after SIGKILL: the filesystem has no other kind";
    TempFolder temp;
    std::optional<zarp_test::SmallDisk> disk;
    std::vector<std::string> folders {temp.path()};
    if (zarp_test::can_switch_user()) {
        disk.emplace(temp / "tmpfs", 16 * 1024 * 1024);
        if (disk->mounted()) folders.push_back(temp / "tmpfs");
    }
    for (const std::string& folder : folders) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(folder + (existing ? ", over an older output" : ", a new output"));
            const std::string out = folder + "/out";
            if (existing) zarp_test::write_text_file(out, "older\n");
            const std::vector<std::string> before = zarp_test::folder_names(folder);
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(ready[0]);
                zarp::Stream stream;
                ReplacementFile output;
                const std::string text(4 * 1024 * 1024, 'k');
                const bool going = output.open(out, stream) && output.unnamed() &&
                                   stream.write({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
                const char state = going ? 'y' : 'n';
                (void)!::write(ready[1], &state, 1);
                for (;;) ::pause();
            }
            ::close(ready[1]);
            char state = 0;
            ASSERT_EQ(::read(ready[0], &state, 1), 1);
            ::close(ready[0]);
            EXPECT_EQ(state, 'y');
            ASSERT_EQ(::kill(child, SIGKILL), 0);
            ASSERT_EQ(::waitpid(child, nullptr, 0), child);
            EXPECT_EQ(zarp_test::folder_names(folder), before);
            if (existing) {
                EXPECT_EQ(zarp_test::read_text(out), "older\n");
                ASSERT_EQ(::unlink(out.c_str()), 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplacementTest, ::testing::Values(Temporary::unnamed, Temporary::named), kind_name);

// --- Refusals -----------------------------------------------------------------------------

struct Refusal {
    const char* what;
    const char* output;          // under the temporary folder, as nobody gives it
    ReplacementRefusal refusal;
    const char* refused_name;    // under the temporary folder
    int error;
};
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.what; }

// Folders for nobody's joins: shut (root's, 0755), shared (root's, 1777), and in them files
// anyone may write.
class ReplacementRefused : public ::testing::TestWithParam<std::tuple<Refusal, Temporary>> {
protected:
    void SetUp() override
    {
        if (!zarp_test::can_switch_user()) GTEST_SKIP() << "needs root to run a join as nobody";
        if (std::get<1>(GetParam()) == Temporary::named) zarp::unnamed_temporary_open = no_unnamed_files;
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        for (const char* folder : {"shut", "shared"}) ASSERT_EQ(::mkdir((temp_ / folder).c_str(), 0755), 0);
        ASSERT_EQ(::chmod((temp_ / "shared").c_str(), 01777), 0);
        for (const char* file : {"shut/open", "shared/roots", "shared/third", "shut/closed", "target"}) {
            zarp_test::write_text_file(temp_ / file, "older\n");
            ASSERT_EQ(::chmod((temp_ / file).c_str(), 0666), 0);
        }
        ASSERT_EQ(::chmod((temp_ / "shut/closed").c_str(), 0644), 0);
        ASSERT_TRUE(zarp_test::give_to(temp_ / "shared/third", zarp_test::third_uid));
        ASSERT_EQ(::symlink((temp_ / "target").c_str(), (temp_ / "shared/link").c_str()), 0);
        ASSERT_TRUE(zarp_test::give_to(temp_ / "shared/link", zarp_test::third_uid));
    }
    void TearDown() override { zarp::unnamed_temporary_open = saved_; }

    TempFolder temp_;
    zarp::TemporaryOpen saved_ = zarp::unnamed_temporary_open;
};

TEST_P(ReplacementRefused, BeforeAByteIsWrittenAndNothingChanges)
{
    const Refusal& c = std::get<0>(GetParam());
    const std::string output = temp_ / c.output;
    const std::vector<std::string> names[] = {zarp_test::folder_names(temp_ / "shut"),
                                              zarp_test::folder_names(temp_ / "shared")};
    const int status = zarp_test::run_as_user(zarp_test::nobody_uid, [&] {
        zarp::Stream stream;
        ReplacementFile file;
        if (file.open(output, stream)) return 1;
        if (stream.is_open() || file.in_place()) return 2;
        if (file.refusal() != c.refusal) return 10 + static_cast<int>(file.refusal());
        if (file.refused_name() != temp_ / c.refused_name) return 3;
        if (file.error() != c.error) return 4;
        if (c.refusal != ReplacementRefusal::system_error && zarp::replacement_refusal_format(c.refusal) == nullptr)
            return 5;
        return 0;
    });
    if (status == zarp_test::could_not_switch) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(status, 0) << "10 + refusal for another refusal";
    EXPECT_EQ(zarp_test::folder_names(temp_ / "shut"), names[0]);
    EXPECT_EQ(zarp_test::folder_names(temp_ / "shared"), names[1]);
    for (const char* file : {"shut/open", "shared/roots", "shared/third", "shut/closed", "target"})
        EXPECT_EQ(zarp_test::read_text(temp_ / file), "older\n") << file;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacementRefused,
    ::testing::Combine(
        ::testing::Values(
            Refusal{"a_writable_file_in_a_folder_that_takes_no_file", "shut/open", ReplacementRefusal::folder_takes_no_file,
                    "shut/open", EACCES},
            Refusal{"a_new_name_in_a_folder_that_takes_no_file", "shut/new", ReplacementRefusal::folder_takes_no_file,
                    "shut/new", EACCES},
            Refusal{"a_file_the_user_may_not_write", "shut/closed", ReplacementRefusal::system_error, "shut/closed", EACCES},
            Refusal{"the_folder_owners_file_in_a_sticky_folder", "shared/roots", ReplacementRefusal::rename_refused,
                    "shared/roots", EPERM},
            Refusal{"another_users_file_in_a_shared_folder", "shared/third", ReplacementRefusal::another_users_file,
                    "shared/third", EACCES},
            Refusal{"another_users_link_in_a_shared_folder", "shared/link", ReplacementRefusal::another_users_link,
                    "shared/link", EACCES}),
        ::testing::Values(Temporary::unnamed, Temporary::named)),
    [](const ::testing::TestParamInfo<std::tuple<Refusal, Temporary>>& param_info) {
        return std::string(std::get<0>(param_info.param).what) + "_" +
               (std::get<1>(param_info.param) == Temporary::unnamed ? "unnamed" : "named");
    });

// A filesystem whose inodes are all taken: no temporary file, so no join, and the reason
// says so. tmpfs counts the root folder as one inode.
unsigned char* no_memory(std::size_t) { return nullptr; }

// Without memory for the stream's buffer (ulimit -v) the output is refused for want of
// memory, and no temporary file stays: the join went on without an output before, and took
// a lost piece for one that only a join into a file could rebuild (status 1).
TEST_P(ReplacementTest, NoMemoryForTheBufferIsARefusalThatLeavesNothing)
{
    TempFolder folder;
    zarp_test::write_text_file(folder / "out", "older\n");
    const std::vector<std::string> before = zarp_test::folder_names(folder.path());
    for (const char* name : {"out", "new"}) {
        SCOPED_TRACE(name);
        zarp::Stream stream;
        ReplacementFile output;
        const zarp::PageAllocate usual = zarp::page_allocate;
        zarp::page_allocate = no_memory;
        const bool opened = output.open(folder / name, stream);
        zarp::page_allocate = usual;
        EXPECT_FALSE(opened);
        EXPECT_EQ(output.refusal(), ReplacementRefusal::system_error);
        EXPECT_EQ(output.error(), ENOMEM);
        EXPECT_FALSE(stream.is_open());
    }
    EXPECT_EQ(zarp_test::folder_names(folder.path()), before);
    EXPECT_EQ(zarp_test::read_text(folder / "out"), "older\n");
}

TEST_P(ReplacementTest, AFullInodeTableIsARefusal)
{
    if (!zarp_test::can_switch_user()) GTEST_SKIP() << "needs root to mount a tmpfs";
    TempFolder temp;
    zarp_test::SmallDisk disk(temp / "disk", 1024 * 1024, "nr_inodes=4");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    zarp_test::write_text_file(temp / "disk/out", "older\n");
    for (int n = 0;; ++n) {
        const int fd = ::open((temp / ("disk/filler" + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        ::close(fd);
        ASSERT_LT(n, 16) << "the inode limit did not hold";
    }
    const std::vector<std::string> before = zarp_test::folder_names(temp / "disk");
    for (const char* name : {"out", "new"}) {
        SCOPED_TRACE(name);
        zarp::Stream stream;
        ReplacementFile output;
        EXPECT_FALSE(output.open(temp / ("disk/" + std::string(name)), stream));
        EXPECT_EQ(output.refusal(), ReplacementRefusal::no_free_inode);
        EXPECT_EQ(output.error(), ENOSPC);
        EXPECT_FALSE(stream.is_open());
    }
    EXPECT_EQ(zarp_test::folder_names(temp / "disk"), before);
    EXPECT_EQ(zarp_test::read_text(temp / "disk/out"), "older\n");
}

TEST(ReplacementRefusalText, EveryRefusalHasALineNamingTheFile)
{
    for (ReplacementRefusal refusal :
         {ReplacementRefusal::folder_takes_no_file, ReplacementRefusal::no_free_inode, ReplacementRefusal::no_room,
          ReplacementRefusal::rename_refused, ReplacementRefusal::another_users_link,
          ReplacementRefusal::another_users_file}) {
        const char* format = zarp::replacement_refusal_format(refusal);
        ASSERT_NE(format, nullptr);
        const std::string line = format;
        EXPECT_EQ(line.find("%s"), line.rfind("%s")) << line;
        EXPECT_NE(line.find("%s"), std::string::npos) << line;
        EXPECT_EQ(line.find('%'), line.find("%s")) << line;
        // The error row from column 3 holds 76 cells: 20 are left for the name.
        EXPECT_LE(line.size() - 2 + 20, 76u) << line;
    }
}

}  // namespace
