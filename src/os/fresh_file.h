// A file the cut writes, made anew: whatever had its name is removed first, and the new
// file is created exclusively, so that no byte goes into a file that was there before; or a
// piece of an earlier cut that nothing else holds or shows, written over where it is.
#pragma once

#include <string>

#include "os/shared_folder.h"

namespace zarp {

struct FreshFile {
    // Open for reading and writing, close-on-exec (a new file's creator may read it back
    // whatever its mode); the caller owns it.
    int fd = -1;
    int error = 0;   // the errno of the lstat, unlink or open that failed
    // Another user's name in a shared folder, which is left as it was (rule (b) for a
    // file or FIFO, (a) for a link, (b) for any other kind).
    SharedFolderCheck refusal;
    bool ok() const { return fd >= 0; }
};

// Removes `path` (a name that is absent is fine; a folder is refused with EISDIR and
// stays), then creates it with O_CREAT | O_EXCL | O_NOFOLLOW, mode 0666 less the umask (or
// the folder's default ACL): the file is new, the user's, and nothing that had the name
// before (another user's file, the other name of a hard link, a link put there since the
// cut's checks) is written into or through.
//
// In a shared folder (sticky and world-writable, /tmp) a name that belongs neither to the
// user nor to the folder's owner is not removed: the kernel refuses that to everyone but
// root anyway, and root is held to the same, as the shared-folder rules hold it.
//
// A name that comes back between the removal and the create (someone racing the cut) is
// removed once more; a second time is EEXIST.
FreshFile remove_then_create_fresh(const std::string& path);

// The same, except that a piece of an earlier cut may be written over in place: a regular
// file of the user's with one name, the group and mode a new file would get (the mode that
// the umask of the process's first call leaves: zarp never changes its umask), no extended
// attributes, in a folder without a default ACL, that no other open file description holds
// (a write lease says so, and keeps anyone who opens it meanwhile waiting until the fd is
// closed, for at most the kernel's lease-break-time). Such a file, which the caller writes
// from its start and cuts to what it wrote, cannot be told from a new one but by its inode.
// Removing it first made the kernel free and discard its blocks and the write allocate them
// again: the cut of 999 pieces of 64K over those of the run before took 60 ms, against 15 ms
// written over. Anything else, or a filesystem without leases, goes the way of
// remove_then_create_fresh.
FreshFile write_over_or_create_fresh(const std::string& path);

}  // namespace zarp
