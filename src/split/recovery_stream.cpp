// Writing and hashing a group's recovery pieces behind the parity's final edge, while the
// cut's workers fold the rest of it in.
#include "split/recovery_stream.h"

#include <algorithm>
#include <cerrno>

#include "recovery/crc32.h"
#include "recovery/positioned_io.h"

namespace zarp {

namespace {

// How much of the parity is written or hashed at a time, and given back behind both: a
// piece's writer and hasher look for more parity after each part.
constexpr std::uint64_t part_bytes = 4u << 20;

}  // namespace

RecoveryStream::RecoveryStream(GroupParity& parity, const std::vector<int>& files, std::vector<RecoveryHeader> headers,
                               std::vector<std::uint64_t> lengths)
    : parity_(parity),
      files_(files),
      headers_(std::move(headers)),
      parity_length_(headers_.empty() ? 0 : headers_.front().parity_length),
      pieces_(std::make_unique<Piece[]>(files_.size()))
{
    parity_.follow_final_edge(std::move(lengths), parity_length_);
    const int tasks = 2 * static_cast<int>(files_.size());
    if (tasks == 0 || tasks > WorkerThreads::most || headers_.size() != files_.size()) return;
    for (std::size_t r = 0; r < files_.size(); ++r)
        if (parity_.parity_block(static_cast<int>(r) + 1) == nullptr && parity_length_ > 0) return;
    started_ = threads_.start(tasks, &RecoveryStream::run, this) == tasks;
    if (!started_) stop();
}

RecoveryStream::~RecoveryStream() { stop(); }

void RecoveryStream::stop()
{
    stopping_.store(true, std::memory_order_release);
    parity_.wake_waiters();
    for (std::size_t r = 0; r < files_.size(); ++r) pieces_[r].crc_state.notify_all();
    threads_.join();
}

// Tasks 0 to N - 1 write the pieces, N to 2N - 1 hash them.
void RecoveryStream::run(void* self, int task)
{
    auto& stream = *static_cast<RecoveryStream*>(self);
    const int pieces = static_cast<int>(stream.files_.size());
    if (task < pieces) stream.write_piece(task);
    else stream.hash_piece(task - pieces);
}

bool RecoveryStream::wait_past(std::uint64_t done, std::uint64_t& through)
{
    for (;;) {
        const std::uint64_t seen = parity_.edge_moves();
        if (stopping_.load(std::memory_order_acquire)) return false;
        through = std::min(parity_.final_through(), parity_length_);
        if (through > done || done == parity_length_) return true;
        parity_.wait_for_edge_move(seen);
    }
}

// The parity as it becomes final, its CRC after it, and the header last, so that a header
// vouches for the parity in place.
void RecoveryStream::write_piece(int r)
{
    Piece& piece = pieces_[static_cast<std::size_t>(r)];
    const int fd = files_[static_cast<std::size_t>(r)];
    const unsigned char* block = parity_.parity_block(r + 1);
    std::uint64_t written = 0;
    std::uint32_t crc = 0;
    const auto fail = [&](int error) {
        piece.error = error;
        piece.crc_state.store(2, std::memory_order_release);
        piece.crc_state.notify_all();
    };
    while (written < parity_length_) {
        std::uint64_t through = 0;
        if (!wait_past(written, through)) return fail(0);
        const std::uint64_t length = std::min(through - written, part_bytes);
        const std::span<const unsigned char> bytes(block + written, static_cast<std::size_t>(length));
        const PositionedResult put = pwrite_all(fd, bytes, recovery_header_size + written);
        if (!put.ok()) return fail(put.error);
        crc = crc32_of(bytes, crc);
        written += length;
        piece.written.store(written, std::memory_order_release);
        release_behind(r);
    }
    const PositionedResult trailer = pwrite_all(fd, encode_recovery_trailer(crc), recovery_header_size + parity_length_);
    if (!trailer.ok()) return fail(trailer.error);
    const PositionedResult header = pwrite_all(fd, encode_recovery_header(headers_[static_cast<std::size_t>(r)]), 0);
    if (!header.ok()) return fail(header.error);
    piece.parity_crc = crc;
    piece.crc_state.store(1, std::memory_order_release);
    piece.crc_state.notify_all();
}

// The header, the parity as it becomes final, and once the writer has it, the parity's CRC.
void RecoveryStream::hash_piece(int r)
{
    Piece& piece = pieces_[static_cast<std::size_t>(r)];
    const unsigned char* block = parity_.parity_block(r + 1);
    Sha256 hash;
    hash.update(encode_recovery_header(headers_[static_cast<std::size_t>(r)]));
    std::uint64_t hashed = 0;
    while (hashed < parity_length_) {
        std::uint64_t through = 0;
        if (!wait_past(hashed, through)) return;
        const std::uint64_t length = std::min(through - hashed, part_bytes);
        hash.update({block + hashed, static_cast<std::size_t>(length)});
        hashed += length;
        piece.hashed.store(hashed, std::memory_order_release);
        release_behind(r);
    }
    int state = 0;
    while ((state = piece.crc_state.load(std::memory_order_acquire)) == 0) piece.crc_state.wait(0, std::memory_order_acquire);
    if (state != 1) return;
    hash.update(encode_recovery_trailer(piece.parity_crc));
    piece.digest = hash.finish();
    piece.hashed_whole = true;
}

// The parity's memory behind both the writer and the hasher goes back as they leave it, a
// part at a time, rather than 32 MiB at once at the end.
void RecoveryStream::release_behind(int r)
{
    Piece& piece = pieces_[static_cast<std::size_t>(r)];
    const std::uint64_t behind =
        std::min(piece.written.load(std::memory_order_acquire), piece.hashed.load(std::memory_order_acquire));
    const std::lock_guard<std::mutex> hold(piece.release_lock);
    if (behind < piece.released + part_bytes && behind < parity_length_) return;
    if (behind <= piece.released) return;
    parity_.release_parity_part(r + 1, piece.released, behind);
    piece.released = behind;
}

RecoveryStream::Result RecoveryStream::finish()
{
    threads_.join();
    Result result;
    result.parity_crcs.resize(files_.size());
    result.digests.resize(files_.size());
    for (std::size_t r = 0; r < files_.size(); ++r) {
        const Piece& piece = pieces_[r];
        if (piece.crc_state.load(std::memory_order_acquire) != 1 || !piece.hashed_whole) {
            if (result.failed_index == 0) {
                result.failed_index = static_cast<int>(r) + 1;
                result.error = piece.error != 0 ? piece.error : EIO;
            }
            continue;
        }
        result.parity_crcs[r] = piece.parity_crc;
        result.digests[r] = piece.digest;
    }
    return result;
}

}  // namespace zarp
