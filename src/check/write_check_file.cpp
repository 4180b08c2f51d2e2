// Writing the package's record file after the last piece.
#include <optional>
#include <unistd.h>

#include "check/check_file.h"
#include "check/check_record.h"
#include "run/package_names.h"
#include "run/run_state.h"

namespace zarp {

std::optional<int> write_check_file()
{
    run.piece_name = compose_check_name(run.dest_name);
    Stream record_file;
    // The cut removed any earlier record before its first piece: a file of that name now
    // was put there since, and is not written through.
    if (!record_file.create_new(run.piece_name)) return record_file.error();

    // file_status still holds the source's status, taken before the source was opened.
    const CheckRecord record = make_check_record(run.source_name, run.file_status.size, run.piece_no);
    CheckBytes bytes = encode_check_record(record);
    bool written = record_file.write(bytes);
    // The record is buffered: a full disk may show only when close() writes it out.
    bool closed = record_file.close();
    if (written && closed) return std::nullopt;

    const int error_number = record_file.error();
    // A short or empty record would read back as a package of 0 pieces or a cut name: a
    // missing record says more honestly that the package could not be recorded. If even the
    // removal fails there is nothing more to do; the error lines still tell the user.
    (void)::unlink(run.piece_name.c_str());
    return error_number;
}

}  // namespace zarp
