// The cut's workers and the main thread's part: claiming the pieces of a regular source,
// feeding a stream's buffers to the pieces' jobs, and settling the folder after a failure.
#include "split/cut_workers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <thread>

#include "os/numbered_files.h"
#include "os/page_buffer.h"
#include "os/read_all.h"
#include "os/worker_threads.h"
#include "run/package_names.h"
#include "split/piece_output.h"

namespace zarp {

namespace {

// A regular source is read in spans of this size, each hashed and then written in calls of
// write_call_size: large enough that the calls cost nothing, small enough that eight
// workers' buffers stay within a few megabytes.
constexpr std::size_t file_span_bytes = std::size_t{1} << 20;
// A stream is read into buffers of this size (a pipe brings up to its whole buffer, which
// the cut widens to 1 MiB); each is handed on in one or more slices, one a piece.
constexpr std::size_t stream_buffer_bytes = std::size_t{1} << 20;
constexpr int stream_buffer_count = 16;
// A piece of at least this much gets its blocks reserved at once (see FileAppender).
constexpr std::int64_t reserve_at_least = std::int64_t{512} << 10;
// Below this much a regular source is cut by the main thread alone: at 2 MiB the workers
// were even with it, from 4 MiB on faster (README, "Benchmark"). A stream is cut by the
// main thread until it has delivered as much. Many short pieces are the exception: the
// workers create, write and close them beside each other, and 999 pieces of 1K took a
// quarter less time so.
constexpr std::int64_t threads_from_bytes = std::int64_t{4} << 20;
constexpr int short_pieces_for_threads = 64;
// How often the main thread looks at the workers' progress while it waits: the live
// screen's drawing interval.
constexpr auto look_interval = std::chrono::milliseconds(33);

// A buffer of the stream, shared by the slices cut from it; back in the pool once the last
// of them is written.
struct StreamBuffer {
    PageBuffer bytes;
    int slices = 0;
};

struct Slice {
    StreamBuffer* buffer = nullptr;
    std::size_t offset = 0;
    std::size_t length = 0;
};

// One piece of a stream: the slices the main thread has read for it, in order.
struct PieceJob {
    int piece_no = 0;
    std::deque<Slice> slices;
    bool ended = false;  // no more slices will come
};

class StreamPiece;

// What a worker needs, made by the main thread before the worker starts: its digest object
// and, for a regular source, its buffer. A worker allocates nothing of its own.
struct WorkerState {
    Sha256 hash;
    PageBuffer buffer;
};

class Cut {
public:
    Cut(const CutPlan& plan, const CutScreen& screen)
        : plan_(plan), screen_(screen), files_(plan.source),
          digests_(plan.stream ? static_cast<std::size_t>(max_piece_no) : plan.piece_names.size()),
          most_workers_(std::min(usable_processors(), WorkerThreads::most))
    {
    }

    // However the cut ended (an exception on the main thread too): no worker outlives it.
    ~Cut()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            feed_done_ = true;
            stop_above_.store(0);
            workers_wake_.notify_all();
        }
        threads_.join();
    }
    Cut(const Cut&) = delete;
    Cut& operator=(const Cut&) = delete;

    CutResult run();

private:
    friend class StreamPiece;

