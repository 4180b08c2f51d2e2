// The checksum steps of the two modes on the working screen: the cut's checksum file with
// its row 12 or its error block, and the join's content check on rows 12 and 13.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/checksum_file.h"
#include "check/checksums.h"
#include "check/piece_digests.h"
#include "check/sha256.h"
#include "run/package_names.h"
#include "text/code_page.h"
#include "screen/screen_helpers.h"
#include "unit/mode_fixture.h"

namespace {

using zarp::ContentCheck;
using zarp::PieceDigests;
using zarp_test::Bytes;
using zarp_test::ModeTest;

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class ChecksumSteps : public ModeTest {
protected:
    // Pieces 1 to `count` of `base`, written to disk, and the digests of the bytes written,
    // as the cut delivers them.
    PieceDigests make_pieces(const std::string& base, int count)
    {
        PieceDigests digests;
        for (int piece_no = 1; piece_no <= count; ++piece_no) {
            Bytes bytes = zarp_test::pattern_bytes(static_cast<std::size_t>(2500 * piece_no), static_cast<unsigned>(piece_no));
            zarp_test::write_file(zarp::compose_piece_name(base, piece_no), bytes);
            digests.push_back(zarp::sha256_of(bytes));
        }
        return digests;
    }

    // The digests of pieces 1 to `count` of `base` as they are on disk, as a join of them
    // delivers them.
    static PieceDigests digests_on_disk(const std::string& base, int count)
    {
        PieceDigests digests;
        for (int piece_no = 1; piece_no <= count; ++piece_no)
            digests.push_back(zarp::sha256_of(zarp_test::read_file(zarp::compose_piece_name(base, piece_no))));
        return digests;
    }

    // The lines sha256sum would write for pieces 1 to `count` of `base` as they are on disk.
    static std::string lines_for(const std::string& base, int count)
    {
        std::string text;
        for (int piece_no = 1; piece_no <= count; ++piece_no) {
            std::string piece = zarp::compose_piece_name(base, piece_no);
            text += zarp::compose_checksum_line(zarp::name_in_folder(piece),
                                                zarp::sha256_of(zarp_test::read_file(piece)));
        }
        return text;
    }
};

TEST_F(ChecksumSteps, TheCutWritesOneLinePerPieceAndShowsTheFile)
{
    const PieceDigests digests = make_pieces("mybackup", 3);

    EXPECT_EQ(zarp::write_checksums("mybackup", 3, digests), zarp::status_ok);

    EXPECT_EQ(text_of(zarp_test::read_file("mybackup.sha256")), lines_for("mybackup", 3));
    EXPECT_EQ(text_at(12, 3), "Checksums written to file: mybackup.sha256");
    EXPECT_EQ(text_at(6, 3), "") << "no error block";
}

TEST_F(ChecksumSteps, TheLinesOfPiecesInAnotherFolderCarryTheirNamesOnly)
{
    ASSERT_EQ(::mkdir("out", 0755), 0);
    const PieceDigests digests = make_pieces("out/mybackup", 2);

    ASSERT_EQ(zarp::write_checksums("out/mybackup", 2, digests), zarp::status_ok);

    const std::string text = text_of(zarp_test::read_file("out/mybackup.sha256"));
    EXPECT_EQ(text, lines_for("out/mybackup", 2));
    EXPECT_NE(text.find("  mybackup.1\n"), std::string::npos);
    EXPECT_EQ(text.find("out/"), std::string::npos);
}

TEST_F(ChecksumSteps, ALongNameIsCutToTheRowKeepingItsEnd)
{
    const std::string base = std::string(90, 'n') + "-end";
    const PieceDigests digests = make_pieces(base, 1);

    ASSERT_EQ(zarp::write_checksums(base, 1, digests), zarp::status_ok);

    const std::string row = text_at(12, 3);
    EXPECT_EQ(zarp::text_cells(row), zarp::cells_from(3));
    EXPECT_EQ(row.rfind("Checksums written to file: ", 0), 0u) << row;
    EXPECT_EQ(row.substr(row.size() - 11), "-end.sha256");
}

// A full disk: the checksum file's write fails part way. The error block names it with the
// system's text, nothing of it stays, and the step fails so that no record follows.
TEST_F(ChecksumSteps, TheCutFailsWithTheErrorBlockAndLeavesNoPartialFile)
{
    // 999 lines of about 90 bytes: more than the one page the disk has room for.
    if (!mount_small_disk(4096)) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string base = small_disk() + "/" + std::string(60, 'b');
    const PieceDigests digests(999, zarp::sha256_of({}));

    EXPECT_EQ(zarp::write_checksums(base, 999, digests), zarp::status_failed);

    EXPECT_EQ(text_at(6, 3), "* Error * : No space left on device");
    const std::string row_7 = text_at(7, 3);
    EXPECT_EQ(row_7.rfind("Error with the file: ", 0), 0u) << row_7;
    EXPECT_EQ(row_7.substr(row_7.size() - 19), "bbbbbbbbbbbb.sha256") << row_7;
    EXPECT_EQ(text_at(12, 3), "");
    EXPECT_TRUE(zarp_test::folder_names(small_disk()).empty());
}

// --- The join's content check --------------------------------------------------------------

struct ContentCase {
    const char* what;
    int joined;                                   // pieces joined (of the 3 made)
    void (*change)();                             // what happens to the package after the cut
    ContentCheck result;
    std::string row_12;
    std::string row_13;
};
void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.what; }

