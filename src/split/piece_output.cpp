// Opening, checking, writing and closing one piece, with the table of numbered files kept
// up to date for the signal handler and the failure path.
#include "split/piece_output.h"

#include <algorithm>

#include "os/fresh_file.h"
#include "os/numbered_files.h"
#include "os/signals.h"

namespace zarp {

bool FilesOfThisCut::take(int piece_no, const FileIdentity& piece)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(files_.begin(), files_.end(), piece) != files_.end()) return false;
    files_.push_back(piece);
    if (piece_no >= 1) {
        if (by_number_.size() < static_cast<std::size_t>(piece_no)) by_number_.resize(static_cast<std::size_t>(piece_no));
        by_number_[static_cast<std::size_t>(piece_no - 1)] = piece;
    }
    return true;
}

std::vector<FileIdentity> FilesOfThisCut::pieces(int pieces) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FileIdentity> identities = by_number_;
    identities.resize(static_cast<std::size_t>(std::max(pieces, 0)));
    return identities;
}

bool PieceOutput::open(int piece_no, const std::string& name, std::int64_t length, bool write_over,
                       FilesOfThisCut& files, CutFailure& failure)
{
    piece_no_ = piece_no;
    failure.piece_no = piece_no;
    // A signal that ends the run meanwhile must find every piece it has to settle; its
    // handler waits for the claim to end, so on the main thread it waits for the claim.
    const EndingSignalsHeld held;
    if (!claim_numbered_file(piece_no)) {
        failure.kind = CutFailure::Kind::internal;
        return false;
    }
    // Each piece is a new file, or a piece of an earlier cut that nobody else holds and that
    // is written over as one: whatever else has its name since the checks (a link, a FIFO,
    // the other name of a hard link, a file someone has open) is removed first, never
    // written into or through. Another user's name in a shared folder stays and stops the cut.
    const FreshFile fresh = write_over ? write_over_or_create_fresh(name) : remove_then_create_fresh(name);
    if (fresh.refusal.refused()) {
        numbered_file_unopened(piece_no);
        failure.kind = CutFailure::Kind::refused;
        failure.refusal = fresh.refusal;
        return false;
    }
    if (!fresh.ok() || !file_.adopt_new(fresh.fd)) {
        numbered_file_unopened(piece_no);
        failure.kind = CutFailure::Kind::create;
        failure.error = fresh.ok() ? file_.error() : fresh.error;
        return false;
    }
    // Neither a new file nor one written over (nobody else had it open, and the source is
    // open) can be the source or another piece; the comparison stays as the proof.
    if (!files.take(piece_no, file_.identity())) {
        numbered_file_unopened(piece_no);
        (void)file_.close();
        failure.kind = CutFailure::Kind::taken;
        return false;
    }
    // A device put in a piece's place since the checks would swallow the piece.
    if (!file_.is_regular()) {
        numbered_file_unopened(piece_no);
        (void)file_.close();
        failure.kind = CutFailure::Kind::not_regular;
        return false;
    }
    numbered_file_opened(piece_no, file_.fd());
    open_ = true;
    if (!file_.prepare_for(length)) {
        failure.kind = CutFailure::Kind::create;
        failure.error = file_.error();
        abandon();
        return false;
    }
    return true;
}

bool PieceOutput::fail_write(int error, CutFailure& failure)
{
    failure.kind = CutFailure::Kind::write;
    failure.piece_no = piece_no_;
    failure.error = error;
    abandon();
    return false;
}

// A signal's settling cuts the first unfinished piece to what was written of it: it waits
// for this write, which then may not start, and on the main thread the signal waits for it.
bool PieceOutput::add(std::span<const unsigned char> bytes, CutFailure& failure)
{
    hash_.update(bytes);
    const EndingSignalsHeld held;
    const NumberedFileWrite write(piece_no_);
    if (!write.may_write()) {
        failure.kind = CutFailure::Kind::internal;
        failure.piece_no = piece_no_;
        return false;
    }
    if (!file_.write(bytes)) return fail_write(file_.error(), failure);
    return true;
}

bool PieceOutput::finish(Sha256Digest& digest, CutFailure& failure)
{
    if (!file_.cut_to_written()) return fail_write(file_.error(), failure);
    // A full disk may show only now, when the filesystem writes out what it held back.
    const bool closed = file_.close();
    numbered_file_closed(piece_no_);
    open_ = false;
    digest = hash_.finish();
    if (!closed) {
        failure.kind = CutFailure::Kind::write;
        failure.piece_no = piece_no_;
        failure.error = file_.error();
        return false;
    }
    numbered_file_whole(piece_no_);
    return true;
}

void PieceOutput::abandon()
{
    if (!open_) return;
    open_ = false;
    (void)file_.cut_to_written();
    (void)file_.close();
    numbered_file_closed(piece_no_);
    // The digest object starts its next piece afresh; it can fail only for want of memory,
    // and then the next piece's own calls fail too.
    try {
        (void)hash_.finish();
    } catch (...) {
    }
}

}  // namespace zarp
