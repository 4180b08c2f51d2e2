// Buffers that begin on a page boundary, so that the bytes of a copy can lie at the page
// offsets they have in their file, and whose allocation is a value, never an exception.
#pragma once

#include <cstddef>
#include <memory>

namespace zarp {

inline constexpr std::size_t page_size = 4096;

struct PageFree {
    void operator()(unsigned char* bytes) const;
};
using PageBuffer = std::unique_ptr<unsigned char[], PageFree>;

// How buffers are allocated: `bytes` on a page boundary, nullptr when the memory cannot be
// had. Tests put a stand-in here that fails (on a worker thread, at the Nth buffer).
using PageAllocate = unsigned char* (*)(std::size_t bytes);
extern PageAllocate page_allocate;

// A buffer of `bytes`, or an empty one when there is no memory for it.
PageBuffer make_page_buffer(std::size_t bytes);

}  // namespace zarp
