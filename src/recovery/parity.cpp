// One recovery group's parity: ISA-L's ec_encode_data_update folds each span of a data
// piece into the N parity blocks, kept in memory or in the recovery pieces' files.
#include "recovery/parity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <isa-l/erasure_code.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recovery/code_matrix.h"
#include "recovery/crc32.h"
#include "recovery/positioned_io.h"
#include "recovery/vector_state.h"

namespace zarp {

// Measured with bench/recovery_bench.cpp on a 15-core AMD EPYC VM (AVX-512), ext4, all in
// the page cache: 1 GiB fed from memory in 1 MiB spans, pieces of 32767K (one group of
// 33), N = 2, finish() included; medians of 5 runs, wall seconds (CPU):
//                                  1 thread        4 threads, pieces dealt out   peak RSS
//     SHA-256 of the same bytes    0.76 (0.76)     0.27 (0.89)                   +2.4 MiB
//     parity in memory             0.28 (0.28)     0.18 (0.32)                   +64.4 MiB
//     parity in the files          0.63 (0.63)     0.41 (0.85)                   +3.5 (+9.4) MiB
// The files cost one more read and write of the N parity bytes for every data byte (pread,
// update, pwrite), and so grow with N: at N = 32 the same GiB took 14 s against 5 s in
// memory, one thread. Memory is the faster while it is small beside the machine: up to 256
// MiB of parity (N = 2 of 128 MiB pieces, N = 8 of 32 MiB), then the files, whose memory
// does not grow with the piece size: 4 MiB of scratch for each add() at work.
// Locks: the threads give spans of different pieces at the same offsets. One lock for the
// whole group made 4 threads take 0.44 s (memory) and 0.88 s (files); 64 over 1 MiB stripes,
// taken in order, 0.32 s in memory and 8 threads 0.155 s; 256 over stripes of 128 KiB, each
// batch of a span's stripes taken as their locks come free, 0.18 s and 0.19 s: the stripes
// are short enough for threads at the same offsets to follow each other a stripe apart.
// The memory's pages are made writable a stripe at a time when the parity first reaches
// them (populate_stripe).
ParityStorage default_parity_storage(int recovery_count, std::uint64_t piece_size)
{
    const std::uint64_t limit_per_block = parity_memory_limit / static_cast<std::uint64_t>(recovery_count);
    return piece_size <= limit_per_block ? ParityStorage::memory : ParityStorage::files;
}

namespace {

// One add()'s scratch in the files' storage holds a chunk of every parity block: at most
// 4 MiB (N = 32 gets chunks of 128 KiB), at least 64 KiB a block, at most a stripe.
constexpr std::size_t scratch_budget = 4u << 20;
constexpr std::size_t min_file_chunk = 64u << 10;
constexpr int max_header_count = 0xFFFF;  // the header's 16-bit fields

std::vector<unsigned char> expanded_tables(int recovery_count)
{
    const int capacity = group_capacity(recovery_count);
    std::vector<unsigned char> matrix = parity_matrix(recovery_count);
    std::vector<unsigned char> tables(static_cast<std::size_t>(32 * capacity * recovery_count));
    ec_init_tables(capacity, recovery_count, matrix.data(), tables.data());
    return tables;
}

}  // namespace

void GroupParity::UnmapBlock::operator()(unsigned char* block) const
{
    // munmap fails only for an address range that is not a mapping; this one is.
    (void)::munmap(block, size);
}

GroupParity::GroupParity(int recovery_count, std::uint64_t piece_size, int group, std::vector<int> files,
                         ParityStorage storage)
    : recovery_count_(recovery_count),
      capacity_(valid_recovery_count(recovery_count) ? group_capacity(recovery_count) : 0),
      piece_size_(piece_size),
      group_(group),
      files_(std::move(files)),
      storage_(storage),
      bytes_added_(static_cast<std::size_t>(capacity_))
{
    if (capacity_ == 0 || piece_size == 0 || group < 1 || files_.size() != static_cast<std::size_t>(recovery_count)) {
        fail({ParityFailure::Kind::bad_call, 0, -1, 0});
        return;
    }
    tables_ = expanded_tables(recovery_count);
    if (storage_ == ParityStorage::files) {
        stripe_bytes_ = files_stripe_bytes;
        file_chunk_ = std::clamp(scratch_budget / static_cast<std::size_t>(recovery_count), min_file_chunk, files_stripe_bytes);
        return;
    }
    if (piece_size > SIZE_MAX) {
        fail({ParityFailure::Kind::no_memory, 0, -1, ENOMEM});
        return;
    }
    const auto size = static_cast<std::size_t>(piece_size);
    for (int r = 0; r < recovery_count; ++r) {
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            fail({ParityFailure::Kind::no_memory, 0, -1, errno});
            blocks_.clear();
            return;
        }
        blocks_.emplace_back(static_cast<unsigned char*>(block), UnmapBlock {size});
    }
    populated_.assign(static_cast<std::size_t>((piece_size + stripe_bytes_ - 1) / stripe_bytes_), 0);
}

