// Keys from a terminal without curses (the plain display on a terminal): characters, and
// the escape sequences of keys without a character as 0 and then their PC scan code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "screen/keyboard.h"

using namespace zarp;

namespace {

// A pseudo-terminal whose slave side is the key input; bytes typed go in at the master.
class FakeTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        ASSERT_EQ(::tcgetattr(slave_, &modes_before_), 0);
        use_key_input(slave_);
    }
    void TearDown() override
    {
        use_key_input(STDIN_FILENO);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }

    void type(const std::string& bytes)
    {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    int master_ = -1, slave_ = -1;
    termios modes_before_ {};
};

TEST_F(FakeTerminal, KeysWithoutACharacterGiveZeroThenTheirScanCode)
{
    struct Case {
        const char* key;
        std::string typed;
        std::vector<int> codes;
    } cases[] = {
        {"a letter", "a", {'a'}},
        {"F1 (xterm)", "\x1bOP", {0, 0x3B}},
        {"F4 (xterm)", "\x1bOS", {0, 0x3E}},
        {"F5", "\x1b[15~", {0, 0x3F}},
        {"F10", "\x1b[21~", {0, 0x44}},
        {"F11", "\x1b[23~", {0, 0x85}},
        {"F12", "\x1b[24~", {0, 0x86}},
        {"F1 (Linux console)", "\x1b[[A", {0, 0x3B}},
        {"Up", "\x1b[A", {0, 0x48}},
        {"Down (application mode)", "\x1bOB", {0, 0x50}},
        {"Left", "\x1b[D", {0, 0x4B}},
        {"Right", "\x1b[C", {0, 0x4D}},
        {"Home", "\x1b[H", {0, 0x47}},
        {"End", "\x1b[4~", {0, 0x4F}},
        {"PgUp", "\x1b[5~", {0, 0x49}},
        {"PgDn", "\x1b[6~", {0, 0x51}},
        {"Ins", "\x1b[2~", {0, 0x52}},
        {"Del", "\x1b[3~", {0, 0x53}},
        {"an unknown sequence", "\x1b[1;5A", {0, 0}},
        {"two keys in a row", "\x1b[A" "b", {0, 0x48, 'b'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        type(c.typed);
        for (int code : c.codes) EXPECT_EQ(read_key(), code);
    }
}

TEST_F(FakeTerminal, EscapeAloneIsTheEscapeKeyAfterTheShortDelay)
{
    type("\x1b");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_key(), 27);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        type("x");
    });
    type("\x1b");
    EXPECT_EQ(read_key(), 27) << "a byte well after ESC belongs to the next key";
    EXPECT_EQ(read_key(), 'x');
    later.join();
}

TEST_F(FakeTerminal, AKeyWaitLeavesTheTerminalModesAsTheyWere)
{
    type("q");
    EXPECT_EQ(read_key(), 'q');
    termios after {};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, modes_before_.c_lflag);
    EXPECT_TRUE((after.c_lflag & ECHO) != 0 && (after.c_lflag & ICANON) != 0);
}

TEST(KeysFromAPipe, EachByteIsOneKeyAndTheEndOfInputGivesZeroAtOnce)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string bytes("\x1bOP\0z", 5);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), 5);
    ::close(fds[1]);
    use_key_input(fds[0]);
    for (int expected : {27, int{'O'}, int{'P'}, 0, int{'z'}, 0, 0}) EXPECT_EQ(read_key(), expected);
    use_key_input(STDIN_FILENO);
    ::close(fds[0]);
}

}  // namespace
