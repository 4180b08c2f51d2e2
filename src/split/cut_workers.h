// The cut's copy on several threads: every byte of the source is read once into a buffer,
// from which it is hashed and written to its piece. A regular source is read by the workers
// themselves, each its own piece's range; a stream by the main thread, which hands its
// buffers to the workers that hash and write them. The main thread keeps the screen, and
// does the work itself when no worker runs. Measurements: README, "Benchmark".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/piece_digests.h"
#include "os/file_info.h"
#include "split/cut_failure.h"

namespace zarp {

struct CutPlan {
    int source_fd = -1;
    FileIdentity source;                   // of the open source
    bool stream = false;                   // read to its end rather than by its size
    std::int64_t source_size = 0;          // a regular source's size when it was shown
    FileVersion source_version;            // a regular source's when it was opened
    std::int64_t piece_bytes = 0;
    std::vector<std::string> piece_names;  // of pieces 1, 2, ...: every one the cut may write
    PieceBytesObserver observer;
};

// What the main thread does while the pieces are cut, called on the main thread only.
struct CutScreen {
    // The work begins: a regular source's first piece is about to be made, a stream has
    // given its first bytes or its end.
    void (*began)() = nullptr;
    // Piece piece_no was opened; once each, in the order of the pieces.
    void (*piece_opened)(int piece_no) = nullptr;
    // Bytes written to the pieces so far, and bytes read from the source; after each buffer
    // and whenever the main thread has waited for the workers.
    void (*progress)(std::int64_t written, std::int64_t read) = nullptr;
    // The next read of the stream may wait: the screen is to be drawn now.
    void (*stream_waits)() = nullptr;
};

struct CutResult {
    PieceDigests digests;         // of the pieces, index piece_no - 1
    // Of the files the pieces were written to, from their descriptors, index piece_no - 1:
    // what each name must still stand for when the record is written. Empty on a failure.
    std::vector<FileIdentity> identities;
    int pieces = 0;               // the pieces made
    std::int64_t bytes_read = 0;  // of the source
    // The failure of the lowest-numbered piece that failed. The pieces above it that this
    // cut wrote are removed then, so that the folder looks as a cut that stopped there
    // leaves it; a piece is made only once the source has delivered a byte for it.
    CutFailure failure;
};

CutResult cut_pieces(const CutPlan& plan, const CutScreen& screen);

// The threads beside the main one that cut `bytes` of a regular source into `pieces`: none
// for a job the main thread finishes as fast alone.
int cut_workers_for(std::int64_t bytes, int pieces);

}  // namespace zarp
