// The rows that show what the checks found: the record's comparison on rows 6 to 11, the
// checksum file's on rows 12 and 13, and the cut's lines for the files it wrote. Each line
// that warns is noted for the outcome as well, with its names whole.
#pragma once

#include <string>

#include "check/check_file.h"
#include "check/checksums.h"

namespace zarp {

// The warning pairs of a join that differs from its record (name 6-7, size 8-9, count
// 10-11), or the two lines of a join that could not be checked (6-7); nothing when it agrees.
void show_record_check(const RecordCheck& check);
// The outcome's note of a join whose record differs only in the name ("note: the original
// file name was src; joined as other"); nothing for any other verdict. The join notes it
// once its output is made: a join that made none (an older file kept, a name taken by
// another run meanwhile) joined under no name.
void note_name_difference(const RecordCheck& check);

// Row 12 (and 13 when pieces differ): the content check's outcome.
void show_content_check(const ContentResult& result);
// Row 13 and a failure line: the checksum file lists pieces past the last one joined
// ("Warning! mybackup.49 is in mybackup.sha256 but was not joined.", with "and 2 more"
// when there are more).
void show_listed_not_joined(const ContentResult& result);

// Row 12 of a cut: "Checksums written to file: <name>".
void show_checksums_written(const std::string& checksum_file);

// Row 13 of a cut with recovery pieces: "Recovery pieces: mybackup.R1 to mybackup.R2, any 2
// pieces may be lost." (or "any 1 in each group of 255").
void show_recovery_written(const std::string& base, int recovery_count, int pieces);

// Rows 13 and 15 from column 25: the record `record_file` could not be written, with the
// failed call's text.
void show_record_not_written(const std::string& record_file, int error_number);

}  // namespace zarp
