// The built binary in a real terminal: a private tmux server with one 80 x 25 pane running a
// shell; the screens, colours and blinking are read back from the pane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/run_zarp.h"
#include "support/small_disk.h"
#include "support/test_files.h"

using namespace zarp_test;

namespace {

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// Runs a shell command and returns its standard output; `status` gets its exit status.
std::string shell_output(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int result = ::pclose(pipe);
    if (status != nullptr) *status = result;
    return out;
}

bool have_tmux()
{
    int status = -1;
    shell_output("command -v tmux >/dev/null 2>&1", &status);
    return status == 0;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string repeated(int n, const std::string& piece)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// One cell as the pane shows it: its character and the attributes tmux reports. Colours are
// 0-255, -1 for the terminal's default.
struct PaneCell {
    std::string ch;
    int fg = -1, bg = -1;
    bool bold = false, blink = false, reverse = false;
};

// Reads `capture-pane -e` output: SGR sequences set the attributes of the characters after
// them, across line ends; every character is one cell.
std::vector<std::vector<PaneCell>> parse_cells(const std::string& capture)
{
    std::vector<std::vector<PaneCell>> rows(1);
    PaneCell state;
    for (std::size_t i = 0; i < capture.size();) {
        unsigned char byte = static_cast<unsigned char>(capture[i]);
        if (byte == '\n') {
            rows.emplace_back();
            ++i;
        } else if (byte == 0x1B && i + 1 < capture.size() && capture[i + 1] == '[') {
            std::size_t end = capture.find_first_of("ABCDEFGHJKSTfmhlsu", i + 2);
            if (end == std::string::npos) break;
            if (capture[end] == 'm') {
                std::vector<int> params;
                std::string body = capture.substr(i + 2, end - i - 2);
                std::size_t p = 0;
                do {
                    std::size_t q = body.find(';', p);
                    std::string part = body.substr(p, q == std::string::npos ? std::string::npos : q - p);
                    params.push_back(part.empty() ? 0 : std::stoi(part));
                    p = q == std::string::npos ? body.size() + 1 : q + 1;
                } while (p <= body.size());
                for (std::size_t k = 0; k < params.size(); ++k) {
                    int v = params[k];
                    if (v == 0) state = PaneCell{};
                    else if (v == 1) state.bold = true;
                    else if (v == 22) state.bold = false;
                    else if (v == 5) state.blink = true;
                    else if (v == 25) state.blink = false;
                    else if (v == 7) state.reverse = true;
                    else if (v == 27) state.reverse = false;
                    else if (v >= 30 && v <= 37) state.fg = v - 30;
                    else if (v == 39) state.fg = -1;
                    else if (v >= 40 && v <= 47) state.bg = v - 40;
                    else if (v == 49) state.bg = -1;
                    else if (v >= 90 && v <= 97) state.fg = v - 90 + 8;
                    else if (v >= 100 && v <= 107) state.bg = v - 100 + 8;
                    else if ((v == 38 || v == 48) && k + 2 < params.size() && params[k + 1] == 5) {
                        (v == 38 ? state.fg : state.bg) = params[k + 2];
                        k += 2;
                    }
                }
            }
            i = end + 1;
        } else {
            std::size_t length = 1;
            while (i + length < capture.size() && (static_cast<unsigned char>(capture[i + length]) & 0xC0) == 0x80)
                ++length;
            PaneCell cell = state;
            cell.ch = capture.substr(i, length);
            rows.back().push_back(cell);
            i += length;
        }
    }
    return rows;
}

// A private tmux server with one pane (80 x 25 unless told) running a plain shell in `folder`.
class Pane {
public:
    explicit Pane(const std::string& folder, int width = 80, int height = 25)
        : socket_("zarp-pane-" + std::to_string(::getpid()) + "-" + std::to_string(next_id_++))
    {
        int status = -1;
        shell_output(tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " -c " +
                          quoted(folder) + " " + quoted("env PS1='$ ' ENV= sh")) + " 2>&1",
                     &status);
        started_ = status == 0;
        if (started_) {
            socket_path_ = query("#{socket_path}");
            if (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
        }
    }
    // The server leaves its socket file behind when it ends.
    ~Pane()
    {
        shell_output(tmux("kill-server") + " >/dev/null 2>&1");
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    bool started() const { return started_; }

    // Types a line into the shell and presses Enter.
    void type(const std::string& line)
    {
        shell_output(tmux("send-keys -l -- " + quoted(line)));
        keys("Enter");
    }
    // tmux key names: "a", "F1", "C-c", "Enter".
    void keys(const std::string& names) { shell_output(tmux("send-keys " + names)); }

    std::string text() { return shell_output(tmux("capture-pane -p")); }
    // The pane's lines with those the terminal wrapped joined again.
    std::string joined_text() { return shell_output(tmux("capture-pane -p -J")); }
    // The terminal changes its size, as a user's window does.
    void resize(int width, int height)
    {
        shell_output(tmux("resize-window -t 0 -x " + std::to_string(width) + " -y " + std::to_string(height)));
    }
    std::string text_with_attributes() { return shell_output(tmux("capture-pane -p -e")); }
    std::string query(const std::string& format) { return shell_output(tmux("display-message -p " + quoted(format))); }
    // From now on, a copy of every byte the pane's programs write to it goes into `path`.
    void copy_output_to(const std::string& path) { shell_output(tmux("pipe-pane -t 0 " + quoted("cat > " + quoted(path)))); }

    // Polls the pane's text until `ready` holds; false after `seconds`.
    bool wait_for(const std::function<bool(const std::string&)>& ready, double seconds = 20)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (ready(text())) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    bool wait_for_text(const std::string& wanted, double seconds = 20)
    {
        return wait_for([&](const std::string& t) { return t.find(wanted) != std::string::npos; }, seconds);
    }
    // The line "<marker><digits>" that a command echoes once it has ended.
    bool wait_for_line(const std::regex& line, double seconds = 20)
    {
        return wait_for(
            [&](const std::string& t) {
                for (const std::string& l : lines_of(t))
                    if (std::regex_match(l, line)) return true;
                return false;
            },
            seconds);
    }

private:
    std::string tmux(const std::string& args) const
    {
        // The server and its shell get the test's environment: a NO_COLOR of the user running
        // the tests would take the colours the tests look for.
        return "env -u TMUX -u NO_COLOR LC_ALL=C.UTF-8 tmux -u -f /dev/null -L " + quoted(socket_) + " " + args;
    }

    static inline int next_id_ = 0;
    std::string socket_;
    std::string socket_path_;
    bool started_ = false;
};

// How a terminal of `term` shows the program's bright colours. The Linux console has no
// alternate screen: what the program leaves there stays visible after it.
struct Terminal {
    const char* term;
    bool sixteen;    // bright colours as colours 8-15; otherwise as bold on 0-7
    bool alternate;  // has an alternate screen for the full-screen program
};

void PrintTo(const Terminal& t, std::ostream* out) { *out << "TERM=" << t.term; }

void expect_colour(const PaneCell& cell, const Terminal& t, int dos_colour, int dos_background,
                   const std::string& what)
{
    // DOS and ANSI colour orders differ in bits 0 and 2.
    auto ansi = [](int dos) { return ((dos & 1) << 2) | (dos & 2) | ((dos & 4) >> 2) | (dos & 8); };
    int fg = ansi(dos_colour);
    EXPECT_EQ(cell.bg, ansi(dos_background)) << what << " '" << cell.ch << "': background";
    if (t.sixteen) {
        EXPECT_EQ(cell.fg, fg) << what << " '" << cell.ch << "': colour";
    } else {
        EXPECT_EQ(cell.fg, fg & 7) << what << " '" << cell.ch << "': colour";
        EXPECT_EQ(cell.bold, (fg & 8) != 0) << what << " '" << cell.ch << "': bold stands for bright";
    }
}

const PaneCell& cell_at(const std::vector<std::vector<PaneCell>>& cells, int row, int col)
{
    static const PaneCell missing{"(missing)"};
    if (row < 1 || static_cast<std::size_t>(row) > cells.size()) return missing;
    const auto& line = cells[static_cast<std::size_t>(row - 1)];
    if (col < 1 || static_cast<std::size_t>(col) > line.size()) return missing;
    return line[static_cast<std::size_t>(col - 1)];
}

const std::regex status_line("zarp-status=[0-9]+");

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tmux()) GTEST_SKIP() << "tmux is not installed: the real-terminal tests cannot run here";
        open_pane(80, 25);
    }

