// The package's lock file: its name, taking the lock without waiting, and its removal.
#include "os/package_lock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_info.h"
#include "os/signals.h"

namespace zarp {

namespace {

constexpr const char* lock_suffix = ".zarp-lock";
constexpr std::size_t max_name_bytes = 255;

// A run that keeps finding the lock file replaced under it is racing runs that keep ending:
// after this many rounds it counts as busy.
constexpr int max_rounds = 8;

// FNV-1a, 64 bits: tells two long bases with one beginning apart; a collision only makes
// two packages wait for each other.
std::uint64_t name_hash(const std::string& name)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// The lock a signal handler gives up and removes as release() does: a run holds one lock
// at a time. The handler reads only these.
char held_lock_path[PATH_MAX];
volatile sig_atomic_t held_lock_fd = -1;

void remember_held_lock(int fd, const std::string& path)
{
    held_lock_fd = -1;
    if (path.size() >= sizeof held_lock_path) return;  // no removal then: the empty file stays
    std::memcpy(held_lock_path, path.c_str(), path.size() + 1);
    held_lock_fd = fd;
}

// As release() removes it, the file still empty and still of its name. Only
// async-signal-safe calls: flock, fstat, lstat and unlink are single system calls.
void remove_lock_from_signal()
{
    const int fd = held_lock_fd;
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && opened.st_size == 0 && ::lstat(held_lock_path, &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        (void)::unlink(held_lock_path);
}

int open_retrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int flock_retrying(int fd, int operation)
{
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why a lock name cannot be used as a lock file; 0 when it can.
int unusable_lock_file(const struct stat& status)
{
    if (S_ISLNK(status.st_mode)) return ELOOP;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    if (!S_ISREG(status.st_mode)) return ENOLCK;
    if (status.st_nlink > 1) return EMLINK;
    return 0;
}

// Zarp never writes into a lock file: one with bytes in it is not a lock left by a run
// that ended, and removing it at this run's end would lose it.
bool holds_data(const struct stat& status) { return status.st_size != 0; }

LockResult result(LockState state, int error = 0) { return LockResult {state, error}; }

}  // namespace

std::string package_lock_name(const std::string& base)
{
    const std::string name = file_part(base);
    std::string lock(1, '.');
    if (name.size() + 1 + std::strlen(lock_suffix) <= max_name_bytes) {
        lock += name;
    } else {
        char hash[24];
        std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(name_hash(name)));
        lock.append(name, 0, 220);
        lock += hash;
    }
    lock += lock_suffix;
    if (base.find('/') == std::string::npos) return lock;
    std::string path = folder_part(base);
    if (path != "/") path += '/';
    path += lock;
    return path;
}

LockResult PackageLock::acquire(const std::string& base, LockMode mode)
{
    release();
    // A lock file this run creates must be known to the signal cleanup before a signal can
    // end the run: one that came between the create and remember_held_lock left the file.
    // None of the calls below waits (O_NONBLOCK, LOCK_NB), so a signal waits only as long.
    const EndingSignalsHeld held;
    path_ = package_lock_name(base);
    const char* path = path_.c_str();
    // O_NONBLOCK: a FIFO put in the lock's place between the look and the open opens at
    // once, and is then refused; it means nothing to a regular file.
    constexpr int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int operation = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;

    for (int round = 0; round < max_rounds; ++round) {
        struct stat named {};
        int fd = -1;
        if (::lstat(path, &named) == 0) {
            if (int why = unusable_lock_file(named)) return result(LockState::failed, why);
            if (holds_data(named)) return result(LockState::holds_data);
            // Opened without O_CREAT: protected_regular refuses O_CREAT on another user's
            // file in a shared folder even where the open could not create anything.
            const bool own = named.st_uid == ::geteuid();
            fd = open_retrying(path, (mode == LockMode::exclusive && own ? O_RDWR : O_RDONLY) | flags);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // removed by a run that just ended
                return result(LockState::failed, errno);
            }
        } else if (errno == ENOENT) {
            fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL | flags, 0644);
            if (fd < 0) {
                if (errno == EEXIST) continue;  // another run made it first
                const int error = errno;
                if (mode == LockMode::shared && (error == EACCES || error == EPERM || error == EROFS))
                    return result(LockState::ok, error);
                return result(LockState::failed, error);
            }
            // The umask may have taken the other users' read bit, without which a second
            // user's run could not open the file at all.
            if (::fchmod(fd, 0644) != 0) {
                const int error = errno;
                (void)::unlink(path);
                (void)::close(fd);
                return result(LockState::failed, error);
            }
        } else {
            return result(LockState::failed, errno);
        }

        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            const int error = errno;
            (void)::close(fd);
            return result(LockState::failed, error);
        }
        if (int why = unusable_lock_file(opened)) {
            (void)::close(fd);
            return result(LockState::failed, why);
        }
        if (opened.st_nlink == 0) {  // removed by a run that ended, since the open
            (void)::close(fd);
            continue;
        }
        // Looked at again on the open file: the name may stand for another file since.
        if (holds_data(opened)) {
            (void)::close(fd);
            return result(LockState::holds_data);
        }
        if (flock_retrying(fd, operation) != 0) {
            const int error = errno;
            (void)::close(fd);
            if (error == EWOULDBLOCK) return result(LockState::busy);
            return result(LockState::failed, error);
        }
        // A run that ended removes the file while it holds it exclusively: a lock taken on
        // the file it removed, or on one the name no longer stands for, locks nothing.
        struct stat now {};
        if (::lstat(path, &now) != 0 || !same_file(now, opened)) {
            (void)::close(fd);
            continue;
        }
        fd_ = fd;
        // A run ended by a signal removes its lock file too; SIGKILL leaves it, empty, for
        // the next run to take.
        add_signal_cleanup(remove_lock_from_signal);
        remember_held_lock(fd_, path_);
        return result(LockState::ok);
    }
    return result(LockState::busy);
}

bool PackageLock::lock_file_refused(const LockResult& result)
{
    return result.state == LockState::failed &&
           (result.error == ELOOP || result.error == EISDIR || result.error == ENOLCK || result.error == EMLINK);
}

void PackageLock::release()
{
    if (fd_ < 0) return;
    // Once the handler no longer removes the file, the removal here must happen: a signal
    // in between would leave it.
    const EndingSignalsHeld held;
    held_lock_fd = -1;
    // Exclusive at once only when no other run holds the file; a shared lock is dropped on
    // the way, which changes nothing as this run is ending. The name must still be this
    // file, and the file still empty: a file someone put in its place, or bytes someone
    // wrote into it, are not ours to remove.
    if (flock_retrying(fd_, LOCK_EX | LOCK_NB) == 0) {
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd_, &opened) == 0 && !holds_data(opened) && ::lstat(path_.c_str(), &named) == 0 &&
            same_file(opened, named))
            (void)::unlink(path_.c_str());  // EPERM for another user's file in a shared folder: it stays
    }
    // Only ever read from: its close loses nothing, and Linux releases it even on failure.
    (void)::close(fd_);
    fd_ = -1;
}

}  // namespace zarp
