// The reads under every copy of a source or a piece, with the stand-ins tests put there, and
// the loops that read a whole span of a file or what a stream has ready.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace zarp {

// read(2) and pread(2) as the copies call them. Tests put stand-ins here to make a read fail
// at a chosen offset of a chosen file, or to change a file between two reads: no local
// filesystem does either on demand. They are called from several threads at once.
using SystemRead = ssize_t (*)(int fd, void* bytes, std::size_t count);
using SystemPread = ssize_t (*)(int fd, void* bytes, std::size_t count, off_t offset);
extern SystemRead system_read;
extern SystemPread system_pread;

struct ReadResult {
    std::size_t got = 0;  // bytes delivered before the end of the file or the failure
    int error = 0;        // the failed call's errno
    bool failed = false;
};

// One read(2) of at most `count` bytes, retrying EINTR: what a stream has ready now.
ReadResult read_some(int fd, void* bytes, std::size_t count);

// Reads `count` bytes of a file, retrying EINTR and short reads, through the file's offset,
// or at `offset` by pread(2) when it is 0 or more (the file's offset then stays where it
// was). Fewer bytes than `count` without a failure: the file ended there. A short read that
// brings the bytes to `expected` or more is taken as the end without a call that returns 0:
// a caller that asks for a byte past the size it knows saves that call for every file read
// whole (the join of 999 pieces of 1K made one a piece).
ReadResult read_file_span(int fd, void* bytes, std::size_t count, off_t offset = -1,
                          std::size_t expected = static_cast<std::size_t>(-1));

// Whether a read of `fd` would wait now: a pipe or a terminal with nothing to read yet.
bool read_would_wait(int fd);

}  // namespace zarp