    // A new pane of `width` x `height` in place of the one there was.
    void open_pane(int width, int height)
    {
        pane_.reset();
        pane_ = std::make_unique<Pane>(folder_.path(), width, height);
        if (!pane_->started()) GTEST_SKIP() << "tmux could not start a server here";
        ASSERT_TRUE(pane_->wait_for([](const std::string& t) { return t.find_first_not_of(" \n") != std::string::npos; }))
            << "the shell's prompt never came";
    }

    // Runs zarp in the pane under `term`, with the variables `environment` sets
    // ("NO_COLOR=1 "), then the shell echoes its status.
    void start_zarp(const std::string& term, const std::string& args, const std::string& environment = "")
    {
        pane_->type(environment + "TERM=" + term + " LC_ALL=C.UTF-8 " + quoted(zarp_binary()) + " " + args +
                    "; echo zarp-status=$?");
    }

    // The line after the program: its status, and the line before it (the goodbye). A live
    // display leaves nothing of its screens behind.
    void expect_end(const std::string& status, bool live = true)
    {
        ASSERT_TRUE(pane_->wait_for_line(status_line)) << pane_->text();
        std::vector<std::string> lines = lines_of(pane_->text());
        auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return std::regex_match(l, status_line); });
        ASSERT_NE(at, lines.begin());
        EXPECT_EQ(*at, "zarp-status=" + status);
        EXPECT_EQ(*(at - 1), "Zarp 1.1, Goodbye!") << pane_->text();
        // Also where there is no alternate screen to leave, the closing screen is cleared.
        if (live) {
            for (const char* closing : {"Thanks for using", "Press any key!", "Done, press any key!", "STATUS"})
                EXPECT_EQ(pane_->text().find(closing), std::string::npos) << closing << " still shows:\n" << pane_->text();
        }
        expect_terminal_restored();
    }

    void expect_terminal_restored()
    {
        EXPECT_EQ(pane_->query("#{alternate_on}"), "0\n") << "the full screen was not left";
        EXPECT_EQ(pane_->query("#{cursor_flag}"), "1\n") << "the cursor stayed hidden";
        EXPECT_EQ(pane_->query("#{keypad_cursor_flag}"), "0\n") << "the keypad stayed in application mode";
    }

    // Presses a key at each box of the run: the usage screen's, or the Done box and then
    // the closing screen's, each once it shows.
    void answer_the_boxes(bool usage)
    {
        if (usage) {
            ASSERT_TRUE(pane_->wait_for_text("*** ERROR ***")) << pane_->text();
            ASSERT_TRUE(pane_->wait_for_text("Press any key!")) << pane_->text();
            pane_->keys("a");
            return;
        }
        ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
        pane_->keys("a");
        ASSERT_TRUE(pane_->wait_for_text("Thanks for using this file fragmenting utility.")) << pane_->text();
        pane_->keys("b");
    }

    // The lines a run left on the terminal between the command typed for it (start_zarp)
    // and its goodbye (the usage screen's run has none: up to the shell's status line), as
    // the pane holds them once the shell echoed the status, wrapped lines joined again.
    std::vector<std::string> lines_left_by_the_run(bool until_goodbye = true)
    {
        EXPECT_TRUE(pane_->wait_for_line(status_line)) << pane_->text();
        std::vector<std::string> lines = lines_of(pane_->joined_text());
        auto command = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("; echo zarp-status=$?") != std::string::npos; });
        auto last = std::find_if(command, lines.end(), [&](const std::string& l) {
            return until_goodbye ? l == "Zarp 1.1, Goodbye!" : std::regex_match(l, status_line);
        });
        if (command == lines.end() || last == lines.end()) {
            ADD_FAILURE() << "no command line or no end of the run in:\n" << pane_->joined_text();
            return {};
        }
        return std::vector<std::string>(command + 1, last);
    }

    TempFolder folder_;
    std::unique_ptr<Pane> pane_;
};

