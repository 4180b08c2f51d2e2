// Keys from a terminal without curses (the plain display on a terminal): characters of one
// or more bytes, and the escape sequences of keys without a character as 0 and then their
// PC scan code; bytes from a pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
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
    // A failed ASSERT ends only this function; the test body is then skipped and TearDown still
    // runs, so it can meet descriptors that were never opened.
    void SetUp() override
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        // grantpt and unlockpt have to come before the slave is opened: a locked slave refuses the
        // open.
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        // Read before the key input is switched to the slave, so a mode changed from there on
        // shows up in a later comparison.
        ASSERT_EQ(::tcgetattr(slave_, &modes_before_), 0);
        use_key_input(slave_);
    }
    void TearDown() override
    {
        // Key input goes back to standard input first, so it never refers to a descriptor that is
        // already closed.
        use_key_input(STDIN_FILENO);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }

    // The tests type no newline, so with ICANON on a plain read of the slave would go on waiting
    // for the end of a line.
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
    // All cases share one terminal, so a byte left unread by one case turns up as a wrong first
    // code in the next.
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
    // The sleep begins before ESC is typed, so 'x' follows it by roughly 150 ms; the first read
    // has to give up waiting for more bytes sooner than that.
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        type("x");
    });
    type("\x1b");
    EXPECT_EQ(read_key(), 27) << "a byte well after ESC belongs to the next key";
    EXPECT_EQ(read_key(), 'x');
    // The thread uses the fixture, and destroying a joinable std::thread would end the program.
    later.join();
}

TEST_F(FakeTerminal, AKeyWaitLeavesTheTerminalModesAsTheyWere)
{
    type("q");
    EXPECT_EQ(read_key(), 'q');
    termios after {};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, modes_before_.c_lflag);
    // Without this, the comparison above would also pass on a terminal that had both flags off
    // from the start, where a missing restore could not show.
    EXPECT_TRUE((after.c_lflag & ECHO) != 0 && (after.c_lflag & ICANON) != 0);
}

// The character set of the keys: a UTF-8 one, as main takes from the user's locale, or
// the C locale's single bytes; the test's own locale again afterwards.
class KeysInALocale {
public:
    // Called with nullptr, setlocale only asks for the current name; it is copied because a later
    // setlocale call may overwrite the returned string.
    explicit KeysInALocale(const char* name) : saved_(std::setlocale(LC_CTYPE, nullptr))
    {
        // When the name is unknown, setlocale returns nullptr and leaves the locale unchanged.
        chosen_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~KeysInALocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    KeysInALocale(const KeysInALocale&) = delete;
    KeysInALocale& operator=(const KeysInALocale&) = delete;
    bool chosen() const { return chosen_; }

private:
    std::string saved_;
    bool chosen_ = false;
};

TEST_F(FakeTerminal, ACharacterOfSeveralBytesIsOneKeyInAUtf8Locale)
{
    KeysInALocale utf8("C.UTF-8");
    if (!utf8.chosen()) GTEST_SKIP() << "no C.UTF-8 locale here";
    struct Case {
        const char* key;
        std::string typed;
        std::vector<int> codes;
    } cases[] = {
        // Each is followed by 'x', which must stay a key of its own.
        {"é, two bytes", "\xC3\xA9x", {0x82, 'x'}},
        {"ü, two bytes", "\xC3\xBCx", {0x81, 'x'}},
        {"│, three bytes", "\xE2\x94\x82x", {0xB3, 'x'}},
        {"€, three bytes, not in code page 437", "\xE2\x82\xACx", {'?', 'x'}},
        {"😀, four bytes", "\xF0\x9F\x98\x80x", {'?', 'x'}},
        {"two characters in a row", "\xC3\xA9\xC3\xBC", {0x82, 0x81}},
        {"a first byte without the rest", "\xC3x", {'?', 'x'}},
        {"a broken character, then a whole one", "\xE2\x94\xC3\xA9", {'?', 0x82}},
        {"a byte that begins nothing", "\xA9x", {0xA9, 'x'}},
        {"a character before a function key", "\xC3\xA9\x1bOP", {0x82, 0, 0x3B}},
    };
    // For the broken character, E2 announces three bytes and 94 continues it, but C3 cannot: the
    // first read gives '?', and C3 must be kept so that C3 A9 still reads as 0x82.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        type(c.typed);
        for (int code : c.codes) EXPECT_EQ(read_key(), code);
    }
}

TEST_F(FakeTerminal, ACharacterCutShortIsOneKeyAfterTheShortDelay)
{
    KeysInALocale utf8("C.UTF-8");
    if (!utf8.chosen()) GTEST_SKIP() << "no C.UTF-8 locale here";
    // The first two of the three bytes of │ (E2 94 82).
    type("\xE2\x94");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_key(), '?');
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    type("y");
    EXPECT_EQ(read_key(), 'y');
}

TEST_F(FakeTerminal, InTheCLocaleEachByteIsACharacter)
{
    KeysInALocale c_locale("C");
    ASSERT_TRUE(c_locale.chosen());
    type("\xC3\xA9x");
    // The bytes are expected as 195 and 169, not as negative char values; int{'x'} gives the list
    // a single type.
    for (int expected : {0xC3, 0xA9, int{'x'}}) EXPECT_EQ(read_key(), expected);
}

TEST(KeysFromAPipe, EachByteIsOneKeyAndTheEndOfInputGivesZeroAtOnce)
{
    // Also in a UTF-8 locale: what a script hands over is counted in bytes.
    KeysInALocale utf8("C.UTF-8");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The length is explicit because the zero byte would end a plain C string after three bytes.
    const std::string bytes("\x1bOP\0z\xC3\xA9", 7);
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), 7);
    ::close(fds[1]);
    use_key_input(fds[0]);
    // The first 0 is the zero byte in the data, as the 'z' after it shows; the last two come from
    // the end of input. ESC O P stays three keys here, where a terminal gives F1.
    for (int expected : {27, int{'O'}, int{'P'}, 0, int{'z'}, 0xC3, 0xA9, 0, 0}) EXPECT_EQ(read_key(), expected);
    use_key_input(STDIN_FILENO);
    ::close(fds[0]);
}

}  // namespace
