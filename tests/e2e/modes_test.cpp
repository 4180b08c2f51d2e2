// The two modes through the built binary: exit statuses, the screen at the Done box, and
// faults that need a process of their own (an unprivileged user, a file size limit).
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/run_zarp.h"
#include "support/test_files.h"

namespace zarp_test {
namespace {

constexpr int nobody = 65534;

// Row `row` (1-25) of the screen shown at the Done box, or "" when there was none.
std::string done_row(const ZarpRun& run, int row)
{
    std::vector<std::vector<std::string>> screens = run.screens();
    if (screens.empty() || screens[0].size() < static_cast<std::size_t>(row)) return "";
    return screens[0][static_cast<std::size_t>(row - 1)];
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length)
{
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + length));
}

TEST(Modes, CutAndJoinBackThroughTheBinary)
{
    TempFolder folder;
    const Bytes source = pattern_bytes(5 * 1024 + 77, 41);
    write_file(folder / "myprog.exe", source);
    RunOptions in_folder;
    in_folder.folder = folder.path();

    ZarpRun cut = run_zarp({"f", "myprog.exe", "mybackup", "2K"}, in_folder);
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(done_row(cut, 10), "  myprog.exe have been fragmented in 3 files of 2K size.");
    EXPECT_EQ(done_row(cut, 21), "  Fragmenting to file: mybackup.3");
    ASSERT_EQ(::unlink((folder / "myprog.exe").c_str()), 0);

    ZarpRun join = run_zarp({"D", "mybackup", "myprog.exe"}, in_folder);
    EXPECT_EQ(join.status, 0);
    EXPECT_EQ(read_file(folder / "myprog.exe"), source);
    for (int row = 6; row <= 11; ++row) EXPECT_EQ(done_row(join, row), "") << "row " << row;
    EXPECT_TRUE(join.out.ends_with("Zarp 1.1, Goodbye!\n"));
}

// The file line of the panel in a deep directory: the cut's takes the whole row; the
// join's ends one blank before column 60, where each piece's percentage stands (the screen
// at the Done box keeps its "%" in column 77).
TEST(Modes, TheJoinsFileLineLeavesTheColumnsOfThePercentage)
{
    TempFolder folder;
    const std::string deep = folder / (std::string(60, 'd') + "/tail_folder");
    ASSERT_EQ(::mkdir((folder / std::string(60, 'd')).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    write_file(deep + "/myprog.exe", pattern_bytes(3000, 42));
    RunOptions in_deep;
    in_deep.folder = deep;

    const ZarpRun cut = run_zarp({"f", "myprog.exe", "pk", "1"}, in_deep);
    EXPECT_EQ(cut.status, 0) << cut.err;
    const std::string cut_row = done_row(cut, 23);
    EXPECT_TRUE(cut_row.starts_with(" │File: myprog.exe Drive /: Directory: ...")) << cut_row;
    EXPECT_TRUE(cut_row.ends_with("/tail_folder│")) << cut_row;

    const ZarpRun join = run_zarp({"d", "pk", "myprog.exe"}, in_deep);
    EXPECT_EQ(join.status, 0) << join.err;
    const std::string row = done_row(join, 23);
    const std::size_t bar = row.find("│");
    ASSERT_EQ(bar, 1u) << row;
    // Columns 3 to 58 hold the line, 59 to 76 are blank.
    std::string line = row.substr(bar + std::string("│").size());
    const std::string tail = "/tail_folder";
    const std::size_t end = line.find(tail);
    ASSERT_NE(end, std::string::npos) << "the directory's end is cut: " << row;
    EXPECT_TRUE(line.starts_with("File: myprog.exe Drive /: Directory: ...")) << row;
    EXPECT_LE(end + tail.size(), 56u) << "the line runs past column 58: " << row;
    EXPECT_EQ(line.substr(end + tail.size()), std::string(56 - end - tail.size() + 18, ' ') + "% │") << row;
}

struct StatusCase {
    const char* what;
    void (*prepare)(const TempFolder& folder);
    std::vector<std::string> args;
    int as_user;
    long file_size_limit;
    int status;
    std::vector<std::pair<int, std::string>> rows;  // rows of the Done screen
    std::vector<std::string> absent;                // files the run must not leave
};
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.what; }

class ModeStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ModeStatus, ExitsWithTheModesStatusAndShowsWhy)
{
    const StatusCase& c = GetParam();
    if (c.as_user >= 0 && ::geteuid() != 0) GTEST_SKIP() << "another user needs a run as root";
    TempFolder folder;
    // An unprivileged run must reach the folder and create files in it.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    c.prepare(folder);
    RunOptions options;
    options.folder = folder.path();
    options.as_user = c.as_user;
    options.file_size_limit = c.file_size_limit;

    ZarpRun run = run_zarp(c.args, options);

