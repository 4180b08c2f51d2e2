// The worker threads: they leave the signals to the main thread, a thread that cannot start
// is a count (the workers before it run, the caller's signal mask is as it was), and the
// processors the process may use are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/worker_threads.h"

namespace {

// The signal mask of thread `tid` of this process, from /proc: "SigBlk:" as a 64-bit mask
// of signals 1 to 64.
std::uint64_t blocked_signals_of(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

std::uint64_t bit(int signal_number) { return std::uint64_t{1} << (signal_number - 1); }

// Workers that say who they are and wait until the test lets them go, so that they can be
// looked at.
struct Gate {
    std::atomic<pid_t> tids[4] {};
    std::atomic<int> arrived {0};
    std::atomic<bool> open {false};
};

void wait_at_gate(void* context, int index)
{
    auto& gate = *static_cast<Gate*>(context);
    gate.tids[index] = ::gettid();
    ++gate.arrived;
    while (!gate.open.load()) ::usleep(1000);
}

TEST(WorkerThreads, BlockTheSignalsTheMainThreadHandles)
{
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);

    Gate gate;
    zarp::WorkerThreads threads;
    ASSERT_EQ(threads.start(4, wait_at_gate, &gate), 4);
    while (gate.arrived.load() < 4) ::usleep(1000);
    std::vector<std::uint64_t> masks;
    for (const auto& tid : gate.tids) masks.push_back(blocked_signals_of(tid.load()));
    gate.open = true;
    threads.join();

    for (std::uint64_t mask : masks)
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGALRM, SIGUSR1, SIGCHLD, SIGPIPE})
            EXPECT_NE(mask & bit(signal_number), 0u) << "signal " << signal_number << " reaches a worker";
    sigset_t after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number)
        EXPECT_EQ(sigismember(&after, signal_number), sigismember(&before, signal_number)) << signal_number;
}

// The system refuses the third thread and every one after it, as it does at a process
// limit (a start that failed is tried once more when buffers kept for reuse could make room).
std::atomic<int> creations {0};
int refuse_the_third(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*), void* argument)
{
    if (++creations >= 3) return EAGAIN;
    return ::pthread_create(thread, attributes, entry, argument);
}

void count_a_run(void* context, int index)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1 << index);
}

TEST(WorkerThreads, AThreadThatCannotStartIsACountAndTheOnesBeforeItRun)
{
    creations = 0;
    zarp::thread_create = refuse_the_third;
    std::atomic<int> ran {0};
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    zarp::WorkerThreads threads;

    const int started = threads.start(6, count_a_run, &ran);

    zarp::thread_create = ::pthread_create;
    EXPECT_EQ(started, 2);
    EXPECT_EQ(threads.running(), 2);
    EXPECT_EQ(threads.start_error(), EAGAIN);
    threads.join();
    EXPECT_EQ(ran.load(), 0b11) << "threads 0 and 1 ran, once each";
    EXPECT_EQ(threads.running(), 0);
    sigset_t after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number)
        EXPECT_EQ(sigismember(&after, signal_number), sigismember(&before, signal_number)) << signal_number;
}

TEST(WorkerThreads, AtMostEightStart)
{
    std::atomic<int> ran {0};
    zarp::WorkerThreads threads;
    EXPECT_EQ(threads.start(20, count_a_run, &ran), zarp::WorkerThreads::most);
    threads.join();
    EXPECT_EQ(ran.load(), (1 << zarp::WorkerThreads::most) - 1);
}

TEST(WorkerThreads, CountTheProcessorsThisProcessMayUse)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(zarp::usable_processors(), CPU_COUNT(&set));
}

}  // namespace
