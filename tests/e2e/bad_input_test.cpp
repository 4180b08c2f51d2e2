// Hostile input to the built binary: names holding terminal controls, broken UTF-8, very long
// paths, leading dashes and empty names; record files of every length and of random bytes.
// Every run must end normally, keep its rows, and show characters where the input had
// controls: in the plain output and in a real terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "support/folder_snapshot.h"
#include "support/run_zarp.h"
#include "support/screen_text.h"
#include "support/test_files.h"
#include "support/tmux_session.h"

namespace zarp_test {
namespace {

class BadInputTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return folder_ / name; }

    ZarpRun zarp(const std::vector<std::string>& args) const
    {
        RunOptions options;
        options.folder = folder_.path();
        ZarpRun run = run_zarp(args, options);
        // Done, not whole, or failed: never the usage screen, never a signal.
        EXPECT_TRUE(run.status >= 0 && run.status <= 2) << "status " << run.status << "\n" << run.err;
        EXPECT_EQ(raw_controls_in(run.out), "");
        // Done box and closing screen, then the goodbye: the run went all the way.
        EXPECT_EQ(run.screens().size(), 2u) << run.out;
        EXPECT_TRUE(run.out.ends_with("Zarp 1.1, Goodbye!\n"));
        for (const auto& row : first_screen(run)) EXPECT_LE(cells_of(row), 80u) << row;
        return run;
    }

    static std::string row(const ZarpRun& run, int number) { return first_screen(run)[static_cast<std::size_t>(number - 1)]; }

    // The frames stand where they belong: nothing in a name moved the text position.
    static void expect_frames(const std::vector<std::string>& screen)
    {
        ASSERT_EQ(screen.size(), 25u);
        EXPECT_TRUE(screen[0].starts_with(" \u250C\u2500")) << screen[0];
        EXPECT_TRUE(screen[1].starts_with(" \u2502 Start: ")) << screen[1];
        EXPECT_TRUE(screen[2].starts_with(" \u2514\u2500")) << screen[2];
        EXPECT_NE(screen[21].find("STATUS"), std::string::npos) << screen[21];
        EXPECT_TRUE(screen[22].starts_with(" \u2502File: ")) << screen[22];
        EXPECT_TRUE(screen[23].starts_with(" \u2502Size: ")) << screen[23];
        EXPECT_TRUE(screen[24].starts_with(" \u2514\u2500")) << screen[24];
    }

    TempFolder folder_;
};

// ---------------------------------------------------------------------------------------------
// Names: a package cut from a file of that name into pieces of that name, then joined back.

struct NameCase {
    const char* what;
    std::string name;
    std::string shown;        // what the screen shows for it
    std::string source = {};  // how the source is spelled, when not as `name` ("-" is standard input)
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.what; }

class HostileName : public BadInputTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(HostileName, IsCutAndJoinedBackShownAsCharacters)
{
    const NameCase& c = GetParam();
    const Bytes source = pattern_bytes(3000, 61);
    write_file(at(c.name), source);

    const std::string source_name = c.source.empty() ? c.name : c.source;
    // A name that begins with "-" (other than "-" alone) is an option unless "--" ends the
    // options before it.
    const bool option_like = c.name.size() > 1 && c.name.front() == '-';
    auto command = [&](const std::string& mode, const std::string& first, const std::string& second,
                       const std::string& size) {
        std::vector<std::string> args {mode};
        if (option_like) args.push_back("--");
        args.insert(args.end(), {first, second});
        if (!size.empty()) args.push_back(size);
        return args;
    };
    const ZarpRun cut = zarp(command("f", source_name, c.name, "1"));
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(cut.err, "");
    expect_frames(first_screen(cut));
    const std::string source_shown = c.source.empty() ? c.shown : c.source;
    EXPECT_EQ(row(cut, 10), "  " + source_shown + " have been fragmented in 3 files of 1K size.");
    EXPECT_EQ(row(cut, 21), "  Fragmenting to file: " + c.shown + ".3");
    EXPECT_TRUE(row(cut, 23).starts_with(" \u2502File: " + source_shown + " Drive /: ")) << row(cut, 23);
    EXPECT_EQ(read_file(at(c.name + ".3")), slice_of(source, 2048, 952));

