// Finding a package's recovery pieces for the join, and rebuilding its lost data pieces into
// the output after the copy.
#include "join/join_rebuild.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "check/check_file.h"
#include "check/checksum_file.h"
#include "check/sha256.h"
#include "os/error_text.h"
#include "os/page_buffer.h"
#include "os/worker_threads.h"
#include "recovery/positioned_io.h"
#include "recovery/recovery_header.h"
#include "run/package_names.h"

namespace zarp {

namespace {

// A package's file, opened for reading only if it is a regular file (a FIFO must not hold
// the join up); -1 otherwise.
// `why` says, for a name that is there, why it gives no descriptor; errno is the open's.
int open_regular(const std::string& name, std::string* why = nullptr)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (why != nullptr && error != ENOENT) *why = "could not be opened (" + error_text(error) + ")";
        errno = error;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (why != nullptr) *why = "is not a regular file";
        (void)::close(fd);
        return -1;
    }
    return fd;
}

// Whether piece `piece_no`, open as `fd`, is another file than the copy read, or was written
// to since (what cannot be looked at counts as changed).
bool changed_since_the_copy(const std::vector<ReadAhead::Seen>& seen, int piece_no, int fd)
{
    const auto index = static_cast<std::size_t>(piece_no - 1);
    if (index >= seen.size() || !seen[index].known) return false;
    struct stat now {};
    return ::fstat(fd, &now) != 0 || identity_of(now) != seen[index].identity ||
           written_between(seen[index].version, version_of(now));
}

std::string range_text(const std::string& base, int first, int last)
{
    std::string text = compose_recovery_name(base, first);
    if (last > first) text += " to " + compose_recovery_name(base, last);
    return text;
}

// A group's rebuild in ranges of its pieces, side by side, each written into the output at
// its place: one thread took a join that rebuilt a piece of 32767K to 1.6 times one that
// rebuilt nothing, reading every surviving piece once more.
struct RangeWork {
    const RebuildPlan* plan = nullptr;
    int output_fd = -1;
    std::uint64_t piece_size = 0;
    std::size_t budget = 0;
    std::vector<std::uint64_t> bounds;  // range k is [bounds[k], bounds[k + 1])
    std::vector<RebuildResult> results;
    std::vector<int> write_errors;
};

void rebuild_one_range(void* context, int k)
{
    auto& work = *static_cast<RangeWork*>(context);
    const auto index = static_cast<std::size_t>(k);
    const auto write = [&](int piece_no, std::uint64_t offset, std::span<const unsigned char> bytes) {
        const std::uint64_t at = static_cast<std::uint64_t>(piece_no - 1) * work.piece_size + offset;
        const PositionedResult put = pwrite_all(work.output_fd, bytes, at);
        if (put.ok()) return true;
        work.write_errors[index] = put.error;
        return false;
    };
    try {
        work.results[index] = rebuild_range(*work.plan, work.bounds[index], work.bounds[index + 1], work.budget, write);
    } catch (const std::bad_alloc&) {
        work.results[index].outcome = RebuildOutcome::output_failed;
        work.write_errors[index] = ENOMEM;
    }
}

// Ranges of at least 1 MiB, in whole pages, one for each processor the join may use.
std::vector<std::uint64_t> range_bounds(std::uint64_t length)
{
    constexpr std::uint64_t least = std::uint64_t{1} << 20;
    const std::uint64_t most = static_cast<std::uint64_t>(std::min(usable_processors(), WorkerThreads::most));
    const std::uint64_t count = std::clamp<std::uint64_t>(length / least, 1, most);
    std::vector<std::uint64_t> bounds {0};
    for (std::uint64_t k = 1; k < count; ++k) bounds.push_back(length * k / count / 4096 * 4096);
    bounds.push_back(length);
    return bounds;
}

