// How one piece gets its SHA-256 from the hasher: read back by a worker through a
// descriptor of its own, or, where the piece cannot be read so, from the bytes the copy
// loop hands over.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <span>
#include <unistd.h>

#include "check/piece_hasher.h"
#include "os/stream.h"

namespace zarp {

// The copy loops hash nothing themselves: a worker reads the piece from the page cache
// on its own core. Handing the loop's bytes over in chunks cost the loop the copy into
// them, a quarter of a 1 GiB join's time; it stays for a piece that cannot be read back
// (a piece the user may write but not read, or no descriptor to spare).
class PieceDigest {
public:
    explicit PieceDigest(PieceHasher& hasher) : hasher_(hasher) {}
    PieceDigest(const PieceDigest&) = delete;
    PieceDigest& operator=(const PieceDigest&) = delete;
    ~PieceDigest() { forget(); }

    // `piece` was just opened as piece `piece_no`. A piece being read (the join's) is
    // whole already: a worker starts on it at once. One being written (the cut's) is read
    // back once closed().
    void opened(const Stream& piece, int piece_no, bool whole_already)
    {
        forget();
        piece_no_ = piece_no;
        reader_ = piece.readable() ? ::fcntl(piece.fd(), F_DUPFD_CLOEXEC, 0) : -1;
        if (reader_ < 0) {
            hasher_.begin_piece(piece_no);
        } else if (whole_already) {
            hasher_.hash_file(piece_no, reader_, piece.size_at_open());
            reader_ = -1;
            handed_ = true;
        }
    }

    // Bytes of the piece, as the loop wrote them.
    void copied(std::span<const unsigned char> bytes)
    {
        if (reader_ < 0 && !handed_) hasher_.add(bytes);
    }

    // The piece is complete, `bytes` long: closed without error after writing, or read to
    // its end.
    void closed(std::int64_t bytes)
    {
        if (reader_ >= 0) {
            hasher_.hash_file(piece_no_, reader_, bytes);
            reader_ = -1;
        } else if (!handed_) {
            hasher_.end_piece();
        }
        handed_ = false;
    }

private:
    void forget()
    {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
        handed_ = false;
    }

    PieceHasher& hasher_;
    int piece_no_ = 0;
    int reader_ = -1;      // the worker's descriptor until it is handed over
    bool handed_ = false;  // the worker has the piece already
};

}  // namespace zarp
