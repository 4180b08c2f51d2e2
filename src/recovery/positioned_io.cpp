// pread/pwrite loops for the parity files and the rebuild.
#include "recovery/positioned_io.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace zarp {

// Turns single pread and pwrite calls, which may move fewer bytes than asked, into loops that
// carry on from result.done until the span is finished. On an error both still return the count
// moved before it, so a caller compares done with the size as well as looking at ok().
PositionedResult pread_full(int fd, std::span<unsigned char> bytes, std::uint64_t offset)
{
    PositionedResult result;
    while (result.done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + result.done, bytes.size() - result.done,
                                  static_cast<off_t>(offset + result.done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = errno;
            return result;
        }
        if (n == 0) return result;
        result.done += static_cast<std::size_t>(n);
    }
    return result;
}

PositionedResult pwrite_all(int fd, std::span<const unsigned char> bytes, std::uint64_t offset, std::size_t max_call)
{
    PositionedResult result;
    while (result.done < bytes.size()) {
        // Each call ends on a multiple of max_call in the file, as the appends of a stream do.
        const std::size_t call = std::max<std::size_t>(max_call, 1);
        // The distance is taken afresh for each call, so a short write is realigned too. With
        // max_call 131072 and offset 100000 the first call takes at most 31072 bytes and the next
        // starts on the boundary. The max above keeps the modulo from dividing by zero.
        const std::size_t to_boundary = call - static_cast<std::size_t>((offset + result.done) % call);
        const std::size_t count = std::min(to_boundary, bytes.size() - result.done);
        const ssize_t n = ::pwrite(fd, bytes.data() + result.done, count, static_cast<off_t>(offset + result.done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = errno;
            return result;
        }
        if (n == 0) {
            result.error = ENOSPC;
            return result;
        }
        result.done += static_cast<std::size_t>(n);
    }
    return result;
}

}  // namespace zarp