RebuildResult rebuild_into_output(const RecoveryHeader& group, std::span<const int> data_files,
                                  std::span<const RecoveryInput> recovery, int output_fd, std::uint64_t piece_size,
                                  int& write_error)
{
    RebuildPlan plan;
    RebuildResult result = prepare_rebuild(group, data_files, recovery, plan);
    if (result.outcome != RebuildOutcome::rebuilt) return result;
    RangeWork work;
    work.plan = &plan;
    work.output_fd = output_fd;
    work.piece_size = piece_size;
    work.bounds = range_bounds(group.parity_length);
    const int ranges = static_cast<int>(work.bounds.size()) - 1;
    work.budget = rebuild_budget / static_cast<std::size_t>(ranges);
    work.results.resize(static_cast<std::size_t>(ranges));
    work.write_errors.assign(static_cast<std::size_t>(ranges), 0);
    run_tasks(ranges, ranges - 1, rebuild_one_range, &work);
    // The first range that failed speaks for the group.
    for (int k = 0; k < ranges; ++k) {
        const RebuildResult& range = work.results[static_cast<std::size_t>(k)];
        if (range.outcome == RebuildOutcome::rebuilt) continue;
        result.outcome = range.outcome;
        result.failed_piece = range.failed_piece;
        result.failed_recovery = range.failed_recovery;
        result.error_number = range.error_number;
        write_error = work.write_errors[static_cast<std::size_t>(k)];
        break;
    }
    return result;
}

struct HashWork {
    int output_fd = -1;
    std::uint64_t piece_size = 0;
    const JoinRecovery* recovery = nullptr;
    std::vector<int> pieces;
    std::vector<Sha256Digest> digests;
    std::vector<int> errors;
};

void hash_rebuilt_piece(void* context, int k)
{
    auto& work = *static_cast<HashWork*>(context);
    const auto index = static_cast<std::size_t>(k);
    const int p = work.pieces[index];
    try {
        work.errors[index] = sha256_of_range(work.output_fd, static_cast<std::uint64_t>(p - 1) * work.piece_size,
                                            work.recovery->piece_length(p), work.digests[index]);
    } catch (const std::bad_alloc&) {
        work.errors[index] = ENOMEM;
    } catch (const std::exception&) {
        // None is expected (the digest cannot fail); a worker lets none escape.
        work.errors[index] = ENOTSUP;
    }
}

// The rebuilt `pieces` hashed as the output holds them, side by side: their digests, index
// for index, or the errno of the first read that failed.
int hash_rebuilt_pieces(const JoinRecovery& recovery, int output_fd, const std::vector<int>& pieces,
                        std::vector<Sha256Digest>& digests)
{
    HashWork work;
    work.output_fd = output_fd;
    work.piece_size = recovery.piece_size();
    work.recovery = &recovery;
    work.pieces = pieces;
    work.digests.resize(pieces.size());
    work.errors.assign(pieces.size(), 0);
    const int count = static_cast<int>(pieces.size());
    run_tasks(count, count - 1, hash_rebuilt_piece, &work);
    digests = std::move(work.digests);
    for (int error : work.errors)
        if (error != 0) return error;
    return 0;
}

// A group's recovery pieces hashed side by side, each as far as its header says it goes;
// those whose digest is not the one `listed` gives their name are left out (fd -1 in
// `inputs`, which is the caller's copy) and named in `warnings`. A digest that cannot be had
// says nothing of the piece: one whose buffer could not be had beside the others' is hashed
// again alone once they are done, and a read that fails, or memory still short, is the
// system's trouble: its errno is returned and the piece named in `failed_name`.
struct RecoveryHashWork {
    std::vector<RecoveryInput>* inputs = nullptr;
    std::vector<Sha256Digest> digests;
    std::vector<int> errors;
};

void hash_recovery_input(void* context, int k)
{
    auto& work = *static_cast<RecoveryHashWork*>(context);
    const auto index = static_cast<std::size_t>(k);
    const RecoveryInput& piece = (*work.inputs)[index];
    if (piece.fd < 0) return;
    try {
        work.errors[index] = sha256_of_range(piece.fd, 0, recovery_piece_size(piece.header), work.digests[index]);
    } catch (const std::exception&) {
        work.errors[index] = ENOMEM;  // only the digest's memory can fail here
    }
}

int keep_listed_recovery(const std::string& base, const ChecksumList& listed, int group, const JoinRecovery& recovery,
                         std::vector<RecoveryInput>& inputs, std::vector<std::string>& warnings,
                         std::string& failed_name)
{
    RecoveryHashWork work;
    work.inputs = &inputs;
    work.digests.resize(inputs.size());
    work.errors.assign(inputs.size(), 0);
    const int count = static_cast<int>(inputs.size());
    run_tasks(count, count - 1, hash_recovery_input, &work);
    for (std::size_t r = 0; r < inputs.size(); ++r) {
        if (inputs[r].fd < 0) continue;
        const int index = static_cast<int>(r) + 1;
        const std::string file = recovery.file_name(base, group, index);
        if (work.errors[r] == ENOMEM) {
            work.errors[r] = 0;
            hash_recovery_input(&work, static_cast<int>(r));
        }
        if (work.errors[r] != 0) {
            failed_name = file;
            return work.errors[r];
        }
        const std::string name = recovery_piece_name(base, recovery.recovery_count(), group, index);
        const auto line = listed.digests.find(name_in_folder(name));
        if (line != listed.digests.end() && line->second == work.digests[r]) continue;
        inputs[r].fd = -1;
        warnings.push_back(file + " differs from " + compose_checksum_name(base) + ": not used.");
    }
    return 0;
}

}  // namespace

