// One piece of a cut being written, on whichever thread cuts it: made anew (whatever had its
// name removed, the file created exclusively without following a link), compared with the
// source and the other pieces of this cut, written from its start; its digest taken from
// the very bytes it is given.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "check/sha256.h"
#include "os/file_info.h"
#include "os/output_file.h"
#include "split/cut_failure.h"

namespace zarp {

// The source and the pieces this cut has opened: no piece may be opened onto one of them,
// whatever happened to the names since they were checked. Shared by the threads that open
// pieces. Each piece's identity is kept by its number too: before the record vouches for
// the pieces, each name must still stand for the file this cut wrote.
class FilesOfThisCut {
public:
    explicit FilesOfThisCut(const FileIdentity& source) : files_ {source} {}
    // False when `piece` is one of them already; otherwise it is one from now on, as piece
    // `piece_no`.
    bool take(int piece_no, const FileIdentity& piece);
    // The identities of pieces 1 to `pieces`, index piece_no - 1 (an unopened one's is {});
    // once no thread opens pieces any more.
    std::vector<FileIdentity> pieces(int pieces) const;

private:
    mutable std::mutex mutex_;
    std::vector<FileIdentity> files_;
    std::vector<FileIdentity> by_number_;  // index piece_no - 1
};

// The longest piece of a file that is written over an earlier one. Whoever opens it
// meanwhile waits until it is closed, but the kernel lets them wait only so long
// (/proc/sys/fs/lease-break-time, 45 s unless set otherwise): then they read the new bytes
// written so far and the earlier ones behind them. 64 MiB go into the page cache well within
// that; a stream's pieces, which take as long as their writer, are always made anew.
inline constexpr std::int64_t write_over_longest = std::int64_t{64} << 20;

class PieceOutput {
public:
    // `hash` is the digest the thread reuses from piece to piece; it takes a new message at
    // open().
    explicit PieceOutput(Sha256& hash) : hash_(hash) {}
    PieceOutput(const PieceOutput&) = delete;
    PieceOutput& operator=(const PieceOutput&) = delete;
    ~PieceOutput() { abandon(); }

    // Makes piece `piece_no` as `name`, to hold at most `length` bytes; a piece of an earlier
    // cut may be written over when `write_over` says so (write_over_or_create_fresh). False
    // with `failure` set (create, refused, taken or not_regular) when it must not or cannot
    // be written.
    bool open(int piece_no, const std::string& name, std::int64_t length, bool write_over, FilesOfThisCut& files,
              CutFailure& failure);
    void reserve(std::int64_t bytes) { file_.reserve(bytes); }

    // Hashes and writes `bytes`, the piece's next ones; false with `failure` (write) set.
    bool add(std::span<const unsigned char> bytes, CutFailure& failure);
    std::int64_t written() const { return file_.written(); }

    // The piece is whole: what is left of an earlier file past its bytes is cut away, the
    // file is closed, and `digest` is that of its bytes. False with `failure` (write) set.
    bool finish(Sha256Digest& digest, CutFailure& failure);

    // Stops a piece that will not be whole: it keeps exactly what was written of it.
    void abandon();

private:
    bool fail_write(int error, CutFailure& failure);

    Sha256& hash_;
    OutputFile file_;
    int piece_no_ = 0;
    bool open_ = false;
};

}  // namespace zarp
