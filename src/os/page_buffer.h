// Buffers that begin on a page boundary, so that the bytes of a copy can lie at the page
// offsets they have in their file, and whose allocation is a value, never an exception.
//
// A buffer given back is kept for the next one of its size, up to `kept_buffers_limit` bytes
// in all, and the rest of the kept ones go with the process: giving back the 20 MiB that a
// join's read-ahead fills took 2.2 ms of a 28 ms join of 999 pieces of 64K, where the end
// of the process frees the same pages with the rest of its memory for next to nothing. What
// is kept is let go as soon as memory runs short anywhere: a buffer that cannot be made, a
// `new` that fails (the handler `main` installs), the parity's memory, a thread's stack.
#pragma once

#include <cstddef>
#include <memory>

namespace zarp {

inline constexpr std::size_t page_size = 4096;
inline constexpr std::size_t kept_buffers_limit = std::size_t{32} << 20;

// Knows the size of its buffer, so that the buffer can wait for the next one of that size.
struct PageFree {
    std::size_t bytes = 0;
    void operator()(unsigned char* buffer) const;
};
using PageBuffer = std::unique_ptr<unsigned char[], PageFree>;

// How buffers are allocated: `bytes` on a page boundary, nullptr when the memory cannot be
// had; the usual one hands out a kept buffer of that size first. Tests put a stand-in here
// that fails (on a worker thread, at the Nth buffer).
using PageAllocate = unsigned char* (*)(std::size_t bytes);
extern PageAllocate page_allocate;

// A buffer of `bytes`, or an empty one when there is no memory for it.
PageBuffer make_page_buffer(std::size_t bytes);

// Frees every kept buffer; false when none was kept, so that a caller short of memory knows
// whether trying again can help. Safe on any thread.
bool release_kept_buffers();

// A new handler: frees the kept buffers so that the `new` can try again, or throws
// std::bad_alloc when none was kept.
void release_kept_or_fail();

}  // namespace zarp
