// The expected size of a join. Two file statuses whatever the number of pieces: looking up
// every piece before a 999-piece join would add one more status call per piece to the
// join's own.
#include "join/expected_join.h"

#include "check/check_record.h"
#include "run/package_names.h"
#include "run/run_state.h"
#include "os/file_info.h"
#include "os/stream.h"

namespace zarp {

ExpectedJoin expected_join(const std::string& base, std::int64_t first_piece_bytes)
{
    ExpectedJoin expected;
    // A FIFO in the record's place must not hold the join before it begins.
    Stream record_file;
    if (record_file.open_read_regular(compose_check_name(base)) != Stream::Opened::ok) return expected;
    CheckBytes bytes {};
    const std::size_t got = record_file.read(bytes);
    const bool count_read = !record_file.read_failed() && got >= sizeof(CheckRecord::piece_count);
    // Only read from: its close cannot lose anything.
    (void)record_file.close();
    if (!count_read) return expected;
    CheckRecord record;
    decode_check_record(std::span<const unsigned char>(bytes.data(), got), record);
    if (record.piece_count < 1 || record.piece_count > max_piece_no) return expected;

    expected.pieces = record.piece_count;
    if (expected.pieces == 1) {
        expected.bytes = first_piece_bytes;
        return expected;
    }
    FileStatus last;
    if (!query_file_status(compose_piece_name(base, expected.pieces), last)) return expected;
    std::int64_t full_pieces = 0;
    // Pieces of exabytes (sparse files) could make a sum past 64 bits: then no total.
    if (__builtin_mul_overflow(first_piece_bytes, std::int64_t{expected.pieces - 1}, &full_pieces) ||
        __builtin_add_overflow(full_pieces, last.size, &expected.bytes))
        expected.bytes = -1;
    return expected;
}

}  // namespace zarp
