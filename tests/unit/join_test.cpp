// The D mode in-process: round trips through both modes, the percentage a join shows, the
// warnings of the verification, and what a failure shows and leaves on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "check/check_file.h"
#include "check/check_record.h"
#include "join/join_pieces.h"
#include "run/run_state.h"
#include "mode_fixture.h"
#include "screen/check_rows.h"
#include "screen/status_screen.h"
#include "support/test_files.h"

namespace zarp_test {
namespace {

// Rows 6 to 11 from column 3: the error rows and the three warning pairs.
std::vector<std::string> warning_rows()
{
    std::vector<std::string> rows;
    for (int row = 6; row <= 11; ++row) rows.push_back(ModeTest::text_at(row, 3));
    return rows;
}

const std::vector<std::string> no_warnings(6, "");

class JoinTest : public ModeTest {
protected:
    // Cuts `bytes`, stored as myprog.exe, into mybackup and removes myprog.exe, as the
    // package arrives elsewhere; the join that follows starts as a new run.
    void make_package(const Bytes& bytes, int size_k)
    {
        write_file("myprog.exe", bytes);
        ASSERT_EQ(split("myprog.exe", "mybackup", size_k), zarp::status_ok);
        ASSERT_EQ(::unlink("myprog.exe"), 0);
        new_run();
    }
};

struct RoundTrip {
    const char* what;
    std::size_t length;
    int size_k;
};
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.what; }

class JoinRoundTrip : public JoinTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(JoinRoundTrip, RestoresTheSourceByteForByteWithoutWarnings)
{
    const RoundTrip& c = GetParam();
    const Bytes source = pattern_bytes(c.length, 21);
    make_package(source, c.size_k);

    ASSERT_EQ(join("mybackup", "myprog.exe"), zarp::status_ok);