JoinRecovery::~JoinRecovery()
{
    for (const RecoveryInput& piece : pieces_)
        if (piece.fd >= 0) (void)::close(piece.fd);  // only read from
}

std::uint64_t JoinRecovery::piece_length(int piece_no) const
{
    return data_piece_length(package_.piece_size, package_.source_size, piece_no);
}

void JoinRecovery::find(const std::string& base)
{
    // Every name is tried: R1 may be the one that was lost.
    std::map<int, RecoveryInput> found;
    // Sound headers under another number than their file's (pieces renamed or swapped), by
    // the file's number.
    std::vector<std::pair<int, RecoveryInput>> misplaced;
    int highest = 0;
    int lowest_there = 0;  // the first file opened, sound or not
    for (int n = 1; n <= max_recovery_piece_no; ++n) {
        std::string why;
        const int fd = open_regular(compose_recovery_name(base, n), &why);
        if (fd < 0 && lacks_resources(errno)) {
            failed_name_ = compose_recovery_name(base, n);
            error_number_ = errno;
            break;
        }
        if (fd < 0) {
            if (!why.empty()) unusable_[n] = why;
            continue;
        }
        highest = n;
        if (lowest_there == 0) lowest_there = n;
        const HeaderDecoding decoded = read_recovery_header(fd);
        // Of one shape, whatever their stamps: a piece of another package of the same shape
        // in R1's place must not shut out the sound R2 (their digests decide, at the rebuild).
        if (decoded.problem != HeaderProblem::none || (usable_ && !same_shape(decoded.header, package_))) {
            (void)::close(fd);
            unusable_[n] = "is damaged";
            continue;
        }
        const RecoveryHeader& header = decoded.header;
        if (recovery_piece_number(header.recovery_count, header.group, header.index) != n) {
            misplaced.emplace_back(n, RecoveryInput {fd, header});
            continue;
        }
        if (!usable_) {
            package_ = decoded.header;
            usable_ = true;
        }
        found[n] = {fd, decoded.header};
    }
    if (highest == 0 && error_number_ == 0) return;
    // A misplaced piece is taken under the number its header gives when no file of that name
    // holds it: its digest, checked at the rebuild against that name's line in the checksum
    // file, decides whether it is the piece the cut made. Such pieces give the package's
    // shape when no other does: sound ones are not another package's for their names alone.
    int lowest = found.empty() ? 0 : found.begin()->first;  // the first file with a sound header
    for (auto& [n, piece] : misplaced) {
        lowest = lowest == 0 ? n : std::min(lowest, n);
        if (!usable_) {
            package_ = piece.header;
            usable_ = true;
        }
        const int held = recovery_piece_number(piece.header.recovery_count, piece.header.group, piece.header.index);
        if (!same_shape(piece.header, package_)) {
            unusable_[n] = "is damaged";
        } else if (!found.contains(held)) {
            found[held] = piece;
            held_in_[held] = n;
            continue;
        } else {
            unusable_[n] = "holds " + compose_recovery_name(base, held) + " (by its header)";
        }
        (void)::close(piece.fd);
    }
    bool belongs = usable_ && error_number_ == 0;
    int error_number = 0;
    if (belongs) {
        const std::optional<CheckRecord> record = read_check_record(base, error_number);
        if (record) {
            belongs = record->piece_count == package_.data_pieces &&
                      record->source_size == low_32_bits(static_cast<std::int64_t>(package_.source_size));
        } else if (lacks_resources(error_number)) {
            failed_name_ = compose_check_name(base);
            error_number_ = error_number;
            belongs = false;
        }
    }
    bool checkable = true;
    if (belongs) {
        const ChecksumList listed = read_checksum_file(compose_checksum_name(base));
        checkable = listed.state == ChecksumFileState::listed;
        belongs = checkable && listed.digests.contains(name_in_folder(compose_recovery_name(base, found.begin()->first)));
        if (lacks_resources(listed.error_number)) {
            failed_name_ = compose_checksum_name(base);
            error_number_ = listed.error_number;
        }
    }
    if (error_number_ != 0) {
        usable_ = false;
        for (auto& [n, piece] : found) (void)::close(piece.fd);
        return;
    }
    if (!belongs) {
        // Without a sound header the range starts at the first file there: a lone p.R3
        // is not "p.R1 to p.R3".
        const std::string names = range_text(base, lowest == 0 ? lowest_there : lowest, highest);
        not_used_ = checkable ? names + " not of this package: not used."
                              : names + " not used: without " + compose_checksum_name(base) +
                                    " nothing could check a rebuilt piece.";
        usable_ = false;
        for (auto& [n, piece] : found) (void)::close(piece.fd);
        return;
    }
    const int total = package_.group_count * package_.recovery_count;
    pieces_.assign(static_cast<std::size_t>(total), RecoveryInput {});
    for (auto& [n, piece] : found) {
        if (n <= total) pieces_[static_cast<std::size_t>(n - 1)] = piece;
        else (void)::close(piece.fd);
    }
}

