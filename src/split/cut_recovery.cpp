// The cut's recovery pieces: the spans handed to worker threads that fold them into their
// group's parity, each group completed once its pieces are full, the pieces hashed at the end.
#include "split/cut_recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "check/sha256.h"
#include "recovery/group_layout.h"
#include "recovery/positioned_io.h"
#include "recovery/recovery_header.h"
#include "run/package_names.h"

namespace zarp {

namespace {

// Two to four workers: N = 2 folds about 2.5 GB/s on one core here, twice what the copy
// delivers; larger N needs more, and the stripe locks let the workers pass each other.
int worker_count()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores) - 1, 2, 4);
}

int parity_error_number(const ParityFailure& failure)
{
    switch (failure.kind) {
    case ParityFailure::Kind::file_error: return failure.error_number != 0 ? failure.error_number : EIO;
    case ParityFailure::Kind::no_memory: return ENOMEM;
    case ParityFailure::Kind::none:
    case ParityFailure::Kind::bad_call:
    case ParityFailure::Kind::wrong_piece_bytes:
    case ParityFailure::Kind::bad_layout: break;
    }
    return EINVAL;
}

}  // namespace

std::vector<std::string> recovery_names_of_cut(const std::string& base, int recovery_count, int pieces)
{
    std::vector<std::string> names;
    const int groups = group_of_piece(recovery_count, std::max(pieces, 1));
    for (int g = 1; g <= groups; ++g)
        for (int r = 1; r <= recovery_count; ++r) names.push_back(recovery_piece_name(base, recovery_count, g, r));
    return names;
}

std::optional<CutRecoveryFailure> remove_old_recovery_pieces(const std::string& base, const FileIdentity& source)
{
    for (int n = 1; n <= max_recovery_piece_no; ++n) {
        const std::string name = compose_recovery_name(base, n);
        const FileKind kind = file_kind(name);
        if (kind != FileKind::regular && kind != FileKind::symbolic_link) continue;
        if (link_identity(name) == source) continue;
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) return CutRecoveryFailure {name, errno};
    }
    return std::nullopt;
}

CutRecovery::CutRecovery(std::string base, int recovery_count, std::uint64_t piece_size,
                         std::optional<std::uint64_t> source_size)
    : base_(std::move(base)),
      recovery_count_(recovery_count),
      piece_size_(piece_size),
      source_size_(source_size),
      stamp_(new_package_stamp()),
      storage_(default_parity_storage(recovery_count, piece_size))
{
    const int workers = worker_count();
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

CutRecovery::~CutRecovery()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    job_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    for (const std::unique_ptr<Group>& group : groups_)
        if (group)
            for (int fd : group->files)
                if (fd >= 0) (void)::close(fd);  // a failed cut's: what they lose is lost anyway
}

bool CutRecovery::fail(CutRecoveryFailure failure)
{
    // lock_ held by the caller.
    if (!failure_) failure_ = std::move(failure);
    return false;
}

bool CutRecovery::fail_unlocked(CutRecoveryFailure failure)
{
    const std::lock_guard<std::mutex> hold(lock_);
    return fail(std::move(failure));
}

bool CutRecovery::fail_parity(const Group& group)
{
    const ParityFailure failure = group.parity->failure();
    const int index = std::clamp(failure.recovery_index, 1, recovery_count_);
    return fail({group.names[static_cast<std::size_t>(index - 1)], parity_error_number(failure)});
}

std::optional<CutRecoveryFailure> CutRecovery::failure() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return failure_;
}

