// The copy loop fills pooled chunks and hands each full one, or a piece's last, to the
// piece's job; a worker thread takes a job that has chunks waiting and hashes them in
// order. Only one worker holds a job at a time (a SHA-256 is sequential), so several
// pieces are hashed at once on several cores while a single piece still overlaps its copy.
#include "check/piece_hasher.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <pthread.h>
#include <unistd.h>
#include <system_error>
#if defined(__SSE2__)
#include <emmintrin.h>

#include "os/signals.h"
#endif

namespace zarp {

HasherShape default_hasher_shape()
{
    // The measurements never started more than two (see the header); the cap of four is
    // room for a processor without SHA instructions, whose cores hash several times slower.
    unsigned cores = std::thread::hardware_concurrency();
    int workers = cores > 1 ? static_cast<int>(cores) - 1 : 1;
    return HasherShape {std::min(workers, 4), std::size_t{1} << 20, 16};
}

// Copies into a chunk with streaming stores, which write whole cache lines to memory
// without first reading them into this core's cache. A chunk's lines were last read by the
// worker that hashed it, on another core: ordinary stores must take each line back from
// there first. Medians of 9 runs of the 1 GiB cut into 33 pieces (see the header), loop
// time and the loop's CPU: streaming stores 0.49 s / 0.48 s, memcpy 0.76 s / 0.75 s (with
// the chunks reused oldest first instead of newest first, 0.60 s); the copy alone 0.37 s.
static void copy_into_chunk(unsigned char* to, const unsigned char* from, std::size_t count)
{
#if defined(__SSE2__)
    // Streaming stores need 16-byte aligned destinations: ordinary ones up to there.
    std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(to) % 16) % 16;
    if (head > count) head = count;
    std::memcpy(to, from, head);
    to += head;
    from += head;
    count -= head;
    for (; count >= 16; count -= 16, to += 16, from += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#endif
    std::memcpy(to, from, count);
}

// Streaming stores are weakly ordered: they must reach memory before a worker is told the
// chunk is ready.
static void publish_chunk_stores()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

PieceHasher::PieceHasher(HasherShape shape) : shape_(shape)
{
    check_order(shape_.workers >= 1 && shape_.chunk_bytes >= 1 && shape_.chunk_count >= 1,
                "a hasher needs a worker and a chunk");
}

PieceHasher::~PieceHasher() { cancel(); }

void PieceHasher::check_order(bool valid, const char* what) const
{
    if (valid) return;
    std::fprintf(stderr, "zarp: PieceHasher: %s\n", what);
    std::abort();
}

void PieceHasher::begin_piece(int piece_no)
{
    if (stopped_) return;
    check_order(current_ == nullptr, "begin_piece before the last piece ended");
    check_order(piece_no > last_piece_no_ && piece_no <= max_piece_no, "piece numbers must grow within 1 to 999");
    last_piece_no_ = piece_no;
    auto job = std::make_unique<PieceJob>();
    job->piece_no = piece_no;
    current_ = job.get();
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
}

void PieceHasher::add(std::span<const unsigned char> bytes)
{
    if (stopped_) return;
    check_order(current_ != nullptr, "add outside a piece");
    while (!bytes.empty()) {
        if (filling_ == nullptr) filling_ = take_free_chunk();
        std::size_t room = shape_.chunk_bytes - filling_->used;
        std::size_t taken = std::min(room, bytes.size());
        copy_into_chunk(filling_->bytes.get() + filling_->used, bytes.data(), taken);
        filling_->used += taken;
        bytes = bytes.subspan(taken);
        if (filling_->used == shape_.chunk_bytes) {
            hand_over(filling_);
            filling_ = nullptr;
        }
    }
}

void PieceHasher::end_piece()
{
    if (stopped_) return;
    check_order(current_ != nullptr, "end_piece outside a piece");
    if (filling_ != nullptr) {
        hand_over(filling_);
        filling_ = nullptr;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    current_->ended = true;
    ++ended_count_;
    schedule(current_, lock);
    current_ = nullptr;
}

void PieceHasher::hash_file(int piece_no, int fd, std::int64_t bytes)
{
    if (stopped_) {
        ::close(fd);
        return;
    }
    check_order(current_ == nullptr, "hash_file inside a piece");
    check_order(piece_no > last_piece_no_ && piece_no <= max_piece_no, "piece numbers must grow within 1 to 999");
    last_piece_no_ = piece_no;
    auto job = std::make_unique<PieceJob>();
    job->piece_no = piece_no;
    job->fd = fd;
    job->ended = true;
    job->file_bytes = bytes;
    std::unique_lock<std::mutex> lock(mutex_);
    PieceJob* held = job.get();
    jobs_.push_back(std::move(job));
    ++ended_count_;
    schedule(held, lock);
}

// A piece read back from the page cache costs the copy loop nothing: the worker's own
// read(2) copies it, on its own core. Handing the loop's bytes over in chunks instead cost
// the loop the copy into them, a quarter of a 1 GiB join's time (perf, one join).
bool PieceHasher::read_file_into_hash(PieceJob* job)
{
    constexpr std::size_t read_size = std::size_t{512} << 10;
    // One buffer a thread for its life: a fresh one a piece was mapped and faulted in again
    // for each of 999 small pieces, and took more time than their hashing.
    thread_local std::unique_ptr<unsigned char[]> buffer = std::make_unique_for_overwrite<unsigned char[]>(read_size);
    // Exactly the piece's bytes: no read only to meet its end (the copy loop's own reads
    // notice a piece that grows).
    std::int64_t offset = 0;
    while (offset < job->file_bytes) {
        if (stop_reading_.load(std::memory_order_relaxed)) return false;
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(job->file_bytes - offset, read_size));
        ssize_t got = ::pread(job->fd, buffer.get(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        job->hash.update(std::span<const unsigned char>(buffer.get(), static_cast<std::size_t>(got)));
        offset += got;
    }
    return true;
}

PieceHasher::Chunk* PieceHasher::take_free_chunk()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!free_.empty()) {
            Chunk* chunk = free_.back();
            free_.pop_back();
            return chunk;
        }
        // Chunks are made as the copy first needs them: a small file costs one.
        if (chunks_.size() < static_cast<std::size_t>(shape_.chunk_count)) {
            auto chunk = std::make_unique<Chunk>();
            chunk->bytes = std::make_unique_for_overwrite<unsigned char[]>(shape_.chunk_bytes);
            chunks_.push_back(std::move(chunk));
            return chunks_.back().get();
        }
        // Every chunk is queued or being hashed; a worker frees one. Inline hashing never
        // gets here: it frees each chunk before the next is taken.
        chunk_freed_.wait(lock);
    }
}

