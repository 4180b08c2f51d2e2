// Whole reads and writes at a file offset (pread/pwrite), which leave the descriptor's own
// offset alone, so that several threads can use one descriptor at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarp {

struct PositionedResult {
    std::size_t done = 0;  // bytes read or written
    int error = 0;         // errno of the failed call; 0 when it only came short (end of file)
    bool ok() const { return error == 0; }
};

// Reads until `bytes` is full, the file ends or a call fails; retries EINTR.
PositionedResult pread_full(int fd, std::span<unsigned char> bytes, std::uint64_t offset);

// Writes all of `bytes`, at most `max_call` a call, each ending on a multiple of it in the
// file; retries short writes and EINTR. A call
// that stores nothing and reports no error is taken as ENOSPC. 128 KiB is what the cut's
// writes of new pages found fastest here.
inline constexpr std::size_t new_pages_write_call = 128 * 1024;
PositionedResult pwrite_all(int fd, std::span<const unsigned char> bytes, std::uint64_t offset,
                            std::size_t max_call = new_pages_write_call);

}  // namespace zarp
