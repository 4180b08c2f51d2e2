// The F mode in-process: the pieces a source makes, the record written beside them, and
// what a failure shows and leaves on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "check/sha256.h"
#include "run/run_state.h"
#include "screen/progress_row.h"
#include "mode_fixture.h"
#include "text/code_page.h"
#include "support/test_files.h"

namespace zarp_test {
namespace {

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length)
{
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + length));
}

// The record the F mode must write, built here byte by byte from its layout.
Bytes expected_record(int pieces, std::uint32_t size, const std::string& name)
{
    Bytes bytes(40, 0);
    bytes[0] = static_cast<unsigned char>(pieces);
    bytes[1] = static_cast<unsigned char>(pieces >> 8);
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<unsigned char>(size >> (8 * i));
    for (std::size_t i = 0; i < name.size() && i < 33; ++i) bytes[6 + i] = static_cast<unsigned char>(name[i]);
    return bytes;
}

struct SplitCase {
    const char* what;
    std::size_t length;
    int size_k;
    std::vector<std::size_t> piece_lengths;
};
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.what; }

class SplitPieces : public ModeTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitPieces, CutsRawSlicesAndRecordsThePackage)
{
    const SplitCase& c = GetParam();
    const Bytes source = pattern_bytes(c.length, 7);
    write_file("myprog.exe", source);

    ASSERT_EQ(split("myprog.exe", "mybackup", c.size_k), zarp::status_ok);

    std::vector<std::string> expected_names {"myprog.exe", "mybackup.CRC", "mybackup.sha256"};
    // The digests of the slices themselves: the ones the copy loop handed to the hasher must
    // be the bytes it wrote, cut at the same boundaries.
    std::string expected_checksums;
    std::size_t offset = 0;
    for (std::size_t n = 1; n <= c.piece_lengths.size(); ++n) {
        std::string name = "mybackup." + std::to_string(n);
        expected_names.push_back(name);
        const Bytes piece = slice(source, offset, c.piece_lengths[n - 1]);
        ASSERT_TRUE(file_exists(name)) << name;
        EXPECT_EQ(read_file(name), piece) << name;
        expected_checksums += zarp::sha256_hex(zarp::sha256_of(piece)) + "  " + name + "\n";
        offset += c.piece_lengths[n - 1];
    }
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(folder_names("."), expected_names) << "no piece besides the expected ones";