void PieceHasher::hand_over(Chunk* chunk)
{
    publish_chunk_stores();
    std::unique_lock<std::mutex> lock(mutex_);
    current_->chunks.push_back(chunk);
    schedule(current_, lock);
}

void PieceHasher::schedule(PieceJob* job, std::unique_lock<std::mutex>& lock)
{
    if (job->scheduled) return;
    job->scheduled = true;
    ready_.push_back(job);
    // A worker still counted idle may not have taken its job yet: start one only when the
    // jobs waiting outnumber the idle workers.
    if (!hash_inline_ && ready_.size() > static_cast<std::size_t>(idle_workers_) &&
        threads_.size() < static_cast<std::size_t>(shape_.workers))
        start_worker(lock);
    if (hash_inline_) {
        while (!ready_.empty()) {
            PieceJob* next = ready_.front();
            ready_.pop_front();
            process(next, lock);
        }
        return;
    }
    // Small files wait in the queue until there are enough of them to be worth waking a
    // worker for: one wake-up a piece of 64K cost the join of 999 of them more than cat's
    // whole time in context switches.
    if (job->fd >= 0 && job->file_bytes < small_file_bytes) {
        queued_small_files_ += 1;
        if (queued_small_files_ < small_file_batch) return;
    }
    queued_small_files_ = 0;
    work_ready_.notify_one();
}