    // --- shared state ------------------------------------------------------------------
    void fail(const CutFailure& failure, bool at_the_source = false);
    bool stopped_before(int piece_no) const { return piece_no > stop_above_.load(std::memory_order_relaxed); }
    void count_written(std::size_t bytes) { written_.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed); }
    void mark_opened(int piece_no);
    void announce_opened();
    void report_progress();
    void wait_for_workers();

    static void work(void* self, int index);
    void work(WorkerState& state);
    std::unique_ptr<WorkerState> make_state() const;

    // --- a regular source ----------------------------------------------------------------
    int claim_piece();
    void cut_range(int piece_no, Sha256& hash, const PageBuffer& buffer);
    void cut_file();
    void refuse_growth();

    // --- a stream ------------------------------------------------------------------------
    void cut_stream();
    StreamBuffer* take_buffer();
    void release(StreamBuffer* buffer);
    PieceJob* take_job();
    void cut_job(PieceJob& job, Sha256& hash);
    void hand_to_workers(PieceJob& job);
    void new_job();
    bool feed(std::span<unsigned char> bytes, StreamBuffer* buffer, std::size_t at);
    void cut_queued_jobs_here(Sha256& hash);

    const CutPlan& plan_;
    const CutScreen& screen_;
    FilesOfThisCut files_;
    PieceDigests digests_;
    WorkerThreads threads_;
    std::array<std::unique_ptr<WorkerState>, WorkerThreads::most> states_;
    const int most_workers_;
    const std::thread::id main_thread_ = std::this_thread::get_id();
    bool on_main() const { return std::this_thread::get_id() == main_thread_; }

    std::mutex mutex_;
    std::condition_variable main_wakes_;
    std::condition_variable workers_wake_;
    CutFailure failure_;        // the lowest-ranked failure so far
    int failure_rank_ = INT_MAX;
    std::atomic<int> stop_above_ {INT_MAX};
    std::atomic<std::int64_t> written_ {0};
    std::array<std::atomic<bool>, max_piece_no + 1> opened_ {};
    int announced_ = 0;         // main thread: pieces announced so far
    int busy_workers_ = 0;      // started and not yet returned
    int idle_workers_ = 0;      // stream: waiting for a job

    int claims_ = 0;            // a regular source: the pieces claimed so far
    bool short_last_first_ = false;  // the short last piece is claimed before piece 1
    int pieces_ = 0;

    std::deque<PieceJob> jobs_;            // a stream's pieces, in order; stable addresses
    std::deque<PieceJob*> ready_;          // not yet taken by a worker
    std::vector<std::unique_ptr<StreamBuffer>> buffers_;
    std::vector<StreamBuffer*> free_buffers_;
    int most_stream_buffers_ = stream_buffer_count;
    bool main_waits_for_buffer_ = false;
    bool feed_done_ = false;
    // The main thread's, reading the stream.
    std::int64_t bytes_read_ = 0;
    std::int64_t in_piece_ = 0;                // bytes handed to the last piece
    // The pieces up to this one are cut by the main thread: every one until the stream has
    // delivered threads_from_bytes, and every one when no worker can start.
    int cut_here_up_to_ = max_piece_no;
    bool no_threads_ = false;
    std::size_t next_job_here_ = 0;            // the piece being cut here
    std::unique_ptr<StreamPiece> piece_here_;
};

// A failure's place in the order of the cut: the lowest piece first, and of one piece what
// its own thread met before what the reader of the stream met after it.
int rank_of(const CutFailure& failure, bool at_the_source) { return failure.piece_no * 2 + (at_the_source ? 1 : 0); }

void Cut::fail(const CutFailure& failure, bool at_the_source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int rank = rank_of(failure, at_the_source);
    if (rank < failure_rank_) {
        failure_rank_ = rank;
        failure_ = failure;
    }
    // Pieces above it are given up; its own piece has stopped, or (a failed read of the
    // stream) has all its bytes and is finished.
    if (failure.piece_no < stop_above_.load()) stop_above_.store(failure.piece_no);
    main_wakes_.notify_one();
    workers_wake_.notify_all();
}

// The main thread announces a piece it opened itself at once, with the bytes before it
// counted; the workers' pieces when it next looks.
void Cut::mark_opened(int piece_no)
{
    opened_[static_cast<std::size_t>(piece_no)].store(true, std::memory_order_release);
    if (!on_main()) return;
    report_progress();
    announce_opened();
}

// None above the lowest piece that failed: those go.
void Cut::announce_opened()
{
    while (announced_ < max_piece_no && announced_ < stop_above_.load() &&
           opened_[static_cast<std::size_t>(announced_ + 1)].load(std::memory_order_acquire)) {
        ++announced_;
        if (screen_.piece_opened != nullptr) screen_.piece_opened(announced_);
    }
}

void Cut::report_progress()
{
    const std::int64_t written = written_.load(std::memory_order_relaxed);
    if (screen_.progress != nullptr) screen_.progress(written, plan_.stream ? bytes_read_ : written);
}

// Waits for every worker to return, showing what they have done at the screen's pace.
void Cut::wait_for_workers()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (busy_workers_ > 0) {
        main_wakes_.wait_for(lock, look_interval);
        lock.unlock();
        announce_opened();
        report_progress();
        lock.lock();
    }
    lock.unlock();
    threads_.join();
}

void Cut::work(void* self, int index)
{
    auto& cut = *static_cast<Cut*>(self);
    cut.work(*cut.states_[static_cast<std::size_t>(index)]);
}

