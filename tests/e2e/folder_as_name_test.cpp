// A folder as the last name, through the built binary: a cut puts its pieces there after the
// source's name, a join puts its output there under the name the record holds, and a name
// that cannot serve (standard input, a record of "-") is refused with a line saying why.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/package_files.h"
#include "support/screen_text.h"
#include "support/test_files.h"
#include "support/work_folder_test.h"

namespace zarp_test {
namespace {

class FolderAsName : public WorkFolderTest {};

TEST_F(FolderAsName, ACutAndAJoinIntoFoldersKeepTheSourcesName)
{
    const Bytes source = pattern_bytes(2500, 71);
    ASSERT_EQ(::mkdir(at("data").c_str(), 0755), 0);
    write_file(at("data/myprog.exe"), source);
    ASSERT_EQ(::mkdir(at("floppy").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("restored").c_str(), 0755), 0);

    // With the slash, and an existing folder without it.
    for (const char* folder : {"floppy/", "floppy"}) {
        const ZarpRun cut = zarp({"f", "data/myprog.exe", folder, "1"});
        EXPECT_EQ(cut.status, 0) << cut.err;
        EXPECT_EQ(read_file(at("floppy/myprog.exe.3")).size(), 452u);
    }
    const ZarpRun join = zarp({"d", "floppy/myprog.exe", "restored/"});
    EXPECT_EQ(join.status, 0) << join.err;
    EXPECT_EQ(read_file(at("restored/myprog.exe")), source);
    EXPECT_EQ(join.err, "") << "the same name: no note, no warning";
}

struct RefusedFolderCase {
    const char* what;
    std::vector<std::string> args;
    std::string line;  // on standard error
};
void PrintTo(const RefusedFolderCase& c, std::ostream* out) { *out << c.what; }

class RefusedFolder : public WorkFolderTest, public ::testing::WithParamInterface<RefusedFolderCase> {};

TEST_P(RefusedFolder, SaysWhyAndWritesNothing)
{
    const RefusedFolderCase& c = GetParam();
    ASSERT_EQ(::mkdir(at("floppy").c_str(), 0755), 0);
    // A package cut from standard input records "-" as its name.
    write_file(at("p.1"), pattern_bytes(100, 72));
    write_file(at("p.CRC"), record_bytes(1, 100, "-"));
    const std::vector<std::string> before = folder_names(at("floppy"));

    RunOptions options;
    options.keys = "some data";
    const ZarpRun run = zarp(c.args, options);

    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("zarp: " + c.line + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(folder_names(at("floppy")), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFolder,
    ::testing::Values(RefusedFolderCase{"cut_of_standard_input", {"f", "-", "floppy/", "1"},
                                        "- gives the pieces no name: add a base name to the folder."},
                      RefusedFolderCase{"join_of_a_package_of_standard_input", {"d", "p", "floppy/"},
                                        "p.CRC names no file to join into: give the output's name."},
                      RefusedFolderCase{"join_without_a_record", {"d", "nothing", "floppy/"},
                                        "nothing.CRC names no file to join into: give the output's name."}),
    [](const ::testing::TestParamInfo<RefusedFolderCase>& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace zarp_test
