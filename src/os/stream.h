// A binary file stream with a large buffer under a stdio-like contract: counted reads and
// writes, stdio's end-of-file indicator, and a close whose failure is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

#include "os/file_appender.h"
#include "os/file_info.h"
#include "os/page_buffer.h"

namespace zarp {

// The buffer size of every stream, in bytes, and the most one write(2) carries. Reads fill
// the whole buffer at once; the copy hands what one read brought in to the output, which
// writes a large span straight from there in calls of write_call_size. Why these sizes and
// not copy_file_range(2): bench/README.md, "Stream buffer and write size".
inline constexpr std::size_t stream_buffer_size = std::size_t{1} << 20;

class Stream {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    ~Stream();  // closes without reporting: call close() where the result matters

    // "rb": false when the file cannot be opened (error() tells why).
    bool open_read(const std::string& path);
    // "rb" for a file that must be a regular one: opened without waiting (a FIFO without a
    // writer cannot block it), then refused unless it is a regular file.
    enum class Opened { ok, failed, not_regular };
    Opened open_read_regular(const std::string& path);
    // "wb": creates or empties the file; false when that fails (error() tells why).
    bool create_write(const std::string& path);
    // Creates a file that must not exist yet (nor be a link): false when that fails.
    bool create_new(const std::string& path);
    // Takes an open descriptor for writing (a temporary file's) or for reading (standard
    // input's copy); false (the descriptor closed, error() ENOMEM) without memory for the
    // buffer.
    bool adopt_for_writing(int fd);
    bool adopt_for_reading(int fd);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The open file's identity, its size and version when it was opened (fstat), and
    // whether it is a regular file.
    FileIdentity identity() const { return identity_; }
    std::int64_t size_at_open() const { return size_at_open_; }
    FileVersion version_at_open() const { return version_at_open_; }
    bool is_regular() const { return regular_; }
    // The errno of the call that failed (open, read, write or close); 0 when a write stored
    // part of a chunk and then reported neither progress nor an error.
    int error() const { return error_; }

    // Reads up to out.size() bytes; fewer only at the end of the file or on an error, and
    // then the end-of-file indicator is set (as stdio does, also when nothing is delivered,
    // but not when a read ends exactly at the last byte). Once set it stays set: later
    // reads deliver nothing. read_failed() tells a failed read from the end of the file, as
    // ferror does; errno is not part of the contract.
    std::size_t read(std::span<unsigned char> out)
    {
        // The copy loops ask for one block at a time: nearly every call is served from the
        // buffer here, without a call into the stream's own code.
        if (out.size() <= read_end_ - read_next_) {
            std::memcpy(out.data(), buffer_.get() + read_next_, out.size());
            read_next_ += out.size();
            return out.size();
        }
        return read_refilling(out);
    }
    bool eof() const { return eof_; }
    bool read_failed() const { return read_failed_; }

    // The bytes that are next in the file, as many as one read(2) brought in: a view into
    // the stream's buffer, valid until the next call on this stream. Empty at the end of the
    // file (the end-of-file indicator is then set) or after a failed read (read_failed()).
    // consume() takes the first `count` of them.
    std::span<const unsigned char> peek();
    void consume(std::size_t count) { read_next_ += count; }
    // Whether the next peek() may wait: nothing is buffered and the file (a pipe) has no
    // byte ready to be read yet.
    bool next_read_may_wait() const;

    // Hands the bytes to the stream as one item: true when the stream took them all.
    // Buffered bytes reach the file when the buffer fills or at close(); a failure there
    // shows on the write that triggered it, or on close(). After a failure the stream
    // refuses every later write; error() tells why.
    bool write(std::span<const unsigned char> bytes)
    {
        if (!bytes.empty() && bytes.size() <= write_room_ && bytes.size() < write_call_size) {
            std::memcpy(buffer_.get() + write_end_, bytes.data(), bytes.size());
            write_end_ += bytes.size();
            write_room_ -= bytes.size();
            return true;
        }
        return write_flushing(bytes);
    }

    // The next `count` bytes of the file were written there already (pwrite(2) at their
    // offset): what is buffered goes out first, and the stream goes on after them. False as
    // for write().
    bool skip_written(std::size_t count);

    // Bytes handed to write() that have not reached the file yet, and those that have.
    std::size_t buffered_bytes() const { return write_end_ - write_begin_; }
    std::int64_t bytes_in_file() const { return static_cast<std::int64_t>(appender_.offset()); }

    // Writes out what is buffered and closes; false when either failed (error() tells
    // why). The buffer is kept for the next open of this stream.
    bool close();

    // Gives up the open file without closing it: its descriptor is the caller's now.
    int release();

private:
    std::size_t read_refilling(std::span<unsigned char> out);
    bool write_flushing(std::span<const unsigned char> bytes);
    bool flush();
    bool write_out(const unsigned char* bytes, std::size_t count);
    bool fill();
    // False (error() is ENOMEM, the descriptor closed) when no buffer can be had.
    bool attach(int fd, bool writing);
    bool fail_open();
    void advise_sequential();

    int fd_ = -1;
    bool writing_ = false;
    bool eof_ = false;
    bool failed_ = false;       // writing: a write failed; every later write is refused
    bool read_failed_ = false;  // reading: a read(2) failed
    int error_ = 0;
    FileIdentity identity_;
    std::int64_t size_at_open_ = 0;
    FileVersion version_at_open_;
    bool regular_ = false;
    // stream_buffer_size bytes once opened, starting on a page boundary (see attach()).
    PageBuffer buffer_;
    // Reading: buffer_[read_next_, read_end_) is still to be delivered; both 0 when writing.
    std::size_t read_next_ = 0;
    std::size_t read_end_ = 0;
    // Writing: buffer_[write_begin_, write_end_) waits for the file, write_begin_ being the
    // page offset of the file's end when the buffer was last emptied; write_room_ is what write() may
    // still buffer without a flush, 0 when not open for writing or after a failure.
    std::size_t write_begin_ = 0;
    std::size_t write_end_ = 0;
    std::size_t write_room_ = 0;
    FileAppender appender_;      // writing: how the buffered bytes reach the file
};

}  // namespace zarp
