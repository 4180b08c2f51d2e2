// Writing, reading and checking a recovery piece's 64-byte header and its parity's CRC.
#include "recovery/recovery_header.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recovery/crc32.h"

namespace zarp {

namespace {

// Turns a RecoveryHeader into fixed little-endian bytes and back, and judges whether the bytes
// found on disk can be believed. Going out, make_recovery_header derives the counts from a layout,
// and encode_recovery_header lays them out and seals them with a CRC. Coming in,
// read_recovery_header passes what it read to decode_recovery_header, and only then compares the
// file's size and fetches a version 2 trailer. Both directions spell out the same offsets, so a
// change in one must be matched in the other. Failures come back as a HeaderProblem in the result.
constexpr std::size_t crc_offset = 60;
constexpr std::size_t version_1_parity_crc_offset = 56;

// Works by shifts, so the host's byte order does not matter: 0x1234 is stored as 34 12. Bits above
// the low 16 are dropped, so 65537 would be stored as 1.
void put_16(RecoveryHeaderBytes& bytes, std::size_t at, unsigned value)
{
    bytes[at] = static_cast<unsigned char>(value & 0xFF);
    bytes[at + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

// Takes a span, not the header array, because encode_recovery_trailer writes its 4-byte array
// through it too.
void put_32(std::span<unsigned char> bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

void put_64(RecoveryHeaderBytes& bytes, std::size_t at, std::uint64_t value)
{
    for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

int get_16(std::span<const unsigned char> bytes, std::size_t at)
{
    // The bytes are promoted to int, so the result is 0 to 65535 and never negative. No bounds
    // check here: the caller must have checked the length.
    return bytes[at] | (bytes[at + 1] << 8);
}

std::uint32_t get_32(std::span<const unsigned char> bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

std::uint64_t get_64(std::span<const unsigned char> bytes, std::size_t at)
{
    std::uint64_t value = 0;
    // The cast comes before the shift: a byte promoted only to int could not be shifted by 32 or
    // more.
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return value;
}

// The counts a header's N, piece size and source size give, for its group and index.
bool fields_agree(const RecoveryHeader& h)
{
    // N and the piece size come first because every count below is derived from them.
    if (!valid_recovery_count(h.recovery_count) || h.piece_size == 0) return false;
    const GroupLayout layout = layout_of(h);
    if (h.data_pieces != layout.data_pieces() || h.group_count != layout.group_count()) return false;
    // The group count was confirmed just above, so it can serve as the upper bound here; the group
    // must be in range before the layout is asked about it below.
    if (h.group < 1 || h.group > h.group_count || h.index < 1 || h.index > h.recovery_count) return false;
    return h.group_pieces == layout.pieces_in_group(h.group) &&
           h.first_piece == first_piece_of_group(h.recovery_count, h.group) &&
           h.parity_length == layout.parity_length(h.group);
}

}  // namespace

RecoveryHeader make_recovery_header(const GroupLayout& layout, int group, int index,
                                    std::uint64_t package_stamp, std::uint32_t parity_crc)
{
    // The version stays at its default, 2, so encode_recovery_header will not write parity_crc; it
    // reaches the file only through encode_recovery_trailer.
    RecoveryHeader h;
    h.recovery_count = layout.recovery_count;
    h.group = group;
    h.index = index;
    h.group_count = layout.group_count();
    h.group_pieces = layout.pieces_in_group(group);
    h.first_piece = first_piece_of_group(layout.recovery_count, group);
    h.data_pieces = layout.data_pieces();
    h.piece_size = layout.piece_size;
    h.source_size = layout.source_size;
    h.parity_length = layout.parity_length(group);
    h.package_stamp = package_stamp;
    h.parity_crc = parity_crc;
    return h;
}

std::uint64_t recovery_piece_size(const RecoveryHeader& header)
{
    // With 1000 parity bytes this gives 1068 for version 2 and 1064 for version 1.
    return recovery_header_size + header.parity_length + (header.version >= 2 ? recovery_trailer_size : 0);
}

RecoveryTrailerBytes encode_recovery_trailer(std::uint32_t parity_crc)
{
    RecoveryTrailerBytes bytes {};
    put_32(bytes, 0, parity_crc);
    return bytes;
}

GroupLayout layout_of(const RecoveryHeader& header)
{
    return GroupLayout {header.recovery_count, header.piece_size, header.source_size};
}

RecoveryHeaderBytes encode_recovery_header(const RecoveryHeader& h)
{
    RecoveryHeaderBytes bytes {};
    std::copy(recovery_magic.begin(), recovery_magic.end(), bytes.begin());
    put_16(bytes, 8, static_cast<unsigned>(h.version));
    put_16(bytes, 10, static_cast<unsigned>(h.recovery_count));
    put_16(bytes, 12, static_cast<unsigned>(h.group));
    put_16(bytes, 14, static_cast<unsigned>(h.index));
    put_16(bytes, 16, static_cast<unsigned>(h.group_count));
    put_16(bytes, 18, static_cast<unsigned>(h.group_pieces));
    put_16(bytes, 20, static_cast<unsigned>(h.first_piece));
    put_16(bytes, 22, static_cast<unsigned>(h.data_pieces));
    put_64(bytes, 24, h.piece_size);
    put_64(bytes, 32, h.source_size);
    put_64(bytes, 40, h.parity_length);
    put_64(bytes, 48, h.package_stamp);
    // Decoding rejects a version 2 header with anything but 0 here.
    put_32(bytes, version_1_parity_crc_offset, h.version == 1 ? h.parity_crc : 0);
    // Must stay the last write: the CRC covers all 60 bytes before it, the field at 56 included.
    put_32(bytes, crc_offset, crc32_of(std::span<const unsigned char>(bytes).first(crc_offset)));
    return bytes;
}

HeaderDecoding decode_recovery_header(std::span<const unsigned char> bytes)
{
    HeaderDecoding result;
    // Comes first because the reads below index the span unchecked.
    if (bytes.size() < recovery_header_size) {
        result.problem = HeaderProblem::too_short;
        return result;
    }
    if (!std::equal(recovery_magic.begin(), recovery_magic.end(), bytes.begin())) {
        result.problem = HeaderProblem::bad_magic;
        return result;
    }
    const int version = get_16(bytes, 8);
    // Tested before the CRC, so another format is reported as unknown and not as damaged. A
    // damaged version field is therefore reported as unknown too.
    if (version != 1 && version != 2) {
        result.problem = HeaderProblem::unknown_version;
        return result;
    }
    if (get_32(bytes, crc_offset) != crc32_of(bytes.first(crc_offset))) {
        result.problem = HeaderProblem::bad_checksum;
        return result;
    }
    RecoveryHeader& h = result.header;
    h.version = version;
    h.recovery_count = get_16(bytes, 10);
    h.group = get_16(bytes, 12);
    h.index = get_16(bytes, 14);
    h.group_count = get_16(bytes, 16);
    h.group_pieces = get_16(bytes, 18);
    h.first_piece = get_16(bytes, 20);
    h.data_pieces = get_16(bytes, 22);
    h.piece_size = get_64(bytes, 24);
    h.source_size = get_64(bytes, 32);
    h.parity_length = get_64(bytes, 40);
    h.package_stamp = get_64(bytes, 48);
    const std::uint32_t at_56 = get_32(bytes, version_1_parity_crc_offset);
    h.parity_crc = version == 1 ? at_56 : 0;  // version 2: after the parity, read with the file
    // A matching CRC shows only that the bytes are as written, not that the numbers fit together.
    if (!fields_agree(h) || (version == 2 && at_56 != 0)) result.problem = HeaderProblem::inconsistent_fields;
    return result;
}

HeaderDecoding read_recovery_header(int fd)
{
    HeaderDecoding result;
    RecoveryHeaderBytes bytes {};
    std::size_t got = 0;
    // One pread may return less than asked, so reading resumes at `got`. A 40-byte file ends the
    // loop with 40, and decoding then answers too_short.
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.problem = HeaderProblem::unreadable;
            result.error_number = errno;
            return result;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    result = decode_recovery_header(std::span<const unsigned char>(bytes).first(got));
    // The parity length means something only once the fields agree, so the size check waits for
    // this.
    if (result.problem != HeaderProblem::none) return result;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        result.problem = HeaderProblem::unreadable;
        result.error_number = errno;
        return result;
    }
    // Compared without adding: a forged parity length near 2^64 must not wrap.
    const std::uint64_t file_size = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t around = recovery_header_size + (result.header.version >= 2 ? recovery_trailer_size : 0);
    // The first test keeps the subtraction from wrapping below zero. A version 2 file of 1068
    // bytes has 68 around the parity, so the header must announce 1000.
    if (file_size < around || file_size - around != result.header.parity_length) {
        result.problem = HeaderProblem::wrong_size;
        return result;
    }
    if (result.header.version >= 2) {
        RecoveryTrailerBytes trailer {};
        const auto at = static_cast<off_t>(file_size - recovery_trailer_size);
        ssize_t n = 0;
        do {
            n = ::pread(fd, trailer.data(), trailer.size(), at);
        } while (n < 0 && errno == EINTR);
        // Only an interrupted read is retried; fewer than 4 bytes, as when the file shrank after
        // fstat, counts as a failure.
        if (n != static_cast<ssize_t>(trailer.size())) {
            result.problem = HeaderProblem::unreadable;
            // A short read sets no errno, so EIO is reported in its place.
            result.error_number = n < 0 ? errno : EIO;
            return result;
        }
        // Replaces the 0 that decoding left; the parity itself has not been compared with it yet.
        result.header.parity_crc = get_32(trailer, 0);
    }
    return result;
}

const char* header_problem_text(HeaderProblem problem)
{
    switch (problem) {
    case HeaderProblem::none: return "a sound recovery piece";
    case HeaderProblem::too_short: return "too short for a recovery piece";
    case HeaderProblem::bad_magic: return "not a recovery piece";
    case HeaderProblem::unknown_version: return "a recovery piece of an unknown format";
    case HeaderProblem::bad_checksum: return "a recovery piece with a damaged header";
    case HeaderProblem::inconsistent_fields: return "a recovery piece whose header contradicts itself";
    case HeaderProblem::unreadable: return "a recovery piece that cannot be read";
    case HeaderProblem::wrong_size: return "a recovery piece of the wrong size";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new problem has no text.
    return "a recovery piece";
}

bool same_shape(const RecoveryHeader& a, const RecoveryHeader& b)
{
    return a.recovery_count == b.recovery_count && a.piece_size == b.piece_size && a.source_size == b.source_size;
}

bool same_package(const RecoveryHeader& a, const RecoveryHeader& b)
{
    return same_shape(a, b) && a.package_stamp == b.package_stamp;
}

std::uint64_t new_package_stamp()
{
    std::uint64_t stamp = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting for entropy; a failed or short result
    // falls through to the clock.
    const ssize_t got = ::getrandom(&stamp, sizeof stamp, GRND_NONBLOCK);
    if (got == static_cast<ssize_t>(sizeof stamp)) return stamp;
    // No entropy yet (early boot) or no getrandom: two cuts in one nanosecond by one
    // process are not a case to tell apart.
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) now = timespec {};
    // Nanoseconds stay below 2^30, so the shifted seconds do not overlap them. The process id is
    // XORed in from bit 48, over the seconds' upper bits, so ids that differ in their low 16 bits
    // give different stamps at the same instant.
    return (static_cast<std::uint64_t>(now.tv_sec) << 30) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(::getpid()) << 48);
}

}  // namespace zarp