// Nothing but the copy itself can throw here: the memory that runs out where the digest or
// the observer of the bytes wanted some. It is the failure of the piece then.
void Cut::work(WorkerState& state)
{
    int piece_no = 0;
    try {
        if (plan_.stream) {
            while (PieceJob* job = take_job()) {
                piece_no = job->piece_no;
                cut_job(*job, state.hash);
            }
        } else {
            while ((piece_no = claim_piece()) != 0) cut_range(piece_no, state.hash, state.buffer);
        }
    } catch (const std::bad_alloc&) {
        fail(CutFailure{CutFailure::Kind::no_memory, std::max(piece_no, 1), ENOMEM, 0, {}, {}});
    } catch (const std::exception& error) {
        fail(CutFailure{CutFailure::Kind::internal, std::max(piece_no, 1), 0, 0, error.what(), {}});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_workers_;
    main_wakes_.notify_one();
}

// Main thread: a worker's state, or none without the memory for it.
std::unique_ptr<WorkerState> Cut::make_state() const
{
    try {
        auto state = std::make_unique<WorkerState>();
        if (!plan_.stream) {
            state->buffer = make_page_buffer(file_span_bytes);
            if (!state->buffer) return nullptr;
        }
        return state;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// --- A regular source ------------------------------------------------------------------------

// With recovery pieces a short last piece goes first: the parity is final only where every
// piece of its group has come, and the short piece, left to the end, would hold all of it
// back until the last round of pieces (see RecoveryStream).
int Cut::claim_piece()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (claims_ >= pieces_) return 0;
    // The order 1, 2, ..., or pieces_, 1, 2, ... with the short piece first.
    const int piece_no = short_last_first_ ? (claims_ + pieces_ - 1) % pieces_ + 1 : claims_ + 1;
    if (stopped_before(piece_no)) return 0;
    ++claims_;
    return piece_no;
}

// Piece `piece_no`'s range of the source, read with pread(2) into `buffer`, hashed and
// written from there. The piece is made at the first read that brings a byte for it (or, for
// the one piece of an empty source, at once). No read goes past the range: bytes a source
// grew by never reach a piece.
void Cut::cut_range(int piece_no, Sha256& hash, const PageBuffer& buffer)
{
    const std::int64_t start = static_cast<std::int64_t>(piece_no - 1) * plan_.piece_bytes;
    const std::int64_t length = std::min(plan_.piece_bytes, plan_.source_size - start);
    PieceOutput output(hash);
    CutFailure failure;
    bool opened = false;
    std::int64_t done = 0;
    for (;;) {
        // A lower piece failed: this one is given up, and goes.
        if (stopped_before(piece_no)) return;
        const auto span = static_cast<std::size_t>(std::min<std::int64_t>(length - done, file_span_bytes));
        const ReadResult read =
            span == 0 ? ReadResult {} : read_file_span(plan_.source_fd, buffer.get(), span, static_cast<off_t>(start + done));
        if (read.failed) return fail(CutFailure{CutFailure::Kind::read, piece_no, read.error, 0, {}, {}});
        // The source ended early: it was cut short while it was read.
        const bool short_read = read.got < span;
        if (!opened && (read.got > 0 || length == 0)) {
            if (!output.open(piece_no, plan_.piece_names[static_cast<std::size_t>(piece_no - 1)], length,
                             length <= write_over_longest, files_, failure))
                return fail(failure);
            opened = true;
            mark_opened(piece_no);
            if (length >= reserve_at_least) output.reserve(length);
        }
        if (read.got > 0) {
            const std::span<const unsigned char> bytes(buffer.get(), read.got);
            plan_.observer(piece_no, done, bytes);
            if (!output.add(bytes, failure)) return fail(failure);
            count_written(read.got);
            done += static_cast<std::int64_t>(read.got);
            if (on_main()) report_progress();
        }
        if (short_read) return fail(CutFailure{CutFailure::Kind::source_changed, piece_no, 0, start + done, {}, {}});
        if (done == length) break;
    }
    Sha256Digest digest {};
    if (!output.finish(digest, failure)) return fail(failure);
    digests_[static_cast<std::size_t>(piece_no - 1)] = digest;
}

void Cut::cut_file()
{
    pieces_ = static_cast<int>(plan_.piece_names.size());
    short_last_first_ = plan_.observer.observe != nullptr && pieces_ > 1 && plan_.source_size % plan_.piece_bytes != 0;
    if (screen_.began != nullptr) screen_.began();
    int workers = 0;
    while (workers < std::min(cut_workers_for(plan_.source_size, pieces_), pieces_)) {
        states_[static_cast<std::size_t>(workers)] = make_state();
        if (!states_[static_cast<std::size_t>(workers)]) break;
        ++workers;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_workers_ = workers;
    }
    const int started = workers > 0 ? threads_.start(workers, &Cut::work, this) : 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_workers_ -= workers - started;
    }
    if (started > 0) {
        wait_for_workers();
        announce_opened();
    } else {
        // No thread could start, or none is worth it: the same work, here, with a worker's
        // state when one was made for a thread that then could not start (under ulimit -v
        // the thread's stack took the room a second state needed).
        const std::unique_ptr<WorkerState> state = workers > 0 ? std::move(states_[0]) : make_state();
        if (!state) return fail(CutFailure{CutFailure::Kind::no_memory, 1, ENOMEM, 0, {}, {}});
        while (const int piece_no = claim_piece()) cut_range(piece_no, state->hash, state->buffer);
    }
    if (stop_above_.load() == INT_MAX) refuse_growth();
}

// Once every piece is whole: a source that holds more than its size now grew while it was cut,
// also after its last range was read, and is refused, as one that delivers a byte past its
// size. So is one written to in place since it was opened (its version changed): its pieces
// were read at different times and may hold neither the old file nor the new one; all its
// bytes were read, which is what the failure tells.
void Cut::refuse_growth()
{
    unsigned char probe = 0;
    const ReadResult read = read_file_span(plan_.source_fd, &probe, 1, static_cast<off_t>(plan_.source_size));
    if (read.failed) return fail(CutFailure{CutFailure::Kind::read, pieces_, read.error, 0, {}, {}});
    if (read.got > 0) return fail(CutFailure{CutFailure::Kind::source_changed, pieces_, 0, plan_.source_size + 1, {}, {}});
    FileVersion now;
    if (!query_open_file_version(plan_.source_fd, now))
        return fail(CutFailure{CutFailure::Kind::read, pieces_, errno, 0, {}, {}});
    if (written_between(plan_.source_version, now))
        fail(CutFailure{CutFailure::Kind::source_changed, pieces_, 0, plan_.source_size, {}, {}});
}

CutResult Cut::run()
{
    track_numbered_files(plan_.piece_names);
    if (plan_.stream) cut_stream();
    else cut_file();

    CutResult result;
    result.pieces = plan_.stream ? static_cast<int>(jobs_.size()) : pieces_;
    result.bytes_read = plan_.stream ? bytes_read_ : written_.load();
    if (failure_) {
        remove_numbered_files_above(failure_.piece_no);
        result.failure = failure_;
        // The screen shows the piece the cut stopped at, as one that cut a piece at a time
        // would, not the last of those written beside it that went.
        if (failure_.piece_no < announced_ && screen_.piece_opened != nullptr) screen_.piece_opened(failure_.piece_no);
    } else {
        // What comes after the copy (the recovery pieces, the checksum file) may still be
        // stopped: its stop line then names these pieces as written.
        forget_numbered_files(result.pieces);
        result.identities = files_.pieces(result.pieces);
    }
    digests_.resize(static_cast<std::size_t>(std::max(result.pieces, 0)));
    result.digests = std::move(digests_);
    return result;
}

// --- A stream --------------------------------------------------------------------------------

StreamBuffer* Cut::take_buffer()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stop_above_.load() != INT_MAX) return nullptr;
        // The reader holds the buffer as a slice of its own until it has handed the bytes on.
        if (!free_buffers_.empty()) {
            StreamBuffer* buffer = free_buffers_.back();
            free_buffers_.pop_back();
            buffer->slices = 1;
            return buffer;
        }
        if (static_cast<int>(buffers_.size()) < most_stream_buffers_) {
            auto buffer = std::make_unique<StreamBuffer>();
            buffer->bytes = make_page_buffer(stream_buffer_bytes + page_size);
            // With no memory for another, the ones there are go round.
            if (buffer->bytes) {
                buffer->slices = 1;
                buffers_.push_back(std::move(buffer));
                return buffers_.back().get();
            }
            if (buffers_.empty()) return nullptr;
            most_stream_buffers_ = static_cast<int>(buffers_.size());
        }
        main_waits_for_buffer_ = true;
        main_wakes_.wait_for(lock, look_interval);
        main_waits_for_buffer_ = false;
        lock.unlock();
        announce_opened();
        report_progress();
        lock.lock();
    }
}