    // Joined back under the name the record holds: no warning.
    ASSERT_EQ(::unlink(at(c.name).c_str()), 0);
    const ZarpRun join = zarp(command("d", c.name, source_name, ""));
    EXPECT_EQ(join.status, 0);
    expect_frames(first_screen(join));
    for (int r = 6; r <= 11; ++r) EXPECT_EQ(row(join, r), "") << "no warning expected on row " << r;
    EXPECT_EQ(read_file(at(c.name)), source);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileName,
    ::testing::Values(
        NameCase{"escape_sequences", "\x1b[2J\x1b[1;31mred\x1b]0;title\x07", "\u2190[2J\u2190[1;31mred\u2190]0;title\u2022"},
        NameCase{"bell_carriage_return_line_feed", "a\x07" "b\rc\nd", "a\u2022b\u266Ac\u25D9d"},
        NameCase{"tab_and_delete", "t\tx\x7fy", "t\u25CBx\u2302y"},
        // CSI as a C1 control, correctly encoded in UTF-8.
        NameCase{"c1_control", "\xc2\x9b" "31m", "?31m"},
        NameCase{"invalid_utf8", "bad\xfe\xc3(\x80", "bad\u25A0\u251C(\u00C7"},
        NameCase{"valid_utf8", "caf\xc3\xa9-\xe2\x82\xac", "caf\u00E9-\u20AC"},
        NameCase{"one_dash", "-", "-", "./-"},
        NameCase{"option_like", "--help", "--help"},
        NameCase{"short_option_like", "-f", "-f"},
        NameCase{"quiet_option_like", "-q", "-q"}),
    [](const ::testing::TestParamInfo<NameCase>& param_info) { return std::string(param_info.param.what); });

