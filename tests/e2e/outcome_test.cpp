// What a run leaves after its screens: the summary line of a success on standard output and
// every error and warning line on standard error, between the last screen and the goodbye.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/run_zarp.h"
#include "support/screen_text.h"
#include "support/test_files.h"

namespace zarp_test {
namespace {

// What a run writes to standard output after its last screen.
std::string after_the_screens(const std::string& out)
{
    const std::size_t last = out.rfind("\f\n");
    return last == std::string::npos ? out : out.substr(last + 2);
}

// The 40 bytes of a record: little-endian count and size, the zero-padded name.
Bytes record_bytes(int pieces, std::uint32_t size, const std::string& name)
{
    Bytes bytes(40, 0);
    bytes[0] = static_cast<unsigned char>(pieces);
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<unsigned char>(size >> (8 * i));
    std::copy(name.begin(), name.end(), bytes.begin() + 6);
    return bytes;
}

struct OutcomeCase {
    const char* what;
    std::size_t length;                      // bytes of src, cut into pk of 1K first unless 0
    void (*spoil)(const TempFolder& folder);  // after the cut, before the run
    std::vector<std::string> args;
    int status;
    std::string out;  // after the last screen, the goodbye left out
    std::string err;
};
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.what; }

class Outcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, LinesFollowTheLastScreenAndPrecedeTheGoodbye)
{
    const OutcomeCase& c = GetParam();
    TempFolder folder;
    RunOptions options;
    options.folder = folder.path();
    if (c.length > 0) {
        write_file(folder / "src", pattern_bytes(c.length, 81));
        ASSERT_EQ(run_zarp({"f", "src", "pk", "1"}, options).status, 0);
        ASSERT_EQ(::unlink((folder / "src").c_str()), 0);
    }
    c.spoil(folder);

    const ZarpRun run = run_zarp(c.args, options);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.screens().size(), 2u) << "the Done box and the closing screen";
    EXPECT_EQ(after_the_screens(run.out), c.out + "Zarp 1.1, Goodbye!\n");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(raw_controls_in(run.out + run.err), "");
}

void nothing(const TempFolder&) {}

