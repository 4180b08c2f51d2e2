// The overall progress on row 16: its texts for known progress and clock readings, that it
// fits its cells for any figures, its placement, and the rows both modes show at every piece
// boundary and at the end, under a clock the tests set.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "run/run_state.h"
#include "mode_fixture.h"
#include "os/clock.h"
#include "screen/progress_row.h"
#include "support/test_files.h"

namespace zarp_test {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t GiB = 1024 * MiB;
constexpr std::int64_t TiB = 1024 * GiB;
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1000 * ms;
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();

zarp::Progress running(int piece_no, int pieces_total, std::int64_t done, std::int64_t total)
{
    zarp::Progress p;
    p.stage = zarp::Progress::Stage::running;
    p.piece_no = piece_no;
    p.pieces_total = pieces_total;
    p.bytes_done = done;
    p.bytes_total = total;
    return p;
}

struct RowCase {
    const char* what;
    zarp::Progress progress;  // started at 0
    std::int64_t now_ns;
    bool with_time_left;
    std::string row;
};
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.what; }

class RunningRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(RunningRow, ShowsThePieceTheShareTheSpeedAndTheTimeLeft)
{
    const RowCase& c = GetParam();
    EXPECT_EQ(zarp::running_progress_text(c.progress, c.now_ns, c.with_time_left), c.row);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, RunningRow,
    ::testing::Values(
        // 224 MiB in 224/812 s: 812 MiB/s, and the other 800 MiB in 0.985 s, shown as 1 s.
        RowCase{"a_gigabyte_at_a_fifth", running(7, 33, 224 * MiB, GiB), 275'862'068, true,
                "Piece 7 of 33   21%   224 of 1024 MiB   812 MiB/s   1 s left"},
        RowCase{"stopped_there", running(7, 33, 224 * MiB, GiB), 275'862'068, false,
                "Piece 7 of 33   21%   224 of 1024 MiB   812 MiB/s"},
        RowCase{"at_the_start", running(1, 33, 0, GiB), 0, true, "Piece 1 of 33   0%   0 of 1024 MiB"},
        // Before a quarter of a second, no speed and no time left.
        RowCase{"too_early_to_tell", running(1, 33, MiB, GiB), 249 * ms, true, "Piece 1 of 33   0%   1 of 1024 MiB"},
        RowCase{"a_clock_behind_the_start", running(1, 33, MiB, GiB), -5 * s, true,
                "Piece 1 of 33   0%   1 of 1024 MiB"},
        // 100 % only when every byte is done; nothing left to wait for then.
        RowCase{"every_byte_done", running(33, 33, GiB, GiB), 1'312'800'000, true,
                "Piece 33 of 33   100%   1024 of 1024 MiB   780 MiB/s"},
        RowCase{"one_byte_short", running(33, 33, GiB - 1, GiB), 1'312'800'000, true,
                "Piece 33 of 33   99%   1023 of 1024 MiB   780 MiB/s   1 s left"},
        // Pieces that grew: the whole is what was done, never less.
        RowCase{"a_total_that_proves_short", running(2, 2, 1500, 1000), s, true,
                "Piece 2 of 2   100%   1500 of 1500 B   1500 B/s"},
        RowCase{"an_empty_source", running(1, 1, 0, 0), 0, true, "Piece 1 of 1   100%   0 of 0 B"},
        // Under 100 in its unit a figure keeps a tenth, cut: 4.88 KiB of 10.5 KiB.
        RowCase{"tenths_of_small_figures", running(2, 3, 5000, 10752), 500 * ms, true,
                "Piece 2 of 3   46%   4.8 of 10.5 KiB   10000 B/s   1 s left"},
        RowCase{"minutes_left", running(2, 100, GiB, 100 * GiB), s, true,
                "Piece 2 of 100   1%   1 of 100 GiB   1024 MiB/s   1 min 39 s left"},
        RowCase{"hours_left", running(11, 103, 10 * GiB, TiB), 60 * s, true,
                "Piece 11 of 103   0%   10 of 1024 GiB   170 MiB/s   1 h 41 min left"},
        // 10,485,750 s to go: no figure to plan by.
        RowCase{"days_left_are_left_out", running(1, 33, MiB, TiB), 10 * s, true,
                "Piece 1 of 33   0%   0 of 1024 GiB   102 KiB/s"},
        // A stream, or a join without its record: no total, no share, no time left.
        RowCase{"a_stream", running(3, 0, 96 * MiB, -1), 2 * s, true, "Piece 3   96.0 MiB   48.0 MiB/s"},
        RowCase{"pieces_known_bytes_not", running(3, 33, 96 * MiB, -1), 2 * s, true,
                "Piece 3 of 33   96.0 MiB   48.0 MiB/s"},
        // The largest count there is, at 4 times its half a second: the speed stops at 64 bits.
        RowCase{"the_largest_figures", running(999, 999, most / 2, most), 250 * ms, true,
                "Piece 999 of 999   49%   4095 of 8191 PiB   8191 PiB/s   1 s left"}),
    [](const ::testing::TestParamInfo<RowCase>& param_info) { return std::string(param_info.param.what); });

