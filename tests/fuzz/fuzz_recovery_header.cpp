// libFuzzer target: any bytes as the start of a recovery piece. Decoding reads only the
// first 64, whatever the length; a header that decodes encodes back to exactly those bytes
// and describes its own group; and the same bytes as a file give the same verdict, or
// wrong_size exactly when the file is not the header and its parity length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <string>
#include <unistd.h>

#include "recovery/recovery_header.h"

namespace {

void require(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

std::string folder;

void remove_folder()
{
    if (folder.empty()) return;
    (void)::unlink((folder + "/pk.R1").c_str());
    (void)::rmdir(folder.c_str());
}

// A folder of its own for the piece file. Names in it are absolute: libFuzzer reads its
// corpus by relative names while it runs, so the current directory stays as it is.
bool set_up()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zarp-fuzz-XXXXXX";
    require(::mkdtemp(pattern.data()) != nullptr, "a temporary folder");
    folder = pattern;
    std::atexit(remove_folder);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = set_up();
    (void)ready;
    const std::span<const unsigned char> bytes(data, size);
    const zarp::HeaderDecoding decoded = zarp::decode_recovery_header(bytes);
    require((decoded.problem == zarp::HeaderProblem::too_short) == (size < zarp::recovery_header_size),
            "too short exactly under 64 bytes");
    require(decoded.problem != zarp::HeaderProblem::unreadable && decoded.problem != zarp::HeaderProblem::wrong_size,
            "decoding alone knows nothing of files");

    if (decoded.problem == zarp::HeaderProblem::none) {
        const zarp::RecoveryHeader& h = decoded.header;
        const zarp::RecoveryHeaderBytes again = zarp::encode_recovery_header(h);
        for (std::size_t i = 0; i < again.size(); ++i) require(again[i] == data[i], "a decoded header encodes to its bytes");
        const zarp::GroupLayout layout = zarp::layout_of(h);
        zarp::RecoveryHeader made = zarp::make_recovery_header(layout, h.group, h.index, h.package_stamp, h.parity_crc);
        made.version = h.version;
        require(made == h, "the counts are those of the layout");
        require(h.version == 1 || h.parity_crc == 0, "version 2 keeps the parity's CRC out of its header");
        require(h.group_pieces >= 1 && h.group_pieces <= zarp::group_capacity(h.recovery_count), "a group within its capacity");
        require(h.first_piece + h.group_pieces - 1 <= h.data_pieces, "the group within the package");
        require(h.parity_length <= h.piece_size, "parity no longer than a piece");
        require(zarp::data_piece_length(h.piece_size, h.source_size, h.first_piece) == h.parity_length,
                "parity as long as the group's first piece");
    }

    // The same bytes as a recovery piece's file, read through a descriptor.
    const std::string path = folder + "/pk.R1";
    FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr, "the piece file can be created");
    require(size == 0 || std::fwrite(data, 1, size, file) == size, "the piece file can be written");
    require(std::fclose(file) == 0, "the piece file can be closed");
    const int fd = ::open(path.c_str(), O_RDONLY);
    require(fd >= 0, "the piece file can be opened");
    const zarp::HeaderDecoding from_file = zarp::read_recovery_header(fd);
    require(::close(fd) == 0, "the piece file can be closed after reading");
    if (decoded.problem != zarp::HeaderProblem::none) {
        require(from_file.problem == decoded.problem, "the file's verdict is the bytes'");
    } else {
        const bool whole = zarp::recovery_piece_size(decoded.header) == size;
        require(from_file.problem == (whole ? zarp::HeaderProblem::none : zarp::HeaderProblem::wrong_size),
                "a sound header's file is checked for its length");
        if (whole) {
            zarp::RecoveryHeader expected = decoded.header;
            // Version 2's parity CRC: the file's last 4 bytes, little-endian.
            if (expected.version >= 2)
                expected.parity_crc = static_cast<std::uint32_t>(data[size - 4]) | static_cast<std::uint32_t>(data[size - 3]) << 8 |
                                      static_cast<std::uint32_t>(data[size - 2]) << 16 | static_cast<std::uint32_t>(data[size - 1]) << 24;
            require(from_file.header == expected, "the file gives the same header and the parity's CRC");
        }
    }
    return 0;
}
