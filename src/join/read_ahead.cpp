// The join's workers: pieces claimed in order, opened, checked and read through their own
// descriptors into buffers of a shared pool, handed to the main thread in segments; long
// pieces written at their places by their readers and hashed segment by segment by
// whichever worker is free, short ones hashed by their readers.
#include "join/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_appender.h"
#include "os/read_all.h"
#include "recovery/positioned_io.h"

namespace zarp {

namespace {

// The pool: buffers of a megabyte (and a page, so that the bytes can start at the page
// offset they will have in the output), at most this many. What the pool holds is what lets
// the main thread write on while the pieces behind it are still being hashed: a piece's
// SHA-256 runs on one core at about 1.5 GB/s, the writes go faster. README, "Benchmark".
constexpr std::size_t span_bytes = std::size_t{1} << 20;
constexpr std::size_t buffer_bytes = span_bytes + page_size;
constexpr int pool_buffers = 20;
// Kept for the piece the main thread is writing: readers of later pieces never take the last
// of them, so that piece always gets a buffer.
constexpr int front_reserve = 2;
// A piece of at least this much starts in a fresh buffer, at the page offset it will have in
// the output, and is hashed by the workers beside its write; a shorter one is hashed by its
// reader at once and packed after the one before in the same buffer (the output copies it
// through its own buffer anyway).
constexpr std::int64_t long_piece_from = static_cast<std::int64_t>(write_call_size);
// Below this much a join is done by the main thread alone: up to 8 MiB it was faster so,
// at 16 MiB the two were even (README, "Benchmark"). The workers' start, their digests'
// and the pool's first use cost as much as the reading they take over. Many short pieces
// from 8 MiB on are the exception: two workers that open, read and close them leave the
// main thread the writes, and 999 pieces of 8K and of 12K were joined in 0.96 and 0.90 of
// the time so. Below, each piece handed over costs the main thread a wake-up that costs
// more than the piece: 999 pieces of 1K took 0.93 to 0.95 of the time on the main thread
// alone, 999 of 4K 0.80 to 0.97.
constexpr std::int64_t threads_from_bytes = std::int64_t{16} << 20;
constexpr int short_pieces_for_threads = 64;
constexpr std::int64_t short_pieces_threads_from_bytes = std::int64_t{8} << 20;
constexpr int workers_for_short_pieces = 2;
constexpr auto look_interval = std::chrono::milliseconds(33);
// Short pieces of at least run_piece_from bytes are claimed by a worker in runs, as many as
// fit its buffer and at most longest_run, and written by the main thread a run at a time
// (write_run). Tinier ones are cheaper to copy through the output's buffer one by one: runs
// made the join of 999 pieces of 1K slower (README, "Benchmark").
constexpr std::int64_t run_piece_from = std::int64_t{16} << 10;
constexpr std::int64_t longest_run = 64;

}  // namespace

struct ReadAhead::Buffer {
    PageBuffer bytes;
    int holds = 0;  // its reader, and each segment until it is written, and until it is hashed
};

struct ReadAhead::Slot {
    bool open_known = false;
    int open_error = 0;
    Opened kind = Opened::absent;
    FileStatus status;
    Seen seen;  // of an opened piece
    std::vector<Segment> segments;
    std::size_t next_to_write = 0;
    bool ended = false;  // read to its end, or failed: `end` says which
    Chunk end;
    // A long piece's digest travels from worker to worker with its bytes.
    bool long_piece = false;
    bool reserved = false;  // its blocks in the output, for writing ahead
    std::unique_ptr<Sha256> hash;
    std::size_t next_to_hash = 0;
    std::int64_t hashed_bytes = 0;
    bool being_hashed = false;
    bool queued = false;
    bool hashed = false;
    Sha256Digest digest {};
    bool hash_failed = false;  // and `hash_failure` why
    Chunk hash_failure;
};

struct ReadAhead::Reader {
    Sha256 hash;  // of a short piece
    // Waiting for a buffer: given one by the thread that frees it, the lowest piece first.
    std::condition_variable buffer_ready;
    Buffer* granted = nullptr;
    bool no_memory = false;
    Buffer* buffer = nullptr;
    std::size_t used = 0;  // of buffer
    int piece_no = 0;      // the piece being read; 0 between pieces
    bool long_piece = false;
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t done = 0;
};

ReadAhead::ReadAhead(JoinPlan plan)
    : plan_(std::move(plan)), slots_(std::make_unique<std::array<Slot, max_piece_no + 1>>()), most_buffers_(pool_buffers)
{
    last_piece_ = std::clamp(plan_.last_piece, 1, max_piece_no);
    // The workers write through a descriptor of their own, closed only once they have
    // stopped: the main thread closes the output's as soon as the join fails, and that
    // number may then be given to another file while a worker still writes.
    if (plan_.output_fd >= 0) plan_.output_fd = ::fcntl(plan_.output_fd, F_DUPFD_CLOEXEC, 0);
    // As many pieces are read past the one being written as the pool holds: further ahead
    // they would take buffers that the next ones need.
    const std::int64_t pool_bytes = static_cast<std::int64_t>(pool_buffers) * static_cast<std::int64_t>(span_bytes);
    pieces_ahead_ = 1 + static_cast<int>(std::min<std::int64_t>(
                            pool_bytes / std::max<std::int64_t>(plan_.first_status.size, 1), max_piece_no));
    const int workers = join_workers_for(plan_.expected_bytes, plan_.expected_pieces);
    if (workers == 0) return;
    if (plan_.output_fd >= 0) pieces_ahead_ = std::max(pieces_ahead_, 3);
    if (plan_.first_status.size >= run_piece_from && plan_.first_status.size < long_piece_from)
        claim_run_ = static_cast<int>(std::clamp<std::int64_t>(
            static_cast<std::int64_t>(span_bytes) / (plan_.first_status.size + 1), 1, longest_run));
    // The buffers kept for the front piece, and one: made before any reader may take one, so
    // that the piece the main thread writes can always be read, however little memory is
    // left for the rest. Without them the main thread reads alone, a buffer at a time.
    for (int i = 0; i <= front_reserve; ++i) {
        auto made = std::make_unique<Buffer>();
        made->bytes = make_page_buffer(buffer_bytes);
        if (!made->bytes) return;
        free_buffers_.push_back(made.get());
        buffers_.push_back(std::move(made));
    }
    // Each worker's reader is made here, so that a worker allocates nothing before its first
    // piece; the memory that is not there for one is one worker fewer.
    int made = 0;
    try {
        while (made < std::min(workers, WorkerThreads::most)) {
            readers_[static_cast<std::size_t>(made)] = std::make_unique<Reader>();
            ++made;
        }
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread that cannot start is one worker fewer; with none, the main thread reads.
    live_workers_ = made > 0 ? threads_.start(made, &ReadAhead::work, this) : 0;
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_all();
    }
    threads_.join();
    if (main_reader_ && main_reader_->fd >= 0) {
        ::close(main_reader_->fd);
        main_reader_->fd = -1;
    }
    if (!first_fd_taken_ && plan_.first_fd >= 0) ::close(plan_.first_fd);
    first_fd_taken_ = true;
    // Written to, not read: the main thread's descriptor of the same file reports the
    // writeback's failures at its close.
    if (plan_.output_fd >= 0) ::close(plan_.output_fd);
    plan_.output_fd = -1;
    // The buffers go back at once: the checks after the join read their files with buffers
    // of their own, which are these when their sizes agree.
    free_buffers_.clear();
    buffers_.clear();
}

// --- The workers ------------------------------------------------------------------------------

void ReadAhead::work(void* self, int index)
{
    auto& ahead = *static_cast<ReadAhead*>(self);
    ahead.work(*ahead.readers_[static_cast<std::size_t>(index)]);
}

// Each worker hashes what waits to be hashed, else reads the next piece, else waits. Nothing
// but the copy itself can throw here: the memory that runs out where the segments' list or
// the observer of the bytes wanted some. It is the failure of the piece then.
void ReadAhead::work(Reader& reader)
{
    int claimed = 0;
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (hash_some(lock)) continue;
            if (claimable()) {
                // A run of short pieces, one after the other into the same buffer: the main
                // thread then finds them side by side, and lets go of the buffer as soon as it
                // has passed them.
                const int first = next_claim_;
                const int last = std::min({first + claim_run_ - 1, last_piece_, main_at_ + pieces_ahead_});
                next_claim_ = last + 1;
                lock.unlock();
                for (claimed = first; claimed <= last; ++claimed) {
                    begin(claimed, reader);
                    while (step(reader)) {
                    }
                    if (claimed < last && run_given_up(claimed + 1)) break;
                }
                claimed = 0;
                // The next run takes a buffer as any reader does. Going on in this one, it
                // carried a buffer taken for the piece being written to pieces far past it,
                // round the reserve kept for that piece: with a pool that could not grow, all
                // of it came to hold later pieces, and the reader of the one being written
                // waited for ever.
                seal(reader);
                lock.lock();
                continue;
            }
            // An idle worker holds no buffer: the pool may be all there is.
            if (reader.buffer != nullptr) {
                release(reader.buffer);
                reader.buffer = nullptr;
                reader.used = 0;
            }
            workers_wake_.wait(lock);
        }
    } catch (const std::bad_alloc&) {
        give_up_claim(claimed, Chunk::Kind::no_memory, "");
    } catch (const std::exception& error) {
        give_up_claim(claimed, Chunk::Kind::internal, error.what());
    }
    if (reader.fd >= 0) ::close(reader.fd);
    reader.fd = -1;
    seal(reader);
    std::lock_guard<std::mutex> lock(mutex_);
    --live_workers_;
    main_wakes_.notify_one();
}