void Cut::release(StreamBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (--buffer->slices > 0) return;
    free_buffers_.push_back(buffer);
    if (main_waits_for_buffer_) main_wakes_.notify_one();
}

PieceJob* Cut::take_job()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!ready_.empty()) {
            PieceJob* job = ready_.front();
            ready_.pop_front();
            return job;
        }
        if (feed_done_ || stop_above_.load() != INT_MAX) return nullptr;
        ++idle_workers_;
        workers_wake_.wait(lock);
        --idle_workers_;
    }
}

// A piece of the stream, as its slices come: opened at the first (or at its end, for the one
// empty piece of an empty stream), each slice hashed and written, finished at the end. The
// same on a worker and, with no worker, on the main thread.
class StreamPiece {
public:
    StreamPiece(Cut& cut, int piece_no, Sha256& hash) : cut_(cut), piece_no_(piece_no), output_(hash) {}

    // False once the piece failed; the failure is the cut's then.
    bool add(std::span<const unsigned char> bytes)
    {
        if (!open()) return false;
        cut_.plan_.observer(piece_no_, output_.written(), bytes);
        if (!output_.add(bytes, failure_)) return failed();
        cut_.count_written(bytes.size());
        return true;
    }

    void finish()
    {
        if (!open()) return;
        Sha256Digest digest {};
        if (!output_.finish(digest, failure_)) {
            failed();
            return;
        }
        cut_.digests_[static_cast<std::size_t>(piece_no_ - 1)] = digest;
    }

private:
    bool open()
    {
        if (opened_) return true;
        if (broken_) return false;
        if (!output_.open(piece_no_, cut_.plan_.piece_names[static_cast<std::size_t>(piece_no_ - 1)],
                          cut_.plan_.piece_bytes, false, cut_.files_, failure_))
            return failed();
        opened_ = true;
        cut_.mark_opened(piece_no_);
        return true;
    }
    bool failed()
    {
        broken_ = true;
        cut_.fail(failure_);
        return false;
    }