// With lock_ held: group `group_no`'s recovery pieces and parity, made when its first
// piece's bytes or begin_piece come, whichever is first (the cut's workers open pieces side
// by side). False on failure.
bool CutRecovery::group_ready(int group_no)
{
    if (failure_) return false;
    if (groups_.size() < static_cast<std::size_t>(group_no)) groups_.resize(static_cast<std::size_t>(group_no));
    std::unique_ptr<Group>& group = groups_[static_cast<std::size_t>(group_no - 1)];
    if (group) return true;
    group = std::make_unique<Group>();
    for (int r = 1; r <= recovery_count_; ++r) {
        group->names.push_back(recovery_piece_name(base_, recovery_count_, group_no, r));
        const int fd = ::open(group->names.back().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return fail({group->names.back(), errno});
        group->files.push_back(fd);
    }
    group->parity = std::make_unique<GroupParity>(recovery_count_, piece_size_, group_no, group->files, storage_);
    if (group->parity->failure().kind != ParityFailure::Kind::none) return fail_parity(*group);
    return true;
}

bool CutRecovery::begin_piece(int piece_no)
{
    const std::lock_guard<std::mutex> hold(lock_);
    return group_ready(group_of_piece(recovery_count_, piece_no));
}

bool CutRecovery::add(int piece_no, std::uint64_t offset, std::span<const unsigned char> bytes)
{
    const int group_no = group_of_piece(recovery_count_, piece_no);
    const int index = index_in_group(recovery_count_, piece_no);
    while (!bytes.empty()) {
        const std::size_t length = std::min(bytes.size(), block_bytes);
        std::unique_ptr<unsigned char[]> block;
        {
            std::unique_lock<std::mutex> hold(lock_);
            job_done_.wait(hold, [&] { return failure_ || !free_blocks_.empty() || blocks_made_ < blocks_ahead; });
            if (failure_) return false;
            if (!group_ready(group_no)) return false;
            if (!free_blocks_.empty()) {
                block = std::move(free_blocks_.back());
                free_blocks_.pop_back();
            }
        }
        if (!block) {
            block = std::make_unique_for_overwrite<unsigned char[]>(block_bytes);
            const std::lock_guard<std::mutex> hold(lock_);
            ++blocks_made_;
        }
        std::memcpy(block.get(), bytes.data(), length);
        {
            const std::lock_guard<std::mutex> hold(lock_);
            jobs_.push_back({group_no, index, offset, length, std::move(block)});
        }
        job_ready_.notify_one();
        offset += length;
        bytes = bytes.subspan(length);
    }
    return true;
}

void CutRecovery::work()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        job_ready_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing is left to fold in
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++jobs_at_work_;
        Group& group = *groups_[static_cast<std::size_t>(job.group - 1)];
        const bool skip = failure_.has_value();
        hold.unlock();
        const bool added = skip || group.parity->add(job.index, job.offset, {job.block.get(), job.length});
        hold.lock();
        --jobs_at_work_;
        free_blocks_.push_back(std::move(job.block));
        if (!skip) {
            if (!added) {
                (void)fail_parity(group);
            } else {
                group.bytes_added += job.length;
                // A group whose every piece is full is complete: its parity goes to its files
                // now, so that its memory is given back before the next group's grows.
                const std::uint64_t full = static_cast<std::uint64_t>(group_capacity(recovery_count_)) * piece_size_;
                if (group.bytes_added == full) {
                    const std::uint64_t through = static_cast<std::uint64_t>(job.group) * full;
                    (void)finish_group(group, source_size_ ? *source_size_ : through);
                }
            }
        }
        job_done_.notify_all();
    }
}

bool CutRecovery::finish_group(Group& group, std::uint64_t size)
{
    if (group.finished) return true;
    group.finished = true;
    if (!group.parity->finish(size, stamp_)) return fail_parity(group);
    group.headers = group.parity->headers();
    group.parity.reset();  // the memory storage's blocks
    return true;
}

bool CutRecovery::hash_and_close(Group& group)
{
    std::vector<unsigned char> block(block_bytes);
    for (std::size_t r = 0; r < group.files.size(); ++r) {
        Sha256 hash;
        for (std::uint64_t at = 0;;) {
            const PositionedResult got = pread_full(group.files[r], block, at);
            if (!got.ok()) return fail_unlocked({group.names[r], got.error});
            hash.update({block.data(), got.done});
            at += got.done;
            if (got.done < block.size()) break;
        }
        lines_.push_back({name_in_folder(group.names[r]), hash.finish()});
        const int fd = group.files[r];
        group.files[r] = -1;
        if (::close(fd) != 0) return fail_unlocked({group.names[r], errno});
    }
    return true;
}

bool CutRecovery::finish(std::uint64_t source_size)
{
    std::unique_lock<std::mutex> hold(lock_);
    job_done_.wait(hold, [&] { return jobs_.empty() && jobs_at_work_ == 0; });
    if (failure_) return false;
    const GroupLayout layout {recovery_count_, piece_size_, source_size};
    if (static_cast<int>(groups_.size()) != layout.group_count()) return fail({base_, EINVAL});
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (!groups_[g]) return fail({base_, EINVAL});
        Group& group = *groups_[g];
        const int group_no = static_cast<int>(g) + 1;
        if (!group.finished) {
            if (!finish_group(group, source_size)) return false;
            continue;
        }
        // Completed before the source's end was known: its headers get the package's counts.
        for (int r = 1; r <= recovery_count_; ++r) {
            const RecoveryHeader& early = group.headers[static_cast<std::size_t>(r - 1)];
            const RecoveryHeader header = make_recovery_header(layout, group_no, r, stamp_, early.parity_crc);
            if (header == early) continue;
            const RecoveryHeaderBytes bytes = encode_recovery_header(header);
            const PositionedResult put = pwrite_all(group.files[static_cast<std::size_t>(r - 1)], bytes, 0);
            if (!put.ok()) return fail({group.names[static_cast<std::size_t>(r - 1)], put.error});
        }
    }
    hold.unlock();
    for (const std::unique_ptr<Group>& group : groups_)
        if (!hash_and_close(*group)) return false;
    return true;
}

}  // namespace zarp