    EXPECT_EQ(run.status, c.status) << run.out;
    for (const auto& [row, text] : c.rows) EXPECT_EQ(done_row(run, row), text) << "row " << row;
    for (const std::string& name : c.absent) EXPECT_FALSE(file_exists(folder / name)) << name;
    EXPECT_TRUE(run.out.ends_with("Zarp 1.1, Goodbye!\n")) << "a failed mode still closes normally";
}

// A package of 3 pieces of 1K (3000 bytes), readable by everyone.
void make_package(const TempFolder& folder)
{
    const Bytes source = pattern_bytes(3000, 43);
    for (int n = 0; n < 3; ++n)
        write_file(folder / ("mybackup." + std::to_string(n + 1)), slice(source, static_cast<std::size_t>(n) * 1024,
                                                                         n < 2 ? 1024 : 952));
    Bytes record(40, 0);
    record[0] = 3;
    record[2] = 3000 & 0xFF;
    record[3] = 3000 >> 8;
    const std::string name = "myprog.exe";
    std::copy(name.begin(), name.end(), record.begin() + 6);
    write_file(folder / "mybackup.CRC", record);
    for (const char* file : {"mybackup.1", "mybackup.2", "mybackup.3", "mybackup.CRC"})
        ::chmod((folder / file).c_str(), 0644);
}

const std::string package_differs_rows[] = {
    "  Warning! The original file size was: 3000",
    "           The new file size is: 1024",
    "  Warning! I found 1 files to defragment.",
    "           The original package was fragmented in 3 files.",
};

INSTANTIATE_TEST_SUITE_P(
    Runs, ModeStatus,
    ::testing::Values(
        StatusCase{"cut_of_a_missing_source", [](const TempFolder&) {}, {"f", "nothing.bin", "mybackup", "1"}, -1, -1,
                   99, {{6, "  * Error * : No such file or directory"}, {7, "  Error with the file: nothing.bin"}},
                   {"mybackup.1", "mybackup.CRC"}},
        StatusCase{"cut_of_an_unreadable_source",
                   [](const TempFolder& folder) {
                       write_file(folder / "secret.bin", pattern_bytes(2000, 45));
                       ::chmod((folder / "secret.bin").c_str(), 0600);
                   },
                   {"f", "secret.bin", "mybackup", "1"}, nobody, -1, 99,
                   {{6, "  * Error * : Permission denied"}, {7, "  Error with the file: secret.bin"}},
                   {"mybackup.1", "mybackup.CRC"}},
        // The limit lets part of the only piece through; the rest fails when it is written out.
        StatusCase{"cut_past_a_file_size_limit",
                   [](const TempFolder& folder) { write_file(folder / "big.bin", pattern_bytes(300 * 1024, 47)); },
                   {"f", "big.bin", "mybackup", "1000"}, -1, 100 * 1024, 99,
                   {{6, "  * Error * : File too large"}, {7, "  Error with the file: mybackup"}, {10, ""}},
                   {"mybackup.2", "mybackup.CRC"}},
        StatusCase{"join_under_another_name", make_package, {"d", "mybackup", "other.exe"}, -1, -1, 0,
                   {{6, "  Warning! The original file name was: myprog.exe"},
                    {7, "           You named the output file: other.exe"}, {8, ""}},
                   {}},
        StatusCase{"join_without_a_record",
                   [](const TempFolder& folder) {
                       make_package(folder);
                       ::unlink((folder / "mybackup.CRC").c_str());
                   },
                   // Joined, but nothing says the join is whole: a script must not take it as checked.
                   {"d", "mybackup", "myprog.exe"}, -1, -1, 99,
                   {{6, "  File mybackup.CRC was not present, defragmentation is done but"}}, {}},
        StatusCase{"join_missing_a_piece",
                   [](const TempFolder& folder) {
                       make_package(folder);
                       ::unlink((folder / "mybackup.2").c_str());
                   },
                   {"d", "mybackup", "myprog.exe"}, -1, -1, 99,
                   {{8, package_differs_rows[0]}, {9, package_differs_rows[1]}, {10, package_differs_rows[2]},
                    {11, package_differs_rows[3]}},
                   {}},
        // Piece 2 exists but the user may not read it: the join ends after piece 1 without a
        // message of its own, and the verification shows what is missing.
        StatusCase{"join_with_an_unreadable_middle_piece",
                   [](const TempFolder& folder) {
                       make_package(folder);
                       ::chmod((folder / "mybackup.2").c_str(), 0600);
                   },
                   {"d", "mybackup", "myprog.exe"}, nobody, -1, 99,
                   {{6, ""}, {8, package_differs_rows[0]}, {9, package_differs_rows[1]},
                    {10, package_differs_rows[2]}, {11, package_differs_rows[3]}},
                   {}},
        StatusCase{"join_of_a_mistyped_base_name", make_package, {"d", "mybakcup", "myprog.exe"}, -1, -1, 99,
                   {{15, "   * error * Can't find file 'mybakcup.1' *"}}, {"myprog.exe"}}),
    [](const ::testing::TestParamInfo<StatusCase>& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace zarp_test
