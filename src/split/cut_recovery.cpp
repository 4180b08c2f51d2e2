// The cut's recovery pieces: the spans handed to worker threads that fold them into their
// group's parity, each group completed once its pieces are full, the pieces hashed at the end.
#include "split/cut_recovery.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "check/sha256.h"
#include "os/page_buffer.h"
#include "os/signals.h"
#include "os/worker_threads.h"
#include "recovery/crc32.h"
#include "recovery/group_layout.h"
#include "recovery/positioned_io.h"
#include "recovery/recovery_header.h"
#include "run/package_names.h"

namespace zarp {

namespace {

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

// The recovery pieces this cut made, where the signal handler can find them: the base's
// characters, set on the main thread before any is made, and a flag for each number.
char made_base[PATH_MAX];
std::size_t made_base_length = 0;
std::array<std::atomic<bool>, max_recovery_piece_no + 1> made {};
std::atomic<bool> removal_armed {false};
// A recovery piece is created and flagged as one step, which the handler waits for (a
// worker's; on the main thread the signal waits instead), and none is created once the
// handler has begun: a piece created between its look and the exit was left behind, empty,
// by a signal early in a cut (seen by an adversarial run, a few times in 300).
std::atomic<int> creations_in_flight {0};
std::atomic<bool> removal_begun {false};

// "base.R" and `number` into `out`, without the library (it runs in a signal handler).
void compose_made_name(int number, char (&out)[PATH_MAX + 8])
{
    std::memcpy(out, made_base, made_base_length);
    std::size_t at = made_base_length;
    out[at++] = '.';
    out[at++] = 'R';
    char digits[4];
    int count = 0;
    for (int rest = number; rest > 0 && count < 4; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    while (count > 0) out[at++] = digits[--count];
    out[at] = '\0';
}

void remove_made_from_signal()
{
    removal_begun.store(true);
    while (creations_in_flight.load() > 0) {
    }
    if (!removal_armed.load()) return;
    char name[PATH_MAX + 8];
    for (int n = 1; n <= max_recovery_piece_no; ++n) {
        if (!made[static_cast<std::size_t>(n)].load()) continue;
        compose_made_name(n, name);
        (void)::unlink(name);
    }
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

std::optional<CutRecoveryFailure> remove_old_recovery_pieces(const std::vector<std::string>& names,
                                                             const FileIdentity& source)
{
    for (const std::string& name : names) {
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
    for (std::atomic<bool>& flag : made) flag = false;
    removal_begun = false;
    made_base_length = std::min(base_.size(), sizeof made_base - 1);
    std::memcpy(made_base, base_.data(), made_base_length);
    removal_armed = base_.size() < sizeof made_base;
    add_signal_cleanup(remove_made_from_signal);
}

void CutRecovery::keep() { removal_armed = false; }

std::optional<std::string> CutRecovery::replaced_piece() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    for (const std::unique_ptr<Group>& group : groups_)
        if (group)
            for (std::size_t r = 0; r < group->names.size(); ++r)
                if (r >= group->identities.size() || link_identity(group->names[r]) != group->identities[r])
                    return group->names[r];
    return std::nullopt;
}

void CutRecovery::remove_made()
{
    if (!removal_armed.exchange(false)) return;
    for (const std::unique_ptr<Group>& group : groups_)
        if (group)
            for (std::size_t r = 0; r < group->names.size(); ++r)
                if (r >= group->identities.size() || link_identity(group->names[r]) == group->identities[r])
                    (void)::unlink(group->names[r].c_str());
}

CutRecovery::~CutRecovery()
{
    for (const std::unique_ptr<Group>& group : groups_)
        if (group) group->stream.reset();  // its threads write into the files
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

// With lock_ held: group `group_no`'s recovery pieces and parity, made when the first bytes
// of any of its pieces come (the cut's workers write pieces side by side), or at the end for
// a group no byte came for. Null on failure.
CutRecovery::Group* CutRecovery::group_ready(int group_no)
{
    if (failure_) return nullptr;
    if (groups_.size() < static_cast<std::size_t>(group_no)) groups_.resize(static_cast<std::size_t>(group_no));
    std::unique_ptr<Group>& group = groups_[static_cast<std::size_t>(group_no - 1)];
    if (group) return group.get();
    group = std::make_unique<Group>();
    for (int r = 1; r <= recovery_count_; ++r) {
        group->names.push_back(recovery_piece_name(base_, recovery_count_, group_no, r));
        const int number = (group_no - 1) * recovery_count_ + r;
        const EndingSignalsHeld held;
        creations_in_flight.fetch_add(1);
        int fd = -1;
        int error = EINTR;  // the run is ending: no piece is made any more
        if (!removal_begun.load()) {
            fd = ::open(group->names.back().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            error = errno;
            if (fd >= 0 && number <= max_recovery_piece_no) made[static_cast<std::size_t>(number)] = true;
        }
        creations_in_flight.fetch_sub(1);
        if (fd < 0) {
            group->names.pop_back();  // not this cut's file
            fail({recovery_piece_name(base_, recovery_count_, group_no, r), error});
            return nullptr;
        }
        group->files.push_back(fd);
        // Once it is in `files`, the destructor closes it and remove_made() removes it.
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            fail({group->names.back(), errno});
            return nullptr;
        }
        group->identities.push_back(identity_of(opened));
    }
    group->parity = std::make_unique<GroupParity>(recovery_count_, piece_size_, group_no, group->files, storage_);
    // The buffers kept for reuse make room for a parity that did not fit.
    if (group->parity->failure().kind == ParityFailure::Kind::no_memory && release_kept_buffers())
        group->parity = std::make_unique<GroupParity>(recovery_count_, piece_size_, group_no, group->files, storage_);
    if (group->parity->failure().kind != ParityFailure::Kind::none) {
        fail_parity(*group);
        return nullptr;
    }
    start_stream(*group, group_no);
    return group.get();
}

// A regular source's pieces are cut front to back, each by one thread: the parity is final
// up to where the slowest of the group's pieces has come, and the recovery pieces are
// written and hashed up to there while the rest is folded in. The 1 GiB cut with -r 2 then
// ended a few ms after its last data byte, where the pieces' CRCs and their SHA-256 of
// 32 MiB each, after it, took 28 to 34 ms. A stream's size, and so its headers, are known
// only at its end; the files' storage has no parity in memory to follow; and 2 N threads
// must be had (N at most 4): otherwise the pieces are completed at the end.
void CutRecovery::start_stream(Group& group, int group_no)
{
    if (!source_size_ || storage_ != ParityStorage::memory) return;
    const GroupLayout layout {recovery_count_, piece_size_, *source_size_};
    if (group_no > layout.group_count()) return;
    std::vector<RecoveryHeader> headers;
    for (int r = 1; r <= recovery_count_; ++r) headers.push_back(make_recovery_header(layout, group_no, r, stamp_, 0));
    std::vector<std::uint64_t> lengths;
    const int first = first_piece_of_group(recovery_count_, group_no);
    for (int j = 0; j < layout.pieces_in_group(group_no); ++j)
        lengths.push_back(data_piece_length(piece_size_, *source_size_, first + j));
    try {
        group.stream = std::make_unique<RecoveryStream>(*group.parity, group.files, std::move(headers), std::move(lengths));
    } catch (const std::bad_alloc&) {
        return;  // completed at the end, as without
    }
    if (!group.stream->started()) group.stream.reset();
}

// After the group's last add: its pieces written and hashed, their headers sealed with the
// parity's CRCs the writers took.
bool CutRecovery::finish_stream(Group& group)
{
    const RecoveryStream::Result result = group.stream->finish();
    group.stream.reset();
    if (result.error != 0) return fail({group.names[static_cast<std::size_t>(result.failed_index - 1)], result.error});
    for (int r = 1; r <= recovery_count_; ++r)
        if (!group.parity->seal_piece_with(r, stamp_, result.parity_crcs[static_cast<std::size_t>(r - 1)]))
            return fail_parity(group);
    group.digests = result.digests;
    return true;
}

bool CutRecovery::add(int piece_no, std::uint64_t offset, std::span<const unsigned char> bytes)
{
    const int group_no = group_of_piece(recovery_count_, piece_no);
    Group* group = nullptr;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        group = group_ready(group_no);
        if (group == nullptr) return false;
    }
    const bool added = group->parity->add(index_in_group(recovery_count_, piece_no), offset, bytes);
    const std::lock_guard<std::mutex> hold(lock_);
    if (!added) return fail_parity(*group);
    group->bytes_added += bytes.size();
    // A group whose every piece is full is complete: its parity goes to its files now, so
    // that its memory is given back before the next group's grows. Every add of its bytes
    // has returned by then.
    const std::uint64_t full = static_cast<std::uint64_t>(group_capacity(recovery_count_)) * piece_size_;
    if (group->bytes_added != full || group->finished) return true;
    const std::uint64_t through = static_cast<std::uint64_t>(group_no) * full;
    return finish_group(*group, source_size_ ? *source_size_ : through, source_size_.has_value());
}

// Completes the group's parity in its files and, when its headers are final, hashes its
// recovery pieces from the parity in memory. lock_ held: only one group completes at a
// time, which keeps one group's parity in memory.
bool CutRecovery::finish_group(Group& group, std::uint64_t size, bool headers_final)
{
    group.finished = true;
    if (!group.parity->end_adds(size)) {
        group.stream.reset();
        return fail_parity(group);
    }
    const bool done = group.stream ? finish_stream(group) : run_group_work(group, group.parity.get(), headers_final);
    if (done) group.headers = group.parity->headers();
    group.parity.reset();  // the memory storage's blocks
    return done;
}

namespace {

// Where the hash of one piece's parity stands, told to the piece's writer. `started` tells
// the writer that the hash runs beside it and will end without it: with too few threads
// the writer may run first on the thread that is to hash afterwards, and must not wait.
struct HashProgress {
    std::atomic<bool> started {false};
    std::atomic<std::uint32_t> parts {0};  // hashed; all of them once the hash has ended
};

// A group's recovery pieces, several at once: each sealed (its header, with the parity's
// CRC), then written to its file and hashed, from its header and the parity in memory, side
// by side; or, without the parity at hand, hashed as its file holds it.
struct GroupWork {
    GroupParity* parity = nullptr;  // null: only hash, reading every piece back
    std::uint64_t stamp = 0;
    bool hash = true;
    const std::vector<RecoveryHeader>* headers = nullptr;  // of the pieces read back
    const std::vector<int>* files = nullptr;
    std::vector<Sha256Digest>* digests = nullptr;
    std::vector<int> errors;  // per task; -1: the parity's failure
    bool side_by_side = false;
    // Per piece, side by side: its write and its hash that have ended; and how far its hash
    // has come, so that the writer, done first, gives back the parity's memory behind it.
    std::unique_ptr<std::atomic<int>[]> ended;
    std::unique_ptr<HashProgress[]> hashed;
    // The parity's CRC in parts side by side (the memory storage): piece r's part p is
    // task r * crc_parts + p.
    int crc_parts = 1;
    std::vector<std::uint32_t> part_crcs;
    std::vector<unsigned char> part_failed;
};

// The parity is hashed, and given back behind the hash, in parts of this size.
constexpr std::uint64_t hash_part_bytes = 4u << 20;

// Publishes the hash's end however it ends, so that no writer waits for ever.
class HashEnd {
public:
    explicit HashEnd(HashProgress* progress) : progress_(progress) {}
    ~HashEnd()
    {
        if (progress_ == nullptr) return;
        progress_->parts.store(UINT32_MAX, std::memory_order_release);
        progress_->parts.notify_all();
    }
    HashEnd(const HashEnd&) = delete;
    HashEnd& operator=(const HashEnd&) = delete;

private:
    HashProgress* progress_;
};

int hash_recovery_piece(GroupWork& work, std::size_t r)
{
    HashProgress* progress = work.hashed ? &work.hashed[r] : nullptr;
    const HashEnd end(progress);
    if (progress != nullptr) progress->started.store(true, std::memory_order_release);
    const int index = static_cast<int>(r) + 1;
    const std::span<const unsigned char> parity =
        work.parity != nullptr ? work.parity->parity_bytes(index) : std::span<const unsigned char> {};
    const RecoveryHeader& header = work.parity != nullptr ? work.parity->headers()[r] : (*work.headers)[r];
    if (parity.empty())
        return sha256_of_range((*work.files)[r], 0, recovery_piece_size(header), (*work.digests)[r]);
    Sha256 hash;
    const RecoveryHeaderBytes header_bytes = encode_recovery_header(header);
    hash.update(header_bytes);
    for (std::uint32_t part = 0; part * hash_part_bytes < parity.size(); ++part) {
        const std::size_t from = part * hash_part_bytes;
        hash.update(parity.subspan(from, std::min<std::size_t>(hash_part_bytes, parity.size() - from)));
        if (progress != nullptr) {
            progress->parts.store(part + 1, std::memory_order_release);
            progress->parts.notify_all();
        }
    }
    hash.update(encode_recovery_trailer(header.parity_crc));
    (*work.digests)[r] = hash.finish();
    return 0;
}

// After the writer of piece r has written it: the parity's pages given back as the hash
// leaves them, if the hash runs beside it (else the munmap at the end does it all). Freeing
// 32 MiB of pages took 4 to 5 ms; left to the end, that was the last thing the cut waited for.
void release_behind_hash(GroupWork& work, std::size_t r)
{
    HashProgress& progress = work.hashed[r];
    if (!progress.started.load(std::memory_order_acquire)) return;
    const int index = static_cast<int>(r) + 1;
    std::uint32_t released = 0;
    for (;;) {
        const std::uint32_t parts = progress.parts.load(std::memory_order_acquire);
        if (parts == released) {
            progress.parts.wait(parts, std::memory_order_acquire);
            continue;
        }
        const bool ended = parts == UINT32_MAX;
        work.parity->release_parity_part(index, released * hash_part_bytes, ended ? UINT64_MAX : parts * hash_part_bytes);
        if (ended) return;
        released = parts;
    }
}

// The tasks: side by side (the parity in memory, the headers final), 0 to N - 1 write the
// pieces and N to 2N - 1 hash them, and the second of a piece's two to end gives back its
// memory; otherwise each of 0 to N - 1 writes its piece, if there is parity to write, then
// hashes it, read back, if its header is final.
int recovery_piece_task(GroupWork& work, int task)
{
    const auto pieces = static_cast<int>(work.files->size());
    const auto r = static_cast<std::size_t>(task % pieces);
    const int index = static_cast<int>(r) + 1;
    if (work.side_by_side) {
        int error = 0;
        if (task >= pieces) {
            error = hash_recovery_piece(work, r);
        } else if (work.parity->write_piece(index)) {
            release_behind_hash(work, r);
        } else {
            error = -1;
        }
        if (work.ended[r].fetch_add(1) == 1) work.parity->release_piece(index);
        return error;
    }
    if (work.parity != nullptr && !work.parity->write_piece(index)) return -1;
    return work.hash ? hash_recovery_piece(work, r) : 0;
}

void run_recovery_piece_task(void* context, int task)
{
    auto& work = *static_cast<GroupWork*>(context);
    int error = 0;
    try {
        error = recovery_piece_task(work, task);
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    } catch (const std::exception&) {
        // None is expected (the digest cannot fail); a worker lets none escape.
        error = ENOTSUP;
    }
    work.errors[static_cast<std::size_t>(task)] = error;
}

// Part p of `parts` nearly equal parts of a parity of `length` bytes.
struct CrcPart {
    std::uint64_t from = 0;
    std::uint64_t length = 0;
};

CrcPart crc_part(std::uint64_t length, int parts, int p)
{
    const std::uint64_t part = (length + static_cast<std::uint64_t>(parts) - 1) / static_cast<std::uint64_t>(parts);
    const std::uint64_t from = std::min(length, part * static_cast<std::uint64_t>(p));
    return {from, std::min(part, length - from)};
}

// Task t: part t % crc_parts of piece t / crc_parts.
void crc_of_parity_part(void* context, int task)
{
    auto& work = *static_cast<GroupWork*>(context);
    const int r = task / work.crc_parts;
    const CrcPart part = crc_part(work.parity->parity_length(), work.crc_parts, task % work.crc_parts);
    const auto t = static_cast<std::size_t>(task);
    if (!work.parity->parity_crc_of(r + 1, part.from, part.length, work.part_crcs[t])) work.part_failed[t] = 1;
}

void seal_recovery_piece(void* context, int r)
{
    auto& work = *static_cast<GroupWork*>(context);
    try {
        if (!work.parity->seal_piece(r + 1, work.stamp)) work.errors[static_cast<std::size_t>(r)] = -1;
    } catch (const std::bad_alloc&) {
        // The files' storage reads its parity back through a buffer of its own.
        work.errors[static_cast<std::size_t>(r)] = ENOMEM;
    }
}

// The parity's CRC is what the digest of a recovery piece waits for (the header, which
// holds it, comes first): taken in parts on as many threads as the cut's workers, the
// seal of the 1 GiB cut's two pieces of 32 MiB took under 3 ms, most of it the threads'
// starts, where one thread a piece took 6 to 7.
void seal_in_parts(GroupWork& work, int pieces)
{
    work.crc_parts = std::max(1, (WorkerThreads::most + 1) / pieces);
    const int tasks = pieces * work.crc_parts;
    work.part_crcs.assign(static_cast<std::size_t>(tasks), 0);
    work.part_failed.assign(static_cast<std::size_t>(tasks), 0);
    run_tasks(tasks, tasks - 1, crc_of_parity_part, &work);
    const std::uint64_t length = work.parity->parity_length();
    for (int r = 0; r < pieces; ++r) {
        std::uint32_t crc = 0;
        bool taken = true;
        for (int p = 0; p < work.crc_parts; ++p) {
            const auto t = static_cast<std::size_t>(r * work.crc_parts + p);
            taken = taken && work.part_failed[t] == 0;
            crc = crc32_joined(crc, work.part_crcs[t], crc_part(length, work.crc_parts, p).length);
        }
        if (!taken || !work.parity->seal_piece_with(r + 1, work.stamp, crc)) {
            work.errors[static_cast<std::size_t>(r)] = -1;
            return;
        }
    }
}

}  // namespace

// The pieces are sealed, then written and hashed side by side: at N = 2, one after the
// other, that took a fifth of a 1 GiB cut. With no thread to be had, the calling thread
// does them all.
bool CutRecovery::run_group_work(Group& group, GroupParity* parity, bool hash)
{
    GroupWork work;
    work.parity = parity;
    work.stamp = stamp_;
    work.hash = hash;
    work.headers = &group.headers;
    work.files = &group.files;
    work.digests = &group.digests;
    const int pieces = static_cast<int>(group.files.size());
    group.digests.assign(group.files.size(), Sha256Digest {});
    work.errors.assign(static_cast<std::size_t>(2 * pieces), 0);
    work.ended = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(pieces));
    if (parity != nullptr && storage_ == ParityStorage::memory) seal_in_parts(work, pieces);
    else if (parity != nullptr) run_tasks(pieces, pieces - 1, seal_recovery_piece, &work);
    const bool sealed = std::none_of(work.errors.begin(), work.errors.end(), [](int e) { return e != 0; });
    work.side_by_side = parity != nullptr && hash && pieces > 0 && !parity->parity_bytes(1).empty();
    const int tasks = work.side_by_side ? 2 * pieces : pieces;
    if (work.side_by_side) work.hashed = std::make_unique<HashProgress[]>(static_cast<std::size_t>(pieces));
    if (sealed) run_tasks(tasks, tasks - 1, run_recovery_piece_task, &work);
    for (std::size_t t = 0; t < work.errors.size(); ++t) {
        const std::size_t r = t % static_cast<std::size_t>(pieces);
        if (work.errors[t] < 0) return fail_parity(group);
        if (work.errors[t] > 0) return fail({group.names[r], work.errors[t]});
    }
    return true;
}

// A group completed before the stream's end was known: its headers get the package's counts
// and its pieces are hashed as they now are in their files.
bool CutRecovery::rewrite_headers(Group& group, const GroupLayout& layout, int group_no)
{
    for (int r = 1; r <= recovery_count_; ++r) {
        RecoveryHeader& header = group.headers[static_cast<std::size_t>(r - 1)];
        const RecoveryHeader final_header = make_recovery_header(layout, group_no, r, stamp_, header.parity_crc);
        if (final_header == header) continue;
        const RecoveryHeaderBytes bytes = encode_recovery_header(final_header);
        const PositionedResult put = pwrite_all(group.files[static_cast<std::size_t>(r - 1)], bytes, 0);
        if (!put.ok()) return fail({group.names[static_cast<std::size_t>(r - 1)], put.error});
        header = final_header;
    }
    return run_group_work(group, nullptr, true);
}

bool CutRecovery::close_group(Group& group)
{
    for (std::size_t r = 0; r < group.files.size(); ++r) {
        lines_.push_back({name_in_folder(group.names[r]), group.digests[r]});
        const int fd = group.files[r];
        group.files[r] = -1;
        if (::close(fd) != 0) return fail({group.names[r], errno});
    }
    return true;
}

bool CutRecovery::finish(std::uint64_t source_size)
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (failure_) return false;
    const GroupLayout layout {recovery_count_, piece_size_, source_size};
    // A group no byte came for: the one, empty piece of an empty source. Its recovery pieces
    // hold their header only.
    for (int g = 1; g <= layout.group_count(); ++g)
        if (group_ready(g) == nullptr) return false;
    if (static_cast<int>(groups_.size()) != layout.group_count()) return fail({base_, EINVAL});
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (!groups_[g]) return fail({base_, EINVAL});
        Group& group = *groups_[g];
        const int group_no = static_cast<int>(g) + 1;
        if (!group.finished) {
            if (!finish_group(group, source_size, true)) return false;
        } else if (!source_size_ && !rewrite_headers(group, layout, group_no)) {
            return false;
        }
    }
    for (const std::unique_ptr<Group>& group : groups_)
        if (!close_group(*group)) return false;
    return true;
}

}  // namespace zarp