// With the lock held. Only as many pieces past the one the main thread writes are read as
// the pool holds.
bool ReadAhead::claimable() const { return next_claim_ <= last_piece_ && next_claim_ <= main_at_ + pieces_ahead_; }

// The rest of a worker's run is not read once the join has stopped or ends before it.
bool ReadAhead::run_given_up(int piece_no)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_ || piece_no > last_piece_;
}

// A worker's piece that an exception stopped: the main thread learns it when it gets there.
void ReadAhead::give_up_claim(int piece_no, Chunk::Kind kind, const char* text)
{
    if (piece_no == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
    if (!slot.open_known) {
        slot.open_known = true;
        slot.kind = Opened::opened;
    }
    if (slot.ended) return;
    slot.ended = true;
    slot.end.kind = kind;
    slot.end.error = kind == Chunk::Kind::no_memory ? ENOMEM : 0;
    slot.end.text = text;
    bound_at(piece_no);
    publish(piece_no);
}

// With the lock held: the main thread is told when it waits for this piece.
void ReadAhead::publish(int piece_no)
{
    if (main_waits_for_ == piece_no) main_wakes_.notify_one();
}

// With the lock held: no piece past `piece_no` is read, nor given to the main thread.
void ReadAhead::bound_at(int piece_no)
{
    if (piece_no < last_piece_) last_piece_ = piece_no;
    wake_all();
}

// With the lock held: every waiting worker looks again.
void ReadAhead::wake_all()
{
    for (Reader* reader : waiting_readers_) reader->buffer_ready.notify_one();
    workers_wake_.notify_all();
}

void ReadAhead::begin(int piece_no, Reader& reader)
{
    reader.piece_no = 0;
    Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
    int fd = -1;
    int open_error = 0;
    FileStatus status;
    Seen seen;
    Opened kind = Opened::opened;
    if (piece_no == 1) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd = first_fd_taken_ ? -1 : plan_.first_fd;
            first_fd_taken_ = true;
            status = plan_.first_status;
        }
        struct stat st {};
        if (fd < 0) kind = Opened::absent;
        else if (::fstat(fd, &st) == 0) seen = Seen {true, identity_of(st), version_of(st)};
    } else {
        // O_NONBLOCK opens a FIFO at once, writer or not; on a regular file it changes
        // nothing.
        do {
            fd = ::open(plan_.piece_names[static_cast<std::size_t>(piece_no - 1)].c_str(),
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        struct stat st {};
        if (fd < 0) open_error = errno;
        if (fd < 0) {
            // A socket cannot be opened at all (ENXIO), yet it is there and is no file.
            const bool there = ::stat(plan_.piece_names[static_cast<std::size_t>(piece_no - 1)].c_str(), &st) == 0;
            kind = there && !S_ISREG(st.st_mode) ? Opened::not_regular : Opened::absent;
        } else if (::fstat(fd, &st) != 0) {
            open_error = errno;
            kind = Opened::absent;
        } else if (!S_ISREG(st.st_mode)) {
            // A FIFO or a device has no end that its size promises: it could hold the join
            // forever or fill the disk.
            kind = Opened::not_regular;
        } else if (identity_of(st) == plan_.output) {
            kind = Opened::is_output;
        } else {
            status.size = static_cast<std::int64_t>(st.st_size);
            status.time_stamp = st.st_mtime;
            seen = Seen {true, identity_of(st), version_of(st)};
        }
        if (kind != Opened::opened && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        // Only a file larger than a buffer is worth the hint (it changes nothing for one in
        // the page cache).
        if (fd >= 0 && status.size > static_cast<std::int64_t>(span_bytes))
            (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    std::unique_ptr<Sha256> hash;
    const bool on_worker = main_reader_.get() != &reader;
    const bool long_piece = kind == Opened::opened && on_worker && status.size >= long_piece_from;
    if (long_piece) hash = std::make_unique<Sha256>();
    std::lock_guard<std::mutex> lock(mutex_);
    slot.open_known = true;
    slot.kind = kind;
    slot.status = status;
    slot.seen = seen;
    slot.open_error = open_error;
    if (plan_.output_fd >= 0) confirm_places();
    if (kind == Opened::absent && plan_.past_missing) {
        // Nothing of it to read or hash: it has no digest, and the readers go on.
        slot.hashed = true;
        publish(piece_no);
        return;
    }
    if (kind != Opened::opened) {
        bound_at(piece_no);
        publish(piece_no);
        return;
    }
    slot.long_piece = long_piece;
    slot.hash = std::move(hash);
    reader.piece_no = piece_no;
    reader.long_piece = long_piece;
    reader.fd = fd;
    reader.size = status.size;
    reader.done = 0;
    publish(piece_no);
}

// One read of the reader's piece into its buffer, handed over (and hashed, for a short
// piece). Each read asks for one byte more than the piece should still hold when the buffer
// has room for it: a piece that grew is refused at that read, one that shrank ends early,
// and a piece that fits the buffer is read with one call. False once the piece has ended.
bool ReadAhead::step(Reader& reader)
{
    if (reader.piece_no == 0) return false;
    const std::int64_t remaining = reader.size - reader.done;
    const std::size_t room = reader.buffer != nullptr ? buffer_bytes - reader.used : 0;
    const auto whole = static_cast<std::size_t>(std::min<std::int64_t>(remaining + 1, static_cast<std::int64_t>(span_bytes)));
    const bool needs_fresh =
        reader.buffer == nullptr ||
        // Too little room left for a read worth its call.
        room < std::min(whole, write_call_size) ||
        // A short piece is read whole, with one call.
        (!reader.long_piece && room < whole) ||
        // A long one starts where its bytes lie as they will in the output.
        (reader.done == 0 && reader.long_piece && reader.used > 0);
    if (needs_fresh) {
        seal(reader);
        const std::int64_t output_offset =
            static_cast<std::int64_t>(reader.piece_no - 1) * plan_.first_status.size + reader.done;
        bool no_memory = false;
        if (!take_buffer(reader, output_offset, no_memory)) {
            end_piece(reader, no_memory ? Chunk::Kind::no_memory : Chunk::Kind::end, no_memory ? ENOMEM : 0, -1);
            return false;
        }
    }
    const std::size_t want = std::min(buffer_bytes - reader.used, whole);
    unsigned char* into = reader.buffer->bytes.get() + reader.used;
    // A read short of the byte past the piece's size ends the piece there, without a call
    // to meet the end.
    const ReadResult read = read_file_span(reader.fd, into, want, -1, static_cast<std::size_t>(remaining));
    if (read.failed) {
        end_piece(reader, Chunk::Kind::read_failed, read.error, 0);
        return false;
    }
    if (static_cast<std::int64_t>(read.got) > remaining) {
        end_piece(reader, Chunk::Kind::changed, 0, reader.done + static_cast<std::int64_t>(read.got));
        return false;
    }
    if (read.got > 0) {
        const std::span<const unsigned char> bytes(into, read.got);
        if (!reader.long_piece) {
            reader.hash.update(bytes);
            plan_.observer(reader.piece_no, reader.done, bytes);
        }
        const bool written = reader.long_piece && write_at_place(reader, bytes);
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = (*slots_)[static_cast<std::size_t>(reader.piece_no)];
        slot.segments.push_back(Segment{reader.buffer, reader.used, read.got, reader.done, written});
        // A segment is held until it is written, and a long piece's until it is hashed too,
        // unless its hashing failed.
        const bool to_hash = reader.long_piece && !slot.hash_failed;
        reader.buffer->holds += (written ? 0 : 1) + (to_hash ? 1 : 0);
        if (to_hash) queue_for_hashing(reader.piece_no);
        else if (reader.long_piece) ++slot.next_to_hash;
        publish(reader.piece_no);
    }
    reader.used += read.got;
    reader.done += static_cast<std::int64_t>(read.got);
    if (read.got == want) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_ && reader.piece_no <= last_piece_) return true;
        // The join has stopped before this piece: it is given up.
        ::close(reader.fd);
        reader.fd = -1;
        reader.piece_no = 0;
        return false;
    }
    // The file ended: where its size says, or earlier.
    if (reader.done < reader.size) end_piece(reader, Chunk::Kind::changed, 0, reader.done);
    else end_piece(reader, Chunk::Kind::end, 0, 0);
    return false;
}

// Without the lock: the reader of a long piece writes the bytes it has just read at their
// place in the output, while they are still in its processor's cache, when that place is
// known. The main thread's copy of the same bytes, read from another processor's cache, was
// what bounded the join: 1 GiB took 0.35 s with the main thread writing every byte and 0.27 s
// so (medians of 7 alternating runs). The workers take turns (output_lock_): left to queue on
// the file's lock in the kernel, they spun there, and the join took 0.22 s but a sixth to a
// third more processor time. False when the main thread is to write them: their place is not
// known, or a write here failed (the main thread then writes every byte in order, and so meets
// the failure itself).
bool ReadAhead::write_at_place(const Reader& reader, std::span<const unsigned char> bytes)
{
    std::int64_t start = 0;
    std::int64_t reserve = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (plan_.output_fd < 0 || write_ahead_failed_ || !place_known(reader.piece_no, start)) return false;
        Slot& slot = (*slots_)[static_cast<std::size_t>(reader.piece_no)];
        reserve = slot.reserved ? 0 : reader.size;
        slot.reserved = true;
    }
    if (put_at_place(bytes, start + reader.done, start, reserve)) return true;
    const std::lock_guard<std::mutex> lock(mutex_);
    write_ahead_failed_ = true;
    return false;
}

// Without the lock: `bytes` written at `at` in the output, the blocks of the `reserve` bytes
// from `reserve_from` reserved first (a piece's at its first write, as the stream reserves
// those of its writes: ext4 otherwise reserves every page of a write one by one). Every write
// at a place takes its turn on output_lock_. True when every byte reached the file.
bool ReadAhead::put_at_place(std::span<const unsigned char> bytes, std::int64_t at, std::int64_t reserve_from,
                             std::int64_t reserve)
{
    const std::lock_guard<std::mutex> turn(output_lock_);
    if (reserve > 0) (void)::fallocate(plan_.output_fd, FALLOC_FL_KEEP_SIZE, reserve_from, reserve);
    const PositionedResult put = pwrite_all(plan_.output_fd, bytes, static_cast<std::uint64_t>(at));
    return put.ok() && put.done == bytes.size();
}

// With the lock held, after a piece's open became known: how far the pieces from 1 on are
// open and of piece 1's size, so that the places of the pieces after them are known.
void ReadAhead::confirm_places()
{
    while (confirmed_through_ < last_piece_) {
        const Slot& slot = (*slots_)[static_cast<std::size_t>(confirmed_through_ + 1)];
        if (!slot.open_known || slot.kind != Opened::opened || slot.status.size != plan_.first_status.size) break;
        ++confirmed_through_;
    }
}

// With the lock held: where piece `piece_no` lies in the output, when that is known. With
// recovery pieces every piece has the place the package gives it (a lost one is filled in
// later), and a piece of the length the package gives it may be written there; without,
// its place is known once the pieces before it are all of piece 1's size.
bool ReadAhead::place_known(int piece_no, std::int64_t& start) const
{
    if (plan_.piece_places > 0) {
        const Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
        start = static_cast<std::int64_t>(piece_no - 1) * plan_.piece_places;
        const std::int64_t length = std::min(plan_.piece_places, plan_.expected_bytes - start);
        return slot.open_known && slot.kind == Opened::opened && slot.status.size == length;
    }
    start = static_cast<std::int64_t>(piece_no - 1) * plan_.first_status.size;
    return piece_no <= confirmed_through_ + 1;
}

// Ends the reader's piece: its file closed, its end or failure made known. A `delivered` of
// -1 is a piece given up because the join stops before it, which no one waits for, or one
// for which no buffer could be had.
void ReadAhead::end_piece(Reader& reader, Chunk::Kind kind, int error, std::int64_t delivered)
{
    // Only read from: its close cannot lose anything.
    if (reader.fd >= 0) ::close(reader.fd);
    reader.fd = -1;
    const int piece_no = reader.piece_no;
    reader.piece_no = 0;
    Sha256Digest digest {};
    if (!reader.long_piece) digest = reader.hash.finish();
    // The next piece does not share a long one's buffer.
    if (reader.long_piece) seal(reader);
    if (kind == Chunk::Kind::end && delivered < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
    slot.ended = true;
    slot.end.kind = kind;
    slot.end.error = error;
    slot.end.delivered = delivered;
    if (kind != Chunk::Kind::end) {
        bound_at(piece_no);
    } else if (!slot.long_piece) {
        slot.digest = digest;
        slot.hashed = true;
        if (main_waits_for_ == -1) main_wakes_.notify_one();
    } else {
        // Its last bytes may be hashed already: a worker still has to take its digest.
        queue_for_hashing(piece_no);
    }
    publish(piece_no);
}

// --- Hashing beside the write -----------------------------------------------------------------

// With the lock held: a long piece has bytes to hash, or has ended.
void ReadAhead::queue_for_hashing(int piece_no)
{
    Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
    if (slot.being_hashed || slot.queued || slot.hashed) return;
    slot.queued = true;
    to_hash_.push_back(piece_no);
    workers_wake_.notify_one();
    // A worker that waits for a buffer hashes meanwhile: the buffers wait for the hashing.
    if (!waiting_readers_.empty()) waiting_readers_.front()->buffer_ready.notify_one();
}

// With the lock held, which is let go while hashing: the segments of the first long piece
// that waits, in order; its digest once it has ended and all of them are hashed. False when
// no piece waits.
bool ReadAhead::hash_some(std::unique_lock<std::mutex>& lock)
{
    while (!to_hash_.empty()) {
        const int piece_no = to_hash_.front();
        to_hash_.pop_front();
        Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
        slot.queued = false;
        if (slot.being_hashed || slot.hashed) continue;
        slot.being_hashed = true;
        while (slot.next_to_hash < slot.segments.size()) {
            const Segment segment = slot.segments[slot.next_to_hash];
            const std::int64_t offset = slot.hashed_bytes;
            lock.unlock();
            const std::span<const unsigned char> bytes(segment.buffer->bytes.get() + segment.offset, segment.length);
            bool hashed = hash_segment(slot, piece_no, offset, bytes);
            lock.lock();
            ++slot.next_to_hash;
            slot.hashed_bytes += static_cast<std::int64_t>(segment.length);
            release(segment.buffer);
            if (!hashed) break;
        }
        if (slot.hash_failed) {
            // The piece has no digest: its remaining segments go back unhashed.
            while (slot.next_to_hash < slot.segments.size()) release(slot.segments[slot.next_to_hash++].buffer);
            slot.hashed = true;
            if (main_waits_for_ == -1) main_wakes_.notify_one();
        } else if (slot.ended && slot.end.kind == Chunk::Kind::end) {
            lock.unlock();
            const bool finished = hash_segment(slot, piece_no, -1, {});
            lock.lock();
            slot.hashed = true;
            if (!finished) slot.hash_failed = true;
            if (main_waits_for_ == -1) main_wakes_.notify_one();
        }
        slot.being_hashed = false;
        return true;
    }
    return false;
}

// Without the lock: one segment of a long piece through its digest and the observer, or (an
// `offset` of -1) its digest taken. False when that ran out of memory or threw otherwise:
// the piece's failure then, in its slot.
bool ReadAhead::hash_segment(Slot& slot, int piece_no, std::int64_t offset, std::span<const unsigned char> bytes)
{
    Chunk failure;
    try {
        if (offset < 0) {
            const Sha256Digest digest = slot.hash->finish();
            std::lock_guard<std::mutex> lock(mutex_);
            slot.digest = digest;
        } else {
            slot.hash->update(bytes);
            plan_.observer(piece_no, offset, bytes);
        }
        return true;
    } catch (const std::bad_alloc&) {
        failure.kind = Chunk::Kind::no_memory;
        failure.error = ENOMEM;
    } catch (const std::exception& error) {
        failure.kind = Chunk::Kind::internal;
        failure.text = error.what();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    slot.hash_failed = true;
    slot.hash_failure = failure;
    return false;
}

// --- The pool ---------------------------------------------------------------------------------

// With the lock held: a buffer for a reader of `piece_no` now, a free one or a new one, or
// nullptr when it must wait. Readers of pieces past the one the main thread writes never
// take the last front_reserve of them. `no_memory` when not even one buffer can be had.
ReadAhead::Buffer* ReadAhead::buffer_for(int piece_no, bool& no_memory)
{
    const int keep = piece_no <= main_at_ ? 0 : front_reserve;
    if (static_cast<int>(free_buffers_.size()) > keep) {
        Buffer* buffer = free_buffers_.back();
        free_buffers_.pop_back();
        return buffer;
    }
    if (static_cast<int>(buffers_.size()) >= most_buffers_ - keep) return nullptr;
    auto made = std::make_unique<Buffer>();
    made->bytes = make_page_buffer(buffer_bytes);
    if (!made->bytes) {
        // The buffers there are go round (with workers, at least the front's and one); without
        // any, no piece can be read.
        if (buffers_.empty()) no_memory = true;
        most_buffers_ = static_cast<int>(buffers_.size());
        return nullptr;
    }
    buffers_.push_back(std::move(made));
    return buffers_.back().get();
}

// With the lock held: buffers go to the waiting readers of the lowest pieces first, as far
// as there are any for them.
void ReadAhead::grant_waiting()
{
    while (!waiting_readers_.empty()) {
        auto lowest = std::min_element(waiting_readers_.begin(), waiting_readers_.end(),
                                       [](const Reader* a, const Reader* b) { return a->piece_no < b->piece_no; });
        Reader& reader = **lowest;
        bool no_memory = false;
        Buffer* buffer = buffer_for(reader.piece_no, no_memory);
        if (buffer == nullptr && !no_memory) return;
        reader.granted = buffer;
        reader.no_memory = no_memory;
        waiting_readers_.erase(lowest);
        reader.buffer_ready.notify_one();
    }
}

// A buffer for the reader's piece, its bytes to start at the page offset `output_offset` has.
// While it waits, the worker hashes what waits to be hashed. False when the join stops
// before the piece, or (`no_memory`) when not even one buffer can be had.
bool ReadAhead::take_buffer(Reader& reader, std::int64_t output_offset, bool& no_memory)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto given_up = [&] { return stopping_ || reader.piece_no > last_piece_; };
    Buffer* buffer = nullptr;
    for (;;) {
        if (given_up()) return false;
        // The lowest pieces first: none is taken past a reader of a lower one that waits.
        const bool lower_waits = std::any_of(waiting_readers_.begin(), waiting_readers_.end(),
                                             [&](const Reader* other) { return other->piece_no < reader.piece_no; });
        if (!lower_waits) buffer = buffer_for(reader.piece_no, no_memory);
        if (buffer != nullptr) break;
        if (no_memory) return false;
        if (main_reader_.get() != &reader && hash_some(lock)) continue;
        reader.granted = nullptr;
        reader.no_memory = false;
        waiting_readers_.push_back(&reader);
        reader.buffer_ready.wait(lock, [&] {
            return reader.granted != nullptr || reader.no_memory || given_up() ||
                   (!to_hash_.empty() && main_reader_.get() != &reader);
        });
        std::erase(waiting_readers_, &reader);
        buffer = reader.granted;
        no_memory = reader.no_memory;
        reader.granted = nullptr;
        if (buffer != nullptr || no_memory) break;
    }
    if (buffer == nullptr) return false;
    if (given_up()) {
        free_buffers_.push_back(buffer);
        grant_waiting();
        return false;
    }
    buffer->holds = 1;
    reader.buffer = buffer;
    reader.used = static_cast<std::size_t>(output_offset % static_cast<std::int64_t>(page_size));
    return true;
}

// The reader lets go of its buffer: it goes back once its segments are written and hashed.
void ReadAhead::seal(Reader& reader)
{
    if (reader.buffer == nullptr) return;
    Buffer* buffer = reader.buffer;
    reader.buffer = nullptr;
    reader.used = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    release(buffer);
}

// With the lock held.
void ReadAhead::release(Buffer* buffer)
{
    if (--buffer->holds > 0) return;
    free_buffers_.push_back(buffer);
    grant_waiting();
}

// --- The main thread --------------------------------------------------------------------------

// With no worker left: the main thread reads, and hashes, itself.
ReadAhead::Reader& ReadAhead::main_reader()
{
    if (!main_reader_) main_reader_ = std::make_unique<Reader>();
    return *main_reader_;
}

ReadAhead::Opening ReadAhead::opening(int piece_no)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
    while (!slot.open_known) {
        if (live_workers_ == 0 || stopping_) {
            lock.unlock();
            Reader& reader = main_reader();
            if (reader.piece_no == 0 && !slot.open_known) begin(piece_no, reader);
            lock.lock();
            continue;
        }
        main_waits(lock, piece_no);
    }
    return Opening{slot.kind, slot.status, slot.open_error};
}

// With the lock held, let go of while writing: instead of waiting, the main thread writes
// one segment that is read of a piece after its own into the output, at its place, and lets
// go of its buffer for the write, so that the readers go on (the readers of long pieces
// write theirs themselves where they can: write_at_place). True when it wrote one.
bool ReadAhead::write_ahead(std::unique_lock<std::mutex>& lock)
{
    if (plan_.output_fd < 0 || write_ahead_failed_) return false;
    const int last = std::min(last_piece_, main_at_ + pieces_ahead_);
    for (int piece_no = main_at_ + 1; piece_no <= last; ++piece_no) {
        Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
        std::int64_t start = 0;
        // A short piece goes through the output's buffer with its neighbours: a call of its
        // own to reserve it and one to write it would cost more than the wait.
        if (!place_known(piece_no, start) || slot.status.size < long_piece_from) continue;
        for (std::size_t i = slot.next_to_write; i < slot.segments.size(); ++i) {
            if (slot.segments[i].written_ahead) continue;
            // The readers may add segments meanwhile: the list is looked up again after.
            const Segment segment = slot.segments[i];
            const std::int64_t reserve = slot.reserved ? 0 : slot.status.size;
            slot.reserved = true;
            lock.unlock();
            const bool written =
                put_at_place({segment.buffer->bytes.get() + segment.offset, segment.length}, start + segment.at, start, reserve);
            lock.lock();
            if (!written) {
                write_ahead_failed_ = true;
                return false;
            }
            slot.segments[i].written_ahead = true;
            release(segment.buffer);
            return true;
        }
    }
    return false;
}

// With the lock held, let go of while writing: a short piece that is read whole and the
// ones after it that lie right behind it in the same buffer, read whole too and with their
// places known, are written at their places with one call, so that their bytes are not
// copied through the output's buffer (a seventh of the main thread's time for 999 pieces of
// 64K). The main thread then only moves the output past each of them. True when it wrote.
bool ReadAhead::write_run(std::unique_lock<std::mutex>& lock, int piece_no)
{
    if (plan_.output_fd < 0 || write_ahead_failed_) return false;
    std::int64_t start = 0;
    const auto whole_short_piece = [&](int n) -> const Segment* {
        const Slot& slot = (*slots_)[static_cast<std::size_t>(n)];
        if (!slot.ended || slot.end.kind != Chunk::Kind::end || slot.long_piece || slot.segments.size() != 1 ||
            slot.next_to_write != 0 || slot.segments[0].written_ahead)
            return nullptr;
        return &slot.segments[0];
    };
    const Segment* first = whole_short_piece(piece_no);
    if (claim_run_ == 1 || first == nullptr || !place_known(piece_no, start)) return false;
    Buffer* buffer = first->buffer;
    std::size_t end = first->offset + first->length;
    int last = piece_no;
    const int bound = std::min(last_piece_, main_at_ + pieces_ahead_);
    for (int n = piece_no + 1; n <= bound && end - first->offset < span_bytes; ++n) {
        const Segment* next = whole_short_piece(n);
        std::int64_t place = 0;
        if (next == nullptr || next->buffer != buffer || next->offset != end || !place_known(n, place)) break;
        end += next->length;
        last = n;
    }
    if (last == piece_no) return false;
    const std::span<const unsigned char> bytes(buffer->bytes.get() + first->offset, end - first->offset);
    // The run's segments stay: their pieces are read whole, and their buffer is held by them.
    lock.unlock();
    const bool written = put_at_place(bytes, start, start, static_cast<std::int64_t>(bytes.size()));
    lock.lock();
    if (!written) {
        // The main thread writes every byte in order from now on, and so meets the failure.
        write_ahead_failed_ = true;
        return false;
    }
    for (int n = piece_no; n <= last; ++n) {
        Slot& slot = (*slots_)[static_cast<std::size_t>(n)];
        slot.segments[0].written_ahead = true;
        slot.reserved = true;
        release(buffer);
    }
    return true;
}

// With `lock` held: the main thread waits a look interval for the workers (for piece `what`,
// or -1 for the digests), and keeps the screen up when nothing came meanwhile.
void ReadAhead::main_waits(std::unique_lock<std::mutex>& lock, int what)
{
    if (write_ahead(lock)) return;
    main_waits_for_ = what;
    const bool woken = main_wakes_.wait_for(lock, look_interval) == std::cv_status::no_timeout;
    main_waits_for_ = 0;
    if (!woken && plan_.while_waiting != nullptr) {
        lock.unlock();
        plan_.while_waiting();
        lock.lock();
    }
}

void ReadAhead::skip(int piece_no)
{
    std::lock_guard<std::mutex> lock(mutex_);
    main_at_ = piece_no + 1;
    grant_waiting();
    wake_all();
}

ReadAhead::Chunk ReadAhead::next(int piece_no)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (main_at_ != piece_no) {
        main_at_ = piece_no;
        // Its reader may wait for a buffer that only the front piece may take, and readers
        // may claim pieces further on.
        grant_waiting();
        if (claimable()) workers_wake_.notify_all();
    }
    Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
    for (;;) {
        if (slot.next_to_write < slot.segments.size()) {
            (void)write_run(lock, piece_no);
            const Segment segment = slot.segments[slot.next_to_write++];
            Chunk chunk;
            chunk.kind = Chunk::Kind::bytes;
            if (segment.written_ahead) {
                chunk.written_ahead = segment.length;
                return chunk;
            }
            chunk.bytes = std::span<const unsigned char>(segment.buffer->bytes.get() + segment.offset, segment.length);
            chunk.from_ = segment.buffer;
            return chunk;
        }
        if (slot.ended) return slot.end;
        if (live_workers_ == 0 || stopping_) {
            lock.unlock();
            Reader& reader = main_reader();
            // Piece 1, which no worker took: the main thread reads it from its start.
            if (reader.piece_no != piece_no && !slot.open_known) begin(piece_no, reader);
            if (!step(reader)) seal(reader);
            lock.lock();
            continue;
        }
        main_waits(lock, piece_no);
    }
}

