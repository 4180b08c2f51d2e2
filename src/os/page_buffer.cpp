// Page-aligned buffers from the aligned operator new, its bad_alloc turned into a value, and
// the buffers given back kept for reuse.
#include "os/page_buffer.h"

#include <array>
#include <mutex>
#include <new>

namespace zarp {

// Serves buffers from a mutex-guarded table of returned ones before asking the heap. A
// PageBuffer's deleter offers its memory to that table and frees it only when refused; the default
// allocator looks there for an exact size match. When the heap fails, the table is emptied and the
// allocation tried once more.
static constexpr std::align_val_t page_alignment {page_size};

namespace {

struct Kept {
    unsigned char* buffer = nullptr;
    std::size_t bytes = 0;
};

constexpr std::size_t kept_slots = 32;

// Nothing here frees a buffer when the process ends: the kernel takes its pages back faster.
struct KeptBuffers {
    std::mutex mutex;
    std::array<Kept, kept_slots> slots {};
    std::size_t count = 0;
    std::size_t bytes = 0;  // of all kept buffers
};

KeptBuffers kept;

unsigned char* take_kept(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(kept.mutex);
    for (std::size_t i = 0; i < kept.count; ++i) {
        if (kept.slots[i].bytes != bytes) continue;
        unsigned char* buffer = kept.slots[i].buffer;
        // The last entry fills the gap, so the used slots stay 0 to count - 1.
        kept.slots[i] = kept.slots[--kept.count];
        kept.bytes -= bytes;
        return buffer;
    }
    return nullptr;
}

bool keep(unsigned char* buffer, std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(kept.mutex);
    // The subtraction cannot wrap, as kept.bytes never passes the limit: with 20 MiB kept, 12 MiB
    // more fits and one byte beyond is refused.
    if (kept.count == kept.slots.size() || bytes > kept_buffers_limit - kept.bytes) return false;
    kept.slots[kept.count++] = Kept {buffer, bytes};
    kept.bytes += bytes;
    return true;
}

unsigned char* allocate_on_page(std::size_t bytes)
{
    if (unsigned char* buffer = take_kept(bytes)) return buffer;
    auto* buffer = static_cast<unsigned char*>(::operator new[](bytes, page_alignment, std::nothrow));
    if (!buffer && release_kept_buffers())
        buffer = static_cast<unsigned char*>(::operator new[](bytes, page_alignment, std::nothrow));
    return buffer;
}

}  // namespace

PageAllocate page_allocate = allocate_on_page;

bool release_kept_buffers()
{
    std::array<Kept, kept_slots> taken {};
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        // Copied out under the lock but freed after it, so other threads do not wait for the
        // frees.
        taken = kept.slots;
        count = kept.count;
        kept.count = 0;
        kept.bytes = 0;
    }
    for (std::size_t i = 0; i < count; ++i) ::operator delete[](taken[i].buffer, page_alignment);
    return count > 0;
}

void release_kept_or_fail()
{
    if (!release_kept_buffers()) throw std::bad_alloc();
}

void PageFree::operator()(unsigned char* buffer) const
{
    // `bytes` must be the allocated size: a later take_kept hands the buffer out as that size.
    if (buffer && !keep(buffer, bytes)) ::operator delete[](buffer, page_alignment);
}

PageBuffer make_page_buffer(std::size_t bytes) { return PageBuffer(page_allocate(bytes), PageFree {bytes}); }

}  // namespace zarp
