// A binary file stream with a large buffer under a stdio-like contract: counted reads and
// writes, stdio's end-of-file indicator, and a close whose failure is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zarp {

class Stream {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    ~Stream();  // closes without reporting: call close() where the result matters

    // "rb": false and errno set when the file cannot be opened.
    bool open_read(const std::string& path);
    // "wb": creates or empties the file; false and errno set on failure.
    bool create_write(const std::string& path);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Reads up to out.size() bytes; fewer only at the end of the file or on an error, and
    // then the end-of-file indicator is set (as stdio does, also when nothing is delivered,
    // but not when a read ends exactly at the last byte).
    std::size_t read(std::span<unsigned char> out);
    bool eof() const { return eof_; }

    // Hands the bytes to the stream as one item: true when the stream took them all.
    // Buffered bytes reach the file when the buffer fills or at close(); a failure there
    // shows on the write that triggered it, or on close(). After a failure the stream
    // refuses every later write. errno is 0 when the system stored part of a chunk and
    // reported no error.
    bool write(std::span<const unsigned char> bytes);

    // Writes out what is buffered and closes; false (errno set) when either failed.
    bool close();

private:
    bool flush();
    bool fill();

    int fd_ = -1;
    bool writing_ = false;
    bool eof_ = false;
    bool failed_ = false;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t start_ = 0;  // reading: next byte to deliver
    std::size_t end_ = 0;    // bytes held in buffer_
};

// The buffer size of every stream, in bytes. 1 MiB: large enough that system-call overhead
// vanishes against the copy, small enough to stay in the cache of one core.
inline constexpr std::size_t stream_buffer_size = 1 << 20;

}  // namespace zarp