GroupParity::~GroupParity() = default;

// The first failure is kept, but of the recovery pieces whose files failed side by side the
// lowest-numbered one is named, as the cut names its lowest failed data piece.
bool GroupParity::fail(ParityFailure failure)
{
    const std::lock_guard<std::mutex> hold(failure_lock_);
    const bool lower_file = failure.kind == ParityFailure::Kind::file_error &&
                            failure_.kind == ParityFailure::Kind::file_error && failure.recovery_index < failure_.recovery_index;
    if (failure_.kind == ParityFailure::Kind::none || lower_file) failure_ = failure;
    failed_.store(true, std::memory_order_release);
    return false;
}

ParityFailure GroupParity::failure() const
{
    const std::lock_guard<std::mutex> hold(failure_lock_);
    return failure_;
}

bool GroupParity::add(int index_in_group, std::uint64_t offset, std::span<const unsigned char> bytes)
{
    if (failed_.load(std::memory_order_acquire)) return false;
    if (index_in_group < 0 || index_in_group >= capacity_ || offset > piece_size_ || bytes.size() > piece_size_ - offset)
        return fail({ParityFailure::Kind::bad_call, 0, index_in_group, 0});
    // The stripes of a batch are folded in whatever order their locks come free, from one
    // that depends on the piece: the cut's workers give spans of different pieces at the same
    // offsets at once, and in order they queued behind each other on the same lock (8
    // threads folded 1 GiB in 0.155 s, against 0.23 s for one).
    std::array<Span, batch_stripes> batch {};
    std::uint64_t at = offset;
    std::span<const unsigned char> rest = bytes;
    while (!rest.empty()) {
        std::size_t count = 0;
        for (; count < batch_stripes && !rest.empty(); ++count) {
            const std::uint64_t stripe = at / stripe_bytes_;
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), (stripe + 1) * stripe_bytes_ - at));
            batch[count] = {at, rest.first(length)};
            at += length;
            rest = rest.subspan(length);
        }
        if (!add_batch(index_in_group, {batch.data(), count})) return false;
    }
    bytes_added_[static_cast<std::size_t>(index_in_group)].fetch_add(bytes.size());
    if (!edge_lengths_.empty()) move_final_edge();
    return true;
}

void GroupParity::follow_final_edge(std::vector<std::uint64_t> lengths, std::uint64_t parity_length)
{
    edge_lengths_ = std::move(lengths);
    edge_parity_length_ = parity_length;
    if (edge_lengths_.size() > bytes_added_.size()) edge_lengths_.resize(bytes_added_.size());
}

