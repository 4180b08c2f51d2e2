// Whole reads over read(2) and pread(2).
#include "os/read_all.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace zarp {

SystemRead system_read = ::read;
SystemPread system_pread = ::pread;

ReadResult read_some(int fd, void* bytes, std::size_t count)
{
    ReadResult result;
    for (;;) {
        const ssize_t got = system_read(fd, bytes, count);
        if (got >= 0) {
            result.got = static_cast<std::size_t>(got);
            return result;
        }
        if (errno == EINTR) continue;
        result.failed = true;
        result.error = errno;
        return result;
    }
}

ReadResult read_file_span(int fd, void* bytes, std::size_t count, off_t offset, std::size_t expected)
{
    auto* next = static_cast<unsigned char*>(bytes);
    ReadResult result;
    while (result.got < count) {
        const std::size_t want = count - result.got;
        // pread(2) leaves the file's offset alone, so each retry must add the bytes already
        // delivered.
        const ssize_t got = offset < 0 ? system_read(fd, next + result.got, want)
                                       : system_pread(fd, next + result.got, want,
                                                      offset + static_cast<off_t>(result.got));
        if (got > 0) {
            result.got += static_cast<std::size_t>(got);
            // With count 1025 and expected 1024, a read of 1024 ends the loop here; one of 512
            // goes on.
            if (static_cast<std::size_t>(got) < want && result.got >= expected) break;
            continue;
        }
        if (got == 0) break;
        if (errno == EINTR) continue;
        // `got` keeps the bytes read before the failure.
        result.failed = true;
        result.error = errno;
        break;
    }
    return result;
}

bool read_would_wait(int fd)
{
    pollfd ready {fd, POLLIN, 0};
    // Zero timeout: poll returns at once. A hang-up or a failed poll also gives false, leaving the
    // read to report it.
    return ::poll(&ready, 1, 0) == 0;
}

}  // namespace zarp
