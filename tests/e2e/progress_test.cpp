// The overall progress row through the built binary: on the plain screen at the Done box,
// the totals of finished work, how far stopped work got, and nothing when no work began; on
// a live screen in a real terminal, drawn as a stream comes in. Durations and speeds vary
// from run to run; everything else is exact.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <ostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/run_zarp.h"
#include "support/screen_text.h"
#include "support/test_files.h"
#include "support/tmux_session.h"

namespace zarp_test {
namespace {

// " in 0.4 ms", " in 12 ms" or " in 1.3 s" of a short run, then its speed when it took a
// millisecond or more.
const std::string taken = " in ([0-9]\\.[0-9] ms|[0-9]+ ms|[0-9]+\\.[0-9] s)(   [0-9]+(\\.[0-9])? (B|KiB|MiB|GiB)/s)?";
const std::string speed_if_any = "(   [0-9]+(\\.[0-9])? (B|KiB|MiB|GiB)/s)?";

constexpr std::size_t source_bytes = 5 * 1024 + 77;  // 5197 bytes: 3 pieces of 2K

struct ProgressCase {
    const char* what;
    void (*prepare)(const TempFolder& folder);
    std::vector<std::string> args;
    bool source_on_stdin;
    long file_size_limit;
    int status;
    std::string row_16;  // a regular expression for the whole row
};
void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.what; }

class ProgressRow : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressRow, AtTheDoneBoxShowsWhatTheWorkDid)
{
    const ProgressCase& c = GetParam();
    TempFolder folder;
    c.prepare(folder);
    RunOptions options;
    options.folder = folder.path();
    options.file_size_limit = c.file_size_limit;
    if (c.source_on_stdin) {
        const Bytes source = pattern_bytes(source_bytes, 51);
        options.keys.assign(source.begin(), source.end());
    }

    const ZarpRun run = run_zarp(c.args, options);

    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string row = first_screen(run)[15];
    EXPECT_TRUE(std::regex_match(row, std::regex(c.row_16))) << "row 16: '" << row << "'";
    EXPECT_LE(cells_of(row), 78u);
}

void write_source(const TempFolder& folder) { write_file(folder / "src", pattern_bytes(source_bytes, 51)); }

// The package of src in pieces of 2K, src itself removed.
void cut_source(const TempFolder& folder)
{
    write_source(folder);
    RunOptions options;
    options.folder = folder.path();
    if (run_zarp({"f", "src", "pk", "2K"}, options).status != 0) ADD_FAILURE() << "the cut before the join failed";
    ::unlink((folder / "src").c_str());
}

void cut_source_without_record(const TempFolder& folder)
{
    cut_source(folder);
    ::unlink((folder / "pk.CRC").c_str());
}

void nothing(const TempFolder&) {}

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgressRow,
    ::testing::Values(
        ProgressCase{"cut_of_a_file", write_source, {"f", "src", "pk", "2K"}, false, -1, 0, "  3 pieces   5197 B" + taken},
        ProgressCase{"cut_of_standard_input", nothing, {"f", "-", "pk", "2K"}, true, -1, 0, "  3 pieces   5197 B" + taken},
        ProgressCase{"join_with_its_record", cut_source, {"d", "pk", "src"}, false, -1, 0, "  3 pieces   5197 B" + taken},
        // The join is done before its check fails.
        ProgressCase{"join_without_its_record", cut_source_without_record, {"d", "pk", "src"}, false, -1, 0,
                     "  3 pieces   5197 B" + taken},
        ProgressCase{"source_missing", nothing, {"f", "src", "pk", "2K"}, false, -1, 99, ""},
        ProgressCase{"first_piece_in_a_missing_folder", write_source, {"f", "src", "nowhere/pk", "2K"}, false, -1, 99, ""},
        ProgressCase{"join_of_no_package", nothing, {"d", "pk", "out"}, false, -1, 99, ""},
        // Piece 1 takes 4K of the 5197 bytes, then its close meets the limit: the row keeps
        // the figures of piece 1, without a time left.
        ProgressCase{"cut_stopped_by_a_file_size_limit", write_source, {"f", "src", "pk", "4K"}, false, 3000, 99,
                     "  Piece 1 of 2   [0-9]+%   [0-9]+ of 5197 B" + speed_if_any}),
    [](const ::testing::TestParamInfo<ProgressCase>& param_info) { return std::string(param_info.param.what); });

// Row 16 of a pane's text, "" when it has fewer rows.
std::string pane_row_16(const std::string& screen)
{
    std::size_t start = 0;
    for (int row = 1; row < 16; ++row) {
        start = screen.find('\n', start);
        if (start == std::string::npos) return "";
        ++start;
    }
    return screen.substr(start, screen.find('\n', start) - start);
}

// A FIFO as the source, fed by the test a block at a time: each block is one read of the
// cut (a write of at most PIPE_BUF bytes arrives whole), and the run waits for the next one
// with the row that block gave on the screen. The next block comes only once the row is
// drawn, and past the 33 ms of the drawing throttle, so each one is due to be drawn.
TEST(ProgressRowLive, IsDrawnAtTheFirstBlockAtAPieceBoundaryAndAtTheEnd)
{
    if (!TmuxSession::available()) GTEST_SKIP() << "no tmux here";
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "source.fifo").c_str(), 0600), 0);
    TmuxSession terminal({zarp_binary(), "f", "source.fifo", "pk", "4K"}, folder.path());
    ASSERT_TRUE(terminal.started());

    // Without a reader the open fails (ENXIO) rather than waiting, so a run that never got
    // as far fails the test instead of holding it.
    int writer = -1;
    ASSERT_TRUE(wait_until([&] {
        writer = ::open((folder / "source.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }, 10)) << "zarp never opened its source: " << terminal.screen();
    ASSERT_EQ(::fcntl(writer, F_SETFL, 0), 0);

    const Bytes block = pattern_bytes(1024, 53);
    for (int blocks = 1; blocks <= 10; ++blocks) {
        ASSERT_EQ(::write(writer, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        // Pieces of 4K: blocks 1 to 4 are piece 1, block 5 begins piece 2.
        const int piece = (blocks - 1) / 4 + 1;
        const std::string bytes = blocks < 10 ? std::to_string(blocks * 1024) + " B" : "10.0 KiB";
        const std::regex wanted("  Piece " + std::to_string(piece) + "   " + bytes + speed_if_any);
        EXPECT_TRUE(wait_until([&] { return std::regex_match(pane_row_16(terminal.screen()), wanted); }, 10))
            << "after block " << blocks << ", row 16: '" << pane_row_16(terminal.screen()) << "'";
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    ::close(writer);

    ASSERT_TRUE(terminal.wait_for_text("Done, press any key!")) << terminal.screen();
    const std::string row = pane_row_16(terminal.screen());
    EXPECT_TRUE(std::regex_match(row, std::regex("  3 pieces   10.0 KiB" + taken))) << "row 16: '" << row << "'";
    terminal.send_keys("a");
    ASSERT_TRUE(terminal.wait_for_text("Thanks for using")) << terminal.screen();
    terminal.send_keys("b");
    EXPECT_TRUE(wait_until([&] { return terminal.screen().find("Goodbye!") != std::string::npos; }, 10))
        << terminal.screen();
}

}  // namespace
}  // namespace zarp_test