// After each add(), on its thread. Every count is loaded after this add's own, all in one
// order (sequentially consistent), so the add that completes the last piece sees every other
// count whole and sets the edge to the parity's length; any edge computed is a true bound,
// as counts only grow, and the largest stands. Waking only when the edge moves keeps the
// waiters asleep while the early rounds of pieces are cut: woken by every add, 4 waiters
// made 2700 context switches and 6700 sched_yield calls in the 1 GiB cut with -r 2.
void GroupParity::move_final_edge()
{
    std::uint64_t through = edge_parity_length_;
    for (std::size_t j = 0; j < edge_lengths_.size(); ++j) {
        const std::uint64_t added = bytes_added_[j].load();
        if (added < edge_lengths_[j]) through = std::min(through, added);
    }
    std::uint64_t edge = final_edge_.load();
    while (through > edge) {
        if (final_edge_.compare_exchange_weak(edge, through)) {
            edge_moves_.fetch_add(1);
            edge_moves_.notify_all();
            return;
        }
    }
}

void GroupParity::wake_waiters()
{
    edge_moves_.fetch_add(1);
    edge_moves_.notify_all();
}

const unsigned char* GroupParity::parity_block(int recovery_index) const
{
    if (recovery_index < 1 || recovery_index > recovery_count_ || blocks_.empty()) return nullptr;
    return blocks_[static_cast<std::size_t>(recovery_index - 1)].get();
}

bool GroupParity::add_stripe(int index, const Span& span)
{
    return storage_ == ParityStorage::memory ? add_stripe_in_memory(index, span.offset, span.bytes)
                                             : add_stripe_in_files(index, span.offset, span.bytes);
}

// Each span lies in one stripe. Those whose lock is free are folded first, starting at one
// chosen by the piece; when every one left is locked, the thread waits for the first.
bool GroupParity::add_batch(int index, std::span<Span> spans)
{
    std::size_t left = spans.size();
    std::array<bool, batch_stripes> done {};
    const std::size_t first = static_cast<std::size_t>(index) % spans.size();
    while (left > 0) {
        bool folded = false;
        for (std::size_t k = 0; k < spans.size(); ++k) {
            const std::size_t i = (first + k) % spans.size();
            if (done[i]) continue;
            const std::unique_lock<std::mutex> hold(stripe_locks_[(spans[i].offset / stripe_bytes_) % stripe_locks],
                                                    std::try_to_lock);
            if (!hold.owns_lock()) continue;
            if (!add_stripe(index, spans[i])) return false;
            done[i] = true;
            --left;
            folded = true;
        }
        if (folded || left == 0) continue;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (done[i]) continue;
            const std::lock_guard<std::mutex> hold(stripe_locks_[(spans[i].offset / stripe_bytes_) % stripe_locks]);
            if (!add_stripe(index, spans[i])) return false;
            done[i] = true;
            --left;
            break;
        }
    }
    return true;
}

bool GroupParity::add_stripe_in_memory(int index, std::uint64_t offset, std::span<const unsigned char> bytes)
{
    const std::uint64_t stripe = offset / stripe_bytes_;
    if (populated_[static_cast<std::size_t>(stripe)] == 0) {
        populate_stripe(stripe);
        populated_[static_cast<std::size_t>(stripe)] = 1;
    }
    std::array<unsigned char*, max_recovery_count> parity {};
    for (int r = 0; r < recovery_count_; ++r) parity[static_cast<std::size_t>(r)] = blocks_[static_cast<std::size_t>(r)].get() + offset;
    // ISA-L takes the source as a plain pointer but only reads it.
    ec_encode_data_update(static_cast<int>(bytes.size()), capacity_, recovery_count_, index, tables_.data(),
                          const_cast<unsigned char*>(bytes.data()), parity.data());
    clear_upper_vector_state();
    return true;
}

