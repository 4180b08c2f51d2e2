// The checksum steps of the two modes on the working screen: the cut's checksum file with
// its row 12 or its error block, and the join's content check on rows 12 and 13.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/checksum_file.h"
#include "check/checksums.h"
#include "check/sha256.h"
#include "run/package_names.h"
#include "text/code_page.h"
#include "screen/check_rows.h"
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
    // Pieces 1 to `count` of `base` written to disk; their digests, as the copy gives them.
    static PieceDigests make_pieces(const std::string& base, int count)
    {
        PieceDigests digests;
        for (int piece_no = 1; piece_no <= count; ++piece_no) {
            Bytes bytes = zarp_test::pattern_bytes(static_cast<std::size_t>(2500 * piece_no), static_cast<unsigned>(piece_no));
            zarp_test::write_file(zarp::compose_piece_name(base, piece_no), bytes);
            digests.emplace_back(zarp::sha256_of(bytes));
        }
        return digests;
    }

    // The digests of pieces 1 to `count` of `base` as they are on disk now.
    static PieceDigests digests_on_disk(const std::string& base, int count)
    {
        PieceDigests digests;
        for (int piece_no = 1; piece_no <= count; ++piece_no)
            digests.emplace_back(zarp::sha256_of(zarp_test::read_file(zarp::compose_piece_name(base, piece_no))));
        return digests;
    }

    // The cut's step: the file written, its row shown.
    static int write_and_show(const std::string& base, const PieceDigests& digests)
    {
        const int error_number = zarp::write_checksums(base, digests);
        if (error_number == 0) zarp::show_checksums_written(zarp::compose_checksum_name(base));
        return error_number;
    }

    // The join's step: the check, its rows shown.
    static ContentCheck check_and_show(const std::string& base, int joined, const PieceDigests& digests)
    {
        const zarp::ContentResult result = zarp::verify_content(base, joined, digests);
        zarp::show_content_check(result);
        return result.verdict;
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
    EXPECT_EQ(write_and_show("mybackup", make_pieces("mybackup", 3)), 0);

    EXPECT_EQ(text_of(zarp_test::read_file("mybackup.sha256")), lines_for("mybackup", 3));
    EXPECT_EQ(text_at(12, 3), "Checksums written to file: mybackup.sha256");
    EXPECT_EQ(text_at(6, 3), "") << "no error block";
}

TEST_F(ChecksumSteps, TheLinesOfPiecesInAnotherFolderCarryTheirNamesOnly)
{
    ASSERT_EQ(::mkdir("out", 0755), 0);
    ASSERT_EQ(write_and_show("out/mybackup", make_pieces("out/mybackup", 2)), 0);

    const std::string text = text_of(zarp_test::read_file("out/mybackup.sha256"));
    EXPECT_EQ(text, lines_for("out/mybackup", 2));
    EXPECT_NE(text.find("  mybackup.1\n"), std::string::npos);
    EXPECT_EQ(text.find("out/"), std::string::npos);
}

TEST_F(ChecksumSteps, ALongNameIsCutToTheRowKeepingItsEnd)
{
    const std::string base = std::string(90, 'n') + "-end";
    ASSERT_EQ(write_and_show(base, make_pieces(base, 1)), 0);

    const std::string row = text_at(12, 3);
    EXPECT_EQ(zarp::text_cells(row), zarp::cells_from(3));
    EXPECT_EQ(row.rfind("Checksums written to file: ", 0), 0u) << row;
    EXPECT_EQ(row.substr(row.size() - 11), "-end.sha256");
}

// A full disk: the checksum file's write fails part way. The step says why, nothing of the
// file stays, and no row claims it was written (the cut's error block is an end-to-end test).
TEST_F(ChecksumSteps, AFullDiskFailsTheStepAndLeavesNoPartialFile)
{
    // 999 lines of about 90 bytes: more than the one page the disk has room for.
    if (!mount_small_disk(4096)) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string base = small_disk() + "/" + std::string(60, 'b');
    const PieceDigests digests(999, zarp::sha256_of(Bytes{}));

    EXPECT_EQ(write_and_show(base, digests), ENOSPC);

    EXPECT_EQ(text_at(12, 3), "");
    EXPECT_TRUE(zarp_test::folder_names(small_disk()).empty());
}

