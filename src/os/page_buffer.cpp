// Page-aligned buffers from the aligned operator new, its bad_alloc turned into a value.
#include "os/page_buffer.h"

#include <new>

namespace zarp {

static constexpr std::align_val_t page_alignment {page_size};

static unsigned char* allocate_on_page(std::size_t bytes)
{
    return static_cast<unsigned char*>(::operator new[](bytes, page_alignment, std::nothrow));
}

PageAllocate page_allocate = allocate_on_page;

void PageFree::operator()(unsigned char* bytes) const { ::operator delete[](bytes, page_alignment); }

PageBuffer make_page_buffer(std::size_t bytes) { return PageBuffer(page_allocate(bytes)); }

}  // namespace zarp
