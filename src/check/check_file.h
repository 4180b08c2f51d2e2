// Writing a package's record file, and checking a joined file against it. The check returns
// what agreed and what differed; the screen shows it (screen/check_rows.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "check/check_record.h"

namespace zarp {

// Writes run.dest_name + ".CRC" from run.source_name, run.file_status.size and
// run.piece_no. Returns nothing when it was written, else the errno of the call that failed
// (0 when a write stored part of the record and gave no reason); a record that was not
// written whole is removed again (a short one would read back as another package).
std::optional<int> write_check_file();

enum class Verification {
    unavailable,      // the joined file's status could not be had
    no_record,        // there is no record file
    record_unreadable,  // the record file is not a regular file or cannot be read
    agrees,           // no warning
    name_differs,     // only the name warning
    package_differs,  // the size or the number of pieces differ from the record
};

// What the comparison of a joined file with its record found.
struct RecordCheck {
    Verification verdict = Verification::unavailable;
    std::string record_file;     // base.CRC
    std::string recorded_name;   // the record's name, as its bytes hold it
    std::string output_name;     // the name the join wrote
    std::int32_t recorded_size = 0;
    std::int64_t joined_size = 0;
    int recorded_pieces = 0;
    int pieces_joined = 0;
    bool name_differs = false;
    bool size_differs = false;
    bool count_differs = false;
};

// Compares the join into `output` (`joined_size` bytes on disk, `pieces_joined` pieces)
// with the record `base`.CRC. The fields of a record shorter than 40 bytes compare as zero.
RecordCheck verify_with_check_file(const std::string& base, const std::string& output, std::int64_t joined_size,
                                   int pieces_joined);

}  // namespace zarp
