// Whole writes over write(2).
#include "os/write_all.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace zarp {

// Repeats partial writes until the buffer is out or a call fails; write_all reduces that result to
// a bool, and write_would_wait only asks poll.
SystemWrite system_write = ::write;

WriteResult write_all_bytes(int fd, const void* bytes, std::size_t count, std::size_t max_call,
                            SystemWrite writer)
{
    if (writer == nullptr) writer = ::write;
    const auto* next = static_cast<const unsigned char*>(bytes);
    WriteResult result;
    while (result.written < count) {
        ssize_t put = writer(fd, next + result.written, std::min(count - result.written, max_call));
        if (put > 0) {
            result.written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        result.failed = true;
        // A return of 0 sets no errno, so a stale value is not reported; it ends the loop, which
        // could otherwise spin.
        result.error = put < 0 ? errno : 0;
        break;
    }
    return result;
}

bool write_all(int fd, std::string_view text)
{
    return !write_all_bytes(fd, text.data(), text.size()).failed;
}

bool write_would_wait(int fd)
{
    pollfd ready {fd, POLLOUT, 0};
    // The zero timeout returns at once; a hangup or a failed poll is nonzero and so counts as not
    // waiting.
    return ::poll(&ready, 1, 0) == 0;
}

}  // namespace zarp
