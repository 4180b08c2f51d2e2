// An output that replaces an existing file only once it is whole: the bytes go to a new
// temporary file beside it, which is renamed onto the file's name at the end, or removed.
#pragma once

#include <string>

#include "os/file_info.h"
#include "os/stream.h"

namespace zarp {

class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();  // removes the temporary file unless committed

    // Opens `stream` for writing what is to become `path`. Symbolic links are followed, so
    // the link stays and the file it names is replaced. The bytes go to a temporary file in
    // the folder of that file, with the mode bits of the file it replaces (a new one gets
    // 0666 less the umask). Written in place instead: a file that is not a regular one
    // (/dev/null, a FIFO), and a file whose folder does not take a new file while the file
    // itself can be written. A file the user may not write is refused, as opening it would
    // be. False when neither can be opened (error() tells why).
    bool open(const std::string& path, Stream& stream);

    // After the stream was closed without error: renames the temporary file onto the
    // target. False (error() tells why) when that fails; the temporary file is then removed.
    bool commit();

    // Removes the temporary file; nothing for an output written in place.
    void abandon();

    bool in_place() const { return temporary_.empty(); }
    // Whether a regular file of the output's name was there at open() and is to be
    // replaced: only then is there an older file that a failed join must leave alone.
    bool replaces_a_file() const { return replaces_; }
    // The status of what was written so far (the temporary file, or the output itself when
    // written in place): false (errno set) when it cannot be had.
    bool written_status(FileStatus& status) const;
    // The file the output replaces, links followed; its temporary file's name.
    const std::string& target() const { return target_; }
    const std::string& temporary() const { return temporary_; }
    int error() const { return error_; }

private:
    bool open_in_place(Stream& stream);

    std::string target_;
    std::string temporary_;
    bool replaces_ = false;
    int error_ = 0;
};

// Removes the temporary file of the output being written, from a signal handler:
// async-signal-safe.
void remove_temporary_from_signal();

}  // namespace zarp
