// The one way bytes are written to the end of a file: calls of at most write_call_size that
// end on multiples of it in the file, the file's blocks reserved ahead, and those given back
// when a write fails. Measurements: README, "Benchmark".
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace zarp {

// The most one write(2) carries: writes of a megabyte made the kernel take the file's pages
// as megabyte folios, which this machine copied into 5 to 10 times slower (stream.h).
inline constexpr std::size_t write_call_size = std::size_t{128} << 10;

class FileAppender {
public:
    // Appends to `fd` from `offset` on (its file offset must be there too).
    void start(int fd, off_t offset = 0);

    // Reserves the blocks of the next `bytes` (fallocate, the size left to the writes): ext4
    // otherwise reserves and maps every page of a delayed allocation one by one inside
    // write(2). A filesystem without fallocate, or one too full for the range, gets plain
    // writes from then on, and those report what does not fit.
    void reserve(std::int64_t bytes);

    // Writes all of `bytes`: false when a call failed or stored nothing (error() says why, 0
    // for a write that reported neither progress nor an error); the reserved blocks past
    // what reached the file are then given back.
    bool append(const unsigned char* bytes, std::size_t count);

    // The next `count` bytes are in the file already, written at their offset: the appends
    // go on after them. False when the file offset cannot be moved there (error() says why).
    bool skip(std::size_t count);

    // Bytes that reached the file, from where start() began.
    off_t offset() const { return offset_; }
    int error() const { return error_; }

private:
    void release_reservation();

    int fd_ = -1;
    off_t offset_ = 0;
    off_t reserved_end_ = 0;
    bool may_reserve_ = false;
    int error_ = 0;
};

}  // namespace zarp
