// The handler of the signals that end a run, and the cleanups it runs.
#include "os/signals.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "os/write_all.h"

namespace zarp {

namespace {

// Every signal whose default action ends the process and that a user or another program
// sends (kill, a timer or a limit of the shell's, a power monitor): each would otherwise leave
// the terminal on the full screen and the work half done with no word. The faults of the
// program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are not taken:
// after one, nothing of the run's state can be trusted to clean up with. Nor are the
// real-time signals, some of which valgrind keeps for itself.
constexpr std::array<int, 12> ending_signals {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                              SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR};

// Registered before the handler can run and only added to: a plain array and a count the
// handler reads without a lock.
constexpr int max_cleanups = 8;
std::array<SignalCleanup, max_cleanups> cleanups {};
std::atomic<int> cleanup_count {0};

// Two buffers for the stop line: the main thread fills the one the handler is not told to
// read, then points it there, so the handler never reads a line half written.
constexpr std::size_t stop_line_bytes = 1024;
std::array<std::array<char, stop_line_bytes>, 2> stop_lines {};
std::array<std::size_t, 2> stop_line_lengths {};
std::atomic<int> stop_line_shown {0};
std::atomic<StopLineSource> stop_line_source {nullptr};

// The outcome of finished work, set once before `finished` is.
constexpr std::size_t outcome_bytes = 64 * 1024;
std::array<char, outcome_bytes> finished_err {};
std::array<char, outcome_bytes> finished_out {};
std::size_t finished_err_length = 0;
std::size_t finished_out_length = 0;
int finished_status = 0;
std::atomic<bool> finished {false};

std::size_t copy_bounded(std::string_view text, char* to, std::size_t room)
{
    const std::size_t n = std::min(text.size(), room);
    std::memcpy(to, text.data(), n);
    return n;
}

void on_ending_signal(int signal_number)
{
    for (int i = cleanup_count.load() - 1; i >= 0; --i) cleanups[static_cast<std::size_t>(i)]();
    if (finished.load()) {
        (void)write_all_bytes(STDERR_FILENO, finished_err.data(), finished_err_length);
        (void)write_all_bytes(STDOUT_FILENO, finished_out.data(), finished_out_length);
        _exit(finished_status);
    }
    if (StopLineSource source = stop_line_source.load()) {
        std::array<char, stop_line_bytes> line {};
        (void)write_all_bytes(STDERR_FILENO, line.data(), source(line.data(), line.size()));
    } else {
        const int shown = stop_line_shown.load();
        (void)write_all_bytes(STDERR_FILENO, stop_lines[static_cast<std::size_t>(shown)].data(),
                              stop_line_lengths[static_cast<std::size_t>(shown)]);
    }
    // The signal taken here ends the run, at once: held until the handler returned, it came
    // after any other handled signal that arrived meanwhile with a lower number, which then
    // ran the cleanups and the stop line again and ended the run as its own (SIGTERM, then
    // SIGUSR1 on its way, ended with 138). The others stay held.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigaction(signal_number, &default_action, nullptr);
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, signal_number);
    (void)pthread_sigmask(SIG_UNBLOCK, &this_one, nullptr);
    (void)raise(signal_number);
}

}  // namespace

void set_stop_line(std::string_view line)
{
    const int next = 1 - stop_line_shown.load();
    const auto index = static_cast<std::size_t>(next);
    std::size_t n = copy_bounded(line, stop_lines[index].data(), stop_line_bytes - 1);
    if (n > 0) stop_lines[index][n++] = '\n';
    stop_line_lengths[index] = n;
    stop_line_shown.store(next);
}

void set_stop_line_source(StopLineSource source) { stop_line_source.store(source); }

void finish_on_signal(std::string_view stderr_text, std::string_view stdout_text, int status)
{
    finished_err_length = copy_bounded(stderr_text, finished_err.data(), outcome_bytes);
    finished_out_length = copy_bounded(stdout_text, finished_out.data(), outcome_bytes);
    finished_status = status;
    finished.store(true);
}

void add_signal_cleanup(SignalCleanup cleanup)
{
    const int count = cleanup_count.load();
    for (int i = 0; i < count; ++i)
        if (cleanups[static_cast<std::size_t>(i)] == cleanup) return;
    if (count == max_cleanups) return;  // a fault of the program: the list is sized for its few owners
    cleanups[static_cast<std::size_t>(count)] = cleanup;
    cleanup_count.store(count + 1);
}

sigset_t handled_signals()
{
    sigset_t set {};
    sigemptyset(&set);
    for (int signal_number : ending_signals) sigaddset(&set, signal_number);
    return set;
}

void install_signal_policy()
{
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    action.sa_mask = handled_signals();
    // A run stopped from a background process group (the shell took the terminal back when
    // the producer of a pipeline died first) would be stopped by SIGTTOU at its terminal's
    // restore, and hang there instead of ending: held, SIGTTOU is not sent and the restore
    // goes through.
    sigaddset(&action.sa_mask, SIGTTOU);
    for (int signal_number : ending_signals) {
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        (void)sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace {
thread_local bool signals_never_reach_this_thread = false;
}  // namespace

void mark_thread_without_signals() { signals_never_reach_this_thread = true; }

EndingSignalsHeld::EndingSignalsHeld()
{
    if (signals_never_reach_this_thread) return;
    const sigset_t ending = handled_signals();
    held_ = pthread_sigmask(SIG_BLOCK, &ending, &before_) == 0;
}

EndingSignalsHeld::~EndingSignalsHeld()
{
    if (held_) (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

sigset_t block_all_signals_in_this_thread()
{
    sigset_t all {};
    sigset_t before {};
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &before);
    return before;
}

void restore_signal_mask(const sigset_t& mask) { (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr); }

}  // namespace zarp
