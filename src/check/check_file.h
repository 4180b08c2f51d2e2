// Writing a package's record file, and checking a joined file against it.
#pragma once

namespace zarp {

// Writes run.dest_name + ".CRC" from run.source_name, run.file_status.size and
// run.piece_no; 99 with the two lines at rows 13 and 15 when it cannot be written whole.
int write_check_file();

enum class Verification {
    unavailable,      // the joined file's status could not be had
    no_record,        // there is no record file
    record_unreadable,  // the record file is not a regular file or cannot be read
    agrees,           // no warning
    name_differs,     // only the name warning
    package_differs,  // the size or the number of pieces differ from the record
};

// Compares run.dest_name and run.piece_no - 1 with run.source_name + ".CRC" and shows the
// warning pairs on rows 6 to 11.
Verification verify_with_check_file();

}  // namespace zarp