void ReadAhead::done(const Chunk& chunk)
{
    if (chunk.from_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    release(static_cast<Buffer*>(chunk.from_));
}

ReadAhead::Digests ReadAhead::digests(int pieces)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // No piece past the last joined is read from now on.
    if (pieces < last_piece_) bound_at(std::max(pieces, 1));
    Digests result;
    result.digests.resize(static_cast<std::size_t>(std::max(pieces, 0)));
    for (;;) {
        int waiting = 0;
        for (int piece_no = 1; piece_no <= pieces; ++piece_no) {
            const Slot& slot = (*slots_)[static_cast<std::size_t>(piece_no)];
            if (!slot.hashed) {
                ++waiting;
            } else if (slot.hash_failed) {
                if (result.failed_piece == 0) {
                    result.failed_piece = piece_no;
                    result.failure = slot.hash_failure;
                }
            } else {
                result.digests[static_cast<std::size_t>(piece_no - 1)] = slot.digest;
            }
        }
        if (waiting == 0) return result;
        result.failed_piece = 0;
        // With no worker left, the main thread hashes what is left; a piece no one can hash
        // any more has no digest.
        if (live_workers_ == 0 || stopping_) {
            if (!hash_some(lock)) return result;
            continue;
        }
        main_waits(lock, -1);
    }
}

std::vector<ReadAhead::Seen> ReadAhead::seen(int pieces) const
{
    std::vector<Seen> all(static_cast<std::size_t>(std::clamp(pieces, 0, max_piece_no)));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Slot& slot = (*slots_)[i + 1];
        if (slot.open_known && slot.kind == Opened::opened) all[i] = slot.seen;
    }
    return all;
}

int join_workers_for(std::int64_t expected_bytes, int expected_pieces)
{
    const int most = std::min(usable_processors(), WorkerThreads::most);
    if (expected_bytes < 0 || expected_bytes >= threads_from_bytes) return most;
    if (expected_pieces >= short_pieces_for_threads && expected_bytes >= short_pieces_threads_from_bytes)
        return std::min(most, workers_for_short_pieces);
    return 0;
}

}  // namespace zarp
