// The encoder of one recovery group: folds the bytes of its data pieces, as they pass, into
// the group's N parity blocks, and writes the recovery pieces at the end.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "recovery/recovery_header.h"

namespace zarp {

// Where the parity grows: in memory (N blocks of the piece size, written out by finish) or
// in the recovery pieces' files themselves (read, updated and written back a stripe at a
// time through the page cache: flat memory, more copying).
enum class ParityStorage { memory, files };

// The storage for a cut: memory while N x piece size is at most parity_memory_limit, else
// the files. See parity.cpp for the measurements behind it.
inline constexpr std::uint64_t parity_memory_limit = 256ull << 20;
ParityStorage default_parity_storage(int recovery_count, std::uint64_t piece_size);

struct ParityFailure {
    enum class Kind {
        none,
        bad_call,           // a shape out of bounds, an index outside the group, bytes past
                            // the piece size, a second finish
        no_memory,          // the memory storage, or a fold's scratch, could not be had
        file_error,         // reading or writing a recovery piece failed (error_number)
        wrong_piece_bytes,  // finish: a data piece was given more or fewer bytes than its length
        bad_layout,         // finish: the source size leaves no such group, or too many pieces
    };
    Kind kind = Kind::none;
    int recovery_index = 0;  // 1 to N, for file_error
    int piece_index = -1;    // index in the group, for bad_call and wrong_piece_bytes
    int error_number = 0;
};

class GroupParity {
public:
    // Group `group` (from 1) of a package with N = recovery_count recovery pieces a group
    // (1 to 32) and pieces of piece_size bytes (at least 1). `files` are the group's N
    // recovery pieces, index 1 first, open for reading and writing, and empty: the files'
    // storage takes what it finds in them as the parity so far. This class writes them
    // whole, with pwrite; they stay the caller's to close. The source's size may be
    // unknown until finish(). A shape outside these bounds fails every call (bad_call).
    GroupParity(int recovery_count, std::uint64_t piece_size, int group, std::vector<int> files,
                ParityStorage storage);
    ~GroupParity();
    GroupParity(const GroupParity&) = delete;
    GroupParity& operator=(const GroupParity&) = delete;

    // Folds `bytes`, which lie at `offset` in the group's data piece of index
    // `index_in_group` (0 to 255 - N), into every parity block. Each byte of each piece
    // must be given exactly once, in any order and any split, from any number of threads
    // at once; the bytes are not kept, so the buffer may be reused when it returns. Bytes
    // of the short last piece past its end are never given: they count as zeros. False
    // once anything failed (failure() says what); later calls then do nothing.
    bool add(int index_in_group, std::uint64_t offset, std::span<const unsigned char> bytes);

    // Once, after every add() has returned (the caller orders the threads): with the
    // source's whole size, checks that each data piece of the group got exactly its length
    // in bytes, then completes each recovery piece in its file: the 64-byte header, then
    // the parity, the file cut to exactly that length. Nothing is synced or closed. False
    // on failure (failure() says what); pieces completed before it keep their header, so a
    // failed cut removes its recovery pieces as it removes its data pieces.
    bool finish(std::uint64_t source_size, std::uint64_t package_stamp);
    // finish() in steps, for a caller that completes the pieces on several threads:
    // end_adds once (the checks); then for each index from 1 to N, from any threads at once,
    // seal_piece (the parity's CRC and the header), then write_piece (the piece in its file)
    // or complete_piece, which does both.
    bool end_adds(std::uint64_t source_size);
    bool seal_piece(int recovery_index, std::uint64_t package_stamp);
    bool write_piece(int recovery_index);
    bool complete_piece(int recovery_index, std::uint64_t package_stamp);
    // With the memory storage a piece's CRC can be taken in parts, on several threads at
    // once, and the parts joined (crc32_joined): after end_adds, parity_crc_of gives the CRC
    // of `length` bytes of the piece's parity from `from`, and seal_piece_with seals the
    // piece with the CRC of its whole parity, in place of seal_piece. Both false with the
    // files' storage (seal_piece reads that parity back itself).
    std::uint64_t parity_length() const { return parity_length_; }  // after end_adds
    bool parity_crc_of(int recovery_index, std::uint64_t from, std::uint64_t length, std::uint32_t& crc) const;
    bool seal_piece_with(int recovery_index, std::uint64_t package_stamp, std::uint32_t parity_crc);
    // Gives back the memory of a piece's parity once it is written and hashed; on the
    // threads that did it, each unmapping its own, rather than all on one at the end.
    void release_piece(int recovery_index);
    // Gives back, before that, the memory of the pages that lie wholly in [from, to) of a
    // piece's parity, which nothing may read again: the piece written, its digest taken past
    // `to`, and no add() to come there. Those bytes read as zeros after it. Nothing happens
    // with the files' storage.
    void release_parity_part(int recovery_index, std::uint64_t from, std::uint64_t to);

