// The README's sample screens and the success lines of the README and the manual page
// against real runs of the built binary: what they show is what Zarp prints.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/run_zarp.h"
#include "support/test_files.h"

using namespace zarp_test;

namespace {

std::string text_of(const std::string& path)
{
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string readme_text()
{
    std::string folder = ZARP_MANUAL;
    folder.erase(folder.rfind("/man/"));
    return text_of(folder + "/README.md");
}

// The 25 rows of the sample screen that follows the line holding `intro` and one blank
// line, without the code block's indent of four blanks.
std::vector<std::string> sample_after(const std::string& readme, const std::string& intro)
{
    std::vector<std::string> rows;
    std::size_t at = readme.find(intro);
    if (at == std::string::npos) return rows;
    at = readme.find("\n\n", at);
    if (at == std::string::npos) return rows;
    at += 2;
    while (rows.size() < 25 && at < readme.size()) {
        std::size_t end = readme.find('\n', at);
        if (end == std::string::npos) end = readme.size();
        std::string line = readme.substr(at, end - at);
        rows.push_back(line.starts_with("    ") ? line.substr(4) : line);
        at = end + 1;
    }
    return rows;
}

// A row with what changes from run to run put in words: the clock, the free space, the
// totals' time and speed, the time stamp and the directory (whose blanks follow its length).
std::string without_figures_of_the_moment(const std::string& row)
{
    static const std::vector<std::pair<std::regex, std::string>> masks = {
        {std::regex(R"(\d\d:\d\d:\d\d)"), "HH:MM:SS"},
        {std::regex(R"(\d\d/\d\d/\d\d)"), "MM/DD/YY"},
        {std::regex(R"(Created: .*\d{4})"), "Created: DATE"},
        {std::regex(R"(Free disk space: \d+)"), "Free disk space: N"},
        {std::regex(R"( in [0-9.]+ [mu]?s.*)"), " in TIME"},
        {std::regex(R"(Directory: \S+ *(%?) *│)"), "Directory: DIR $1│"},
    };
    std::string text = row;
    for (const auto& [pattern, words] : masks) text = std::regex_replace(text, pattern, words);
    return text;
}

void expect_same_screen(const std::vector<std::string>& documented, const std::vector<std::string>& shown)
{
    ASSERT_EQ(documented.size(), 25u) << "no sample screen of 25 rows in the README";
    ASSERT_GE(shown.size(), 25u);
    for (std::size_t row = 0; row < 25; ++row)
        EXPECT_EQ(without_figures_of_the_moment(documented[row]), without_figures_of_the_moment(shown[row]))
            << "row " << row + 1 << "\n README: " << documented[row] << "\n run:    " << shown[row];
}

// The success line a run leaves before its goodbye.
std::string success_line(const ZarpRun& run)
{
    const std::string goodbye = "\nZarp 1.1, Goodbye!\n";
    if (!run.out.ends_with(goodbye)) return "";
    const std::string before = run.out.substr(0, run.out.size() - goodbye.size());
    return before.substr(before.rfind('\n') + 1);
}

TEST(Documentation, TheReadmesSampleScreensAreThoseOfARun)
{
    // The README's runs: 100,000 bytes cut into pieces of 16K, joined in a folder below.
    TempFolder folder;
    write_file(folder / "sample.bin", pattern_bytes(100000, 7));
    RunOptions here;
    here.folder = folder.path();
    const ZarpRun cut = run_zarp({"f", "sample.bin", "mybackup", "16"}, here);
    ASSERT_EQ(cut.status, 0) << cut.err;
    ASSERT_EQ(::mkdir((folder / "there").c_str(), 0755), 0);
    RunOptions there;
    there.folder = folder / "there";
    const ZarpRun join = run_zarp({"d", "../mybackup", "sample.bin"}, there);
    ASSERT_EQ(join.status, 0) << join.err;

    const std::string readme = readme_text();
    {
        SCOPED_TRACE("the cut");
        expect_same_screen(sample_after(readme, "screen of each run: a cut of a 100,000-byte file"), cut.screens().at(0));
    }
    {
        SCOPED_TRACE("the join");
        expect_same_screen(sample_after(readme, "and its join in another folder"), join.screens().at(0));
    }
}

TEST(Documentation, TheSuccessLinesOfTheReadmeAndTheManualAreThoseOfARun)
{
    // 1474561 bytes in pieces of 720K, the examples of both.
    TempFolder folder;
    write_file(folder / "myprog.exe", pattern_bytes(1474561, 9));
    RunOptions here;
    here.folder = folder.path();
    const ZarpRun cut = run_zarp({"f", "myprog.exe", "mybackup", "720"}, here);
    ASSERT_EQ(cut.status, 0) << cut.err;
    ASSERT_EQ(::unlink((folder / "myprog.exe").c_str()), 0);
    const ZarpRun join = run_zarp({"d", "mybackup", "myprog.exe"}, here);
    ASSERT_EQ(join.status, 0) << join.err;

    const std::string readme = readme_text();
    const std::string manual = text_of(ZARP_MANUAL);
    for (const std::string& line : {success_line(cut), success_line(join)}) {
        ASSERT_TRUE(line.starts_with("zarp: ")) << cut.out << join.out;
        EXPECT_NE(readme.find("\n    " + line + "\n"), std::string::npos) << line << "\nis not in the README";
        EXPECT_NE(manual.find("\n" + line + "\n"), std::string::npos) << line << "\nis not in the manual page";
    }
}

}  // namespace