    Cut& cut_;
    const int piece_no_;
    PieceOutput output_;
    CutFailure failure_;
    bool opened_ = false;
    bool broken_ = false;
};

void Cut::cut_job(PieceJob& job, Sha256& hash)
{
    StreamPiece piece(*this, job.piece_no, hash);
    bool going = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (job.slices.empty()) {
            if (job.ended) break;
            workers_wake_.wait(lock);
            continue;
        }
        const Slice slice = job.slices.front();
        job.slices.pop_front();
        lock.unlock();
        // A piece given up (it failed, or a lower one did) hands its slices back unwritten.
        if (going && stopped_before(job.piece_no)) going = false;
        if (going) going = piece.add(std::span<const unsigned char>(slice.buffer->bytes.get() + slice.offset, slice.length));
        release(slice.buffer);
        lock.lock();
    }
    lock.unlock();
    if (going && !stopped_before(job.piece_no)) piece.finish();
}

// A new piece of the stream goes to the workers once the stream has shown itself long
// enough to be worth them; one more worker starts when it waits and none is free to take it.
// With the lock held. A thread that cannot start leaves the workers there are; with none,
// the main thread goes on cutting every piece.
void Cut::hand_to_workers(PieceJob& job)
{
    if (job.piece_no <= cut_here_up_to_) {
        if (bytes_read_ < threads_from_bytes || no_threads_) return;
        cut_here_up_to_ = job.piece_no - 1;
    }
    ready_.push_back(&job);
    workers_wake_.notify_all();
    if (idle_workers_ >= static_cast<int>(ready_.size()) || threads_.running() >= most_workers_ ||
        threads_.start_error() != 0)
        return;
    ++busy_workers_;
    mutex_.unlock();
    const int before = threads_.running();
    states_[static_cast<std::size_t>(before)] = make_state();
    const bool started = states_[static_cast<std::size_t>(before)] != nullptr &&
                         threads_.start(before + 1, &Cut::work, this) > before;
    mutex_.lock();
    if (started) return;
    --busy_workers_;
    if (threads_.running() > 0) return;
    ready_.pop_back();
    cut_here_up_to_ = max_piece_no;
    no_threads_ = true;
}

// Hands the `bytes` just read into `buffer` (from its offset `at`) on to their pieces, a new
// piece beginning only with a byte for it. False when the stream needs more pieces than a
// package may have: the bytes past piece 999 are not taken.
bool Cut::feed(std::span<unsigned char> bytes, StreamBuffer* buffer, std::size_t at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (jobs_.empty() || in_piece_ == plan_.piece_bytes) {
            if (!jobs_.empty()) jobs_.back().ended = true;
            if (jobs_.size() == static_cast<std::size_t>(max_piece_no)) {
                workers_wake_.notify_all();
                return false;
            }
            new_job();
        }
        PieceJob& job = jobs_.back();
        const auto length = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size() - offset), plan_.piece_bytes - in_piece_));
        ++buffer->slices;
        job.slices.push_back(Slice{buffer, at + offset, length});
        in_piece_ += static_cast<std::int64_t>(length);
        offset += length;
        bytes_read_ += static_cast<std::int64_t>(length);
    }
    workers_wake_.notify_all();
    return true;
}

