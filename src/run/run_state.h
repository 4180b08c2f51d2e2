// The one record of a run: the arguments, the open streams, the copy block and the values
// that travel between the operations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "os/file_info.h"
#include "os/stream.h"
#include "run/failure.h"
#include "run/package_names.h"

namespace zarp {

// The statuses of the operations and of the run, what a script can tell from the status
// alone: done (and checked wherever there was something to check against); the package is
// not whole or not proven (a piece missing or differing, a size or count that differs,
// nothing to check against); trouble with a file or the system (a file that could not be
// read, written or created, a refusal that protects data, a full disk); a wrong command
// line. A run stopped by signal n ends with 128 + n.
inline constexpr int status_ok = 0;
inline constexpr int status_not_whole = 1;
inline constexpr int status_failed = 2;
inline constexpr int status_usage = 99;

// The unit of a piece's size and of the join's percentage steps, in bytes. The copy itself
// hands on whole reads, not blocks: copying every byte through a block of this size cost
// a fifth of a 1 GiB cut.
inline constexpr std::size_t block_size = 1024;

// The overall progress of a cut or a join, for row 16 (screen/progress_row.h): what the work
// is expected to copy, what the copy loops have handed on so far, and when it began.
struct Progress {
    enum class Stage { before, running, finished };
    Stage stage = Stage::before;
    std::int64_t bytes_total = -1;  // -1: known only at the end (a stream, a join without its record)
    int pieces_total = 0;           // 0: not known
    int piece_no = 0;               // the piece being copied
    std::int64_t bytes_done = 0;
    std::int64_t started_ns = 0;    // monotonic clock, nanoseconds
    std::int64_t finished_ns = 0;
};

struct RunState {
    char mode_arg = '\0';        // first character of the first argument
    std::string source_name;     // F: the file to cut; D: the base name of the pieces
    std::string dest_name;       // F: the base name of the pieces; D: the output file
    std::int32_t size_k = 0;     // piece size in units of 1024 bytes; 0 when not usable
    int piece_no = 0;            // number of the current piece
    int recovery_count = 0;      // F: -r N, the recovery pieces of each group; 0: none
    Stream in_stream;
    Stream out_stream;
    std::string piece_name;      // the name last composed for a piece or the record file
    FileStatus file_status;      // the file last shown by show_file_info
    bool source_is_stream = false;  // F: a source whose size is known only at its end
    bool content_checked = false;   // D: every joined piece agreed with the checksum file
    std::string cwd_text;        // the whole current directory, read once a run
    std::string message_text;    // the line being composed for the screen
    // The last line compose_with_name or compose_with_two_names made, as the screen shows it
    // (its names cut to the row) and whole: the result lines name their files whole.
    std::string composed_shown;
    std::string composed_whole;
    std::string blank_78;        // 78 blanks: wipes a row from column 1
    std::string blank_74;        // 74 blanks: wipes a status line from column 3
    std::int64_t free_bytes = 0; // last free-space figure
    int free_space_row = 0;      // the row show_free_space last wrote; 0 before the first
    std::string free_space_path; // the output it measured for
    Progress progress;
    std::optional<Failure> failure;  // why the mode stopped, once it has
    std::string start_time;      // HH:MM:SS when the status screen was drawn
    std::string start_date;      // MM/DD/YY
};

extern RunState run;

}  // namespace zarp
