// The signal policy, each case in a child process of its own: the cleanups run in reverse
// order of registration and once each, the signal then ends the process with its default
// action, and a signal ignored at start stays ignored.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "os/signals.h"

namespace {

int cleanup_pipe = -1;
void first_cleanup() { (void)!::write(cleanup_pipe, "1", 1); }
void second_cleanup() { (void)!::write(cleanup_pipe, "2", 1); }
// Another handled signal arriving while the cleanups run.
int second_signal = 0;
void raising_cleanup() { ::raise(second_signal); }

struct SignalCase {
    const char* what;
    int signal;
    bool ignored_at_start;
    int second_signal_in_cleanup;  // 0 for none
    std::string cleanups_seen;  // what the cleanups wrote, in order
    int status;                 // the child's status as a shell reports it
};
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.what; }

class SignalPolicy : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalPolicy, RunsTheCleanupsThenTakesTheDefaultActionUnlessIgnoredAtStart)
{
    const SignalCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        cleanup_pipe = fds[1];
        if (c.ignored_at_start) std::signal(c.signal, SIG_IGN);
        zarp::add_signal_cleanup(first_cleanup);
        second_signal = c.second_signal_in_cleanup;
        if (second_signal != 0) zarp::add_signal_cleanup(raising_cleanup);
        zarp::add_signal_cleanup(second_cleanup);
        zarp::add_signal_cleanup(first_cleanup);  // once is enough
        zarp::install_signal_policy();
        ::raise(c.signal);
        _exit(0);  // only when the signal let the process go on
    }
    ::close(fds[1]);
    std::string seen;
    char ch;
    while (::read(fds[0], &ch, 1) == 1) seen += ch;
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const int shown = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    EXPECT_EQ(seen, c.cleanups_seen);
    EXPECT_EQ(shown, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalPolicy,
    ::testing::Values(SignalCase{"interrupt", SIGINT, false, 0, "21", 128 + SIGINT},
                      SignalCase{"terminate", SIGTERM, false, 0, "21", 128 + SIGTERM},
                      SignalCase{"hang_up", SIGHUP, false, 0, "21", 128 + SIGHUP},
                      // Sent by other programs (kill -USR1, a timer, a power monitor): they
                      // end the process as well.
                      SignalCase{"user_signal_1", SIGUSR1, false, 0, "21", 128 + SIGUSR1},
                      SignalCase{"user_signal_2", SIGUSR2, false, 0, "21", 128 + SIGUSR2},
                      SignalCase{"alarm", SIGALRM, false, 0, "21", 128 + SIGALRM},
                      SignalCase{"profiling_timer", SIGPROF, false, 0, "21", 128 + SIGPROF},
                      SignalCase{"pollable_event", SIGPOLL, false, 0, "21", 128 + SIGPOLL},
                      SignalCase{"power_failure", SIGPWR, false, 0, "21", 128 + SIGPWR},
                      SignalCase{"user_signal_1_ignored_at_start", SIGUSR1, true, 0, "", 0},
                      // nohup: the hang-up of the terminal that started the run does not end it.
                      SignalCase{"hang_up_ignored_at_start", SIGHUP, true, 0, "", 0},
                      SignalCase{"interrupt_ignored_at_start", SIGINT, true, 0, "", 0},
                      // The second signal waits for the first one's handler, which ends the
                      // process: the cleanups run once, not cut short by a nested run.
                      SignalCase{"terminate_during_the_cleanups", SIGINT, false, SIGTERM, "21", 128 + SIGINT},
                      // The first signal ends the run, whichever number the second has: a
                      // lower one, left pending, was taken after the handler and ended it.
                      SignalCase{"user_signal_during_a_terminate", SIGTERM, false, SIGUSR1, "21", 128 + SIGTERM}),
    [](const ::testing::TestParamInfo<SignalCase>& param_info) { return std::string(param_info.param.what); });

}  // namespace