// A path of 4000 bytes (twenty folders deep) is used whole; the screen shows its end.
TEST_F(BadInputTest, PathOf4000BytesIsCutAndJoinedWithItsEndShown)
{
    std::string folder = folder_.path();
    const std::size_t prefix = folder.size();
    for (int depth = 0; depth < 20; ++depth) {
        folder += '/';
        folder.append(190, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder.size();
    }
    const std::string relative = folder.substr(prefix + 1);
    const std::string source_name = relative + "/" + std::string(4000 - relative.size() - 1, 's');
    ASSERT_EQ(source_name.size(), 4000u);
    const Bytes source = pattern_bytes(2500, 62);
    write_file(at(source_name), source);

    const ZarpRun cut = zarp({"f", source_name, relative + "/pk", "1"});
    EXPECT_EQ(cut.status, 0);
    expect_frames(first_screen(cut));
    EXPECT_TRUE(row(cut, 10).starts_with("  ...sss")) << row(cut, 10);
    EXPECT_TRUE(row(cut, 10).ends_with("sss have been fragmented in 3 files of 1K size.")) << row(cut, 10);
    EXPECT_TRUE(row(cut, 21).ends_with("ddd/pk.3")) << row(cut, 21);
    EXPECT_EQ(read_file(folder + "/pk.3"), slice_of(source, 2048, 452));

    const ZarpRun join = zarp({"d", relative + "/pk", relative + "/joined"});
    EXPECT_EQ(join.status, 0);
    expect_frames(first_screen(join));
    EXPECT_EQ(read_file(folder + "/joined"), source);
}

struct RefusedName {
    const char* what;
    std::vector<std::string> args;
    std::map<int, std::string> rows;  // rows 6 to 15; the rest of them blank
    std::string err;
    int status;  // 2 for a name the system refuses; 1 for a join that finds no piece 1
};
void PrintTo(const RefusedName& c, std::ostream* out) { *out << c.what; }

class UnusableName : public BadInputTest, public ::testing::WithParamInterface<RefusedName> {};

TEST_P(UnusableName, IsNamedInItsErrorLineAndNothingIsWritten)
{
    const RefusedName& c = GetParam();
    write_file(at("src"), pattern_bytes(3000, 63));
    write_file(at("pk.1"), pattern_bytes(1000, 64));
    const Snapshot before = take_snapshot(folder_.path());

    const ZarpRun run = zarp(c.args);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    for (int r = 6; r <= 15; ++r) {
        auto wanted = c.rows.find(r);
        EXPECT_EQ(row(run, r), wanted == c.rows.end() ? "" : wanted->second) << "row " << r;
    }
    EXPECT_EQ(snapshot_difference(before, take_snapshot(folder_.path())), "");
}

const std::string name_4000(4000, 'y');
// A name cut to end on its row: "..." and as much of its end as the row holds.
std::string ys(std::size_t cells) { return std::string("...").append(cells - 3, 'y'); }

INSTANTIATE_TEST_SUITE_P(
    Names, UnusableName,
    ::testing::Values(
        RefusedName{"base_name_of_4000_bytes", {"f", "src", name_4000, "1"},
                    {{6, "  * Error * : File name too long"}, {7, "  Error with the file: " + ys(78 - 21)}},
                    "* Error * : File name too long\nzarp: " + name_4000 + ": File name too long\n", 2},
        RefusedName{"source_of_4000_bytes", {"f", name_4000, "new", "1"},
                    {{6, "  * Error * : File name too long"}, {7, "  Error with the file: " + ys(78 - 21)}},
                    "* Error * : File name too long\nzarp: " + name_4000 + ": File name too long\n", 2},
        // A name no file can have is not "not found": the system says why.
        RefusedName{"join_base_of_4000_bytes", {"d", name_4000, "out"},
                    {{6, "  * Error * : File name too long"},
                     {7, "  Error with the file: " + ys(78 - 21 - 2) + ".1"},
                     {10, "   * Please wait, defragmenting files ! *"}},
                    "* Error * : File name too long\nzarp: " + name_4000 + ".1: File name too long\n", 2},
        RefusedName{"join_output_of_4000_bytes", {"d", "pk", name_4000},
                    {{6, "  * Error * : File name too long"},
                     {7, "  Error with the file: " + ys(78 - 21)},
                     {10, "   * Please wait, defragmenting files ! *"}},
                    "* Error * : File name too long\nzarp: " + name_4000 + ": File name too long\n", 2},
        RefusedName{"empty_source", {"f", "", "new", "1"},
                    {{6, "  * Error * : No such file or directory"}, {7, "  Error with the file:"}},
                    "* Error * : No such file or directory\nzarp: : No such file or directory\n", 2},
        RefusedName{"empty_join_base", {"d", "", "out"},
                    {{10, "   * Please wait, defragmenting files ! *"}, {15, "   * error * Can't find file '.1' *"}},
                    "zarp: Can't find file '.1'\n", 1},
        RefusedName{"empty_output", {"d", "pk", ""},
                    {{6, "  * Error * : No such file or directory"},
                     {7, "  Error with the file:"},
                     {10, "   * Please wait, defragmenting files ! *"}},
                    "* Error * : No such file or directory\nzarp: : No such file or directory\n", 2}),
    [](const ::testing::TestParamInfo<RefusedName>& param_info) { return std::string(param_info.param.what); });

// A terminal named as the source or the output: typed keys are no data with an end, and the
// joined bytes would garble the screen. The test's own pseudo-terminal stands for it; a
// line typed at it before the run is still there to read after, and nothing came out at
// its other side.
struct TerminalByName {
    const char* what;
    char mode;
    const char* line;  // after the terminal's name
};
void PrintTo(const TerminalByName& c, std::ostream* out) { *out << c.what; }

class NamedTerminal : public BadInputTest, public ::testing::WithParamInterface<TerminalByName> {};

TEST_P(NamedTerminal, IsRefusedBeforeAnythingIsReadOrWritten)
{
    const TerminalByName& c = GetParam();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    // No echo: whatever shows at the master side came from the run.
    termios modes {};
    ASSERT_EQ(::tcgetattr(slave, &modes), 0);
    modes.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &modes), 0);
    ASSERT_EQ(::write(master, "typed\n", 6), 6);
    write_file(at("src"), pattern_bytes(3000, 65));
    RunOptions options;
    options.folder = folder_.path();
    ASSERT_EQ(run_zarp({"f", "src", "pk", "1"}, options).status, 0);
    const Snapshot before = take_snapshot(folder_.path());

    // A cut that took the terminal for its data would wait for its end for ever.
    options.timeout_seconds = 20;
    const ZarpRun run = run_zarp(c.mode == 'f' ? std::vector<std::string> {"f", terminal, "new", "1"}
                                               : std::vector<std::string> {"d", "pk", terminal},
                                 options);

    EXPECT_EQ(run.status, 2);
    const std::string line = terminal + " is a terminal: " + c.line;
    EXPECT_NE(run.err.find("zarp: " + line + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(row(run, 6), "  * Error * " + line);
    EXPECT_EQ(row(run, 7), "  Error with the file: " + terminal);
    EXPECT_EQ(snapshot_difference(before, take_snapshot(folder_.path())), "");
    char typed[16] = {};
    EXPECT_EQ(::read(slave, typed, sizeof typed), 6) << "the typed line was read";
    pollfd written {master, POLLIN, 0};
    EXPECT_EQ(::poll(&written, 1, 0), 0) << "bytes were written to the terminal";
    ::close(slave);
    ::close(master);
}

INSTANTIATE_TEST_SUITE_P(Modes, NamedTerminal,
                         ::testing::Values(TerminalByName{"as_the_source", 'f', "give the data by a pipe or a file."},
                                           TerminalByName{"as_the_output", 'd', "send the join to a file or a pipe."}),
                         [](const ::testing::TestParamInfo<TerminalByName>& param_info) {
                             return std::string(param_info.param.what);
                         });

// Huge figures in a refusal: a sparse source of 100G (or 10T) in pieces of 1K would take
// nine or eleven digits of pieces. The line ends on its own row; row 7 keeps its text.
TEST_F(BadInputTest, RefusalWithHugeFiguresStaysOnItsRow)
{
    for (const long long bytes : {100LL << 30, 10LL << 40}) {
        SCOPED_TRACE(bytes);
        write_file(at("big"), {});
        ASSERT_EQ(::truncate(at("big").c_str(), bytes), 0);

        const ZarpRun run = zarp({"f", "big", "pk", "1"});

        EXPECT_EQ(run.status, 2);
        const std::string pieces = std::to_string(bytes / 1024);
        EXPECT_TRUE(row(run, 6).starts_with("  * Error * This file would take " + pieces + " pieces of 1K;")) << row(run, 6);
        EXPECT_LE(cells_of(row(run, 6)), 80u);
        EXPECT_EQ(row(run, 7), "  Error with the file: big");
        EXPECT_EQ(folder_names(folder_.path()), (std::vector<std::string> {"big"}));
        ASSERT_EQ(::unlink(at("big").c_str()), 0);
    }
}

// An empty base name is a name like any other: the pieces are ".1", ".2", the record ".CRC"
// and the checksum file ".sha256", and they join back, checked.
TEST_F(BadInputTest, EmptyBaseNameMakesPiecesNamedByTheirNumberAlone)
{
    const Bytes source = pattern_bytes(2100, 65);
    write_file(at("src"), source);

    const ZarpRun cut = zarp({"f", "src", "", "1"});
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(row(cut, 21), "  Fragmenting to file: .3");
    EXPECT_EQ(folder_names(folder_.path()), (std::vector<std::string> {".1", ".2", ".3", ".CRC", ".sha256", "src"}));

    const ZarpRun join = zarp({"d", "", "src"});
    EXPECT_EQ(join.status, 0);
    for (int r = 6; r <= 11; ++r) EXPECT_EQ(row(join, r), "") << "row " << r;
    EXPECT_EQ(row(join, 12), "  Content checked: the 3 pieces agree with .sha256.");
    EXPECT_EQ(read_file(at("src")), source);
}

// ---------------------------------------------------------------------------------------------
// Record files: every length from 0 to 64 bytes, as the start of the true record (then random
// bytes) or as random bytes throughout. The package is "out" cut into 3 pieces of 1K.

struct RecordCase {
    std::size_t length;
    bool random;  // else the true record, then random bytes past its 40
};
void PrintTo(const RecordCase& c, std::ostream* out) { *out << (c.random ? "random, " : "true start, ") << c.length; }

class AnyRecord : public BadInputTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(AnyRecord, IsReadWithinItsFieldsAndComparedAsDelivered)
{
    const RecordCase& c = GetParam();
    const Bytes source = pattern_bytes(3000, 66);
    for (int n = 0; n < 3; ++n)
        write_file(at("pk." + std::to_string(n + 1)), slice_of(source, static_cast<std::size_t>(n) * 1024, 1024));
    Bytes record = pattern_bytes(64, static_cast<unsigned>(100 + c.length));
    if (!c.random) {
        const Bytes truth {3, 0, 0xB8, 0x0B, 0, 0, 'o', 'u', 't'};  // 3 pieces, 3000 bytes, "out"
        std::fill(record.begin(), record.begin() + 40, 0);
        std::copy(truth.begin(), truth.end(), record.begin());
    }
    record.resize(c.length);
    write_file(at("pk.CRC"), record);

    const ZarpRun run = zarp({"d", "pk", "out"});

    // What a read of 40 bytes delivers over a zeroed record.
    Bytes field(40, 0);
    std::copy_n(record.begin(), std::min<std::size_t>(40, record.size()), field.begin());
    const int count = static_cast<std::int16_t>(field[0] | (field[1] << 8));
    const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(field[2]) | (field[3] << 8) |
                                                (field[4] << 16) | (static_cast<std::uint32_t>(field[5]) << 24));
    std::string name;
    for (std::size_t i = 6; i < 40 && field[i] != 0; ++i) name += static_cast<char>(field[i]);
    const bool name_differs = name != "out", size_differs = size != 3000, count_differs = count != 3;

    EXPECT_EQ(run.status, size_differs || count_differs ? 1 : 0);
    expect_frames(first_screen(run));
    if (name_differs) {
        const std::string line = row(run, 6);
        ASSERT_TRUE(line.starts_with("  Warning! The original file name was:")) << line;
        // One cell for each character of the name, at most the field's 34; a name of
        // printable ASCII shows as it is.
        const std::string shown = text_from(line, 40);
        EXPECT_LE(cells_of(shown), name.size());
        EXPECT_LE(cells_of(shown), 34u);
        if (std::all_of(name.begin(), name.end(), [](char ch) { return ch > ' ' && ch < 0x7F; })) {
            EXPECT_EQ(shown, name);
        }
        EXPECT_EQ(row(run, 7), "           You named the output file: out");
    } else {
        EXPECT_EQ(row(run, 6), "");
        EXPECT_EQ(row(run, 7), "");
    }
    EXPECT_EQ(row(run, 8), size_differs ? "  Warning! The original file size was: " + std::to_string(size) : "");
    EXPECT_EQ(row(run, 9), size_differs ? "           The new file size is: 3000" : "");
    EXPECT_EQ(row(run, 10), count_differs ? "  Warning! I found 3 files to defragment." : "");
    EXPECT_EQ(row(run, 11),
              count_differs ? "           The original package was fragmented in " + std::to_string(count) + " files." : "");
    EXPECT_EQ(read_file(at("out")), source);
    EXPECT_EQ(read_file(at("pk.CRC")), record);
}