std::vector<RecoveryInput> JoinRecovery::group_pieces(int group) const
{
    const int n = package_.recovery_count;
    return {pieces_.begin() + (group - 1) * n, pieces_.begin() + group * n};
}

std::string JoinRecovery::file_name(const std::string& base, int group, int index) const
{
    const int number = recovery_piece_number(package_.recovery_count, group, index);
    const auto held = held_in_.find(number);
    return compose_recovery_name(base, held == held_in_.end() ? number : held->second);
}

const std::string* JoinRecovery::unusable(int group, int index) const
{
    const auto found = unusable_.find(recovery_piece_number(package_.recovery_count, group, index));
    return found == unusable_.end() ? nullptr : &found->second;
}

const RecoveryHeader* JoinRecovery::group_header(int group) const
{
    const int n = package_.recovery_count;
    for (int i = (group - 1) * n; i < group * n; ++i)
        if (pieces_[static_cast<std::size_t>(i)].fd >= 0) return &pieces_[static_cast<std::size_t>(i)].header;
    return nullptr;
}

RebuildReport rebuild_lost_pieces(const std::string& base, const JoinRecovery& recovery, std::vector<bool> lost,
                                  PieceDigests& digests, int output_fd, const std::vector<ReadAhead::Seen>& seen)
{
    RebuildReport report;
    const int pieces = recovery.data_pieces();
    // The read-ahead's buffers, kept for reuse, are none of the sizes a rebuild takes: given
    // back, they leave the rebuild its memory (the rebuilding join of 1 GiB peaked at 38.6
    // MiB with them, 23 MiB without).
    (void)release_kept_buffers();
    // A piece joined whole whose bytes are not those listed is lost as well.
    const ChecksumList listed = read_checksum_file(compose_checksum_name(base));
    if (lacks_resources(listed.error_number)) {
        report.failed_name = compose_checksum_name(base);
        report.error_number = listed.error_number;
        return report;
    }
    const auto listed_digest = [&](int piece_no) -> const Sha256Digest* {
        if (listed.state != ChecksumFileState::listed) return nullptr;
        const auto line = listed.digests.find(name_in_folder(compose_piece_name(base, piece_no)));
        return line == listed.digests.end() ? nullptr : &line->second;
    };
    for (int p = 1; p <= pieces; ++p) {
        const std::size_t i = static_cast<std::size_t>(p - 1);
        if (lost[i]) continue;
        const Sha256Digest* expected = listed_digest(p);
        if (i >= digests.size() || !digests[i] || (expected && *expected != *digests[i])) lost[i] = true;
    }

    const int n = recovery.recovery_count();
    const int groups = group_of_piece(n, pieces);
    for (int g = 1; g <= groups; ++g) {
        const int first = first_piece_of_group(n, g);
        const int last = std::min(pieces, first + group_capacity(n) - 1);
        std::vector<int> lost_here;
        for (int p = first; p <= last; ++p)
            if (lost[static_cast<std::size_t>(p - 1)]) lost_here.push_back(p);
        if (lost_here.empty()) continue;

        // The pieces that survive are read again from the package, each through a descriptor
        // of its own; closed whatever the rebuild does.
        std::vector<int> data_files;
        struct CloseAll {
            std::vector<int>& fds;
            ~CloseAll()
            {
                for (int fd : fds)
                    if (fd >= 0) (void)::close(fd);
            }
        } close_all {data_files};
        for (int p = first; p <= last; ++p) {
            int fd = -1;
            if (!lost[static_cast<std::size_t>(p - 1)]) {
                fd = open_regular(compose_piece_name(base, p));
                if (fd < 0) {
                    report.failed_name = compose_piece_name(base, p);
                    report.error_number = errno != 0 ? errno : EIO;
                    return report;
                }
            }
            data_files.push_back(fd);
            if (fd >= 0 && changed_since_the_copy(seen, p, fd)) {
                report.changed_name = compose_piece_name(base, p);
                return report;
            }
        }
        // Only the recovery pieces whose bytes the checksum file lists: the group's header is
        // the first of them.
        std::vector<RecoveryInput> inputs = recovery.group_pieces(g);
        for (int index = 1; index <= n; ++index) {
            const std::string name = recovery_piece_name(base, n, g, index);
            if (const std::string* why = recovery.unusable(g, index))
                report.warnings.push_back(name + " " + *why + ": not used.");
            if (const std::string file = recovery.file_name(base, g, index); file != name)
                report.warnings.push_back(file + " holds " + name + " (by its header): taken as " + name + ".");
        }
        if (const int error =
                keep_listed_recovery(base, listed, g, recovery, inputs, report.warnings, report.failed_name);
            error != 0) {
            report.error_number = error;
            return report;
        }
        const auto first_kept = std::find_if(inputs.begin(), inputs.end(), [](const RecoveryInput& piece) { return piece.fd >= 0; });
        const RecoveryHeader* header = first_kept == inputs.end() ? nullptr : &first_kept->header;
        RebuildResult result;
        result.outcome = RebuildOutcome::too_many_lost;
        int write_error = 0;
        if (header) result = rebuild_into_output(*header, data_files, inputs, output_fd, recovery.piece_size(), write_error);
        std::vector<Sha256Digest> rebuilt_digests;
        if (result.outcome == RebuildOutcome::rebuilt) {
            if (const int error = hash_rebuilt_pieces(recovery, output_fd, lost_here, rebuilt_digests); error != 0) {
                report.failed_name = "";
                report.error_number = error;
                return report;
            }
        }
        switch (result.outcome) {
        case RebuildOutcome::nothing_lost: break;
        case RebuildOutcome::rebuilt:
            for (std::size_t k = 0; k < lost_here.size(); ++k) {
                const int p = lost_here[k];
                const Sha256Digest& digest = rebuilt_digests[k];
                const Sha256Digest* expected = listed_digest(p);
                if (expected && *expected != digest) {
                    report.rebuilt_but_differ.push_back(p);
                    continue;
                }
                digests.resize(std::max(digests.size(), static_cast<std::size_t>(pieces)));
                digests[static_cast<std::size_t>(p - 1)] = digest;
                report.rebuilt.push_back(p);
            }
            break;
        case RebuildOutcome::too_many_lost: {
            int sound = 0;
            for (const RecoveryInput& piece : inputs) sound += piece.fd >= 0 ? 1 : 0;
            sound -= static_cast<int>(result.damaged_recovery.size());
            for (int p : lost_here) {
                report.beyond_repair.push_back(p);
                report.lines.push_back(compose_piece_name(base, p) + " cannot be rebuilt: " +
                                       std::to_string(lost_here.size()) + " of the pieces " + std::to_string(first) +
                                       " to " + std::to_string(last) + " are lost, and " +
                                       (sound == 1 ? std::string("1 recovery piece is") : std::to_string(sound) + " recovery pieces are") +
                                       " sound.");
            }
            break;
        }
        case RebuildOutcome::read_failed:
            report.failed_name = result.failed_piece > 0 ? compose_piece_name(base, result.failed_piece)
                                                         : recovery.file_name(base, g, result.failed_recovery);
            report.error_number = result.error_number != 0 ? result.error_number : EIO;
            return report;
        case RebuildOutcome::output_failed:
            report.failed_name = "";
            report.error_number = write_error != 0 ? write_error : EIO;
            return report;
        case RebuildOutcome::bad_call:
            report.failed_name = recovery_piece_name(base, n, g, 1);
            report.error_number = EINVAL;
            return report;
        }
    }
    return report;
}

}  // namespace zarp