    EXPECT_EQ(read_file("myprog.exe"), source);
    EXPECT_EQ(warning_rows(), no_warnings);
    EXPECT_EQ(text_at(10, 1), "") << "the wait line is wiped after the join";
    EXPECT_EQ(text_at(20, 1), "");
    EXPECT_TRUE(text_at(21, 3).starts_with("Free disk space: ")) << text_at(21, 3);
    EXPECT_TRUE(text_at(23, 3).starts_with("File: myprog.exe ")) << "the panel shows the joined file";
    std::size_t piece_bytes = static_cast<std::size_t>(c.size_k) * 1024;
    std::size_t expected_pieces = c.length == 0 ? 1 : (c.length + piece_bytes - 1) / piece_bytes;
    EXPECT_EQ(zarp::run.piece_no, static_cast<int>(expected_pieces) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, JoinRoundTrip,
    ::testing::Values(RoundTrip{"empty", 0, 1},
                      RoundTrip{"one_exact_block", 1024, 1},
                      RoundTrip{"last_piece_of_one_byte", 2 * 1024 + 1, 1},
                      RoundTrip{"twelve_pieces", 11 * 3 * 1024 + 700, 3},
                      RoundTrip{"pieces_larger_than_a_buffer", 3 * 1024 * 1024 + 10, 1500}),
    [](const ::testing::TestParamInfo<RoundTrip>& param_info) { return std::string(param_info.param.what); });

// Every percentage a join shows, as the screen holds it right after each display.
std::vector<std::string> percent_lines;

void record_percent(std::int64_t done, std::int64_t size)
{
    zarp::show_percent(done, size);
    percent_lines.push_back(ModeTest::text_at(23, 60, 77));
}

struct PercentCase {
    const char* what;
    std::vector<std::size_t> piece_lengths;
    std::vector<int> shown;
};
void PrintTo(const PercentCase& c, std::ostream* out) { *out << c.what; }

class JoinPercent : public JoinTest, public ::testing::WithParamInterface<PercentCase> {
protected:
    void SetUp() override
    {
        JoinTest::SetUp();
        percent_lines.clear();
        zarp::percent_display = record_percent;
    }
    void TearDown() override
    {
        zarp::percent_display = zarp::show_percent;
        JoinTest::TearDown();
    }
};

TEST_P(JoinPercent, ShowsEachPieceFromItsFirstBlockEvery30KAndAtItsEnd)
{
    const PercentCase& c = GetParam();
    for (std::size_t n = 0; n < c.piece_lengths.size(); ++n)
        write_file("mybackup." + std::to_string(n + 1), pattern_bytes(c.piece_lengths[n], static_cast<unsigned>(n)));

    ASSERT_EQ(join("mybackup", "joined.bin"), zarp::status_not_whole);  // no record to check against

    std::vector<std::string> expected;
    for (int figure : c.shown) {
        char line[32];
        std::snprintf(line, sizeof line, "Percent done: %3d%%", figure);
        expected.push_back(line);
    }
    EXPECT_EQ(percent_lines, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, JoinPercent,
    ::testing::Values(
        // The empty read after the 30th block still counts 30,720 bytes: 100 three times.
        PercentCase{"thirty_blocks", {30 * 1024}, {3, 100, 100, 100}},
        PercentCase{"a_diskette",
                    {720 * 1024},
                    {0,  4,  8,  13, 17, 21, 25, 29, 33, 38, 42, 46, 50,  54,  58,
                     63, 67, 71, 75, 79, 83, 88, 92, 96, 100, 100, 100}},
        PercentCase{"thirty_one_blocks_and_a_bit", {31 * 1024 + 5}, {3, 97, 100}},
        PercentCase{"one_exact_block", {1024}, {100, 100}},
        PercentCase{"empty_piece", {0}, {100, 100}},
        // Per piece: the second climbs again from its own first block (12.5 shows 13).
        PercentCase{"two_pieces", {2 * 1024, 8 * 1024}, {50, 100, 13, 100}}),
    [](const ::testing::TestParamInfo<PercentCase>& param_info) { return std::string(param_info.param.what); });

struct WarningCase {
    const char* what;
    void (*change)();  // what happens to the package of 4 pieces on its way
    std::string output;
    std::vector<std::string> rows;  // rows 6 to 11 from column 3
    int status;
};
void PrintTo(const WarningCase& c, std::ostream* out) { *out << c.what; }

class JoinWarnings : public JoinTest, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(JoinWarnings, ShowsEachDifferenceFromTheRecordAndFailsOnSizeOrCount)
{
    const WarningCase& c = GetParam();
    make_package(pattern_bytes(3 * 1024 + 10, 23), 1);  // 4 pieces, 3082 bytes
    c.change();

    EXPECT_EQ(join("mybackup", c.output), c.status);
    EXPECT_EQ(warning_rows(), c.rows);
}

void truncate_record(off_t length) { ASSERT_EQ(::truncate("mybackup.CRC", length), 0); }

INSTANTIATE_TEST_SUITE_P(
    Changes, JoinWarnings,
    ::testing::Values(
        WarningCase{"none", [] {}, "myprog.exe", no_warnings, zarp::status_ok},
        WarningCase{"other_output_name", [] {}, "MYPROG.EXE",
                    {"Warning! The original file name was: myprog.exe",
                     "         You named the output file: MYPROG.EXE", "", "", "", ""},
                    zarp::status_ok},
        WarningCase{"missing_middle_piece", [] { ::unlink("mybackup.3"); }, "myprog.exe",
                    {"", "", "Warning! The original file size was: 3082", "         The new file size is: 2048",
                     "Warning! I found 2 files to defragment.",
                     "         The original package was fragmented in 4 files."},
                    zarp::status_not_whole},
        // A piece past the record's count is left from another package: not joined.
        WarningCase{"extra_piece", [] { write_file("mybackup.5", pattern_bytes(100, 99)); }, "myprog.exe",
                    no_warnings, zarp::status_ok},
        WarningCase{"empty_record", [] { truncate_record(0); }, "myprog.exe",
                    {"Warning! The original file name was:", "         You named the output file: myprog.exe",
                     "Warning! The original file size was: 0", "         The new file size is: 3082",
                     "Warning! I found 4 files to defragment.",
                     "         The original package was fragmented in 0 files."},
                    zarp::status_not_whole},
        WarningCase{"record_cut_to_10_bytes", [] { truncate_record(10); }, "myprog.exe",
                    {"Warning! The original file name was: mypr",
                     "         You named the output file: myprog.exe", "", "", "", ""},
                    zarp::status_ok},
        // Without its record the checksum file proves the package: every piece agrees.
        WarningCase{"no_record", [] { ::unlink("mybackup.CRC"); }, "myprog.exe",
                    {"File mybackup.CRC was not present, defragmentation is done but",
                     "i can't check the results with the error check file!", "", "", "", ""},
                    zarp::status_ok},
        // The join stands, but nothing says it is whole: a script must not take it as checked.
        WarningCase{"no_record_nor_checksum_file",
                    [] {
                        ::unlink("mybackup.CRC");
                        ::unlink("mybackup.sha256");
                    },
                    "myprog.exe",
                    {"File mybackup.CRC was not present, defragmentation is done but",
                     "i can't check the results with the error check file!", "", "", "", ""},
                    zarp::status_not_whole},
        WarningCase{"record_is_a_folder",
                    [] {
                        ::unlink("mybackup.CRC");
                        ::mkdir("mybackup.CRC", 0755);
                    },
                    "myprog.exe",
                    {"File mybackup.CRC could not be read, defragmentation is done but",
                     "i can't check the results with the error check file!", "", "", "", ""},
                    zarp::status_not_whole},
        WarningCase{"unterminated_name",
                    [] {
                        Bytes record = read_file("mybackup.CRC");
                        for (std::size_t i = 6; i < 40; ++i) record[i] = 'x';
                        write_file("mybackup.CRC", record);
                    },
                    "myprog.exe",
                    {"Warning! The original file name was: " + std::string(34, 'x'),
                     "         You named the output file: myprog.exe", "", "", "", ""},
                    zarp::status_ok}),
    [](const ::testing::TestParamInfo<WarningCase>& param_info) { return std::string(param_info.param.what); });

TEST_F(JoinTest, LongNamedPackageJoinsBackUnderItsOwnNameWithoutWarning)
{
    const std::string name = "a-source-name-longer-than-the-records-33-bytes.tar.gz";
    const Bytes source = pattern_bytes(2100, 25);
    write_file(name, source);
    ASSERT_EQ(split(name, "mybackup", 1), zarp::status_ok);
    ASSERT_EQ(::unlink(name.c_str()), 0);
    new_run();

    EXPECT_EQ(join("mybackup", name), zarp::status_ok);
    EXPECT_EQ(read_file(name), source);
    EXPECT_EQ(warning_rows(), no_warnings);
}

struct SizeCase {
    const char* what;
    off_t output_size;        // a sparse file: nothing of it is written
    std::int32_t recorded;    // the record's size field
    zarp::Verification result;
    std::vector<std::string> rows;
};
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.what; }

class VerifySize : public ModeTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(VerifySize, ComparesTheLow32BitsAndShowsTheRealSizes)
{
    const SizeCase& c = GetParam();
    int fd = ::open("out.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.output_size), 0);
    ASSERT_EQ(::close(fd), 0);
    zarp::CheckRecord record = zarp::make_check_record("out.bin", 0, 1);
    record.source_size = c.recorded;
    zarp::CheckBytes bytes = zarp::encode_check_record(record);
    write_file("mybackup.CRC", Bytes(bytes.begin(), bytes.end()));
    // One piece joined, as the record says.
    const zarp::RecordCheck check = zarp::verify_with_check_file("mybackup", "out.bin", c.output_size, 1);
    zarp::show_record_check(check);

    EXPECT_EQ(check.verdict, c.result);
    EXPECT_EQ(warning_rows(), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, VerifySize,
    ::testing::Values(
        SizeCase{"past_4G_agrees", (1LL << 32) + 7, 7, zarp::Verification::agrees, no_warnings},
        SizeCase{"past_2G_agrees", (1LL << 31) + 5, -2147483643, zarp::Verification::agrees, no_warnings},
        SizeCase{"past_4G_differs", (1LL << 32) + 7, 8, zarp::Verification::package_differs,
                 {"", "", "Warning! The original file size was: 8", "         The new file size is: 4294967303", "",
                  ""}},
        SizeCase{"negative_field_shown_signed", 10, -5, zarp::Verification::package_differs,
                 {"", "", "Warning! The original file size was: -5", "         The new file size is: 10", "", ""}}),
    [](const ::testing::TestParamInfo<SizeCase>& param_info) { return std::string(param_info.param.what); });

TEST_F(ModeTest, VerifyWithoutTheJoinedFileSaysItCannotCheck)
{
    // The join's check when the output's status cannot be had.
    zarp::show_record_check(zarp::RecordCheck{});
    EXPECT_EQ(text_at(6, 3), "Unable to check the integrity of the output file!");
    EXPECT_EQ(text_at(7, 3), "Check that the .CRC file is in the current directory");
}

TEST_F(JoinTest, MissingPieceOneLeavesAnExistingOutputAndCreatesNone)
{
    make_package(pattern_bytes(1500, 27), 1);
    const std::string kept = "an older file the user keeps";
    write_text_file("myprog.exe", kept);
    const std::vector<std::string> before = folder_names(".");

    EXPECT_EQ(join("mybakcup", "myprog.exe"), zarp::status_not_whole);
    EXPECT_EQ(text_at(15, 4), "* error * Can't find file 'mybakcup.1' *");
    EXPECT_EQ(read_file("myprog.exe"), Bytes(kept.begin(), kept.end()));

    new_run();
    EXPECT_EQ(join("mybakcup", "new.bin"), zarp::status_not_whole);
    EXPECT_EQ(folder_names("."), before) << "no output file was created";
}

struct OutputCase {
    const char* what;
    std::string output;
    std::string link_to;  // the output made a hard link to this file first, or empty
    std::string clash;    // the package file the refusal names
};
void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.what; }

class JoinIntoPackage : public JoinTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(JoinIntoPackage, RefusesAnOutputThatIsAPieceTheRecordOrTheChecksumFile)
{
    const OutputCase& c = GetParam();
    make_package(pattern_bytes(3 * 1024 + 10, 29), 1);
    write_file("mybackup.6", pattern_bytes(50, 6));  // beyond the gap after piece 4
    write_text_file("mybackup.sha256", "the checksum file\n");
    if (!c.link_to.empty()) {
        ASSERT_EQ(::link(c.link_to.c_str(), c.output.c_str()), 0);
    }
    std::vector<std::pair<std::string, Bytes>> package;
    for (const std::string& name : folder_names(".")) package.emplace_back(name, read_file(name));