// The first add to reach a stripe makes its pages, writable, in every block. Left to the
// arithmetic, whose first touch of a page is a read, each page was mapped to the shared zero
// page and then copied on its first write, and every such copy flushed the TLB of every
// processor the cut's threads ran on: with -r 2 the 1 GiB cut spent a fifth of its time in
// those flushes and took 3.7 x the cut without recovery pieces.
void GroupParity::populate_stripe(std::uint64_t stripe)
{
    const std::uint64_t from = stripe * stripe_bytes_;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(stripe_bytes_, piece_size_ - from));
    for (const auto& block : blocks_) {
        unsigned char* start = block.get() + from;
        // Kernels before 5.14 lack MADV_POPULATE_WRITE; a write of zeros makes the pages so too.
        if (::madvise(start, length, MADV_POPULATE_WRITE) != 0) std::memset(start, 0, length);
    }
}

bool GroupParity::add_stripe_in_files(int index, std::uint64_t offset, std::span<const unsigned char> bytes)
{
    std::unique_ptr<unsigned char[]> scratch;
    {
        const std::lock_guard<std::mutex> hold(scratch_lock_);
        if (!free_scratch_.empty()) {
            scratch = std::move(free_scratch_.back());
            free_scratch_.pop_back();
        }
    }
    // Memory that cannot be had (ulimit -v) is this fold's failure: thrown, it left the
    // stripe's lock taken, and the worker's next fold of that stripe waited for ever.
    if (!scratch) scratch.reset(new (std::nothrow) unsigned char[file_chunk_ * static_cast<std::size_t>(recovery_count_)]);
    if (!scratch) return fail({ParityFailure::Kind::no_memory, 0, -1, ENOMEM});

    bool ok = true;
    std::array<unsigned char*, max_recovery_count> parity {};
    for (int r = 0; r < recovery_count_; ++r) parity[static_cast<std::size_t>(r)] = scratch.get() + file_chunk_ * static_cast<std::size_t>(r);
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const std::size_t count = std::min(file_chunk_, bytes.size() - done);
        const std::uint64_t at = recovery_header_size + offset + done;
        for (int r = 0; ok && r < recovery_count_; ++r) {
            // Parity not yet written reads short, past the file's end: it is zeros so far.
            const PositionedResult got = pread_full(files_[static_cast<std::size_t>(r)], {parity[static_cast<std::size_t>(r)], count}, at);
            if (!got.ok()) ok = fail({ParityFailure::Kind::file_error, r + 1, -1, got.error});
            else std::memset(parity[static_cast<std::size_t>(r)] + got.done, 0, count - got.done);
        }
        if (!ok) break;
        ec_encode_data_update(static_cast<int>(count), capacity_, recovery_count_, index, tables_.data(),
                              const_cast<unsigned char*>(bytes.data() + done), parity.data());
        clear_upper_vector_state();
        for (int r = 0; ok && r < recovery_count_; ++r) {
            // One call a chunk: rewriting pages already cached, 1 MiB calls took 0.72 s
            // where 128 KiB ones took 0.84 s (medians of 7 alternating runs of the 1 GiB
            // case below).
            const PositionedResult put = pwrite_all(files_[static_cast<std::size_t>(r)], {parity[static_cast<std::size_t>(r)], count}, at, count);
            if (!put.ok()) ok = fail({ParityFailure::Kind::file_error, r + 1, -1, put.error});
        }
        done += count;
    }

    const std::lock_guard<std::mutex> hold(scratch_lock_);
    try {
        free_scratch_.push_back(std::move(scratch));
    } catch (const std::bad_alloc&) {
        // Not kept for the next fold, then: freed here.
    }
    return ok;
}

bool GroupParity::finish(std::uint64_t source_size, std::uint64_t package_stamp)
{
    if (!end_adds(source_size)) return false;
    for (int r = 1; r <= recovery_count_; ++r) {
        if (!complete_piece(r, package_stamp)) {
            headers_.clear();
            blocks_.clear();
            return false;
        }
    }
    free_scratch_.clear();
    return true;
}