class LiveScreen : public TerminalTest, public ::testing::WithParamInterface<Terminal> {};

TEST_P(LiveScreen, ShowsFramesColoursAndBlinkingThenEndsOnTheRestoredTerminal)
{
    const Terminal& t = GetParam();
    // No pieces: the D mode fails and the run waits at the Done box on the working screen.
    start_zarp(t.term, "d mybackup myprog.exe");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    EXPECT_EQ(pane_->query("#{alternate_on}"), t.alternate ? "1\n" : "0\n");
    EXPECT_EQ(pane_->query("#{cursor_flag}"), "0\n") << "the working screen hides the cursor";

    std::vector<std::string> text = lines_of(pane_->text());
    ASSERT_GE(text.size(), 25u) << pane_->text();
    auto repeat = [](int n, const std::string& s) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    EXPECT_EQ(text[0].substr(0, text[0].find_last_not_of(' ') + 1), " ┌" + repeat(76, "─") + "┐");
    EXPECT_TRUE(std::regex_search(text[1], std::regex("^ │ Start: \\d\\d:\\d\\d:\\d\\d {6}Zarp version 1\\.1 {29}\\d\\d/\\d\\d/\\d\\d │")))
        << text[1];
    EXPECT_EQ(text[21].substr(0, text[21].find_last_not_of(' ') + 1),
              " ┌" + repeat(34, "─") + "STATUS" + repeat(36, "─") + "┐");
    EXPECT_EQ(text[17].substr(0, text[17].find_last_not_of(' ') + 1),
              std::string(27, ' ') + "│ Done, press any key! │");
    EXPECT_EQ(text[24].substr(0, text[24].find_last_not_of(' ') + 1), " └" + repeat(76, "─") + "┘");

    auto cells = parse_cells(pane_->text_with_attributes());
    expect_colour(cell_at(cells, 1, 2), t, 11, 3, "frame corner");
    expect_colour(cell_at(cells, 22, 40), t, 11, 3, "STATUS title");
    expect_colour(cell_at(cells, 2, 4), t, 15, 3, "header text");
    expect_colour(cell_at(cells, 2, 25), t, 15, 3, "title");
    expect_colour(cell_at(cells, 17, 28), t, 11, 3, "box frame");
    EXPECT_FALSE(cell_at(cells, 18, 28).blink) << "the box frame blinks";
    for (int col = 30; col < 30 + 20; ++col) {
        const PaneCell& cell = cell_at(cells, 18, col);
        EXPECT_TRUE(cell.blink) << "box text at column " << col << " '" << cell.ch << "' does not blink";
        expect_colour(cell, t, 15, 3, "box text");
    }
    for (std::size_t row = 0; row < 25 && row < cells.size(); ++row)
        for (std::size_t col = 0; col < cells[row].size(); ++col)
            ASSERT_EQ(cells[row][col].bg, 6) << "(" << row + 1 << ", " << col + 1 << ") is not on cyan";

    pane_->keys("a");
    ASSERT_TRUE(pane_->wait_for_text("Thanks for using this file fragmenting utility.")) << pane_->text();
    ASSERT_TRUE(pane_->wait_for_text("Press any key!"));
    cells = parse_cells(pane_->text_with_attributes());
    expect_colour(cell_at(cells, 2, 3), t, 10, 0, "closing text");
    expect_colour(cell_at(cells, 20, 3), t, 10, 0, "closing title");
    EXPECT_TRUE(cell_at(cells, 24, 33).blink) << "closing box text";
    expect_colour(cell_at(cells, 24, 31), t, 11, 0, "closing box frame");

    pane_->keys("b");
    expect_end("1");
}

