// One run per package: an advisory lock on a file beside the package, exclusive for a cut
// from its first change to its end, shared for a join, and gone once the run has ended.
#pragma once

#include <string>

namespace zarp {

// What a run that finds the package locked says, with the base's name for %s.
inline constexpr const char* package_busy_format = "* Error * Another zarp is working on %s: try again when it has finished.";
// What a run says when the lock's name holds a file with bytes in it, with that name for %s.
inline constexpr const char* lock_name_holds_data_format = "* Error * %s holds data, so it is not a lock file: move it away.";

// The lock file of `base`'s package: ".NAME.zarp-lock" in the base's folder, NAME being the
// base's last part. It lies beside the pieces because that is the one place every run on
// the package reaches, whatever user it runs as and whichever spelling of the base it got
// (p, ./p, ../dir/p and a linked folder all name that folder's one file); the leading dot
// keeps it out of listings and out of the piece names (NAME.1 ...), and its ending cannot
// be one of the join's temporary names (.NAME.zarp-XXXXXX, six characters). A base too
// long for that (over 244 bytes) keeps its first 220 bytes and a hash of the whole name.
std::string package_lock_name(const std::string& base);

enum class LockMode { shared, exclusive };

enum class LockState {
    ok,      // the lock is held, or (see acquire) there is no lock to take here
    busy,    // another run holds a lock that conflicts: nothing was changed
    failed,  // the lock file could not be opened or locked: `error` tells why
    // The lock's name is a regular file with bytes in it. Zarp never writes into its lock
    // file, so this one is some other file (a source, the user's own) that the run's end
    // would remove: it is left as it was, unlocked.
    holds_data,
};

struct LockResult {
    LockState state = LockState::failed;
    // failed: the errno of the call that failed. A lock name that is no plain lock file is
    // refused without being opened for more than a look: ELOOP for a symbolic link, EISDIR
    // for a folder, ENOLCK for a FIFO, socket or device, EMLINK for a file with more than one
    // name (a hard link to some other file). ok without the lock: why it was not made.
    int error = 0;
};

// The lock of one run on one package. flock(2) locks belong to the open file, so they hold
// against every other open, another process's or this one's; a run that ends in any way,
// SIGKILL included, releases its lock with its last descriptor. Only Zarp runs heed it.
// A run ended by a handled signal removes its lock file as release() does (a cleanup of
// os/signals); one ended by SIGKILL leaves the empty file, which the next run takes. An
// empty regular file of the lock's name is therefore taken as a lock left by a run that
// ended; one with bytes in it never is.
class PackageLock {
public:
    PackageLock() = default;
    PackageLock(const PackageLock&) = delete;
    PackageLock& operator=(const PackageLock&) = delete;
    ~PackageLock() { release(); }

    // Takes the lock without waiting. The lock file is opened, never created over, as an
    // existing regular file without following a link, and read-only unless it is the
    // user's own and the lock exclusive (NFS emulates flock with byte-range locks, and an
    // exclusive one needs a descriptor open for writing); nothing is ever written into it.
    // A missing one is created with O_EXCL, mode 0644 whatever the umask, so that another
    // user's run can open it. Once locked, the file must still be the one of that name:
    // a file removed or replaced meanwhile by a run that ended is left, and the lock is
    // taken again on the new one. A file of the name that holds bytes, when looked at or
    // once opened, is `holds_data`.
    // A shared lock in a folder where the user cannot create the lock file (no write
    // permission, a read-only filesystem) is `ok` without being held: the join goes on, as
    // a cut in that folder is either impossible or another user's, which its checksums then
    // catch.
    LockResult acquire(const std::string& base, LockMode mode);

    // Removes the lock file when no other run holds a lock on it (an exclusive lock can be
    // had at once) and it is still empty, then lets the lock go: bytes that another program
    // wrote into it meanwhile stay, with their file. The removal is refused in a shared
    // folder for another user's lock file: that empty file stays, and the next run reuses it.
    void release();

    bool held() const { return fd_ >= 0; }
    // Whether a failed acquire() was about the lock file itself (something else in its
    // place) rather than its folder (missing, not writable), which the package's own files
    // would meet as well.
    static bool lock_file_refused(const LockResult& result);
    // The lock file's name, once acquire() was called.
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// The name a failed lock is told under: the lock file when it was refused, else the base.
inline const std::string& lock_failure_name(const PackageLock& lock, const LockResult& result, const std::string& base)
{
    return PackageLock::lock_file_refused(result) ? lock.path() : base;
}

}  // namespace zarp