bool GroupParity::end_adds(std::uint64_t source_size)
{
    if (finished_) return fail({ParityFailure::Kind::bad_call, 0, -1, 0});
    finished_ = true;
    if (failed_.load(std::memory_order_acquire)) return false;
    const GroupLayout layout {recovery_count_, piece_size_, source_size};
    if (layout.data_pieces() > max_header_count || group_ > layout.group_count())
        return fail({ParityFailure::Kind::bad_layout, 0, -1, 0});
    const int pieces = layout.pieces_in_group(group_);
    const int first = first_piece_of_group(recovery_count_, group_);
    for (int j = 0; j < capacity_; ++j) {
        const std::uint64_t expected = j < pieces ? data_piece_length(piece_size_, source_size, first + j) : 0;
        if (bytes_added_[static_cast<std::size_t>(j)].load(std::memory_order_relaxed) != expected)
            return fail({ParityFailure::Kind::wrong_piece_bytes, 0, j, 0});
    }
    source_size_ = source_size;
    parity_length_ = layout.parity_length(group_);
    headers_.assign(static_cast<std::size_t>(recovery_count_), RecoveryHeader {});
    sealed_.assign(static_cast<std::size_t>(recovery_count_), 0);
    return true;
}

// With the lock-free checks of the per-piece steps: the index is one of the group's, and
// end_adds has run.
bool GroupParity::valid_piece_call(int recovery_index) const
{
    return !sealed_.empty() && recovery_index >= 1 && recovery_index <= recovery_count_;
}

std::span<const unsigned char> GroupParity::parity_bytes(int recovery_index) const
{
    if (!valid_piece_call(recovery_index)) return {};
    const auto r = static_cast<std::size_t>(recovery_index - 1);
    if (blocks_.empty() || !blocks_[r] || sealed_[r] == 0) return {};
    return {blocks_[r].get(), static_cast<std::size_t>(parity_length_)};
}

// The parity's CRC, from memory or read back from the file, and with it the piece's header.
bool GroupParity::seal_piece(int recovery_index, std::uint64_t package_stamp)
{
    if (failed_.load(std::memory_order_acquire)) return false;
    if (!valid_piece_call(recovery_index)) return fail({ParityFailure::Kind::bad_call, 0, -1, 0});
    const int r = recovery_index - 1;
    const int fd = files_[static_cast<std::size_t>(r)];
    const std::uint64_t parity_length = parity_length_;
    const auto file_failure = [&](int error) { return fail({ParityFailure::Kind::file_error, r + 1, -1, error}); };

    std::uint32_t crc = 0;
    if (storage_ == ParityStorage::memory) {
        crc = crc32_of({blocks_[static_cast<std::size_t>(r)].get(), static_cast<std::size_t>(parity_length)});
    } else {
        // The files' parity may end short of its length (zeros at its end are never
        // written): the file gets its length first, so that a read that comes back short
        // means someone else cut it.
        if (!cut_to_length(fd)) return file_failure(errno);
        std::vector<unsigned char> chunk(std::min<std::uint64_t>(files_stripe_bytes, parity_length));
        for (std::uint64_t at = 0; at < parity_length;) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), parity_length - at));
            const PositionedResult got = pread_full(fd, {chunk.data(), count}, recovery_header_size + at);
            if (!got.ok()) return file_failure(got.error);
            if (got.done != count) return file_failure(EIO);
            crc = crc32_of({chunk.data(), count}, crc);
            at += count;
        }
    }
    set_header(r, package_stamp, crc);
    return true;
}

void GroupParity::set_header(int r, std::uint64_t package_stamp, std::uint32_t parity_crc)
{
    const GroupLayout layout {recovery_count_, piece_size_, source_size_};
    headers_[static_cast<std::size_t>(r)] = make_recovery_header(layout, group_, r + 1, package_stamp, parity_crc);
    sealed_[static_cast<std::size_t>(r)] = 1;
}