const std::string name_pair = "zarp: Warning! The original file name was: src\nzarp: You named the output file: other\n";
const std::string size_pair = "zarp: Warning! The original file size was: 3000\nzarp: The new file size is: 2048\n";
const std::string count_pair =
    "zarp: Warning! I found 2 files to defragment.\nzarp: The original package was fragmented in 3 files.\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, Outcome,
    ::testing::Values(
        OutcomeCase{"clean_cut", 0, [](const TempFolder& f) { write_file(f / "src", pattern_bytes(3000, 81)); },
                    {"f", "src", "pk", "1"}, 0, "zarp: src cut into 3 pieces of 1K: pk.1 to pk.3, pk.CRC, pk.sha256\n", ""},
        OutcomeCase{"cut_into_one_piece", 0, [](const TempFolder& f) { write_file(f / "src", pattern_bytes(3000, 81)); },
                    {"f", "src", "pk", "4k"}, 0, "zarp: src cut into 1 piece of 4K: pk.1, pk.CRC, pk.sha256\n", ""},
        OutcomeCase{"cut_of_a_name_with_controls", 0,
                    [](const TempFolder& f) { write_file(f / "a\x1b[31mb", pattern_bytes(3000, 81)); },
                    {"f", "a\x1b[31mb", "pk", "2"}, 0,
                    "zarp: a←[31mb cut into 2 pieces of 2K: pk.1 to pk.2, pk.CRC, pk.sha256\n", ""},
        OutcomeCase{"clean_join", 3000, nothing, {"d", "pk", "src"}, 0,
                    "zarp: pk.1 to pk.3 joined into src (3000 bytes), content checked\n", ""},
        OutcomeCase{"join_of_one_piece", 700, nothing, {"d", "pk", "src"}, 0,
                    "zarp: pk.1 joined into src (700 bytes), content checked\n", ""},
        // A join whose only difference is the name succeeded: its line stays on standard output.
        // A name-only difference is a note beside the success line, never a line on stderr.
        OutcomeCase{"join_under_another_name", 3000, nothing, {"d", "pk", "other"}, 0,
                    "zarp: note: the original file name was src; joined as other\n"
                    "zarp: pk.1 to pk.3 joined into other (3000 bytes), content checked\n",
                    ""},
        // The recorded name in another folder, or the output's folder alone with the name
        // taken from the record: the same name, no note.
        OutcomeCase{"join_into_the_current_folder", 3000, nothing, {"d", "pk", "./"}, 0,
                    "zarp: pk.1 to pk.3 joined into ./src (3000 bytes), content checked\n", ""},
        OutcomeCase{"join_into_a_folder", 3000, [](const TempFolder& f) { ::mkdir((f / "dir").c_str(), 0755); },
                    {"d", "pk", "dir/"}, 0, "zarp: pk.1 to pk.3 joined into dir/src (3000 bytes), content checked\n", ""},
        OutcomeCase{"join_under_its_own_name_in_the_current_folder", 3000, nothing, {"d", "pk", "./src"}, 0,
                    "zarp: pk.1 to pk.3 joined into ./src (3000 bytes), content checked\n", ""},
        OutcomeCase{"join_under_another_name_in_a_folder", 3000,
                    [](const TempFolder& f) { ::mkdir((f / "dir").c_str(), 0755); }, {"d", "pk", "dir/other"}, 0,
                    "zarp: note: the original file name was src; joined as dir/other\n"
                    "zarp: pk.1 to pk.3 joined into dir/other (3000 bytes), content checked\n",
                    ""},
        OutcomeCase{"join_that_differs_in_size",
                    3000, [](const TempFolder& f) { write_file(f / "pk.CRC", record_bytes(3, 2048, "src")); },
                    {"d", "pk", "src"}, 1, "",
                    "zarp: Warning! The original file size was: 2048\nzarp: The new file size is: 3000\n"},
        OutcomeCase{"join_that_differs_in_count",
                    3000, [](const TempFolder& f) { write_file(f / "pk.CRC", record_bytes(4, 3000, "src")); },
                    {"d", "pk", "src"}, 1, "",
                    "zarp: pk.4 could not be opened: No such file or directory\n"
                    "zarp: Warning! I found 3 files to defragment.\nzarp: The original package was fragmented in 4 files.\n"},
        OutcomeCase{"join_missing_its_last_piece", 3000, [](const TempFolder& f) { ::unlink((f / "pk.3").c_str()); },
                    {"d", "pk", "other"}, 1, "",
                    "zarp: pk.3 could not be opened: No such file or directory\n" + name_pair + size_pair + count_pair},
        OutcomeCase{"join_without_its_record", 3000, [](const TempFolder& f) { ::unlink((f / "pk.CRC").c_str()); },
                    // The checksum file proves it: the record's lines, then the success line.
                    {"d", "pk", "src"}, 0, "zarp: pk.1 to pk.3 joined into src (3000 bytes), content checked\n",
                    "zarp: File pk.CRC was not present, defragmentation is done but\n"
                    "zarp: i can't check the results with the error check file!\n"},
        // With no record to count the pieces, the checksum file's line of pk.3 does.
        OutcomeCase{"join_without_its_record_nor_its_last_piece", 3000,
                    [](const TempFolder& f) {
                        ::unlink((f / "pk.CRC").c_str());
                        ::unlink((f / "pk.3").c_str());
                    },
                    {"d", "pk", "src"}, 1, "",
                    "zarp: File pk.CRC was not present, defragmentation is done but\n"
                    "zarp: i can't check the results with the error check file!\n"
                    "zarp: Warning! pk.3 is in pk.sha256 but was not joined.\n"},
        // A stale record, as a cut of the file's first 2K wrote it, beside the checksum file
        // of the 3-piece package: the record agrees with what it leads the join to take, the
        // checksum file's line of pk.3 still says the join stopped short.
        OutcomeCase{"join_whose_record_counts_fewer_pieces_than_its_checksums", 3000,
                    [](const TempFolder& f) { write_file(f / "pk.CRC", record_bytes(2, 2048, "src")); },
                    {"d", "pk", "src"}, 1, "",
                    "zarp: pk.3 is not part of this package: not joined.\n"
                    "zarp: Warning! pk.3 is in pk.sha256 but was not joined.\n"},
        OutcomeCase{"join_under_another_name_whose_record_counts_fewer_pieces", 3000,
                    [](const TempFolder& f) {
                        write_file(f / "pk.CRC", record_bytes(2, 2048, "src"));
                        ::unlink((f / "pk.3").c_str());
                    },
                    // The name alone differs from the record: a note, as beside a success.
                    {"d", "pk", "other"}, 1, "zarp: note: the original file name was src; joined as other\n",
                    "zarp: Warning! pk.3 is in pk.sha256 but was not joined.\n"},
        // The same into an existing file: it is kept, no output was made, and so no note.
        OutcomeCase{"join_over_another_file_whose_record_counts_fewer_pieces", 3000,
                    [](const TempFolder& f) {
                        write_file(f / "pk.CRC", record_bytes(2, 2048, "src"));
                        ::unlink((f / "pk.3").c_str());
                        write_text_file(f / "other", "an older file\n");
                    },
                    {"d", "pk", "other"}, 1, "",
                    "zarp: Warning! pk.3 is in pk.sha256 but was not joined.\n"
                    "zarp: other was kept as it was: the join did not check out.\n"},
        OutcomeCase{"join_without_its_record_nor_checksums", 3000,
                    [](const TempFolder& f) {
                        ::unlink((f / "pk.CRC").c_str());
                        ::unlink((f / "pk.sha256").c_str());
                    },
                    // Joined, not checked: no success line, and a failing status.
                    {"d", "pk", "src"}, 1, "",
                    "zarp: File pk.CRC was not present, defragmentation is done but\n"
                    "zarp: i can't check the results with the error check file!\n"},
        OutcomeCase{"cut_of_a_missing_source", 0, nothing, {"f", "src", "pk", "1"}, 2, "",
                    "* Error * : No such file or directory\nzarp: src: No such file or directory\n"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& param_info) { return std::string(param_info.param.what); });

// Both streams into one file, as `2>&1` in a script: the lines come after the last screen
// and before the goodbye, the warnings first.
TEST(OutcomeOrder, BothStreamsInOneLogKeepTheScreensTheLinesAndTheGoodbyeInOrder)
{
    TempFolder folder;
    RunOptions options;
    options.folder = folder.path();
    write_file(folder / "src", pattern_bytes(3000, 82));
    ASSERT_EQ(run_zarp({"f", "src", "pk", "1"}, options).status, 0);
    // A piece of an earlier package: a warning on standard error beside the success.
    write_file(folder / "pk.4", pattern_bytes(10, 83));

    const std::string command = "cd '" + folder.path() + "' && '" + zarp_binary() + "' d pk other </dev/null 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string log;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) log.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);

    EXPECT_EQ(after_the_screens(log), "zarp: pk.4 is not part of this package: not joined.\n"
                                      "zarp: note: the original file name was src; joined as other\n"
                                      "zarp: pk.1 to pk.3 joined into other (3000 bytes), content checked\n"
                                      "Zarp 1.1, Goodbye!\n");
}

}  // namespace
}  // namespace zarp_test