// A piece whose bytes did not all pass has no digest: no line is made up for it.
TEST_F(ChecksumSteps, APieceWithoutADigestWritesNoFile)
{
    PieceDigests digests = make_pieces("mybackup", 3);
    digests[1].reset();

    EXPECT_NE(write_and_show("mybackup", digests), 0);

    EXPECT_FALSE(zarp_test::file_exists("mybackup.sha256"));
    EXPECT_EQ(text_at(12, 3), "");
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
    ASSERT_EQ(write_and_show("mybackup", make_pieces("mybackup", 3)), 0);
    if (c.change) c.change();
    new_run();

    // The join's digests are of what it reads of each piece.
    EXPECT_EQ(check_and_show("mybackup", c.joined, digests_on_disk("mybackup", c.joined)), c.result);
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
        ContentCase{"one_piece_joined", 1, nullptr, ContentCheck::agrees,
                    "Content checked: the 1 piece agrees with mybackup.sha256.", ""},
        ContentCase{"the_one_piece_joined_differs", 1,
                    [] { zarp_test::write_file("mybackup.1", zarp_test::pattern_bytes(5000, 77)); },
                    ContentCheck::differs, "Warning! The content of mybackup.1 differs from mybackup.sha256.",
                    "         The 1 piece joined differs from it."},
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
                    ContentCheck::differs, "Warning! mybackup.3 is not in mybackup.sha256: its content was not checked.",
                    "         1 of the 3 pieces joined are not in it."},
        ContentCase{"one_piece_differs_and_one_not_listed", 3,
                    [] {
                        damage_piece_2();
                        std::string text = text_of(zarp_test::read_file("mybackup.sha256"));
                        zarp_test::write_text_file("mybackup.sha256", text.substr(0, text.rfind('\n', text.size() - 2) + 1));
                    },
                    ContentCheck::differs, "Warning! The content of mybackup.2 differs from mybackup.sha256.",
                    "         2 of the 3 pieces joined differ from it or are not in it."},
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
    [](const ::testing::TestParamInfo<ContentCase>& param_info) { return std::string(param_info.param.what); });

// A joined piece whose bytes got no digest (its hashing failed) is not vouched for, even
// where its line is right.
TEST_F(ChecksumSteps, AJoinedPieceWithoutADigestDiffers)
{
    ASSERT_EQ(write_and_show("mybackup", make_pieces("mybackup", 3)), 0);
    new_run();
    PieceDigests joined = digests_on_disk("mybackup", 3);
    joined[1].reset();

    EXPECT_EQ(check_and_show("mybackup", 3, joined), ContentCheck::differs);
    EXPECT_EQ(text_at(12, 3), "Warning! The content of mybackup.2 differs from mybackup.sha256.");
    EXPECT_EQ(text_at(13, 3), "         1 of the 3 pieces joined differ from it.");
}

// Two long names in one row: both are cut keeping their ends, and the row stays whole.
TEST_F(ChecksumSteps, ADifferingPieceOfALongNameIsShownWithinTheRow)
{
    const std::string base = std::string(70, 'n') + "-end";
    ASSERT_EQ(write_and_show(base, make_pieces(base, 2)), 0);
    zarp_test::write_file(zarp::compose_piece_name(base, 2), zarp_test::pattern_bytes(100, 9));
    new_run();

    EXPECT_EQ(check_and_show(base, 2, digests_on_disk(base, 2)), ContentCheck::differs);

    const std::string row = text_at(12, 3);
    EXPECT_EQ(zarp::text_cells(row), zarp::cells_from(3)) << row;
    EXPECT_EQ(row.rfind("Warning! The content of ", 0), 0u) << row;
    EXPECT_NE(row.find("-end.2 differs from "), std::string::npos) << row;
    EXPECT_EQ(row.substr(row.size() - 12), "-end.sha256.") << row;
}

}  // namespace