// With the lock held.
void Cut::new_job()
{
    jobs_.push_back(PieceJob{static_cast<int>(jobs_.size()) + 1, {}, false});
    in_piece_ = 0;
    hand_to_workers(jobs_.back());
}

// The pieces the main thread cuts itself: their slices written as soon as they are read; the
// last piece stays open for the next read.
void Cut::cut_queued_jobs_here(Sha256& hash)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_job_here_ < jobs_.size() && jobs_[next_job_here_].piece_no <= cut_here_up_to_) {
        PieceJob& job = jobs_[next_job_here_];
        if (!piece_here_) piece_here_ = std::make_unique<StreamPiece>(*this, job.piece_no, hash);
        while (!job.slices.empty()) {
            const Slice slice = job.slices.front();
            job.slices.pop_front();
            lock.unlock();
            if (!stopped_before(job.piece_no))
                (void)piece_here_->add(std::span<const unsigned char>(slice.buffer->bytes.get() + slice.offset, slice.length));
            release(slice.buffer);
            lock.lock();
        }
        if (!job.ended) return;
        lock.unlock();
        if (!stopped_before(job.piece_no)) piece_here_->finish();
        piece_here_.reset();
        lock.lock();
        ++next_job_here_;
    }
}

void Cut::cut_stream()
{
    Sha256 hash;
    bool began = false;
    for (;;) {
        if (stop_above_.load() != INT_MAX) break;
        // A stream may keep the next read waiting for a long time: the screen shows what was
        // read so far while it does.
        if (read_would_wait(plan_.source_fd)) {
            report_progress();
            announce_opened();
            if (screen_.stream_waits != nullptr) screen_.stream_waits();
        }
        StreamBuffer* buffer = take_buffer();
        if (buffer == nullptr) {
            if (stop_above_.load() == INT_MAX)
                fail(CutFailure{CutFailure::Kind::no_memory, static_cast<int>(jobs_.size()) + 1, ENOMEM, 0, {}, {}}, true);
            break;
        }
        // The bytes keep the offsets within a page that they have in their piece.
        const bool next_piece = jobs_.empty() || in_piece_ == plan_.piece_bytes;
        const std::size_t at = next_piece ? 0 : static_cast<std::size_t>(in_piece_ % static_cast<std::int64_t>(page_size));
        const ReadResult read = read_some(plan_.source_fd, buffer->bytes.get() + at, stream_buffer_bytes);
        const bool more = !read.failed && read.got > 0;
        if (more && !began) {
            began = true;
            if (screen_.began != nullptr) screen_.began();
        }
        const bool within = !more || feed(std::span<unsigned char>(buffer->bytes.get() + at, read.got), buffer, at);
        release(buffer);
        // What the pieces before got is theirs: the failure counts after them.
        if (read.failed)
            fail(CutFailure{CutFailure::Kind::read, static_cast<int>(jobs_.size()) + (next_piece ? 1 : 0), read.error, 0, {}, {}},
                 true);
        else if (!within)
            fail(CutFailure{CutFailure::Kind::endless, max_piece_no + 1, 0, 0, {}, {}}, true);
        cut_queued_jobs_here(hash);
        report_progress();
        announce_opened();
        if (!more || !within) break;
    }
    // An empty stream still makes one, empty piece.
    const bool empty = jobs_.empty() && stop_above_.load() == INT_MAX;
    if (empty && !began && screen_.began != nullptr) screen_.began();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (empty) new_job();
        if (!jobs_.empty()) jobs_.back().ended = true;
        feed_done_ = true;
        workers_wake_.notify_all();
    }
    cut_queued_jobs_here(hash);
    wait_for_workers();
    announce_opened();
}

}  // namespace

CutResult cut_pieces(const CutPlan& plan, const CutScreen& screen)
{
    Cut cut(plan, screen);
    return cut.run();
}

int cut_workers_for(std::int64_t bytes, int pieces)
{
    if (pieces < 2 || (bytes < threads_from_bytes && pieces < short_pieces_for_threads)) return 0;
    return std::min({usable_processors(), WorkerThreads::most, pieces});
}

}  // namespace zarp
