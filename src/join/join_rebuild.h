// The join's use of the recovery pieces: which ones belong to the package, and the rebuild
// of the data pieces that were lost, written into the output where they belong.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "check/checksums.h"
#include "join/read_ahead.h"
#include "recovery/rebuild.h"

namespace zarp {

// The recovery pieces of a package as the join found them, before it copies anything.
class JoinRecovery {
public:
    JoinRecovery() = default;
    ~JoinRecovery();  // closes the recovery pieces
    JoinRecovery(const JoinRecovery&) = delete;
    JoinRecovery& operator=(const JoinRecovery&) = delete;

    // Looks for base.R1 to base.R160 and reads their headers. The package's recovery pieces
    // are those of the first sound header's shape (N and sizes), and only when they agree
    // with the record (its count, its size's low 32 bits) and are listed in the checksum
    // file: a cut without -r over an older package removes the old ones, and any that
    // stayed are not this package's. Without a checksum file to check what a rebuild makes,
    // none is used. not_used() says which were not, and why. Of the pieces of that shape,
    // the rebuild uses those whose SHA-256 is the one the checksum file lists.
    void find(const std::string& base);

    bool usable() const { return recovery_count() > 0; }
    int recovery_count() const { return usable_ ? package_.recovery_count : 0; }
    int data_pieces() const { return package_.data_pieces; }
    std::uint64_t piece_size() const { return package_.piece_size; }
    std::uint64_t source_size() const { return package_.source_size; }
    // Bytes data piece `piece_no` holds in this package.
    std::uint64_t piece_length(int piece_no) const;
    // The line for recovery pieces there that are not used ("p.R1 to p.R2 not of this
    // package: not used."); "" when none.
    const std::string& not_used() const { return not_used_; }
    // A file of the package that could not be opened or read for want of descriptors or
    // memory: the join fails as for any file, since nothing can be said of the package
    // without it. Its name and errno; 0 when none. No recovery piece is used then.
    const std::string& failed_name() const { return failed_name_; }
    int error_number() const { return error_number_; }

    // The recovery pieces of `group`, index 1 first (-1 for a missing or unusable one).
    std::vector<RecoveryInput> group_pieces(int group) const;
    // A sound header of `group`'s, or nothing when all of its recovery pieces are lost.
    const RecoveryHeader* group_header(int group) const;
    // Why recovery piece `index` of `group`, which is there, could not be used ("is
    // damaged": its header unreadable or broken, or not of the package's shape; "holds
    // base.R2 (by its header)" when a file of that name holds it too; "is not a regular
    // file"; or why it could not be opened), or nothing.
    const std::string* unusable(int group, int index) const;
    // The file that holds recovery piece `index` of `group`: its own name, or that of the
    // file whose header says it holds it (pieces renamed or swapped).
    std::string file_name(const std::string& base, int group, int index) const;

private:
    bool usable_ = false;
    RecoveryHeader package_;
    std::vector<RecoveryInput> pieces_;  // R1 first, group_count x N
    std::map<int, std::string> unusable_;  // by the n of base.Rn: why
    std::map<int, int> held_in_;           // by the piece's number: the file's, where they differ
    std::string not_used_;
    std::string failed_name_;
    int error_number_ = 0;
};

// What the rebuild after the copy did.
struct RebuildReport {
    std::vector<int> rebuilt;         // data pieces rebuilt and checked, in order
    std::vector<int> beyond_repair;   // pieces of groups that lost more than N
    std::vector<std::string> lines;   // one line for each of those, for the screen and outcome
    std::vector<std::string> warnings;  // recovery pieces left out: not the bytes base.sha256 lists
    std::vector<int> rebuilt_but_differ;  // rebuilt, yet not the bytes base.sha256 lists
    // A data piece that is another file, or was written to, since the copy read it: its name
    // (the join fails; nothing of it is rebuilt).
    std::string changed_name;
    // A piece or recovery piece that could not be read, or the output that could not be
    // written: its name and errno (the join fails as for any file).
    std::string failed_name;
    int error_number = 0;
};

// After the copy, the output closed and still open as `output_fd` (regular, seekable):
// `lost` (index piece_no - 1, data_pieces long) holds the pieces the copy could not use
// (missing, not openable, of the wrong size); those whose digest differs from base.sha256
// are added here. Each group's lost pieces are rebuilt from its other pieces and its
// recovery pieces, written at (piece_no - 1) x piece size and hashed; a rebuilt piece that
// agrees with base.sha256 (or that it does not list) gets its digest in `digests`, so that
// the content check sees it as the bytes the output now holds. A group that lost more
// than its sound recovery pieces can replace gets nothing written; its pieces are named.
// `seen` (index piece_no - 1) holds the pieces as the copy opened them: one read again here
// must be the same file, unwritten since, or the rebuild would take bytes the digests never
// vouched for and blame the rebuilt piece for them.
RebuildReport rebuild_lost_pieces(const std::string& base, const JoinRecovery& recovery, std::vector<bool> lost,
                                  PieceDigests& digests, int output_fd, const std::vector<ReadAhead::Seen>& seen);

}  // namespace zarp
