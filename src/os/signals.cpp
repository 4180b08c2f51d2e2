// The handler of the signals that end a run, and the cleanups it runs.
#include "os/signals.h"

#include <array>
#include <atomic>
#include <pthread.h>

namespace zarp {

namespace {

constexpr std::array<int, 4> ending_signals {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Registered before the handler can run and only added to: a plain array and a count the
// handler reads without a lock.
constexpr int max_cleanups = 8;
std::array<SignalCleanup, max_cleanups> cleanups {};
std::atomic<int> cleanup_count {0};

void on_ending_signal(int signal_number)
{
    for (int i = cleanup_count.load() - 1; i >= 0; --i) cleanups[static_cast<std::size_t>(i)]();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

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
    for (int signal_number : ending_signals) {
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        (void)sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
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
