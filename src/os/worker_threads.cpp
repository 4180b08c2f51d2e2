// Worker threads over pthreads: a small stack each, every signal blocked.
#include "os/worker_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <sched.h>

#include "os/page_buffer.h"
#include "os/signals.h"

namespace zarp {

ThreadCreate thread_create = ::pthread_create;

int usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

// The workers copy through buffers on the heap and call nothing deep: 512 KiB is room to
// spare (the sanitizer builds' frames included), and eight of them keep a process under a
// tight address-space limit (ulimit -v) where the default 8 MiB each would not.
static constexpr std::size_t worker_stack_bytes = std::size_t{512} << 10;

WorkerThreads::~WorkerThreads() { join(); }

void* WorkerThreads::run(void* start)
{
    const Start& what = *static_cast<const Start*>(start);
    mark_thread_without_signals();
    what.body(what.context, what.index);
    return nullptr;
}

int WorkerThreads::start(int count, void (*body)(void*, int), void* context)
{
    count = std::min(count, most);
    pthread_attr_t attributes;
    const bool sized = ::pthread_attr_init(&attributes) == 0;
    if (sized) (void)::pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    // A thread inherits the signal mask of the one that starts it.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pthread_attr_t* with = sized ? &attributes : nullptr;
    const auto create_one = [&] {
        return thread_create(&threads_[static_cast<std::size_t>(started_)], with, run,
                             &starts_[static_cast<std::size_t>(started_)]);
    };
    while (started_ < count) {
        starts_[static_cast<std::size_t>(started_)] = Start{body, context, started_};
        int error = create_one();
        // A stack is memory too: the buffers kept for reuse make room for it.
        if (error == EAGAIN && release_kept_buffers()) error = create_one();
        if (error != 0) {
            start_error_ = error;
            break;
        }
        ++started_;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (sized) (void)::pthread_attr_destroy(&attributes);
    return started_;
}

void WorkerThreads::join()
{
    for (int i = 0; i < started_; ++i) (void)::pthread_join(threads_[static_cast<std::size_t>(i)], nullptr);
    started_ = 0;
}

namespace {

struct TaskList {
    int tasks = 0;
    void (*body)(void*, int) = nullptr;
    void* context = nullptr;
    std::atomic<int> next {0};
};

void take_tasks(void* list, int)
{
    auto& work = *static_cast<TaskList*>(list);
    for (int task; (task = work.next.fetch_add(1)) < work.tasks;) work.body(work.context, task);
}

}  // namespace

void run_tasks(int tasks, int threads, void (*body)(void* context, int task), void* context)
{
    TaskList work;
    work.tasks = tasks;
    work.body = body;
    work.context = context;
    WorkerThreads helpers;
    helpers.start(std::min(threads, tasks - 1), take_tasks, &work);
    take_tasks(&work, 0);
    helpers.join();
}

}  // namespace zarp