std::vector<RecordCase> all_records()
{
    std::vector<RecordCase> cases;
    for (std::size_t length = 0; length <= 64; ++length) {
        cases.push_back({length, false});
        cases.push_back({length, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Lengths, AnyRecord, ::testing::ValuesIn(all_records()),
                         [](const ::testing::TestParamInfo<RecordCase>& param_info) {
                             return (param_info.param.random ? "random_" : "true_start_") + std::to_string(param_info.param.length);
                         });

// ---------------------------------------------------------------------------------------------
// The same hostile texts on a real terminal: the pane shows their glyphs and keeps its rows.

TEST_F(BadInputTest, TerminalShowsGlyphsForControlsInNamesAndInTheRecord)
{
    if (!TmuxSession::available()) GTEST_SKIP() << "no tmux here";
    const std::string name = "\x1b]0;owned\x07\x1b[2J\x1b[1;31m\r\nX\xc2\x9b\xfe";
    const std::string shown = "\u2190]0;owned\u2022\u2190[2J\u2190[1;31m\u266A\u25D9X?\u25A0";
    write_file(at(name), pattern_bytes(3000, 67));

    auto run_in_pane = [&](const std::vector<std::string>& args, const std::string& expected_row, int row_number) {
        std::vector<std::string> command {zarp_binary()};
        command.insert(command.end(), args.begin(), args.end());
        TmuxSession terminal(command, folder_.path());
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(terminal.wait_for_text("Done, press any key!")) << terminal.screen();
        std::vector<std::string> rows;
        const std::string screen = terminal.screen();
        for (std::size_t start = 0; start < screen.size();) {
            std::size_t end = screen.find('\n', start);
            if (end == std::string::npos) end = screen.size();
            rows.push_back(screen.substr(start, end - start));
            start = end + 1;
        }
        rows.resize(25);
        expect_frames(rows);
        EXPECT_EQ(rows[static_cast<std::size_t>(row_number - 1)], expected_row) << screen;
        EXPECT_EQ(terminal.format("#{pane_title}"), terminal.format("#{host}")) << "a name set the title";
    };

    run_in_pane({"f", name, "pk", "1"}, "  " + shown + " have been fragmented in 3 files of 1K size.", 10);
    // The record now names the package's source: joining into "out" shows that name.
    run_in_pane({"d", "pk", "out"}, "  Warning! The original file name was: " + shown, 6);
}

}  // namespace
}  // namespace zarp_test
