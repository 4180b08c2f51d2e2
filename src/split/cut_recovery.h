// The recovery pieces of a cut (-r N): each group's parity folded in from the pieces' bytes
// as the copy hands them on, the recovery pieces completed, hashed and closed at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check/checksum_file.h"
#include "check/sha256.h"
#include "os/file_info.h"
#include "recovery/group_layout.h"
#include "recovery/parity.h"
#include "split/recovery_stream.h"

namespace zarp {

// Why the recovery pieces could not be made: the file concerned and the errno of the
// failed call (ENOMEM when the parity could not be allocated, EINVAL for a call out of
// order, which is a fault of the program).
struct CutRecoveryFailure {
    std::string name;
    int error_number = 0;
};

// The recovery pieces a cut of `pieces` data pieces (at most) writes with N = recovery_count.
std::vector<std::string> recovery_names_of_cut(const std::string& base, int recovery_count, int pieces);

// Every cut, with -r or without, first removes base.R1 to base.R160 that an earlier package
// left (regular files and symbolic links; never the source, nor a folder or a device): kept,
// they would seem to vouch for this package, and they are of no use without the data
// pieces this cut writes over. The cut looks for them with its other names (`names`, those
// of them that exist, and in a shared folder none of another user's), and removes them
// once it may change things. Nothing, or the file that could not be removed.
std::optional<CutRecoveryFailure> remove_old_recovery_pieces(const std::vector<std::string>& names,
                                                             const FileIdentity& source);

// The copy calls add for every span it writes and finish once at the end. add folds the span into its group's parity (ISA-L's
// ec_encode_data_update through GroupParity) on the thread that calls it, from the very
// buffer the cut hashes and writes: the cut's workers share the arithmetic, and the parity's
// stripe locks let them pass each other. A group's parity is completed, hashed and written
// as soon as its last piece is full (a stream's headers are rewritten at the end, when the
// source's size is known), so the memory storage holds about one group's N blocks at a time,
// not the package's.
class CutRecovery {
public:
    // The pieces of `base`, N = recovery_count (valid), pieces of piece_size bytes; the
    // source's size when it is known before the cut, nothing for a stream.
    CutRecovery(std::string base, int recovery_count, std::uint64_t piece_size,
                std::optional<std::uint64_t> source_size);
    ~CutRecovery();  // closes what is open; removes nothing
    CutRecovery(const CutRecovery&) = delete;
    CutRecovery& operator=(const CutRecovery&) = delete;

    // `bytes` lie at `offset` in piece `piece_no`. Any thread, pieces in any order; the span
    // is not kept. The first bytes of a group create its N recovery pieces, which must not
    // exist (O_EXCL: an old one is removed before the cut). False once anything failed
    // (failure() says what).
    bool add(int piece_no, std::uint64_t offset, std::span<const unsigned char> bytes);
    // After the last add has returned: completes every group with the source's whole size,
    // writes the final headers, hashes and closes every recovery piece.
    bool finish(std::uint64_t source_size);

    std::optional<CutRecoveryFailure> failure() const;
    // After finish: a checksum line for each recovery piece, R1 first.
    const std::vector<ChecksumLine>& checksum_lines() const { return lines_; }
    // How many recovery pieces the cut wrote, after finish.
    int recovery_pieces() const { return static_cast<int>(lines_.size()); }

    // After finish: the first recovery piece whose name no longer stands for the file this
    // cut made (removed, or another file put in its place, or its folder moved away), which
    // the checksum file and the record must not vouch for; nothing when every one still does.
    std::optional<std::string> replaced_piece() const;

    // A cut that does not end with its record leaves no recovery piece: worth nothing without
    // the record, a stream's would be its size of zeros. Until keep() (once the package is
    // whole), a signal that ends the run removes the ones this cut made, and so does
    // remove_made() on a failure (main thread, no worker at work), which leaves a file put in
    // one's place since.
    void keep();
    void remove_made();

private:
    struct Group {
        std::unique_ptr<GroupParity> parity;
        // With a regular source and the parity in memory: the recovery pieces written and
        // hashed as their parity becomes final. Stopped before the parity or the files go.
        std::unique_ptr<RecoveryStream> stream;
        std::vector<int> files;
        std::vector<std::string> names;
        std::vector<FileIdentity> identities;  // of files, from their descriptors
        std::uint64_t bytes_added = 0;  // under lock_
        bool finished = false;          // under lock_
        std::vector<RecoveryHeader> headers;
        std::vector<Sha256Digest> digests;  // of each recovery piece, once hashed
    };

    Group* group_ready(int group_no);  // lock_ held
    bool fail(CutRecoveryFailure failure);  // lock_ held
    bool fail_parity(const Group& group);  // lock_ held
    bool finish_group(Group& group, std::uint64_t size, bool headers_final);  // lock_ held
    void start_stream(Group& group, int group_no);  // lock_ held
    bool finish_stream(Group& group);               // lock_ held
    bool rewrite_headers(Group& group, const GroupLayout& layout, int group_no);
    bool run_group_work(Group& group, GroupParity* parity, bool hash);  // lock_ held
    bool close_group(Group& group);

    std::string base_;
    int recovery_count_;
    std::uint64_t piece_size_;
    std::optional<std::uint64_t> source_size_;
    std::uint64_t stamp_;
    ParityStorage storage_;

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Group>> groups_;  // index group - 1
    std::optional<CutRecoveryFailure> failure_;
    std::vector<ChecksumLine> lines_;
};

}  // namespace zarp
