// Checking a joined file against the package's record.
#include <cerrno>
#include <string>

#include "check/check_file.h"
#include "check/check_record.h"
#include "os/stream.h"
#include "run/package_names.h"

namespace zarp {

std::optional<CheckRecord> read_check_record(const std::string& base, int& error_number)
{
    Stream record_file;
    switch (record_file.open_read_regular(compose_check_name(base))) {
    case Stream::Opened::ok: break;
    case Stream::Opened::not_regular: error_number = EINVAL; return std::nullopt;
    case Stream::Opened::failed: error_number = record_file.error(); return std::nullopt;
    }
    CheckRecord record;
    CheckBytes bytes {};
    const std::size_t got = record_file.read(bytes);
    if (record_file.read_failed()) {
        error_number = record_file.error();
        return std::nullopt;
    }
    decode_check_record(std::span<const unsigned char>(bytes.data(), got), record);
    // Only read from: its close cannot lose anything.
    (void)record_file.close();
    return record;
}

RecordCheck verify_with_check_file(const std::string& base, const std::string& output, std::int64_t joined_size,
                                   int pieces_joined)
{
    RecordCheck check;
    check.record_file = compose_check_name(base);
    check.output_name = output;
    check.joined_size = joined_size;
    check.pieces_joined = pieces_joined;

    int error_number = 0;
    const std::optional<CheckRecord> read = read_check_record(base, error_number);
    if (!read) {
        check.verdict = error_number == ENOENT ? Verification::no_record : Verification::record_unreadable;
        return check;
    }
    const CheckRecord& record = *read;

    check.recorded_name = recorded_name_text(record);
    check.recorded_size = record.source_size;
    check.recorded_pieces = record.piece_count;
    // The record holds at most the first 33 bytes of a name: compare no more than that, so
    // a long-named package joined back under its own name agrees.
    // Standard output has no name, and a package cut from standard input recorded none: no
    // name to compare. An output in a folder ("./s.bin", "out/s.bin", or "out/" given and the
    // name taken from the record) has the recorded name when its name in that folder is it;
    // a recorded name with a folder of its own is compared whole.
    const std::size_t slash = output.find_last_of('/');
    const std::string name_in_folder = slash == std::string::npos ? output : output.substr(slash + 1);
    check.name_differs = output != "-" && check.recorded_name != "-" &&
                         check.recorded_name != output.substr(0, recorded_name_size - 1) &&
                         check.recorded_name != name_in_folder.substr(0, recorded_name_size - 1);
    // The record keeps the low 32 bits of the size.
    check.size_differs = record.source_size != low_32_bits(joined_size);
    check.count_differs = pieces_joined != record.piece_count;

    if (check.size_differs || check.count_differs) check.verdict = Verification::package_differs;
    else if (check.name_differs) check.verdict = Verification::name_differs;
    else check.verdict = Verification::agrees;
    return check;
}

}  // namespace zarp