class ContentCheckRows : public ChecksumSteps, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(ContentCheckRows, ComparesEveryJoinedPieceWithItsLine)
{
    const ContentCase& c = GetParam();
    ASSERT_EQ(zarp::write_checksums("mybackup", 3, make_pieces("mybackup", 3)), zarp::status_ok);
    if (c.change) c.change();
    new_run();

    // The join hashes what it writes of each piece.
    EXPECT_EQ(zarp::verify_content("mybackup", c.joined, digests_on_disk("mybackup", c.joined)), c.result);
    EXPECT_EQ(text_at(12, 3), c.row_12);
    EXPECT_EQ(text_at(13, 3), c.row_13);
}

void damage_piece_2() { zarp_test::write_file("mybackup.2", zarp_test::pattern_bytes(5000, 77)); }

INSTANTIATE_TEST_SUITE_P(
    Packages, ContentCheckRows,
    ::testing::Values(
        ContentCase{"all_agree", 3, nullptr, ContentCheck::agrees,
                    "Content checked: the 3 pieces agree with mybackup.sha256.", ""},
        // Lines of pieces not joined are the record's business (its count warning).
        ContentCase{"fewer_joined_than_listed", 2, nullptr, ContentCheck::agrees,
                    "Content checked: the 2 pieces agree with mybackup.sha256.", ""},
        ContentCase{"crlf_line_ends", 3,
                    [] {
                        std::string text = text_of(zarp_test::read_file("mybackup.sha256"));
                        std::string crlf;
                        for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
                        zarp_test::write_text_file("mybackup.sha256", crlf);
                    },
                    ContentCheck::agrees, "Content checked: the 3 pieces agree with mybackup.sha256.", ""},
        ContentCase{"one_piece_differs", 3, damage_piece_2, ContentCheck::differs,
                    "Warning! The content of mybackup.2 differs from mybackup.sha256.",
                    "         1 of the 3 pieces joined differ from it."},
        ContentCase{"two_pieces_differ_the_first_is_named", 3,
                    [] {
                        damage_piece_2();
                        zarp_test::write_file("mybackup.3", zarp_test::pattern_bytes(10, 78));
                    },
                    ContentCheck::differs, "Warning! The content of mybackup.2 differs from mybackup.sha256.",
                    "         2 of the 3 pieces joined differ from it."},
        ContentCase{"a_joined_piece_not_listed", 3,
                    [] {
                        std::string text = text_of(zarp_test::read_file("mybackup.sha256"));
                        zarp_test::write_text_file("mybackup.sha256", text.substr(0, text.rfind('\n', text.size() - 2) + 1));
                    },
                    ContentCheck::differs, "Warning! The content of mybackup.3 differs from mybackup.sha256.",
                    "         1 of the 3 pieces joined differ from it."},
        ContentCase{"a_line_not_in_the_format", 3,
                    [] {
                        std::string text = text_of(zarp_test::read_file("mybackup.sha256"));
                        zarp_test::write_text_file("mybackup.sha256", text + "not a checksum line\n");
                    },
                    ContentCheck::unreadable,
                    "Warning! mybackup.sha256 could not be read: the content was not checked.", ""},
        ContentCase{"a_folder_of_that_name", 3,
                    [] {
                        ASSERT_EQ(::unlink("mybackup.sha256"), 0);
                        ASSERT_EQ(::mkdir("mybackup.sha256", 0755), 0);
                    },
                    ContentCheck::unreadable,
                    "Warning! mybackup.sha256 could not be read: the content was not checked.", ""},
        ContentCase{"no_checksum_file", 3, [] { ASSERT_EQ(::unlink("mybackup.sha256"), 0); },
                    ContentCheck::no_checksum, "No checksum file: the content was not checked.", ""}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.what); });

// A joined piece whose bytes got no digest (its hashing failed) is not vouched for, even
// where its line is right.
TEST_F(ChecksumSteps, AJoinedPieceWithoutADigestDiffers)
{
    ASSERT_EQ(zarp::write_checksums("mybackup", 3, make_pieces("mybackup", 3)), zarp::status_ok);
    new_run();
    PieceDigests joined = digests_on_disk("mybackup", 3);
    joined[1].reset();

    EXPECT_EQ(zarp::verify_content("mybackup", 3, joined), ContentCheck::differs);
    EXPECT_EQ(text_at(12, 3), "Warning! The content of mybackup.2 differs from mybackup.sha256.");
    EXPECT_EQ(text_at(13, 3), "         1 of the 3 pieces joined differ from it.");
}

// Two long names in one row: both are cut keeping their ends, and the row stays whole.
TEST_F(ChecksumSteps, ADifferingPieceOfALongNameIsShownWithinTheRow)
{
    const std::string base = std::string(70, 'n') + "-end";
    ASSERT_EQ(zarp::write_checksums(base, 2, make_pieces(base, 2)), zarp::status_ok);
    zarp_test::write_file(zarp::compose_piece_name(base, 2), zarp_test::pattern_bytes(100, 9));
    new_run();

    EXPECT_EQ(zarp::verify_content(base, 2, digests_on_disk(base, 2)), ContentCheck::differs);

    const std::string row = text_at(12, 3);
    EXPECT_EQ(zarp::text_cells(row), zarp::cells_from(3)) << row;
    EXPECT_EQ(row.rfind("Warning! The content of ", 0), 0u) << row;
    EXPECT_NE(row.find("-end.2 differs from "), std::string::npos) << row;
    EXPECT_EQ(row.substr(row.size() - 12), "-end.sha256.") << row;
}

}  // namespace
