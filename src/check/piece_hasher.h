// The SHA-256 of every piece, computed on worker threads beside the single-threaded copy
// loops from the same bytes they copy.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "check/checksums.h"
#include "check/sha256.h"
#include "run/package_names.h"

namespace zarp {

// How the hashing is laid out: the most worker threads, and the pool of chunks that carry
// the bytes from the copy loop to them. chunk_bytes x chunk_count bounds the bytes in flight
// (the memory this costs); a chunk holds the bytes of one piece only.
struct HasherShape {
    int workers;
    std::size_t chunk_bytes;
    int chunk_count;
};

// The shape the modes use: chunks of 1 MiB, 16 of them, and one worker per core but the
// copy loop's, at most 4. Medians of 11 alternating runs of bench/piece_hasher_bench.cpp,
// the cut's loop through zarp's streams, 1 GiB in the page cache (ext4), 15-core AMD EPYC VM
// with SHA instructions (one core hashes 1.67 GB/s):
//                                         33 pieces of 32767K      one piece of 1 GiB
//                                         loop  digests  main CPU  loop  digests
//     no hashing                          0.42 s          0.42 s   0.38 s
//     hashing in the loop itself          1.08 s  1.08 s  1.08 s   1.01 s  1.01 s
//     chunks 1 MiB x 16 (this)            0.46 s  0.47 s  0.44 s   0.63 s  0.64 s
//     chunks 1 MiB x 8                    0.58 s  0.58 s  0.47 s
//     chunks 256 KiB x 64                 0.48 s  0.48 s  0.46 s
//     chunks 4 MiB x 4                    0.53 s  0.54 s  0.47 s
//     chunks 1 MiB x 16, 2 workers        0.48 s  0.49 s  0.47 s
// ("digests": until wait() returns.) The cut's loop never started more than two workers
// for 32 MiB pieces: each takes one piece, whose bytes come about one and a half times as
// fast as one core hashes them, so the piece left behind is still being hashed while the
// next one fills. That backlog is what the pool must hold: with 8 MiB the loop waited for
// free chunks, with 16 MiB hardly ever. A single piece can only be hashed on one core, so
// its loop waits for that core (0.64 s for the SHA-256 of 1 GiB), the copy running beside
// it. Fed from memory instead of files, 1 GiB in 1024-byte adds cost the feeding thread
// 0.12 s of CPU against 0.03 s for the loop alone, and the last digest came 0.01 s after
// the last add; the peak resident set was 23.4 MiB for 64 MiB, 1 GiB and 4 GiB alike
// (5.1 MiB without hashing): the pool, the workers' stacks and their heaps, never more.
HasherShape default_hasher_shape();

class PieceHasher {
public:
    explicit PieceHasher(HasherShape shape = default_hasher_shape());
    ~PieceHasher();  // cancel()
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;

    // Pieces are begun in increasing order, one at a time, and their bytes come in order:
    // begin_piece, any number of add, end_piece. piece_no is 1 to max_piece_no. Breaking
    // this order is a fault of the caller and aborts the program.
    void begin_piece(int piece_no);
    // Bytes of the current piece, any length: they are copied, so `bytes` may be reused at
    // once. Waits while every chunk of the pool is still being hashed.
    void add(std::span<const unsigned char> bytes);
    void end_piece();

    // Hashes piece `piece_no` on a worker by reading its `bytes` through `fd`, from its
    // start with pread(2), and closes `fd` (also when cancelled). For a piece that is a file:
    // one just written and closed by the cut, or one the join is copying through its own
    // offset, which pread leaves alone. Pieces still come in increasing order, and not
    // between begin_piece and end_piece. A piece whose read fails gets no digest.
    void hash_file(int piece_no, int fd, std::int64_t bytes);

    // Blocks until every piece ended so far has its digest (at once after cancel()).
    void wait();
    // Whether the piece was ended and hashed; a piece of a cancelled run may not be.
    bool has_digest(int piece_no) const;
    // After wait(), for a piece that has_digest.
    const Sha256Digest& digest(int piece_no) const;
    // wait(), then the digests of pieces 1 to `pieces` (nullopt for one without).
    PieceDigests digests(int pieces);

    // Stops the workers and drops what is queued (a failed run); begin_piece, add and
    // end_piece do nothing afterwards. The destructor does it too.
    void cancel();

    // Worker threads alive: none until a piece's bytes are handed over, then one more
    // whenever a piece waits and every worker is busy, up to shape.workers; none once
    // cancelled.
    int workers_running() const;

private:
    struct Chunk {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t used = 0;
    };
    struct PieceJob {
        int piece_no = 0;
        Sha256 hash;
        std::deque<Chunk*> chunks;  // handed over, not yet hashed, in order
        bool ended = false;         // end_piece was called: finish once `chunks` is empty
        bool scheduled = false;     // in ready_ or held by a worker: one worker at a time
        int fd = -1;                // hash_file: the file to read, closed once read
        std::int64_t file_bytes = 0;  // hash_file: its size when handed over
    };

    Chunk* take_free_chunk();
    void hand_over(Chunk* chunk);
    // Called with `lock` held: queues `job` for a worker unless one has it already.
    void schedule(PieceJob* job, std::unique_lock<std::mutex>& lock);
    void start_worker(std::unique_lock<std::mutex>& lock);
    void work();
    // Hashes what `job` has queued and finishes it when it has ended; called with `lock`
    // held, and with it held again on return. Returns early when cancelled.
    void process(PieceJob* job, std::unique_lock<std::mutex>& lock);
    void check_order(bool valid, const char* what) const;
    // Records a finished job's digest (or that it has none) and drops the job; with the
    // lock held.
    void finish(PieceJob* job, const Sha256Digest& digest, bool hashed);
    // Reads job->file_bytes of job->fd into job->hash; false when a read failed, the file
    // ended early, or the run was cancelled. Called without the lock.
    bool read_file_into_hash(PieceJob* job);

    const HasherShape shape_;

    // The copy loop's own: the piece being fed and the chunk it fills (never shared until
    // handed over).
    PieceJob* current_ = nullptr;
    Chunk* filling_ = nullptr;
    int last_piece_no_ = 0;
    bool stopped_ = false;
    // No worker could be started: the copy loop hashes each chunk itself when it hands it
    // over, so a machine that refuses threads still gets its digests, only later.
    bool hash_inline_ = false;

    // Shared with the workers, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;   // ready_ gained a job, or cancelling
    std::condition_variable chunk_freed_;  // free_ gained a chunk
    std::condition_variable piece_done_;   // done_count_ grew
    std::vector<std::unique_ptr<Chunk>> chunks_;  // all allocated, at most shape_.chunk_count
    std::vector<Chunk*> free_;
    std::deque<PieceJob*> ready_;
    std::vector<std::unique_ptr<PieceJob>> jobs_;  // begun and not yet finished
    std::array<Sha256Digest, max_piece_no + 1> digests_ {};
    std::array<bool, max_piece_no + 1> hashed_ {};
    int ended_count_ = 0;
    int done_count_ = 0;
    int idle_workers_ = 0;
    bool cancelling_ = false;
    std::atomic<bool> stop_reading_ {false};  // cancel(): a worker reading a file stops
    // Files below small_file_bytes queued since a worker was last woken; one is woken for
    // every small_file_batch of them, for each larger file, and by wait().
    static constexpr std::int64_t small_file_bytes = std::int64_t{1} << 20;
    static constexpr int small_file_batch = 16;
    int queued_small_files_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace zarp
