// Threads beside the main thread: each runs one function to its end. They start with every
// signal blocked, so that the process's signals reach only the main thread, whose handlers
// restore the terminal and remove what a run must not leave; and a thread that cannot start
// is a count, never an exception.
#pragma once

#include <array>
#include <pthread.h>

namespace zarp {

// The processors this process may run on (sched_getaffinity), at least 1.
int usable_processors();

// How a thread is started: pthread_create, unless a test puts a stand-in here that fails
// (as the system does with EAGAIN at a process limit).
using ThreadCreate = int (*)(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                             void* argument);
extern ThreadCreate thread_create;

class WorkerThreads {
public:
    static constexpr int most = 8;

    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads();  // join()

    // Starts up to `count` (at most `most`) threads, thread i running body(context, i); stops
    // at the first that cannot start. Returns how many run; the calling thread's signal mask
    // is as it was.
    int start(int count, void (*body)(void* context, int index), void* context);

    // Waits for every started thread to return.
    void join();

    int running() const { return started_; }
    // The error of the start that failed, 0 when none did.
    int start_error() const { return start_error_; }

private:
    struct Start {
        void (*body)(void*, int) = nullptr;
        void* context = nullptr;
        int index = 0;
    };
    static void* run(void* start);

    std::array<pthread_t, most> threads_ {};
    std::array<Start, most> starts_ {};
    int started_ = 0;
    int start_error_ = 0;
};

// Runs body(context, task) once for every task from 0 to tasks - 1, on up to `threads`
// threads beside the calling one and on the calling thread too, each taking the next task
// that is left; returns when all have run. With no thread to be had the calling thread runs
// them all. The body catches what it may throw.
void run_tasks(int tasks, int threads, void (*body)(void* context, int task), void* context);

}  // namespace zarp
