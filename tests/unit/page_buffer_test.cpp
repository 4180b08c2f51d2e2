// Page buffers: one given back is handed out again for its size, and what is kept for reuse
// never starves a process short of address space: a buffer of another size, a `new` and a
// thread's stack each get the room the kept buffers held.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <new>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/page_buffer.h"
#include "os/worker_threads.h"

namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = kib * kib;

TEST(PageBuffer, OneGivenBackIsHandedOutAgainForItsSizeOnly)
{
    // A size no other test uses, so that no buffer kept by one of them answers for it.
    const std::size_t odd_size = 3 * mib + zarp::page_size;
    unsigned char* first = nullptr;
    {
        zarp::PageBuffer given_back = zarp::make_page_buffer(odd_size);
        ASSERT_TRUE(given_back);
        first = given_back.get();
    }
    zarp::PageBuffer other_size = zarp::make_page_buffer(odd_size + zarp::page_size);
    EXPECT_NE(other_size.get(), first);
    zarp::PageBuffer same_size = zarp::make_page_buffer(odd_size);
    EXPECT_EQ(same_size.get(), first);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(same_size.get()) % zarp::page_size, 0u);
}

enum class Need { buffer_of_another_size, new_array, thread };

void idle(void*, int) {}

// Where a `new` puts its array, so that the compiler cannot leave the allocation out.
unsigned char* volatile allocated = nullptr;

// In a child process: a buffer as large as may be kept is made and given back, and the
// address space is limited to what the process then uses plus 256K, less than any of the
// needs; then one need asks for its room. The child's status: 0 when it got it, 1 when not,
// 2 when the stage could not be set.
int status_of_a_child_short_of_space(Need need)
{
    const pid_t child = ::fork();
    if (child == 0) {
        std::set_new_handler(zarp::release_kept_or_fail);
        (void)zarp::release_kept_buffers();  // those the tests before left
        {
            zarp::PageBuffer largest = zarp::make_page_buffer(zarp::kept_buffers_limit);
            if (!largest) ::_exit(2);
            std::size_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t limit = pages * zarp::page_size + 256 * kib;
            const rlimit cap {limit, limit};
            if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
        }
        bool got = false;
        switch (need) {
        case Need::buffer_of_another_size: got = static_cast<bool>(zarp::make_page_buffer(24 * mib)); break;
        case Need::new_array:
            try {
                allocated = new unsigned char[24 * mib];
                got = true;
            } catch (const std::bad_alloc&) {
            }
            break;
        case Need::thread: {
            zarp::WorkerThreads threads;
            got = threads.start(1, idle, nullptr) == 1;
            break;
        }
        }
        ::_exit(got ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PageBuffer, KeptBuffersMakeRoomForWhatNeedsTheAddressSpace)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer builds reserve terabytes of address space for their shadow memory";
#endif
    const struct {
        Need need;
        const char* what;
    } cases[] = {{Need::buffer_of_another_size, "a buffer of 24 MiB"},
                 {Need::new_array, "a new of 24 MiB, through the new handler"},
                 {Need::thread, "a worker thread's stack"}};
    for (const auto& c : cases) EXPECT_EQ(status_of_a_child_short_of_space(c.need), 0) << c.what;
}

}  // namespace
