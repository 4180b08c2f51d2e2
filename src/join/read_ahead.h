// The join's pieces read ahead on worker threads, several at once, and handed to the main
// thread in their order, which writes them to the output (and, while it would wait, writes
// those read of later pieces at their places): every byte is read once into a buffer, from
// which it is written and hashed. A long piece's reader writes each buffer at its place in
// the output itself when that place is known, and the main thread then only moves the output
// past it. A long piece is hashed by any worker beside the write, its bytes in order; a
// short one by its reader at once. With no worker the main thread reads and hashes each
// buffer itself when it needs it. Measurements: README, "Benchmark".
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "check/piece_digests.h"
#include "os/file_info.h"
#include "os/page_buffer.h"
#include "os/worker_threads.h"
#include "run/package_names.h"

namespace zarp {

struct JoinPlan {
    std::vector<std::string> piece_names;  // of pieces 1 to max_piece_no
    FileIdentity output;                   // no piece may be the output
    int first_fd = -1;                     // piece 1, opened and checked by the main thread; the plan's now
    FileStatus first_status;               // its status at that open
    std::int64_t expected_bytes = -1;      // of the whole join, from its record; -1 when not known
    int last_piece = max_piece_no;         // none past it is read (the record's count)
    // A piece that is missing or cannot be opened does not end the join (recovery pieces
    // rebuild it): the main thread passes over it with skip().
    bool past_missing = false;
    int expected_pieces = 0;               // from its record; 0 when not known
    // The join's own temporary file, regular, open for writing at any offset: the readers of
    // long pieces write what they read there, at its place, and while the main thread would
    // wait for its piece, it writes what is read of the pieces after it there, once every
    // piece before theirs was found of piece 1's size. -1: the bytes are written in order
    // only (standard output, a pipe, a device). The read-ahead writes through a copy of the
    // descriptor, which it closes when it stops.
    int output_fd = -1;
    // With recovery pieces: the package's piece size, which gives every piece its place in
    // the output, a lost one's too (expected_bytes is then the package's size); -1 without.
    std::int64_t piece_places = -1;
    PieceBytesObserver observer;
    // Called on the main thread whenever it has waited for the workers (a few times a second
    // at most): the screen keeps up.
    void (*while_waiting)() = nullptr;
};

class ReadAhead {
public:
    explicit ReadAhead(JoinPlan plan);
    ~ReadAhead();  // stop()
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // What the open of a piece found. absent: it does not exist or cannot be opened, and the
    // join ends before it; not_regular and is_output refuse it.
    enum class Opened { opened, absent, not_regular, is_output };
    struct Opening {
        Opened kind = Opened::absent;
        FileStatus status;  // opened: at the open, its size the one the piece must deliver
        int error = 0;      // absent: the errno of the open (ENOENT: no such file)
    };
    // Pieces 2, 3, ... in order (piece 1 is open already): waits for its open.
    Opening opening(int piece_no);

    // The next bytes of a piece, in order, for the piece the main thread is at: bytes to write
    // (then handed back with done()), or the piece's end, or why it failed: a read error, a
    // piece that delivered other than its size, no memory.
    struct Chunk {
        enum class Kind { bytes, end, read_failed, changed, no_memory, internal };
        Kind kind = Kind::end;
        std::span<const unsigned char> bytes;
        int error = 0;               // read_failed: errno
        std::int64_t delivered = 0;  // changed: bytes the piece delivered up to the stop
        std::string text;            // internal: what the exception said
        // bytes: how many of them the main thread wrote ahead, at their place, when it waited;
        // `bytes` is empty then.
        std::size_t written_ahead = 0;
        void* from_ = nullptr;       // the buffer the bytes lie in
    };
    Chunk next(int piece_no);
    void done(const Chunk& chunk);
    // The main thread passes over piece `piece_no` (absent, with past_missing), as if it had
    // written it: the readers go on to the pieces after it.
    void skip(int piece_no);

    // After the last piece: the digests of pieces 1 to `pieces`, once every one is hashed
    // (index piece_no - 1), or the first piece whose hashing failed (memory that ran out on
    // a worker) and why.
    struct Digests {
        PieceDigests digests;
        int failed_piece = 0;
        Chunk failure;
    };
    Digests digests(int pieces);