struct TotalsCase {
    const char* what;
    int pieces;
    std::int64_t bytes;
    std::int64_t elapsed_ns;
    std::string row;
};
void PrintTo(const TotalsCase& c, std::ostream* out) { *out << c.what; }

class TotalsRow : public ::testing::TestWithParam<TotalsCase> {};

TEST_P(TotalsRow, ShowsThePiecesTheBytesTheTimeTakenAndTheMeanSpeed)
{
    const TotalsCase& c = GetParam();
    zarp::Progress p = running(c.pieces, c.pieces, c.bytes, c.bytes);
    p.stage = zarp::Progress::Stage::finished;
    p.started_ns = 5 * s;
    p.finished_ns = 5 * s + c.elapsed_ns;
    EXPECT_EQ(zarp::progress_totals_text(p), c.row);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, TotalsRow,
    ::testing::Values(TotalsCase{"a_gigabyte", 33, GiB, 1'312'800'000, "33 pieces   1024 MiB in 1.3 s   780 MiB/s"},
                      // Under a millisecond a speed would be the clock's noise.
                      TotalsCase{"nothing_at_once", 1, 0, 0, "1 piece   0 B in 0.0 ms"},
                      TotalsCase{"under_a_millisecond", 1, 3000, 400'000, "1 piece   3000 B in 0.4 ms"},
                      TotalsCase{"just_under_ten_milliseconds", 1, 100 * KiB, 9'990'000,
                                 "1 piece   100 KiB in 9.9 ms   10010 KiB/s"},
                      TotalsCase{"milliseconds", 999, 65'470'464, 40 * ms, "999 pieces   62.4 MiB in 40 ms   1560 MiB/s"},
                      TotalsCase{"minutes", 3, 96 * MiB, 200'500 * ms, "3 pieces   96.0 MiB in 3 min 20 s   490 KiB/s"},
                      TotalsCase{"hours", 500, 2 * TiB, 7500 * s, "500 pieces   2048 GiB in 2 h 5 min   279 MiB/s"},
                      TotalsCase{"the_largest_figures", 999, most, ms, "999 pieces   8191 PiB in 1.0 ms   8191 PiB/s"}),
    [](const ::testing::TestParamInfo<TotalsCase>& param_info) { return std::string(param_info.param.what); });

// Printable ASCII within the row's cells, and no sign, infinity or not-a-number from a
// figure that overflowed or was divided by nothing.
void expect_fits(const std::string& row, const std::string& what)
{
    EXPECT_LE(row.size(), zarp::progress_cells) << what << ": " << row;
    for (char ch : row) EXPECT_TRUE(ch >= ' ' && ch <= '~') << what << ": " << row;
    EXPECT_EQ(row.find('-'), std::string::npos) << what << ": " << row;
    for (const char* word : {"inf", "nan"}) EXPECT_EQ(row.find(word), std::string::npos) << what << ": " << row;
}

TEST(ProgressRow, FitsItsCellsForAnyFiguresAndDurations)
{
    const std::int64_t totals[] = {-1, 0, 1, 1023, 10239, 10240, 99 * MiB + 1, TiB, most / 3, most - 1, most};
    const std::int64_t durations[] = {-most, -1, 0, 1, ms - 1, ms, 250 * ms, 59'999 * ms, 3599 * s, 360'000 * s,
                                      most / 2, most};
    for (int pieces : {0, 1, 999}) {
        for (std::int64_t total : totals) {
            const std::int64_t whole = total < 0 ? most : total;
            for (std::int64_t done : {std::int64_t{0}, std::int64_t{1}, whole / 7, whole - 1, whole}) {
                if (done < 0) continue;
                for (std::int64_t elapsed : durations) {
                    const std::string what = "pieces " + std::to_string(pieces) + ", total " + std::to_string(total) +
                                             ", done " + std::to_string(done) + ", " + std::to_string(elapsed) + " ns";
                    zarp::Progress p = running(999, pieces, done, total);
                    expect_fits(zarp::running_progress_text(p, elapsed, true), what);
                    p.finished_ns = elapsed;
                    expect_fits(zarp::progress_totals_text(p), what);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The row on the screen model, and in both modes, under a clock the test sets.

std::int64_t test_now = 0;
std::int64_t test_clock() { return test_now; }

// The row at every piece boundary, as the boundary left it; each piece then takes a second.
std::vector<std::string> boundary_rows;
void record_boundary()
{
    zarp::show_progress_row();
    boundary_rows.push_back(ModeTest::text_at(zarp::progress_row, zarp::progress_col));
    test_now += s;
}

class ProgressTest : public ModeTest {
protected:
    void SetUp() override
    {
        ModeTest::SetUp();
        test_now = 0;
        boundary_rows.clear();
        zarp::progress_clock = test_clock;
        // The row at each boundary as the live display composes it.
        zarp::progress_display = zarp::show_progress_row;
    }
    void TearDown() override
    {
        zarp::progress_clock = zarp::monotonic_clock_ns;
        zarp::progress_display = zarp::show_progress_row;
        ModeTest::TearDown();
    }
    static std::string row() { return text_at(zarp::progress_row, 1); }
};

TEST_F(ProgressTest, RowIsWrittenWholeFromItsStartAndKeepsItsTotalsToTheEnd)
{
    zarp::show_progress_row();
    zarp::show_progress_where_stopped();
    EXPECT_EQ(row(), "") << "no row before the work begins";

    zarp::start_progress(GiB, 33);
    EXPECT_EQ(row(), "") << "the first piece shows the row, not the start";
    zarp::progress_at_piece(1);
    EXPECT_EQ(row(), "  Piece 1 of 33   0%   0 of 1024 MiB");

    zarp::run.progress.piece_no = 7;
    zarp::count_progress(224 * MiB);
    test_now = 275'862'068;
    zarp::show_progress_row();
    EXPECT_EQ(row(), "  Piece 7 of 33   21%   224 of 1024 MiB   812 MiB/s   1 s left");

    // Shorter than the row before it: nothing of that one stays.
    zarp::run.progress.piece_no = 33;
    zarp::count_progress(800 * MiB);
    test_now = 1'312'800'000;
    zarp::show_progress_totals();
    const std::string totals = "  33 pieces   1024 MiB in 1.3 s   780 MiB/s";
    EXPECT_EQ(row(), totals);

    zarp::count_progress(MiB);
    test_now += s;
    zarp::show_progress_row();
    zarp::progress_at_piece(34);
    zarp::show_progress_where_stopped();
    zarp::show_progress_totals();
    EXPECT_EQ(row(), totals) << "the totals stay once the work is done";
}

TEST_F(ProgressTest, StoppedWorkKeepsHowFarItGotWithoutATimeLeft)
{
    zarp::start_progress(GiB, 33);
    zarp::progress_at_piece(7);
    zarp::count_progress(224 * MiB);
    test_now = 275'862'068;
    zarp::show_progress_where_stopped();
    EXPECT_EQ(row(), "  Piece 7 of 33   21%   224 of 1024 MiB   812 MiB/s");

    test_now += s;
    zarp::show_progress_row();
    zarp::show_progress_totals();
    EXPECT_EQ(row(), "  Piece 7 of 33   21%   224 of 1024 MiB   812 MiB/s") << "a stopped run shows no more";
}

// 204,900 bytes in pieces of 64K: 4 pieces, the last of 8,292 bytes, cut or joined at 64K a
// second.
constexpr std::size_t package_bytes = 3 * 64 * 1024 + 8292;

const std::vector<std::string> rows_with_totals = {
    "Piece 1 of 4   0%   0 of 200 KiB",
    "Piece 2 of 4   31%   64 of 200 KiB   64.0 KiB/s   3 s left",
    "Piece 3 of 4   63%   128 of 200 KiB   64.0 KiB/s   2 s left",
    "Piece 4 of 4   95%   192 of 200 KiB   64.0 KiB/s   1 s left",
};
const std::vector<std::string> rows_without_totals = {
    "Piece 1   0 B",
    "Piece 2   64.0 KiB   64.0 KiB/s",
    "Piece 3   128 KiB   64.0 KiB/s",
    "Piece 4   192 KiB   64.0 KiB/s",
};
const std::string final_totals = "4 pieces   200 KiB in 4.0 s   50.0 KiB/s";

struct ModeCase {
    const char* what;
    int (*run_mode)(const Bytes& source);
    const std::vector<std::string>* rows;
    int status;  // a join without its record fails its check, after the work
};
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.what; }

class ProgressInModes : public ProgressTest, public ::testing::WithParamInterface<ModeCase> {
public:
    static int cut_file(const Bytes& source)
    {
        write_file("myprog.exe", source);
        return split("myprog.exe", "mybackup", 64);
    }
    // A FIFO has no size: the cut learns the total only at its end.
    static int cut_stream(const Bytes& source)
    {
        if (::mkfifo("source.fifo", 0644) != 0) return -1;
        std::thread feeder([&] {
            int fd = ::open("source.fifo", O_WRONLY);
            if (fd < 0) return;
            ssize_t ignored = ::write(fd, source.data(), source.size());
            (void)ignored;
            ::close(fd);
        });
        int status = split("source.fifo", "mybackup", 64);
        feeder.join();
        return status;
    }
    // The package is cut under the test's clock too; the join starts as a new run.
    static int join_package(const Bytes& source, bool keep_record)
    {
        write_file("myprog.exe", source);
        zarp::progress_display = zarp::show_progress_row;
        if (split("myprog.exe", "mybackup", 64) != zarp::status_ok) return -1;
        if (!keep_record && ::unlink("mybackup.CRC") != 0) return -1;
        new_run();
        test_now = 0;
        zarp::progress_display = record_boundary;
        return join("mybackup", "joined.bin");
    }
    static int join_with_record(const Bytes& source) { return join_package(source, true); }
    static int join_without_record(const Bytes& source) { return join_package(source, false); }
};

TEST_P(ProgressInModes, ShowsEveryPieceBoundaryThenTheTotals)
{
    const ModeCase& c = GetParam();
    zarp::progress_display = record_boundary;
    const int status = c.run_mode(pattern_bytes(package_bytes, 9));
    ASSERT_NE(status, -1) << "the case could not be set up";
    EXPECT_EQ(status, c.status);

    EXPECT_EQ(boundary_rows, *c.rows);
    EXPECT_EQ(text_at(zarp::progress_row, zarp::progress_col), final_totals);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProgressInModes,
    ::testing::Values(
        ModeCase{"cut_of_a_file", ProgressInModes::cut_file, &rows_with_totals, zarp::status_ok},
        ModeCase{"cut_of_a_stream", ProgressInModes::cut_stream, &rows_without_totals, zarp::status_ok},
        ModeCase{"join_with_its_record", ProgressInModes::join_with_record, &rows_with_totals, zarp::status_ok},
        // The checksum file proves the join without its record.
        ModeCase{"join_without_its_record", ProgressInModes::join_without_record, &rows_without_totals,
                 zarp::status_ok}),
    [](const ::testing::TestParamInfo<ModeCase>& param_info) { return std::string(param_info.param.what); });

// The join's total is the record's count of pieces of the first one's size, the last one
// as it is: pieces that are not the package give way to what was read.
TEST_F(ProgressTest, JoinTakesItsTotalFromTheRecordAndTheLastPiece)
{
    write_file("myprog.exe", pattern_bytes(package_bytes, 9));
    ASSERT_EQ(split("myprog.exe", "mybackup", 64), zarp::status_ok);
    // The last piece grew by a piece's worth: the total is 264 KiB, as the join then reads.
    Bytes last = read_file("mybackup.4");
    last.resize(last.size() + 64 * 1024, 7);
    write_file("mybackup.4", last);
    new_run();
    zarp::progress_display = record_boundary;

    EXPECT_EQ(join("mybackup", "joined.bin"), zarp::status_not_whole);  // the size differs from the record

    EXPECT_EQ(boundary_rows.at(3), "Piece 4 of 4   72%   192 of 264 KiB   64.0 KiB/s   2 s left");
    EXPECT_EQ(text_at(zarp::progress_row, zarp::progress_col), "4 pieces   264 KiB in 4.0 s   66.0 KiB/s");
}

// A join that stops at a piece it must not read keeps, once main has its say, the row of
// what it joined.
TEST_F(ProgressTest, JoinStoppedAtARefusedPieceKeepsHowFarItGot)
{
    write_file("myprog.exe", pattern_bytes(package_bytes, 9));
    ASSERT_EQ(split("myprog.exe", "mybackup", 64), zarp::status_ok);
    ASSERT_EQ(::unlink("mybackup.3"), 0);
    ASSERT_EQ(::mkdir("mybackup.3", 0700), 0);
    new_run();
    zarp::progress_display = record_boundary;

    EXPECT_EQ(join("mybackup", "joined.bin"), zarp::status_failed);
    zarp::show_progress_where_stopped();

    EXPECT_EQ(boundary_rows, std::vector<std::string>(rows_with_totals.begin(), rows_with_totals.begin() + 2));
    EXPECT_EQ(text_at(zarp::progress_row, zarp::progress_col), "Piece 2 of 4   63%   128 of 200 KiB   64.0 KiB/s");
}

// The clock has started, but no piece was ever made: there is no work to show.
TEST_F(ProgressTest, CutThatCannotMakeItsFirstPieceShowsNoRow)
{
    write_file("myprog.exe", pattern_bytes(package_bytes, 9));

    EXPECT_EQ(split("myprog.exe", "nowhere/mybackup", 64), zarp::status_failed);
    zarp::show_progress_where_stopped();
    zarp::show_progress_totals();

    EXPECT_EQ(text_at(6, 3), "* Error * : No such file or directory");
    EXPECT_EQ(row(), "");
}

}  // namespace
}  // namespace zarp_test