INSTANTIATE_TEST_SUITE_P(Terminals, LiveScreen,
                         ::testing::Values(Terminal{"xterm-256color", true, true}, Terminal{"xterm", false, true},
                                           Terminal{"linux", false, false}),
                         [](const auto& param_info) {
                             std::string name = param_info.param.term;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Every cell without colour: tmux reports no colour for any of them.
void expect_no_colour(const std::vector<std::vector<PaneCell>>& cells, const std::string& capture)
{
    for (std::size_t row = 0; row < cells.size(); ++row)
        for (std::size_t col = 0; col < cells[row].size(); ++col)
            ASSERT_TRUE(cells[row][col].fg == -1 && cells[row][col].bg == -1)
                << "(" << row + 1 << ", " << col + 1 << ") '" << cells[row][col].ch << "' has a colour:\n" << capture;
}

// Bold, blinking and reversed as `what` should be, without colour.
void expect_attributes(const PaneCell& cell, bool bold, bool blink, bool reverse, const std::string& what)
{
    EXPECT_EQ(cell.bold, bold) << what << " '" << cell.ch << "': bold";
    EXPECT_EQ(cell.blink, blink) << what << " '" << cell.ch << "': blinking";
    EXPECT_EQ(cell.reverse, reverse) << what << " '" << cell.ch << "': reversed";
}

// NO_COLOR set and not empty: no colour reaches the terminal, the frames and the layout stay,
// and attributes stand in: bright texts and the usage screen's red are bold, a box's
// message is reversed and blinks, so that the box stands out from the framed lines.
TEST_F(TerminalTest, NoColourDrawsTheScreensWithAttributesInPlaceOfColours)
{
    write_file(folder_ / "src", pattern_bytes(3000, 75));
    start_zarp("xterm-256color", "f src pk 1", "NO_COLOR=1 ");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    std::vector<std::string> text = lines_of(pane_->text());
    ASSERT_GE(text.size(), 25u) << pane_->text();
    EXPECT_EQ(text[0].substr(0, text[0].find_last_not_of(' ') + 1), " ┌" + repeated(76, "─") + "┐");
    EXPECT_EQ(text[9].substr(0, text[9].find_last_not_of(' ') + 1), "  src have been fragmented in 3 files of 1K size.");
    EXPECT_EQ(text[17].substr(0, text[17].find_last_not_of(' ') + 1), std::string(27, ' ') + "│ Done, press any key! │");
    EXPECT_EQ(text[21].substr(0, text[21].find_last_not_of(' ') + 1),
              " ┌" + repeated(34, "─") + "STATUS" + repeated(36, "─") + "┐");

    std::string capture = pane_->text_with_attributes();
    auto cells = parse_cells(capture);
    expect_no_colour(cells, capture);
    expect_attributes(cell_at(cells, 1, 2), true, false, false, "frame corner (light cyan)");
    expect_attributes(cell_at(cells, 2, 4), true, false, false, "header text (white)");
    expect_attributes(cell_at(cells, 17, 28), true, false, false, "box frame");
    for (int col = 30; col < 30 + 20; ++col) expect_attributes(cell_at(cells, 18, col), true, true, true, "box text");

    pane_->keys("a");
    ASSERT_TRUE(pane_->wait_for_text("Thanks for using this file fragmenting utility.")) << pane_->text();
    capture = pane_->text_with_attributes();
    cells = parse_cells(capture);
    expect_no_colour(cells, capture);
    expect_attributes(cell_at(cells, 2, 3), true, false, false, "closing text (light green)");
    expect_attributes(cell_at(cells, 24, 31), true, false, false, "closing box frame");
    expect_attributes(cell_at(cells, 24, 33), true, true, true, "closing box text");
    pane_->keys("b");
    expect_end("0");

    // The usage screen's red lines are bold; its box stands out as the others do.
    start_zarp("xterm-256color", "", "NO_COLOR=1 ");
    ASSERT_TRUE(pane_->wait_for_text("Press any key!")) << pane_->text();
    capture = pane_->text_with_attributes();
    cells = parse_cells(capture);
    expect_no_colour(cells, capture);
    EXPECT_EQ(cell_at(cells, 9, 2).ch, "*") << capture;
    expect_attributes(cell_at(cells, 9, 2), true, false, false, "*** ERROR *** (red)");
    expect_attributes(cell_at(cells, 11, 2), true, false, false, "the syntax (red)");
    expect_attributes(cell_at(cells, 20, 33), true, true, true, "usage box text");
    pane_->keys("c");
    ASSERT_TRUE(pane_->wait_for_line(std::regex("zarp-status=99"))) << pane_->text();
    expect_terminal_restored();
}

// An empty NO_COLOR asks for nothing: the screen keeps its colours.
TEST_F(TerminalTest, AnEmptyNoColourKeepsTheColours)
{
    start_zarp("xterm-256color", "d mybackup myprog.exe", "NO_COLOR= ");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    auto cells = parse_cells(pane_->text_with_attributes());
    const Terminal xterm_256 {"xterm-256color", true, true};
    expect_colour(cell_at(cells, 1, 2), xterm_256, 11, 3, "frame corner");
    expect_colour(cell_at(cells, 18, 30), xterm_256, 15, 3, "box text");
    EXPECT_FALSE(cell_at(cells, 18, 30).reverse) << "a coloured box is not reversed";
    answer_the_boxes(false);
    ASSERT_TRUE(pane_->wait_for_line(status_line)) << pane_->text();
}

// -q in a terminal: nothing of a screen is sent to it (no alternate screen, no frame), no
// box waits for a key although the keys would come from the terminal, and only the result
// line stays, without the goodbye.
TEST_F(TerminalTest, QuietDrawsNothingAndWaitsForNoKey)
{
    write_file(folder_ / "src", pattern_bytes(3000, 76));
    const std::string log = folder_ / "pane.log";
    pane_->copy_output_to(log);
    start_zarp("xterm-256color", "-q f src pk 1");
    ASSERT_TRUE(pane_->wait_for_line(status_line, 10)) << "a quiet run waited:\n" << pane_->text();
    EXPECT_EQ(lines_left_by_the_run(false),
              std::vector<std::string>{"zarp: src cut into 3 pieces of 1K: pk.1 to pk.3, pk.CRC, pk.sha256"});
    EXPECT_NE(pane_->text().find("\nzarp-status=0\n"), std::string::npos) << pane_->text();
    expect_terminal_restored();

    // The copy of what reached the terminal: once the status line is in it, so is the run.
    std::string written;
    for (int i = 0; i < 100 && written.find("zarp-status=0") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Bytes bytes = read_file(log);
        written.assign(bytes.begin(), bytes.end());
    }
    ASSERT_NE(written.find("zarp-status=0"), std::string::npos) << written;
    for (const char* drawn : {"\x1b[?1049h", "STATUS", "Done, press any key!", "Goodbye", "\x1b[?25l"})
        EXPECT_EQ(written.find(drawn), std::string::npos) << "the terminal got '" << drawn << "' from a quiet run";
}

class NoCursorAddressing : public TerminalTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoCursorAddressing, FallsBackToPlainScreensInTheTerminal)
{
    start_zarp(GetParam(), "d mybackup myprog.exe");
    auto whole_line = [](const std::string& wanted) {
        return [wanted](const std::string& t) {
            std::vector<std::string> lines = lines_of(t);
            return std::find(lines.begin(), lines.end(), wanted) != lines.end();
        };
    };
    ASSERT_TRUE(pane_->wait_for(whole_line(std::string(27, ' ') + "│ Done, press any key! │"))) << pane_->text();
    EXPECT_TRUE(whole_line(" └" + [] {
        std::string line;
        for (int i = 0; i < 76; ++i) line += "─";
        return line;
    }() + "┘")(pane_->text()))
        << pane_->text();
    EXPECT_EQ(pane_->query("#{alternate_on}"), "0\n");
    pane_->keys("a");
    // The closing screen: its first rows have scrolled away with the form feed line.
    ASSERT_TRUE(pane_->wait_for(whole_line(std::string(30, ' ') + "│ Press any key! │"))) << pane_->text();
    pane_->keys("b");
    expect_end("1", false);
}

INSTANTIATE_TEST_SUITE_P(Terminals, NoCursorAddressing, ::testing::Values("dumb", "zarp-no-such-terminal"),
                         [](const auto& param_info) {
                             std::string name = param_info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Reads exactly `count` bytes from the non-blocking `fd`; false when they did not come
// within `seconds`.
bool read_exactly(int fd, std::size_t count, int seconds = 20)
{
    std::vector<char> buffer(64 * 1024);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (count > 0) {
        ssize_t got = ::read(fd, buffer.data(), std::min(count, buffer.size()));
        if (got > 0) {
            count -= static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(TerminalTest, AChangeIsDrawnWhileTheWorkWaits)
{
    // A join of four pieces of 1M into a named pipe, written in place: each write waits
    // until the test has read what it hands over. Once the test has read n megabytes (the
    // first n pieces), the run is writing piece n + 1 and waits again; the screen must show
    // that piece while it waits, not the one before.
    const std::size_t M = 1024 * 1024;
    const Bytes source = pattern_bytes(4 * M);
    for (int piece = 1; piece <= 4; ++piece)
        write_file(folder_ / ("pk." + std::to_string(piece)),
                   Bytes(source.begin() + (piece - 1) * static_cast<long>(M), source.begin() + piece * static_cast<long>(M)));
    ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
    const int reader = ::open((folder_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    start_zarp("xterm-256color", "d pk pipe");

    for (int read_mb = 1; read_mb <= 3; ++read_mb) {
        // Changes come further apart than the throttle's 33 ms, so each one is due at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(read_exactly(reader, M)) << "megabyte " << read_mb << " never came:\n" << pane_->text();
        const std::string announced = " \u2502File: pk." + std::to_string(read_mb + 1) + " Drive ";
        EXPECT_TRUE(pane_->wait_for(
            [&](const std::string& t) {
                for (const std::string& line : lines_of(t))
                    if (line.starts_with(announced)) return true;
                return false;
            },
            5))
            << "piece " << read_mb + 1 << " is not on the screen while the run waits:\n" << pane_->text();
    }
    ASSERT_TRUE(read_exactly(reader, M)) << pane_->text();
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    ::close(reader);
    pane_->keys("C-c");
    EXPECT_TRUE(pane_->wait_for([](const std::string& t) { return t.find("STATUS") == std::string::npos; }));
}

TEST_F(TerminalTest, EveryCharacterOfANameTakesOneCell)
{
    // Two wide characters, ESC, a C1 control (U+009B) among ordinary ones; the name is
    // made by the shell's printf, so the typed line holds none of them.
    start_zarp("xterm-256color", "f \"$(printf '漢字é\\033[31mÄ\\302\\233x')\" base 10 2>/dev/null");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    std::vector<std::string> rows = lines_of(pane_->text());
    ASSERT_GE(rows.size(), 7u);
    EXPECT_EQ(rows[6], "  Error with the file: ??é←[31mÄ?x");
    auto cells = parse_cells(pane_->text_with_attributes());
    EXPECT_EQ(cell_at(cells, 7, 34).ch, "x") << "the row shifted";
    pane_->keys("a");
    ASSERT_TRUE(pane_->wait_for_text("Thanks for using"));
    pane_->keys("b");
    expect_end("2");
}

TEST_F(TerminalTest, AFunctionKeyAtTheDoneBoxFlashesPastTheClosingScreen)
{
    start_zarp("xterm-256color", "d mybackup myprog.exe");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    // F1 gives 0 to the Done box and its scan code to the closing screen's box at once.
    pane_->keys("F1");
    expect_end("1");
}

// A character of two, three or four UTF-8 bytes typed at a box, in the full screen (curses)
// and in the plain screens of a terminal without cursor addressing (keys read by Zarp).
struct TypedCharacter {
    const char* term;
    const char* name;
    const char* character;
};

void PrintTo(const TypedCharacter& c, std::ostream* out) { *out << "TERM=" << c.term << " " << c.character; }

class OneCharacterOneKey : public TerminalTest, public ::testing::WithParamInterface<TypedCharacter> {};

TEST_P(OneCharacterOneKey, AnswersOneBoxOnly)
{
    const TypedCharacter& c = GetParam();
    const bool live = std::string(c.term) != "dumb";
    start_zarp(c.term, "d mybackup myprog.exe");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    pane_->keys(quoted(c.character));
    const std::string closing_box = "│ Press any key! │";
    // Its second byte would answer the closing screen's box at once, and the run would end.
    ASSERT_TRUE(pane_->wait_for([&](const std::string& t) {
        return t.find(closing_box) != std::string::npos || t.find("zarp-status=") != std::string::npos;
    })) << pane_->text();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string shown = pane_->text();
    ASSERT_EQ(shown.find("zarp-status="), std::string::npos) << "one character answered two boxes:\n" << shown;
    EXPECT_NE(shown.find(closing_box), std::string::npos) << shown;
    pane_->keys("b");
    expect_end("1", live);  // no package of that name: nothing to join
}

INSTANTIATE_TEST_SUITE_P(
    Characters, OneCharacterOneKey,
    ::testing::Values(TypedCharacter{"xterm-256color", "e_acute", "é"},
                      TypedCharacter{"xterm-256color", "box_line", "│"},
                      TypedCharacter{"xterm-256color", "euro", "€"},
                      TypedCharacter{"xterm-256color", "emoji", "😀"},
                      TypedCharacter{"dumb", "e_acute", "é"},
                      TypedCharacter{"dumb", "emoji", "😀"}),
    [](const auto& param_info) {
        std::string name = std::string(param_info.param.term) + "_" + param_info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(TerminalTest, CtrlCAtABoxEndsWithStatus130AndTheTerminalRestored)
{
    start_zarp("xterm", "");
    ASSERT_TRUE(pane_->wait_for_text("*** ERROR ***")) << pane_->text();
    ASSERT_TRUE(pane_->wait_for_text("Press any key!"));
    pane_->keys("C-c");
    // The shell drops the rest of the line after an interrupted command; ask it afterwards.
    ASSERT_TRUE(pane_->wait_for([](const std::string& t) { return t.find("Press any key!") == std::string::npos; }))
        << pane_->text();
    pane_->type("echo after=$?");
    ASSERT_TRUE(pane_->wait_for_line(std::regex("after=[0-9]+"))) << pane_->text();
    std::string shown = pane_->text();
    EXPECT_NE(shown.find("\nafter=130\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Goodbye"), std::string::npos) << "the closing steps ran after Ctrl-C";
    expect_terminal_restored();

    // The echo's output, unlike the typed line, holds the computed "42".
    pane_->type("stty -a | tr -s ' ;\\n' '\\n\\n\\n' | grep -x -e echo -e icanon -e -echo -e -icanon | sort | "
                "tr '\\n' ' '; echo :modes$((6*7))");
    const std::regex modes_line("[-a-z ]*:modes42");
    ASSERT_TRUE(pane_->wait_for_line(modes_line)) << pane_->text();
    std::vector<std::string> lines = lines_of(pane_->text());
    auto modes = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, modes_line); });
    ASSERT_NE(modes, lines.end());
    EXPECT_EQ(*modes, "echo icanon :modes42") << "the terminal's modes were not put back";
}

// At the boxes of work that is done, Ctrl-C leaves as the boxes would have: with the work's
// result line and its status, and the terminal restored.
TEST_F(TerminalTest, CtrlCAtTheDoneBoxOfFinishedWorkLeavesWithItsResult)
{
    write_file(folder_ / "src", pattern_bytes(3000, 31));
    start_zarp("xterm", "f src pk 1");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    pane_->keys("C-c");
    ASSERT_TRUE(pane_->wait_for([](const std::string& t) { return t.find("Done, press any key!") == std::string::npos; }))
        << pane_->text();
    pane_->type("echo after=$?");
    ASSERT_TRUE(pane_->wait_for_line(std::regex("after=[0-9]+"))) << pane_->text();
    const std::string shown = pane_->text();
    EXPECT_NE(shown.find("\nafter=0\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("zarp: src cut into 3 pieces of 1K: pk.1 to pk.3, pk.CRC, pk.sha256"), std::string::npos) << shown;
    expect_terminal_restored();
}

// ---------------------------------------------------------------------------------------------
// What stays in the terminal after the run: the result lines on the normal screen, between
// the typed command and the goodbye.

struct PaneOutcome {
    const char* what;
    void (*prepare)(const std::string& folder);
    bool small_disk;  // a tmpfs of two pages at disk/ (root only)
    std::string args;
    bool usage;       // the run ends at the usage screen
    std::string status;
    std::vector<std::string> lines;
};
void PrintTo(const PaneOutcome& c, std::ostream* out) { *out << c.what; }

// src, 3000 bytes, and its package pk of three pieces of 1K; src removed when `away`.
void package_in(const std::string& folder, bool away)
{
    write_file(folder + "/src", pattern_bytes(3000, 71));
    RunOptions options;
    options.folder = folder;
    ASSERT_EQ(run_zarp({"f", "src", "pk", "1"}, options).status, 0);
    if (away) {
        ASSERT_EQ(::unlink((folder + "/src").c_str()), 0);
    }
}

class ResultsInThePane : public TerminalTest, public ::testing::WithParamInterface<PaneOutcome> {};

TEST_P(ResultsInThePane, StayAfterTheScreenIsGone)
{
    const PaneOutcome& c = GetParam();
    c.prepare(folder_.path());
    std::optional<SmallDisk> disk;
    if (c.small_disk) {
        disk.emplace(folder_ / "disk", 2 * 4096);
        if (!disk->mounted()) GTEST_SKIP() << disk->why_not();
    }
    start_zarp("xterm-256color", c.args);
    answer_the_boxes(c.usage);
    EXPECT_EQ(lines_left_by_the_run(!c.usage), c.lines);
    if (!c.usage) {
        expect_end(c.status);
        return;
    }
    EXPECT_NE(pane_->text().find("\nzarp-status=" + c.status + "\n"), std::string::npos) << pane_->text();
    expect_terminal_restored();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ResultsInThePane,
    ::testing::Values(
        PaneOutcome{"clean_cut", [](const std::string& f) { write_file(f + "/src", pattern_bytes(3000, 71)); }, false,
                    "f src pk 1", false, "0", {"zarp: src cut into 3 pieces of 1K: pk.1 to pk.3, pk.CRC, pk.sha256"}},
        PaneOutcome{"clean_join", [](const std::string& f) { package_in(f, true); }, false, "d pk src", false, "0",
                    {"zarp: pk.1 to pk.3 joined into src (3000 bytes), content checked"}},
        PaneOutcome{"join_with_every_warning_pair",
                    [](const std::string& f) {
                        package_in(f, true);
                        ::unlink((f + "/pk.2").c_str());
                    },
                    false, "d pk other", false, "1",
                    {"zarp: pk.2 could not be opened: No such file or directory",
                     "zarp: Warning! The original file name was: src", "zarp: You named the output file: other",
                     "zarp: Warning! The original file size was: 3000", "zarp: The new file size is: 1024",
                     "zarp: Warning! I found 1 files to defragment.",
                     "zarp: The original package was fragmented in 3 files."}},
        PaneOutcome{"refused_size", [](const std::string& f) { write_file(f + "/src", pattern_bytes(3000, 71)); }, false,
                    "f src pk 64abc", true, "99",
                    {"zarp: invalid piece size: '64abc' (K, M or G: 720, 700M, 4G)",
                     "zarp: Try 'zarp --help' for more information."}},
        // The terminal by its name: typed keys are no data with an end, and joined bytes
        // would garble the screen. Refused as standard input or output that is a terminal.
        PaneOutcome{"cut_of_the_terminal", [](const std::string& f) { package_in(f, false); }, false, "f /dev/tty pk 1",
                    false, "2", {"zarp: /dev/tty is a terminal: give the data by a pipe or a file."}},
        PaneOutcome{"join_into_the_terminal", [](const std::string& f) { package_in(f, true); }, false, "d pk /dev/tty",
                    false, "2", {"zarp: /dev/tty is a terminal: send the join to a file or a pipe."}},
        // Two pages hold pieces 1 and 2; piece 3 fails when it is written out at its close.
        PaneOutcome{"full_disk", [](const std::string& f) { write_file(f + "/src", pattern_bytes(12 * 1024, 72)); }, true,
                    "f src disk/pk 4", false, "2", {"zarp: disk/pk: No space left on device"}}),
    [](const ::testing::TestParamInfo<PaneOutcome>& param_info) { return std::string(param_info.param.what); });

// ---------------------------------------------------------------------------------------------
// Keys.

// Piece 2 of the cut is a FIFO: creating it waits until the test opens it, so the run stops
// in the middle of its work for as long as the test wants.
class SlowCut : public TerminalTest {
protected:
    // The source is a FIFO that has delivered its first 1K: the run waits in its read of the
    // rest, with piece 1 on the screen. Opened for reading and writing, the FIFO needs no
    // reader to be opened, and the cut's own open of it does not wait either.
    void start_slow_cut()
    {
        ASSERT_EQ(::mkfifo((folder_ / "source").c_str(), 0600), 0);
        writer_ = ::open((folder_ / "source").c_str(), O_RDWR);
        ASSERT_GE(writer_, 0);
        feed(1024);
        start_zarp("xterm-256color", "f source pk 1");
        ASSERT_TRUE(pane_->wait_for_text("Fragmenting to file: pk.1")) << pane_->text();
    }
    // Lets the run go on: the second 1K, then the end of the source.
    void finish_slow_cut()
    {
        feed(1024);
        ::close(writer_);
        writer_ = -1;
    }
    void feed(std::size_t count)
    {
        const Bytes bytes = pattern_bytes(count, 73);
        ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void TearDown() override
    {
        if (writer_ >= 0) ::close(writer_);
    }

    int writer_ = -1;
};

TEST_F(SlowCut, KeysTypedDuringTheWorkDoNotAnswerTheDoneBox)
{
    start_slow_cut();
    if (HasFatalFailure()) return;
    // Enough keys for both boxes, a function key among them; then give them time to arrive.
    pane_->keys("a F1 b Enter c");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finish_slow_cut();
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(pane_->text().find("Done, press any key!"), std::string::npos) << "a key typed before it answered the box";
    EXPECT_EQ(pane_->text().find("Thanks for using"), std::string::npos);

    pane_->keys("x");
    ASSERT_TRUE(pane_->wait_for_text("Thanks for using this file fragmenting utility.")) << pane_->text();
    pane_->keys("y");
    EXPECT_EQ(lines_left_by_the_run(),
              std::vector<std::string>{"zarp: source cut into 2 pieces of 1K: pk.1 to pk.2, pk.CRC, pk.sha256"});
    expect_end("0");
}

TEST_F(TerminalTest, WithTheScreensInAFileNoWaitNeedsAKey)
{
    write_file(folder_ / "s.bin", pattern_bytes(3000, 74));
    pane_->type("TERM=xterm-256color LC_ALL=C.UTF-8 " + quoted(zarp_binary()) + " f s.bin p 1 > log.txt; echo zarp-status=$?");
    ASSERT_TRUE(pane_->wait_for_line(status_line, 10)) << "the run waited for keys nobody could know to press:\n"
                                                       << pane_->text();
    EXPECT_NE(pane_->text().find("\nzarp-status=0\n"), std::string::npos) << pane_->text();
    const Bytes log = read_file(folder_ / "log.txt");
    const std::string out(log.begin(), log.end());
    EXPECT_TRUE(out.ends_with("\f\nzarp: s.bin cut into 3 pieces of 1K: p.1 to p.3, p.CRC, p.sha256\nZarp 1.1, Goodbye!\n"))
        << out;
    EXPECT_NE(out.find("Done, press any key!"), std::string::npos) << "the screens are in the file";
    expect_terminal_restored();
}

// ---------------------------------------------------------------------------------------------
// Terminal sizes.

// The pane's rows (1-based), trailing blanks removed, every row present.
std::vector<std::string> pane_rows(Pane& pane, int height)
{
    std::vector<std::string> rows = lines_of(pane.text());
    rows.resize(static_cast<std::size_t>(height));
    for (std::string& row : rows) row.erase(row.find_last_not_of(' ') + 1);
    rows.insert(rows.begin(), std::string());  // rows[1] is row 1
    return rows;
}

const std::string frame_top = " ┌" + repeated(76, "─") + "┐";
const std::string frame_bottom = " └" + repeated(76, "─") + "┘";
const std::string status_top = " ┌" + repeated(34, "─") + "STATUS" + repeated(36, "─") + "┐";
const std::string done_text = std::string(27, ' ') + "│ Done, press any key! │";

TEST_F(TerminalTest, At80x24EveryBoxAndTheWholePanelShow)
{
    open_pane(80, 24);
    if (HasFatalFailure() || IsSkipped()) return;
    start_zarp("xterm-256color", "d mybackup myprog.exe");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    // Screen row 4, blank, is left out: rows 5 to 25 move up by one.
    std::vector<std::string> rows = pane_rows(*pane_, 24);
    EXPECT_EQ(rows[1], frame_top);
    EXPECT_TRUE(rows[2].starts_with(" │ Start: ")) << rows[2];
    EXPECT_EQ(rows[3], frame_bottom);
    EXPECT_EQ(rows[14], "   * error * Can't find file 'mybackup.1' *");
    EXPECT_EQ(rows[17], done_text);
    EXPECT_EQ(rows[21], status_top);
    EXPECT_EQ(rows[22], " │" + std::string(76, ' ') + "│");
    EXPECT_EQ(rows[24], frame_bottom) << "the panel's bottom border";

    pane_->keys("a");
    ASSERT_TRUE(pane_->wait_for_text("Thanks for using this file fragmenting utility.")) << pane_->text();
    rows = pane_rows(*pane_, 24);
    EXPECT_EQ(rows[2], "  Thanks for using this file fragmenting utility.");
    EXPECT_EQ(rows[19], "  Zarp 1.1");
    EXPECT_EQ(rows[23], std::string(30, ' ') + "│ Press any key! │") << "the closing box";
    pane_->keys("b");
    expect_end("1");
}

TEST_F(TerminalTest, At120x40TheScreenIsCentred)
{
    open_pane(120, 40);
    if (HasFatalFailure() || IsSkipped()) return;
    start_zarp("xterm-256color", "d mybackup myprog.exe");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    // 15 rows and 40 columns to spare: 7 rows above, 20 columns to the left.
    const std::string margin(20, ' ');
    std::vector<std::string> rows = pane_rows(*pane_, 40);
    for (int row = 1; row <= 7; ++row) EXPECT_EQ(rows[static_cast<std::size_t>(row)], "") << "row " << row;
    EXPECT_EQ(rows[8], margin + frame_top);
    EXPECT_EQ(rows[25], margin + done_text);
    EXPECT_EQ(rows[29], margin + status_top);
    EXPECT_EQ(rows[32], margin + frame_bottom);
    for (int row = 33; row <= 40; ++row) EXPECT_EQ(rows[static_cast<std::size_t>(row)], "") << "row " << row;
    auto cells = parse_cells(pane_->text_with_attributes());
    EXPECT_EQ(cell_at(cells, 8, 21).bg, 6) << "the screen's first column is on cyan";
    EXPECT_NE(cell_at(cells, 8, 20).bg, 6) << "the margin is not the screen's";

    answer_the_boxes(false);
    expect_end("1");
}

TEST_F(TerminalTest, At60x20ANoticeSaysWhyAndTheBoxesStillTakeTheirKeys)
{
    open_pane(60, 20);
    if (HasFatalFailure() || IsSkipped()) return;
    start_zarp("xterm-256color", "d mybackup myprog.exe");
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    std::vector<std::string> rows = pane_rows(*pane_, 20);
    EXPECT_EQ(rows[1], "Zarp needs 80 x 24; this terminal is 60 x 20");
    EXPECT_EQ(rows[2], " ┌" + repeated(58, "─")) << "the screen's first row, cut at the terminal's width";
    EXPECT_EQ(rows[18], done_text);

    pane_->keys("a");
    ASSERT_TRUE(pane_->wait_for_text("Thanks for using this file fragmenting utility.")) << pane_->text();
    EXPECT_EQ(pane_rows(*pane_, 20)[1], "Zarp needs 80 x 24; this terminal is 60 x 20");
    pane_->keys("b");
    expect_end("1");
}

TEST_F(SlowCut, AResizeMidRunAndAtABoxRedrawsForTheNewSize)
{
    start_slow_cut();
    if (HasFatalFailure()) return;
    pane_->resize(60, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finish_slow_cut();
    ASSERT_TRUE(pane_->wait_for_text("Done, press any key!")) << pane_->text();
    std::vector<std::string> rows = pane_rows(*pane_, 20);
    EXPECT_EQ(rows[1], "Zarp needs 80 x 24; this terminal is 60 x 20");
    EXPECT_EQ(rows[18], done_text);

    // At the box: back to 80 x 24, the whole screen without row 4.
    pane_->resize(80, 24);
    ASSERT_TRUE(pane_->wait_for([](const std::string& t) { return t.find("Zarp needs") == std::string::npos; }))
        << pane_->text();
    ASSERT_TRUE(pane_->wait_for([](const std::string& t) { return lines_of(t).size() >= 24 && lines_of(t)[23].find("└") != std::string::npos; }))
        << pane_->text();
    rows = pane_rows(*pane_, 24);
    EXPECT_EQ(rows[1], frame_top);
    EXPECT_EQ(rows[17], done_text);
    EXPECT_EQ(rows[20], "  Fragmenting to file: pk.2");
    EXPECT_EQ(rows[24], frame_bottom);

    answer_the_boxes(false);
    EXPECT_EQ(lines_left_by_the_run(),
              std::vector<std::string>{"zarp: source cut into 2 pieces of 1K: pk.1 to pk.2, pk.CRC, pk.sha256"});
    expect_end("0");
}

}  // namespace
