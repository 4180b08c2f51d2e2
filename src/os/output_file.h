// A file opened to be written over from its start, whose identity is known before anything
// of it changes: the cut's pieces, which must never be the source, another piece, a link or
// a device, whatever happened to their names since they were checked.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "os/file_appender.h"
#include "os/file_info.h"

namespace zarp {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // closes without reporting

    // Opens or creates `path` for writing without following a symbolic link, without
    // emptying it and without waiting for a FIFO's reader. False with error() when that fails.
    bool open_keeping(const std::string& path);
    // Takes `fd`, a file this run has just created (and so empty), for writing. False with
    // error() when its status cannot be had (the descriptor is closed then).
    bool adopt_new(int fd);

    FileIdentity identity() const { return identity_; }
    bool is_regular() const { return regular_; }

    // Before the file is written from its start: a file longer than `length` (the most it
    // will hold) is cut to that. It is not emptied: emptying a file written a moment ago (a
    // cut run again) waits for its writeback, and ext4 writes a file cut to 0 bytes out at
    // its close (README, "Benchmark").
    bool prepare_for(std::int64_t length);

    // Reserves the file's blocks for `bytes` more (see FileAppender::reserve).
    void reserve(std::int64_t bytes) { appender_.reserve(bytes); }
    bool write(std::span<const unsigned char> bytes);
    std::int64_t written() const { return static_cast<std::int64_t>(appender_.offset()); }

    // Cuts away what is left of the earlier content past the written bytes: at the end (a
    // stream's last piece, shorter than the file it overwrites) and after a failure, so that
    // the file holds exactly what this run wrote. False with error() when the cut fails.
    bool cut_to_written();
    // Closes; false with error() when the close fails.
    bool close();

    int fd() const { return fd_; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    FileIdentity identity_;
    std::int64_t earlier_end_ = 0;  // the end of what the file held before this run wrote it
    bool regular_ = false;
    FileAppender appender_;
    int error_ = 0;
};

}  // namespace zarp
