// The pieces' digests as the cut and the join deliver them, and the hook where each buffer
// of a piece passes on its way from the bytes read to the bytes written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "check/sha256.h"

namespace zarp {

// Index piece_no - 1; no digest for a piece that was not copied whole.
using PieceDigests = std::vector<std::optional<Sha256Digest>>;

// Called with every buffer of a piece right where it is hashed: the buffer's piece, its
// offset in the piece and its bytes, which are the bytes written. Calls for one piece come
// in order from one thread; calls for different pieces may come from several threads at
// once. `context` is the observer's own.
struct PieceBytesObserver {
    void (*observe)(void* context, int piece_no, std::int64_t offset, std::span<const unsigned char> bytes) = nullptr;
    void* context = nullptr;

    void operator()(int piece_no, std::int64_t offset, std::span<const unsigned char> bytes) const
    {
        if (observe != nullptr) observe(context, piece_no, offset, bytes);
    }
};

// The observer both modes hand every buffer of every piece to: none, unless a part that
// works from the pieces' bytes as they pass (or a test) puts one here before the mode runs.
// An exception from it fails the piece.
extern PieceBytesObserver piece_bytes_observer;

}  // namespace zarp