void PieceHasher::start_worker(std::unique_lock<std::mutex>&)
{
    // A worker inherits the signal mask of the thread that starts it: with every signal
    // blocked there, the process's signals reach only the main thread, whose handlers
    // restore the terminal and remove what they must.
    const sigset_t before = block_all_signals_in_this_thread();
    try {
        threads_.emplace_back(&PieceHasher::work, this);
    } catch (const std::system_error&) {
        // The workers started so far go on; with none the copy loop hashes.
        if (threads_.empty()) hash_inline_ = true;
    }
    restore_signal_mask(before);
}

void PieceHasher::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_workers_;
        work_ready_.wait(lock, [this] { return cancelling_ || !ready_.empty(); });
        --idle_workers_;
        if (cancelling_) return;
        PieceJob* job = ready_.front();
        ready_.pop_front();
        process(job, lock);
    }
}

void PieceHasher::process(PieceJob* job, std::unique_lock<std::mutex>& lock)
{
    if (job->fd >= 0) {
        lock.unlock();
        const bool read = read_file_into_hash(job);
        ::close(job->fd);
        Sha256Digest digest {};
        if (read) digest = job->hash.finish();
        lock.lock();
        job->fd = -1;
        if (cancelling_) return;
        finish(job, digest, read);
        return;
    }
    for (;;) {
        if (cancelling_) return;
        if (!job->chunks.empty()) {
            Chunk* chunk = job->chunks.front();
            job->chunks.pop_front();
            // `scheduled` keeps every other worker off this job's hash while it is unlocked.
            lock.unlock();
            job->hash.update(std::span<const unsigned char>(chunk->bytes.get(), chunk->used));
            lock.lock();
            chunk->used = 0;
            free_.push_back(chunk);
            chunk_freed_.notify_one();
            continue;
        }
        if (!job->ended) {
            // The copy loop schedules it again with its next chunk.
            job->scheduled = false;
            return;
        }
        lock.unlock();
        Sha256Digest digest = job->hash.finish();
        lock.lock();
        finish(job, digest, true);
        return;
    }
}

void PieceHasher::finish(PieceJob* job, const Sha256Digest& digest, bool hashed)
{
    digests_[static_cast<std::size_t>(job->piece_no)] = digest;
    hashed_[static_cast<std::size_t>(job->piece_no)] = hashed;
    ++done_count_;
    std::erase_if(jobs_, [job](const std::unique_ptr<PieceJob>& held) { return held.get() == job; });
    piece_done_.notify_all();
}

void PieceHasher::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    queued_small_files_ = 0;
    work_ready_.notify_all();
    piece_done_.wait(lock, [this] { return cancelling_ || done_count_ == ended_count_; });
}

bool PieceHasher::has_digest(int piece_no) const
{
    if (piece_no < 1 || piece_no > max_piece_no) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return hashed_[static_cast<std::size_t>(piece_no)];
}

const Sha256Digest& PieceHasher::digest(int piece_no) const
{
    check_order(has_digest(piece_no), "digest of a piece that was not hashed");
    return digests_[static_cast<std::size_t>(piece_no)];
}

PieceDigests PieceHasher::digests(int pieces)
{
    wait();
    PieceDigests list;
    for (int piece_no = 1; piece_no <= pieces; ++piece_no) {
        if (has_digest(piece_no)) list.emplace_back(digest(piece_no));
        else list.emplace_back(std::nullopt);
    }
    return list;
}

void PieceHasher::cancel()
{
    if (stopped_) return;
    stopped_ = true;
    stop_reading_ = true;
    {
        // Notified under the lock, as helgrind wants it (no worker could miss it either way:
        // they test cancelling_ under this lock).
        std::lock_guard<std::mutex> lock(mutex_);
        cancelling_ = true;
        ready_.clear();
        work_ready_.notify_all();
    }
    // A worker in the middle of a chunk finishes that chunk first: at most one chunk's
    // hashing, about a millisecond.
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = nullptr;
    filling_ = nullptr;
    // Files that no worker took are closed here.
    for (const std::unique_ptr<PieceJob>& job : jobs_)
        if (job->fd >= 0) ::close(job->fd);
    jobs_.clear();
    free_.clear();
    chunks_.clear();
}

int PieceHasher::workers_running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
}

}  // namespace zarp