    // A piece as its open found it, for whoever reads it again after the copy (the rebuild):
    // what it finds there since is another file, or one written to, when these differ.
    struct Seen {
        bool known = false;  // opened and read
        FileIdentity identity;
        FileVersion version;
    };
    // After the last piece: pieces 1 to `pieces`, index piece_no - 1.
    std::vector<Seen> seen(int pieces) const;

    // Stops the workers and gives back their files and buffers: after a failure, or at the
    // end (no chunk is handed out after it).
    void stop();

    int workers() const { return threads_.running(); }

private:
    struct Buffer;
    struct Segment {
        Buffer* buffer = nullptr;
        std::size_t offset = 0;
        std::size_t length = 0;
        std::int64_t at = 0;         // in its piece
        bool written_ahead = false;  // into the output, and let go of for the write
    };
    struct Slot;
    struct Reader;

    static void work(void* self, int index);
    void work(Reader& reader);
    bool claimable() const;
    bool run_given_up(int piece_no);
    void begin(int piece_no, Reader& reader);
    bool step(Reader& reader);
    void end_piece(Reader& reader, Chunk::Kind kind, int error, std::int64_t delivered);
    void give_up_claim(int piece_no, Chunk::Kind kind, const char* text);
    bool take_buffer(Reader& reader, std::int64_t output_offset, bool& no_memory);
    Buffer* buffer_for(int piece_no, bool& no_memory);
    void grant_waiting();
    void wake_all();
    void seal(Reader& reader);
    void release(Buffer* buffer);
    void publish(int piece_no);
    void bound_at(int piece_no);
    void queue_for_hashing(int piece_no);
    bool hash_some(std::unique_lock<std::mutex>& lock);
    bool hash_segment(Slot& slot, int piece_no, std::int64_t offset, std::span<const unsigned char> bytes);
    Reader& main_reader();
    void main_waits(std::unique_lock<std::mutex>& lock, int what);
    void confirm_places();
    bool place_known(int piece_no, std::int64_t& start) const;
    bool write_at_place(const Reader& reader, std::span<const unsigned char> bytes);
    bool put_at_place(std::span<const unsigned char> bytes, std::int64_t at, std::int64_t reserve_from, std::int64_t reserve);
    bool write_ahead(std::unique_lock<std::mutex>& lock);
    bool write_run(std::unique_lock<std::mutex>& lock, int piece_no);

    JoinPlan plan_;
    WorkerThreads threads_;
    std::array<std::unique_ptr<Reader>, WorkerThreads::most> readers_;
    std::mutex mutex_;
    std::condition_variable main_wakes_;
    std::condition_variable workers_wake_;
    std::mutex output_lock_;  // the writes at their places into plan_.output_fd, one at a time

    std::unique_ptr<std::array<Slot, max_piece_no + 1>> slots_;
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::vector<Buffer*> free_buffers_;
    std::vector<Reader*> waiting_readers_;  // for a buffer, given one lowest piece first
    std::deque<int> to_hash_;               // long pieces with bytes to hash and no hasher
    int most_buffers_ = 0;
    int pieces_ahead_ = 1;           // read past the one the main thread writes
    int claim_run_ = 1;              // pieces a worker claims at once
    int next_claim_ = 1;
    int last_piece_ = max_piece_no;  // none is read past the first that is absent or refused
    int main_at_ = 1;                // the piece the main thread is writing
    int main_waits_for_ = 0;         // a piece, or -1 for the digests
    int live_workers_ = 0;           // started and not yet returned
    bool stopping_ = false;
    bool first_fd_taken_ = false;
    std::unique_ptr<Reader> main_reader_;  // with no worker: the main thread's own
    // Writing ahead into plan_.output_fd: piece k lies at (k - 1) x piece 1's size once
    // pieces 1 to k - 1 are open and of that size (only grows). After a write ahead that
    // failed the main thread writes every byte in order, and so meets the failure itself.
    int confirmed_through_ = 0;
    bool write_ahead_failed_ = false;
};

// The threads beside the main one that read ahead for a join of `expected_bytes` in
// `expected_pieces` (-1 and 0: not known): none for a join the main thread finishes as fast
// alone.
int join_workers_for(std::int64_t expected_bytes, int expected_pieces);

}  // namespace zarp
