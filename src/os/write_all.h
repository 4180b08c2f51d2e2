// The one loop that writes a whole span to a descriptor: for the streams, the plain screens
// and the terminal restore in a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace zarp {

// The write(2) under every stream. Tests put a stand-in here to make the system store part
// of a chunk and then report neither progress nor an error, or to interrupt a write: no
// local filesystem does either on demand.
using SystemWrite = ssize_t (*)(int fd, const void* bytes, std::size_t count);
extern SystemWrite system_write;

struct WriteResult {
    std::size_t written = 0;  // bytes that reached the descriptor
    int error = 0;            // the failed call's errno; 0 when it stored nothing and said nothing
    bool failed = false;
};

// Writes all `count` bytes, at most `max_call` a call, retrying short writes and EINTR.
// Async-signal-safe: it calls only `writer` and reads errno.
WriteResult write_all_bytes(int fd, const void* bytes, std::size_t count,
                            std::size_t max_call = SIZE_MAX, SystemWrite writer = nullptr);

// All of `text` to a descriptor through write(2); false on failure.
bool write_all(int fd, std::string_view text);

// Whether a write to `fd` would wait now: a pipe or a device that takes nothing yet.
bool write_would_wait(int fd);

}  // namespace zarp
