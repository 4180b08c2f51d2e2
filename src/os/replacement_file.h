// An output that replaces an existing file only once it is whole: the bytes go to a new
// temporary file beside it, which is linked in under the name or takes its place at the end,
// or dropped.
#pragma once

#include <string>
#include <sys/stat.h>

#include "os/file_info.h"
#include "os/stream.h"

namespace zarp {

// Why an output cannot be opened. Each but system_error has a line of its own for the
// join's screen (replacement_refusal_format); system_error is the errno in error().
enum class ReplacementRefusal {
    none,
    system_error,          // a call failed: error() tells why (EACCES for an output the user may not write)
    folder_takes_no_file,  // no temporary file can be made beside it: no write permission, a read-only filesystem
    no_free_inode,         // the filesystem has no inode left for the temporary file
    no_room,               // the filesystem (or the user's quota) has no room for a new file
    rename_refused,        // a sticky folder where only the output's owner or the folder's may rename onto it
    another_users_link,    // a link on the way to the output is another user's, in a shared folder
    another_users_file,    // the output is another user's file or FIFO, in a shared folder
};

// The line that tells the user why, with %s for refused_name(); nullptr for none and
// system_error. Each ends by suggesting another output name; besides the name it takes at
// most 56 cells, which leaves 20 for the name on the 76 of an error row.
const char* replacement_refusal_format(ReplacementRefusal refusal);

class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();  // drops the temporary file unless committed

    // Opens `stream` for writing what is to become `path`, before a byte is written.
    // Symbolic links are resolved here, every one on the way checked against the
    // shared-folder rule, so the link stays and the file it names is replaced; a file that
    // is not a regular one (/dev/null, a FIFO) is written in place. A regular output is only
    // ever replaced whole, by name: the bytes go to a temporary file in the target's folder,
    // unnamed (O_TMPFILE) where the filesystem has that and /proc is mounted (ext4, xfs,
    // btrfs, tmpfs, overlayfs from Linux 6.6), named .NAME.zarp-XXXXXX elsewhere (NFS, FAT,
    // FUSE, older kernels). It gets the mode of a new file; the file it replaces gives it its
    // mode, owner, group and extended attributes (ACLs among them) at commit().
    // Refused, with nothing created: an empty name (ENOENT), a name longer than its folder
    // takes (ENAMETOOLONG), another user's link or file in a shared folder, a file
    // the user may not write (read-only is how a user says "keep this"), a sticky folder that
    // would refuse the rename, a folder that takes no temporary file. False then; refusal()
    // and error() tell why, refused_name() names the file.
    bool open(const std::string& path, Stream& stream);

    // After the stream was closed without error: puts the temporary file in the target's
    // place. A new output is linked in under its name, which must still be free (EEXIST
    // otherwise: a file that appeared meanwhile is not replaced unchecked); an existing one
    // is replaced at once, the two names exchanged and the old file then unlinked (a rename
    // where the filesystem cannot exchange). False (error() tells why) when that fails; the
    // temporary file is then dropped.
    bool commit();

    // Drops the temporary file; nothing for an output written in place.
    void abandon();

    bool in_place() const { return in_place_; }
    // Whether the temporary file has no name until commit() (O_TMPFILE).
    bool unnamed() const { return unnamed_; }
    // Whether a regular file of the output's name was there at open() and is to be
    // replaced: only then is there an older file that a failed join must leave alone.
    bool replaces_a_file() const { return replacing_; }
    // The status of what was written so far (the temporary file, through its descriptor as
    // an unnamed one has no name; or the output itself when written in place): false
    // (errno set) when it cannot be had.
    bool written_status(FileStatus& status) const;
    // The file the output replaces, every link resolved; the temporary file's name ("" for
    // an unnamed one or an output written in place).
    const std::string& target() const { return target_; }
    const std::string& temporary() const { return temporary_; }
    int error() const { return error_; }
    ReplacementRefusal refusal() const { return refusal_; }
    // The name the refusal is about: the link refused, or the target.
    const std::string& refused_name() const { return refused_name_; }

private:
    bool open_in_place(Stream& stream);
    bool refuse(ReplacementRefusal refusal, const std::string& name, int error);
    bool refuse_temporary(int error);
    int create_unnamed(mode_t mode);
    int create_named();
    void take_attributes();

    std::string target_;
    std::string temporary_;
    std::string refused_name_;
    int fd_ = -1;              // the temporary file, kept beside the stream's own descriptor
    bool in_place_ = false;
    bool unnamed_ = false;
    bool replacing_ = false;   // the target existed at open(): its attributes are taken over
    struct stat replaced_ {};  // the target's status at open()
    int error_ = 0;
    ReplacementRefusal refusal_ = ReplacementRefusal::none;
};

// The open(2) that makes an unnamed temporary file. Tests put a stand-in here that fails as
// a filesystem without O_TMPFILE does (EOPNOTSUPP), to run the named files' way: every
// filesystem this machine can mount for them has O_TMPFILE.
using TemporaryOpen = int (*)(const char* folder, int flags, mode_t mode);
extern TemporaryOpen unnamed_temporary_open;

// Removes the temporary file of the output being written, from a signal handler:
// async-signal-safe.
void remove_temporary_from_signal();

}  // namespace zarp
