// The terminal's restore at a run's end, normal or by a signal, from a process group that
// is no longer the terminal's foreground one (the shell took the terminal back when a
// pipeline's producer died first): the run ends, it is not stopped by SIGTTOU, and the
// terminal's modes are those it had before the full screen.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "os/signals.h"
#include "screen/display.h"

namespace {

struct RestoreCase {
    const char* what;
    int signal;  // 0: the run's normal end (end_display)
};
void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.what; }

// What became of the run: "exited 0", "signal 2", "stopped 22", or why it could not start.
std::string fate_of(int status)
{
    if (WIFSTOPPED(status)) return "stopped " + std::to_string(WSTOPSIG(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exited " + std::to_string(WEXITSTATUS(status));
}

// The run, as the grandchild of the test: its parent leads a session whose controlling
// terminal is the pseudo-terminal, and keeps the foreground group, so that the run's own
// group (not orphaned: the leader is its parent) is a background one.
[[noreturn]] void run_session(const char* terminal_name, const RestoreCase& c, int report)
{
    if (::setsid() < 0) _exit(120);
    const int terminal = ::open(terminal_name, O_RDWR);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(121);
    const pid_t run = ::fork();
    if (run < 0) _exit(122);
    if (run == 0) {
        if (::dup2(terminal, STDIN_FILENO) < 0 || ::dup2(terminal, STDOUT_FILENO) < 0) _exit(123);
        std::signal(SIGTTOU, SIG_DFL);
        ::setenv("TERM", "xterm", 1);
        zarp::install_signal_policy();
        zarp::start_display();
        if (zarp::display_kind() != zarp::DisplayKind::live) _exit(124);
        // The full screen was set up in the foreground; now the shell has the terminal.
        if (::setpgid(0, 0) != 0) _exit(125);
        if (c.signal == 0) zarp::end_display();
        else ::raise(c.signal);
        _exit(0);
    }
    int status = 0;
    if (::waitpid(run, &status, WUNTRACED) != run) _exit(126);
    const std::string fate = fate_of(status);
    (void)!::write(report, fate.data(), fate.size());
    if (WIFSTOPPED(status)) {
        ::kill(run, SIGKILL);
        ::waitpid(run, &status, 0);
    }
    _exit(0);
}

class TerminalRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(TerminalRestore, FromABackgroundGroupEndsTheRunAndPutsBackTheModes)
{
    const RestoreCase& c = GetParam();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal_name = ::ptsname(master);
    const int terminal = ::open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios before {};
    ASSERT_EQ(::tcgetattr(terminal, &before), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        ::close(fds[0]);
        ::close(master);
        ::close(terminal);
        run_session(terminal_name.c_str(), c, fds[1]);
    }
    ::close(fds[1]);
    std::string fate;
    char ch;
    while (::read(fds[0], &ch, 1) == 1) fate += ch;
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the session could not be set up: " << fate_of(status);

    EXPECT_EQ(fate, c.signal == 0 ? "exited 0" : "signal " + std::to_string(c.signal));
    termios after {};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the local modes (echo, lines) were not put back";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    ::close(terminal);
    ::close(master);
}

INSTANTIATE_TEST_SUITE_P(Ends, TerminalRestore,
                         ::testing::Values(RestoreCase{"normal_end", 0}, RestoreCase{"interrupt", SIGINT},
                                           RestoreCase{"terminate", SIGTERM}, RestoreCase{"user_signal_1", SIGUSR1},
                                           RestoreCase{"alarm", SIGALRM}),
                         [](const ::testing::TestParamInfo<RestoreCase>& param_info) {
                             return std::string(param_info.param.what);
                         });

}  // namespace