bool GroupParity::parity_crc_of(int recovery_index, std::uint64_t from, std::uint64_t length, std::uint32_t& crc) const
{
    if (failed_.load(std::memory_order_acquire) || !valid_piece_call(recovery_index) || storage_ != ParityStorage::memory)
        return false;
    const unsigned char* block = blocks_[static_cast<std::size_t>(recovery_index - 1)].get();
    if (block == nullptr || from > parity_length_ || length > parity_length_ - from) return false;
    crc = crc32_of({block + from, static_cast<std::size_t>(length)});
    return true;
}

bool GroupParity::seal_piece_with(int recovery_index, std::uint64_t package_stamp, std::uint32_t parity_crc)
{
    if (failed_.load(std::memory_order_acquire)) return false;
    if (!valid_piece_call(recovery_index) || storage_ != ParityStorage::memory) return fail({ParityFailure::Kind::bad_call, 0, -1, 0});
    set_header(recovery_index - 1, package_stamp, parity_crc);
    return true;
}

// A recovery piece's file made exactly the header, the parity and its CRC long; false with
// errno set.
bool GroupParity::cut_to_length(int fd) const
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    const std::uint64_t piece_length = recovery_header_size + parity_length_ + recovery_trailer_size;
    return static_cast<std::uint64_t>(status.st_size) == piece_length || ::ftruncate(fd, static_cast<off_t>(piece_length)) == 0;
}

// The parity at recovery_header_size and its CRC after it, the file cut to exactly its
// length, then the header last, so that a header vouches for parity already in place.
bool GroupParity::write_piece(int recovery_index)
{
    if (failed_.load(std::memory_order_acquire)) return false;
    if (!valid_piece_call(recovery_index) || sealed_[static_cast<std::size_t>(recovery_index - 1)] == 0)
        return fail({ParityFailure::Kind::bad_call, 0, -1, 0});
    const int r = recovery_index - 1;
    const int fd = files_[static_cast<std::size_t>(r)];
    const auto file_failure = [&](int error) { return fail({ParityFailure::Kind::file_error, r + 1, -1, error}); };
    if (storage_ == ParityStorage::memory) {
        const PositionedResult put = pwrite_all(fd, parity_bytes(recovery_index), recovery_header_size);
        if (!put.ok()) return file_failure(put.error);
    }
    const RecoveryHeader& header = headers_[static_cast<std::size_t>(r)];
    const PositionedResult trailer = pwrite_all(fd, encode_recovery_trailer(header.parity_crc), recovery_header_size + parity_length_);
    if (!trailer.ok()) return file_failure(trailer.error);
    if (!cut_to_length(fd)) return file_failure(errno);
    const RecoveryHeaderBytes bytes = encode_recovery_header(header);
    const PositionedResult put = pwrite_all(fd, bytes, 0);
    if (!put.ok()) return file_failure(put.error);
    return true;
}

bool GroupParity::complete_piece(int recovery_index, std::uint64_t package_stamp)
{
    return seal_piece(recovery_index, package_stamp) && write_piece(recovery_index);
}

void GroupParity::release_piece(int recovery_index)
{
    if (!valid_piece_call(recovery_index) || blocks_.empty()) return;
    blocks_[static_cast<std::size_t>(recovery_index - 1)].reset();
}

// MADV_DONTNEED takes the address space's lock only to read, so that each piece's pages go
// on its own thread; a munmap of the rest then has little left to free.
void GroupParity::release_parity_part(int recovery_index, std::uint64_t from, std::uint64_t to)
{
    if (recovery_index < 1 || recovery_index > recovery_count_ || blocks_.empty()) return;
    unsigned char* block = blocks_[static_cast<std::size_t>(recovery_index - 1)].get();
    if (block == nullptr) return;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = (from + page - 1) / page * page;
    const std::uint64_t end = std::min(to, piece_size_) / page * page;
    // Fails only for a range outside the mapping; this one is inside it.
    if (start < end) (void)::madvise(block + start, static_cast<std::size_t>(end - start), MADV_DONTNEED);
}

}  // namespace zarp