    // For a caller that gives each data piece's bytes in order from its start, one thread a
    // piece (the cut of a regular source), with the memory storage: the parity is final up to
    // the least of how far each piece not yet whole has come, or its whole length once every
    // piece is, and no add() writes before that edge again, so the parity there may be read
    // (parity_block) while the pieces after it are still folded in. Given the lengths of the
    // group's data pieces (index 0 first; their count is the group's), before the first
    // add(): from then on each add() that moves the edge counts a move and wakes the waiters.
    void follow_final_edge(std::vector<std::uint64_t> lengths, std::uint64_t parity_length);
    std::uint64_t final_through() const { return final_edge_.load(); }
    // How many times the edge has moved; wait_for_edge_move waits for the count to pass
    // `seen`, or for wake_waiters.
    std::uint64_t edge_moves() const { return edge_moves_.load(); }
    void wait_for_edge_move(std::uint64_t seen) const { edge_moves_.wait(seen); }
    void wake_waiters();
    // The memory storage's parity block of a piece (piece size bytes), null with the files'.
    const unsigned char* parity_block(int recovery_index) const;

    // The recovery pieces' headers, index 1 first, each once its piece is sealed.
    const std::vector<RecoveryHeader>& headers() const { return headers_; }
    // After seal_piece(recovery_index), with the memory storage and until release_piece:
    // that piece's parity, the very bytes write_piece writes after its header, so that the
    // piece's digest can be taken from them while they are written. Empty with the files'
    // storage.
    std::span<const unsigned char> parity_bytes(int recovery_index) const;
    ParityFailure failure() const;

    // How much an add() folds under one lock, and how many locks the stripes share. The
    // memory's stripes are short, so that the cut's workers, which give spans of different
    // pieces at the same offsets, follow each other closely; the files' are long, a pread and
    // a pwrite of each parity block a stripe.
    static constexpr std::size_t memory_stripe_bytes = 128 << 10;
    static constexpr std::size_t files_stripe_bytes = 1 << 20;
    static constexpr std::size_t stripe_locks = 256;

private:
    struct Span {
        std::uint64_t offset = 0;  // in the data piece; the span lies in one stripe
        std::span<const unsigned char> bytes;
    };
    // How many stripes one add() folds in the order their locks come free.
    static constexpr std::size_t batch_stripes = 8;

    bool fail(ParityFailure failure);
    bool valid_piece_call(int recovery_index) const;
    bool cut_to_length(int fd) const;
    void set_header(int r, std::uint64_t package_stamp, std::uint32_t parity_crc);  // r: index - 1
    bool add_batch(int index, std::span<Span> spans);
    bool add_stripe(int index, const Span& span);
    void populate_stripe(std::uint64_t stripe);
    bool add_stripe_in_memory(int index, std::uint64_t offset, std::span<const unsigned char> bytes);
    bool add_stripe_in_files(int index, std::uint64_t offset, std::span<const unsigned char> bytes);

    int recovery_count_;
    int capacity_;
    std::uint64_t piece_size_;
    int group_;
    std::vector<int> files_;
    ParityStorage storage_;
    std::vector<unsigned char> tables_;  // ISA-L's expanded coefficients, 32 x capacity x N
    // The memory storage: N blocks of piece_size, mapped anonymous, so that pages cost
    // nothing until the parity reaches them (calloc may clear them all at once).
    struct UnmapBlock {
        std::size_t size = 0;
        void operator()(unsigned char* block) const;
    };
    std::vector<std::unique_ptr<unsigned char, UnmapBlock>> blocks_;
    // Per stripe: its pages are made (see populate_stripe). Each flag is read and set only
    // under its stripe's lock.
    std::vector<unsigned char> populated_;
    // The file storage's scratch blocks (N x file_chunk bytes each), one per add() at work.
    std::mutex scratch_lock_;
    std::vector<std::unique_ptr<unsigned char[]>> free_scratch_;
    std::size_t file_chunk_ = 0;
    std::size_t stripe_bytes_ = memory_stripe_bytes;  // of the storage
    std::array<std::mutex, stripe_locks> stripe_locks_;
    std::vector<std::atomic<std::uint64_t>> bytes_added_;  // per index in the group
    // The final edge (see follow_final_edge), kept when edge_lengths_ is not empty.
    void move_final_edge();
    std::vector<std::uint64_t> edge_lengths_;
    std::uint64_t edge_parity_length_ = 0;
    std::atomic<std::uint64_t> final_edge_ {0};
    std::atomic<std::uint64_t> edge_moves_ {0};
    std::atomic<bool> failed_ {false};
    mutable std::mutex failure_lock_;
    ParityFailure failure_;
    bool finished_ = false;
    std::uint64_t source_size_ = 0;    // after end_adds
    std::uint64_t parity_length_ = 0;  // after end_adds
    std::vector<RecoveryHeader> headers_;  // index - 1; each set by its seal_piece
    std::vector<unsigned char> sealed_;     // index - 1
};

}  // namespace zarp