    EXPECT_EQ(join("mybackup", c.output), zarp::status_failed);

    EXPECT_EQ(text_at(6, 3), "* Error * The output is " + c.clash + " itself: nothing was written.");
    EXPECT_EQ(text_at(7, 3), "Error with the file: " + c.output);
    std::vector<std::pair<std::string, Bytes>> after;
    for (const std::string& name : folder_names(".")) after.emplace_back(name, read_file(name));
    EXPECT_EQ(after, package) << "every file of the package as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, JoinIntoPackage,
    ::testing::Values(OutputCase{"piece_1", "mybackup.1", "", "mybackup.1"},
                      OutputCase{"piece_3_by_path", "./mybackup.3", "", "mybackup.3"},
                      OutputCase{"the_record", "mybackup.CRC", "", "mybackup.CRC"},
                      OutputCase{"the_checksum_file", "mybackup.sha256", "", "mybackup.sha256"},
                      OutputCase{"hard_link_to_piece_2", "copy.bin", "mybackup.2", "mybackup.2"},
                      OutputCase{"piece_after_a_gap", "mybackup.6", "", "mybackup.6"}),
    [](const ::testing::TestParamInfo<OutputCase>& param_info) { return std::string(param_info.param.what); });

struct JoinDiskCase {
    const char* what;
    std::size_t length;
    int size_k;
};
void PrintTo(const JoinDiskCase& c, std::ostream* out) { *out << c.what; }

class JoinFullDisk : public JoinTest, public ::testing::WithParamInterface<JoinDiskCase> {};

// The output goes to 256K of tmpfs, over an older file of that name: the join fails at a
// write once a 1M buffer is handed over, or only at the output's close when everything
// fitted the buffer. Either way the older file is as it was, and nothing else is left.
TEST_P(JoinFullDisk, ReportsTheOutputKeepsTheOlderFileAndDoesNotVerify)
{
    const JoinDiskCase& c = GetParam();
    if (!mount_small_disk(256 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here";
    const Bytes source = pattern_bytes(c.length, 31);
    make_package(source, c.size_k);
    const Bytes older = pattern_bytes(5000, 32);
    write_file("small/myprog.exe", older);

    EXPECT_EQ(join("mybackup", "small/myprog.exe"), zarp::status_failed);

    EXPECT_EQ(text_at(6, 3), "* Error * : No space left on device");
    EXPECT_EQ(text_at(7, 3), "Error with the file: small/myprog.exe");
    EXPECT_EQ(text_at(8, 3), "") << "no verification after a failed join";
    EXPECT_EQ(read_file("small/myprog.exe"), older);
    EXPECT_EQ(folder_names("small"), (std::vector<std::string> {"myprog.exe"})) << "a temporary file stayed";
}

INSTANTIATE_TEST_SUITE_P(
    Disks, JoinFullDisk,
    ::testing::Values(JoinDiskCase{"at_a_write", 3 * 1024 * 1024, 4096},
                      JoinDiskCase{"at_the_close_of_the_output", 300 * 1024, 100}),
    [](const ::testing::TestParamInfo<JoinDiskCase>& param_info) { return std::string(param_info.param.what); });

// The figures a join shows, each with the piece it was shown for.
std::vector<std::pair<int, std::string>> piece_percent_lines;

void record_piece_percent(std::int64_t done, std::int64_t size)
{
    zarp::show_percent(done, size);
    piece_percent_lines.emplace_back(zarp::run.piece_no, ModeTest::text_at(23, 60, 77));
}

// The percentage counts the bytes written: a join that fills the disk during piece 2 never
// shows that piece done. Three pieces of 8M, read ahead on workers, onto 12M of tmpfs.
TEST_F(JoinTest, ADiskThatFillsDuringPiece2NeverShowsItDone)
{
    if (!mount_small_disk(12 * 1024 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here";
    make_package(pattern_bytes(24 * 1024 * 1024, 37), 8192);
    piece_percent_lines.clear();
    zarp::percent_display = record_piece_percent;

    const int status = join("mybackup", "small/myprog.exe");
    zarp::percent_display = zarp::show_percent;

    EXPECT_EQ(status, zarp::status_failed);
    EXPECT_EQ(text_at(6, 3), "* Error * : No space left on device");
    EXPECT_EQ(text_at(7, 3), "Error with the file: small/myprog.exe");
    ASSERT_FALSE(piece_percent_lines.empty());
    EXPECT_EQ(piece_percent_lines.back().first, 2) << "the disk filled in piece 2";
    for (const auto& [piece_no, line] : piece_percent_lines) {
        if (piece_no == 2) {
            EXPECT_NE(line, "Percent done: 100%");
        }
    }
    EXPECT_NE(text_at(23, 60, 77), "Percent done: 100%");
    EXPECT_TRUE(folder_names("small").empty()) << "a temporary file stayed";
}

// Pieces read ahead and written ahead at their places (six of 4M), or claimed in runs and
// written a run at a time (450 of 20K, 9 MB: enough for the workers to take part): a piece
// of another size in the middle moves every piece after it, and the output is what the
// pieces hold, one after the other, whatever was written ahead.
TEST_F(JoinTest, APieceOfAnotherSizeMovesThePiecesAfterIt)
{
    struct Shape {
        std::size_t piece;
        int pieces;
        int odd_piece;
    };
    for (const Shape shape : {Shape {4 * 1024 * 1024, 6, 3}, Shape {20 * 1024, 450, 100}}) {
        for (const std::size_t length : {shape.piece / 2, shape.piece + 4097}) {
            SCOPED_TRACE(std::to_string(shape.piece) + " " + std::to_string(length));
            const Bytes source = pattern_bytes(static_cast<std::size_t>(shape.pieces) * shape.piece, 39);
            make_package(source, static_cast<int>(shape.piece / 1024));
            const Bytes other = pattern_bytes(length, 40);
            write_file("mybackup." + std::to_string(shape.odd_piece), other);
            const auto odd_start = static_cast<long>(static_cast<std::size_t>(shape.odd_piece - 1) * shape.piece);
            Bytes expected(source.begin(), source.begin() + odd_start);
            expected.insert(expected.end(), other.begin(), other.end());
            expected.insert(expected.end(), source.begin() + odd_start + static_cast<long>(shape.piece), source.end());

            EXPECT_EQ(join("mybackup", "myprog.exe"), zarp::status_not_whole);
            EXPECT_TRUE(read_file("myprog.exe") == expected) << "the pieces one after the other";
            ASSERT_EQ(::unlink("myprog.exe"), 0);
            for (int n = 1; n <= shape.pieces; ++n) ASSERT_EQ(::unlink(("mybackup." + std::to_string(n)).c_str()), 0);
            new_run();
        }
    }
}

TEST_F(JoinTest, PieceThatIsNoRegularFileStopsTheJoinWithItsNameAndWritesNoOutput)
{
    const Bytes source = pattern_bytes(3000, 33);
    make_package(source, 1);
    // A folder in the place of piece 2: it has a status and opens, but is no piece.
    ASSERT_EQ(::unlink("mybackup.2"), 0);
    ASSERT_EQ(::mkdir("mybackup.2", 0755), 0);

    EXPECT_EQ(join("mybackup", "myprog.exe"), zarp::status_failed);
    EXPECT_EQ(text_at(6, 3), "* Error * mybackup.2 is not a regular file: the join stopped.");
    EXPECT_EQ(text_at(7, 3), "Error with the file: mybackup.2");
    EXPECT_FALSE(file_exists("myprog.exe"));
    EXPECT_EQ(folder_names("."), (std::vector<std::string> {"mybackup.1", "mybackup.2", "mybackup.3", "mybackup.CRC",
                                                         "mybackup.sha256"}))
        << "the temporary output is left behind";
}

TEST_F(JoinTest, StopsAfterPiece999)
{
    const Bytes source = pattern_bytes(999 * 1024, 35);
    make_package(source, 1);
    write_file("mybackup.1000", pattern_bytes(5, 1000));

    EXPECT_EQ(join("mybackup", "myprog.exe"), zarp::status_ok);
    EXPECT_EQ(read_file("myprog.exe"), source);
    EXPECT_EQ(zarp::run.piece_no, 1000);
    EXPECT_EQ(warning_rows(), no_warnings);
}

}  // namespace
}  // namespace zarp_test