    const int pieces = static_cast<int>(c.piece_lengths.size());
    EXPECT_EQ(read_file("mybackup.CRC"), expected_record(pieces, static_cast<std::uint32_t>(c.length), "myprog.exe"));
    const Bytes checksums = read_file("mybackup.sha256");
    EXPECT_EQ(std::string(checksums.begin(), checksums.end()), expected_checksums);
    EXPECT_EQ(text_at(10, 3), "myprog.exe have been fragmented in " + std::to_string(pieces) + " files of " +
                                  std::to_string(c.size_k) + "K size.");
    EXPECT_EQ(text_at(12, 3), "Checksums written to file: mybackup.sha256");
    EXPECT_EQ(text_at(21, 3), "Fragmenting to file: mybackup." + std::to_string(pieces));
    EXPECT_TRUE(std::regex_match(text_at(20, 3), std::regex("Free disk space: [0-9]+"))) << text_at(20, 3);
    EXPECT_EQ(zarp::run.piece_no, pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SplitPieces,
    ::testing::Values(SplitCase{"empty", 0, 720, {0}},
                      SplitCase{"shorter_than_a_block", 900, 720, {900}},
                      SplitCase{"two_blocks_of_1K", 2 * 1024, 1, {1024, 1024}},
                      SplitCase{"two_blocks_and_a_byte", 2 * 1024 + 1, 1, {1024, 1024, 1}},
                      SplitCase{"diskettes_and_a_byte", 2 * 720 * 1024 + 1, 720, {720 * 1024, 720 * 1024, 1}},
                      SplitCase{"exact_multiple", 3 * 5 * 1024, 5, {5 * 1024, 5 * 1024, 5 * 1024}},
                      SplitCase{"piece_ends_inside_a_block", 5 * 1024 + 300, 3, {3 * 1024, 2 * 1024 + 300}},
                      SplitCase{"eleven_pieces",
                                10 * 2048 + 100,
                                2,
                                {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 100}},
                      // One piece larger than the streams' buffer, cut inside a later buffer.
                      SplitCase{"pieces_larger_than_a_buffer", 3 * 1024 * 1024 + 10, 1500,
                                {1500 * 1024, 1500 * 1024, 3 * 1024 * 1024 + 10 - 3000 * 1024}}),
    [](const ::testing::TestParamInfo<SplitCase>& param_info) { return std::string(param_info.param.what); });

TEST_F(ModeTest, LongNamesKeepWholeFileNamesAndABoundedSummary)
{
    const std::string source = "a-rather-long-source-name-for-the-record-field-" + std::string(40, 's') + ".bin";
    const std::string base = "backup-" + std::string(90, 'b');
    write_file(source, pattern_bytes(2500, 3));

    ASSERT_EQ(split(source, base, 1), zarp::status_ok);

    EXPECT_EQ(read_file(base + ".3").size(), 2500u - 2048u);
    EXPECT_EQ(read_file(base + ".CRC"), expected_record(3, 2500, source.substr(0, 33)));
    // The summary is cut so it ends on its own row, with its figures whole.
    const std::string summary = text_at(10, 3);
    EXPECT_LE(zarp::text_cells(summary), 78u);
    EXPECT_TRUE(summary.ends_with(".bin have been fragmented in 3 files of 1K size.")) << summary;
    EXPECT_EQ(text_at(11, 1), "");
    EXPECT_LE(zarp::text_cells(text_at(21, 3)), 78u);
    EXPECT_EQ(text_at(22, 1).substr(0, 4), " \u250C") << "the piece line ran into the STATUS frame";
}

// The pieces a run announced at its boundaries, in order.
std::vector<int> announced;
void record_announcement()
{
    announced.push_back(zarp::run.progress.piece_no);
    zarp::show_progress_row();
}

// A cut on several workers, of many pieces that are written beside each other: the main
// thread still announces every piece once, in order, and leaves the last on row 21 with
// the free space beside it, as a cut of one piece at a time does.
TEST_F(ModeTest, ACutOnSeveralWorkersAnnouncesEveryPieceInOrder)
{
    const Bytes source = pattern_bytes(8 * 1024 * 1024 + 100, 21);
    write_file("myprog.exe", source);
    announced.clear();
    zarp::progress_display = record_announcement;

    const int status = split("myprog.exe", "mybackup", 64);
    zarp::progress_display = zarp::show_progress_row;

    ASSERT_EQ(status, zarp::status_ok);
    std::vector<int> in_order;
    for (int n = 1; n <= 129; ++n) in_order.push_back(n);
    EXPECT_EQ(announced, in_order);
    EXPECT_EQ(text_at(21, 3), "Fragmenting to file: mybackup.129");
    EXPECT_TRUE(std::regex_match(text_at(20, 3), std::regex("Free disk space: [0-9]+"))) << text_at(20, 3);
    EXPECT_EQ(read_file("mybackup.129"), slice(source, 128 * 64 * 1024, 100));
    EXPECT_EQ(text_at(10, 3), "myprog.exe have been fragmented in 129 files of 64K size.");
}

// A cut run again over its own package, now of a shorter file: every piece holds its new
// bytes and nothing of the old ones past them, and the pieces past the new package are
// named, not removed.
TEST_F(ModeTest, ACutOverAnEarlierLongerPackageLeavesExactPieces)
{
    write_file("myprog.exe", pattern_bytes(6 * 1024 * 1024, 22));  // 7 pieces of 1000K
    ASSERT_EQ(split("myprog.exe", "mybackup", 1000), zarp::status_ok);
    new_run();
    const Bytes shorter = pattern_bytes(4 * 1024 * 1024 + 3000, 23);
    write_file("myprog.exe", shorter);

    ASSERT_EQ(split("myprog.exe", "mybackup", 1000), zarp::status_ok);

    for (std::size_t n = 1, from = 0; from < shorter.size(); ++n, from += 1000 * 1024) {
        const std::size_t length = std::min<std::size_t>(1000 * 1024, shorter.size() - from);
        EXPECT_EQ(read_file("mybackup." + std::to_string(n)), slice(shorter, from, length)) << "mybackup." << n;
    }
    EXPECT_EQ(text_at(8, 3), "mybackup.6 to mybackup.7 are left from an earlier package.");
}

struct SourceFault {
    const char* what;
    void (*prepare)();
    std::string source;
    std::string system_text;
};
void PrintTo(const SourceFault& c, std::ostream* out) { *out << c.what; }

class SplitSourceFault : public ModeTest, public ::testing::WithParamInterface<SourceFault> {};

TEST_P(SplitSourceFault, ShowsTheErrorBlockAndCreatesNothing)
{
    const SourceFault& c = GetParam();
    c.prepare();
    const std::vector<std::string> before = folder_names(".");

    EXPECT_EQ(split(c.source, "mybackup", 1), zarp::status_failed);

    EXPECT_EQ(text_at(6, 3), "* Error * : " + c.system_text);
    EXPECT_EQ(text_at(7, 3), "Error with the file: " + c.source);
    EXPECT_EQ(folder_names("."), before);
    EXPECT_EQ(text_at(10, 3), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SplitSourceFault,
    ::testing::Values(SourceFault{"missing", [] {}, "nothing.bin", "No such file or directory"},
                      // A folder opens for reading; only its first read fails.
                      SourceFault{"a_folder", [] { ::mkdir("folder", 0755); }, "folder", "Is a directory"}),
    [](const ::testing::TestParamInfo<SourceFault>& param_info) { return std::string(param_info.param.what); });

struct OverlapCase {
    const char* what;
    std::string source;
    std::string link;    // a second name for the source, or empty
    std::string clash;   // the name the refusal shows, or empty when the cut may go ahead
};
void PrintTo(const OverlapCase& c, std::ostream* out) { *out << c.what; }

class SplitOverSource : public ModeTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(SplitOverSource, RefusesBeforeWritingAnythingWhenAnOutputIsTheSource)
{
    const OverlapCase& c = GetParam();
    const Bytes source = pattern_bytes(3000, 11);  // three pieces of 1K
    write_file(c.source, source);
    if (!c.link.empty()) {
        ASSERT_EQ(::link(c.source.c_str(), c.link.c_str()), 0);
    }
    const std::vector<std::string> before = folder_names(".");

    int status = split(c.source, "mybackup", 1);

    EXPECT_EQ(read_file(c.source), source);
    if (c.clash.empty()) {
        EXPECT_EQ(status, zarp::status_ok);
        EXPECT_EQ(read_file("mybackup.3"), slice(source, 2048, 952));
        return;
    }
    EXPECT_EQ(status, zarp::status_failed);
    EXPECT_EQ(text_at(6, 3), "* Error * " + c.clash + " is the source itself: nothing was written.");
    EXPECT_EQ(text_at(7, 3), "Error with the file: " + c.source);
    EXPECT_EQ(folder_names("."), before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SplitOverSource,
    ::testing::Values(OverlapCase{"source_is_piece_2", "mybackup.2", "", "mybackup.2"},
                      OverlapCase{"source_is_piece_3_by_path", "./mybackup.3", "", "mybackup.3"},
                      OverlapCase{"piece_1_is_a_hard_link", "data.bin", "mybackup.1", "mybackup.1"},
                      OverlapCase{"record_is_a_hard_link", "data.bin", "mybackup.CRC", "mybackup.CRC"},
                      OverlapCase{"source_is_the_checksum_file", "mybackup.sha256", "", "mybackup.sha256"},
                      // Piece 5 is not written by a cut into three pieces: nothing to refuse.
                      OverlapCase{"source_is_a_piece_not_written", "mybackup.5", "", ""}),
    [](const ::testing::TestParamInfo<OverlapCase>& param_info) { return std::string(param_info.param.what); });

TEST_F(ModeTest, CutsInto999PiecesButRefuses1000BeforeCreatingAny)
{
    const Bytes largest = pattern_bytes(999 * 1024, 5);
    write_file("largest.bin", largest);
    ASSERT_EQ(split("largest.bin", "mybackup", 1), zarp::status_ok);
    EXPECT_EQ(read_file("mybackup.999"), slice(largest, 998 * 1024, 1024));
    EXPECT_FALSE(file_exists("mybackup.1000"));
    EXPECT_EQ(read_file("mybackup.CRC"), expected_record(999, 999 * 1024, "largest.bin"));

    new_run();
    write_file("big.bin", pattern_bytes(999 * 1024 + 1, 6));
    const std::vector<std::string> before = folder_names(".");
    EXPECT_EQ(split("big.bin", "other", 1), zarp::status_failed);
    EXPECT_EQ(text_at(6, 3), "* Error * This file would take 1000 pieces of 1K; 999 at most: 2K pieces fit.");
    EXPECT_EQ(text_at(7, 3), "Error with the file: big.bin");
    EXPECT_EQ(folder_names("."), before);
}

// Piece 3's name is a link, dangling or not: the cut would write through it into whatever
// it names. It is refused before piece 1 is made.
TEST_F(ModeTest, PieceNameThatIsALinkIsRefusedBeforeAnythingIsWritten)
{
    ASSERT_EQ(::mkdir("out", 0755), 0);
    ASSERT_EQ(::symlink("../gone/folder/piece", "out/mybackup.3"), 0);
    const Bytes data = pattern_bytes(3 * 1024, 9);
    write_file("source.bin", data);

    int status = split("source.bin", "out/mybackup", 1);

    EXPECT_EQ(status, zarp::status_failed);
    EXPECT_EQ(text_at(6, 3), "* Error * out/mybackup.3 is a symbolic link: nothing was written.");
    EXPECT_EQ(text_at(7, 3), "Error with the file: out/mybackup.3");
    EXPECT_EQ(folder_names("out"), (std::vector<std::string> {"mybackup.3"}));
    EXPECT_EQ(text_at(10, 3), "");
}

// A FIFO says nothing of its length: it is read to its end, and the record holds what was
// read, as for a file of that size.
TEST_F(ModeTest, FifoSourceIsCutToItsEndAndRecordedByWhatWasRead)
{
    ASSERT_EQ(::mkfifo("source.fifo", 0644), 0);
    const Bytes data = pattern_bytes(3000, 15);
    std::thread feeder([&] {
        int fd = ::open("source.fifo", O_WRONLY);
        if (fd < 0) return;
        ssize_t ignored = ::write(fd, data.data(), data.size());
        (void)ignored;
        ::close(fd);
    });
    int status = split("source.fifo", "mybackup", 2);
    feeder.join();

    EXPECT_EQ(status, zarp::status_ok);
    EXPECT_EQ(read_file("mybackup.1"), slice(data, 0, 2048));
    EXPECT_EQ(read_file("mybackup.2"), slice(data, 2048, 952));
    EXPECT_EQ(read_file("mybackup.CRC"), expected_record(2, 3000, "source.fifo"));
    EXPECT_EQ(text_at(24, 3).substr(0, 18), "Size: 3000 bytes  ");
    EXPECT_EQ(text_at(10, 3), "source.fifo have been fragmented in 2 files of 2K size.");
}

// A source without end fills piece 999 and is stopped at the next byte: the pieces stay, no
// record calls them a package, and the disk holds no more than 999 pieces' worth.
TEST_F(ModeTest, EndlessSourceStopsAfterPiece999WithoutARecord)
{
    int status = split("/dev/zero", "mybackup", 1);

    EXPECT_EQ(status, zarp::status_failed);
    EXPECT_EQ(text_at(6, 3), "* Error * /dev/zero needs more than 999 pieces of 1K: the cut stopped.");
    EXPECT_EQ(text_at(7, 3), "Error with the file: /dev/zero");
    EXPECT_TRUE(file_exists("mybackup.999"));
    EXPECT_EQ(read_file("mybackup.999").size(), 1024u);
    EXPECT_FALSE(file_exists("mybackup.1000"));
    EXPECT_FALSE(file_exists("mybackup.CRC"));
}

struct FullDiskCase {
    const char* what;
    std::size_t length;
    int size_k;
    int whole_pieces;  // written completely before the disk filled
};
void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.what; }

class SplitFullDisk : public ModeTest, public ::testing::WithParamInterface<FullDiskCase> {};

// 256K of tmpfs receives the pieces; the streams buffer 1M, so a piece may fail at a write
// (a buffer's worth handed over) or only at its close (the buffered tail).
TEST_P(SplitFullDisk, ReportsTheBaseNameKeepsWhatWasWrittenAndWritesNoRecord)
{
    const FullDiskCase& c = GetParam();
    if (!mount_small_disk(256 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here";
    const Bytes source = pattern_bytes(c.length, 13);
    write_file("source.bin", source);

    EXPECT_EQ(split("source.bin", "small/mybackup", c.size_k), zarp::status_failed);

    EXPECT_EQ(text_at(6, 3), "* Error * : No space left on device");
    EXPECT_EQ(text_at(7, 3), "Error with the file: small/mybackup");
    EXPECT_EQ(text_at(10, 3), "") << "no summary for an incomplete package";
    const std::size_t piece_bytes = static_cast<std::size_t>(c.size_k) * 1024;
    std::vector<std::string> expected_names;
    for (int n = 1; n <= c.whole_pieces + 1; ++n) expected_names.push_back("mybackup." + std::to_string(n));
    EXPECT_EQ(folder_names(small_disk()), expected_names) << "no record, no further piece";
    for (int n = 1; n <= c.whole_pieces; ++n)
        EXPECT_EQ(read_file(small_disk() + "/mybackup." + std::to_string(n)),
                  slice(source, static_cast<std::size_t>(n - 1) * piece_bytes, piece_bytes));
    // The failing piece holds a true beginning of its slice, and not all of it.
    const Bytes partial = read_file(small_disk() + "/mybackup." + std::to_string(c.whole_pieces + 1));
    const std::size_t from = static_cast<std::size_t>(c.whole_pieces) * piece_bytes;
    EXPECT_LT(partial.size(), std::min(piece_bytes, c.length - from));
    EXPECT_EQ(partial, slice(source, from, partial.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Disks, SplitFullDisk,
    ::testing::Values(FullDiskCase{"at_a_write_inside_the_piece", 3 * 1024 * 1024, 4096, 0},
                      FullDiskCase{"at_the_close_of_the_only_piece", 300 * 1024, 1000, 0},
                      FullDiskCase{"at_the_close_of_a_later_piece", 400 * 1024, 100, 2}),
    [](const ::testing::TestParamInfo<FullDiskCase>& param_info) { return std::string(param_info.param.what); });

// A record name that is a folder could never be written: the cut is refused before it makes
// pieces that no record would ever vouch for.
TEST_F(ModeTest, RecordNameThatIsAFolderIsRefusedBeforeAnyPiece)
{
    const Bytes source = pattern_bytes(1500, 17);
    write_file("myprog.exe", source);
    ASSERT_EQ(::mkdir("mybackup.CRC", 0755), 0);

    EXPECT_EQ(split("myprog.exe", "mybackup", 1), zarp::status_failed);

    EXPECT_EQ(text_at(6, 3), "* Error * mybackup.CRC is not a regular file: nothing was written.");
    EXPECT_EQ(text_at(7, 3), "Error with the file: mybackup.CRC");
    EXPECT_EQ(folder_names("."), (std::vector<std::string> {"mybackup.CRC", "myprog.exe"}));
}

TEST_F(ModeTest, RecordThatDoesNotFitIsRemovedAndFailsTheCut)
{
    if (!mount_small_disk(68 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here";
    // One piece of 16 pages and the checksum file's page fill the disk; the 40 bytes of the
    // record find no room.
    const Bytes source = pattern_bytes(64 * 1024, 19);
    write_file("myprog.exe", source);

    EXPECT_EQ(split("myprog.exe", "small/mybackup", 64), zarp::status_failed);

    EXPECT_EQ(read_file(small_disk() + "/mybackup.1"), source);
    EXPECT_EQ(folder_names(small_disk()), (std::vector<std::string> {"mybackup.1"}))
        << "no empty record left behind, nor a checksum file without a record";
    EXPECT_EQ(text_at(12, 3), "Checksums written to file: small/mybackup.sha256");
    EXPECT_EQ(text_at(13, 25), "* Error *: No space left on device");
    EXPECT_EQ(text_at(15, 25), "* Unable to open the error check file *");
}

// The checksum file comes before the record: when it cannot be written there is no record
// either, which would vouch for a package whose content could not be checked.
TEST_F(ModeTest, ChecksumFileThatDoesNotFitFailsTheCutBeforeTheRecord)
{
    if (!mount_small_disk(64 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here";
    const Bytes source = pattern_bytes(64 * 1024, 19);
    write_file("myprog.exe", source);

    EXPECT_EQ(split("myprog.exe", "small/mybackup", 64), zarp::status_failed);

    EXPECT_EQ(read_file(small_disk() + "/mybackup.1"), source);
    EXPECT_EQ(folder_names(small_disk()), (std::vector<std::string> {"mybackup.1"}))
        << "no partial checksum file, no record";
    EXPECT_EQ(text_at(6, 3), "* Error * : No space left on device");
    EXPECT_EQ(text_at(7, 3), "Error with the file: small/mybackup.sha256");
    EXPECT_EQ(text_at(10, 3), "myprog.exe have been fragmented in 1 files of 64K size.");
    EXPECT_EQ(text_at(12, 3), "");
    EXPECT_EQ(text_at(13, 25), "") << "the record was attempted";
    EXPECT_EQ(text_at(15, 25), "");
}

}  // namespace
}  // namespace zarp_test
