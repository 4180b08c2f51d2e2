// Checking a joined file against the package's record and showing what differs.
#include <cerrno>
#include <string>
#include <utility>

#include "check/check_file.h"
#include "check/check_record.h"
#include "run/outcome.h"
#include "run/package_names.h"
#include "run/run_state.h"
#include "screen/screen_helpers.h"
#include "screen/status_screen.h"

namespace zarp {

// Every line placed here is a warning, also noted for the run's outcome (names whole there).

// A line with one outside name, bounded to the cells left from `col` to the end of the row.
static void put_name_line(int row, int col, const char* format, const std::string& name)
{
    put_text_at(row, col, compose_with_name(cells_from(col), format, name));
    note_failure(format_text(format, name.c_str()));
}

// A line of the program's own words and numbers: nothing from outside, and short enough
// for its row.
static void put_composed_line(int row, int col, std::string line)
{
    run.message_text = std::move(line);
    put_text_at(row, col, run.message_text);
    note_failure(run.message_text);
}

// The two lines of a join that stands but could not be checked; `first_format` names the
// record file.
static Verification report_unchecked(const char* first_format, Verification why)
{
    put_name_line(6, 3, first_format, run.piece_name);
    put_composed_line(7, 3, "i can't check the results with the error check file!");
    return why;
}

static Verification report_missing_record()
{
    return report_unchecked("File %s was not present, defragmentation is done but ", Verification::no_record);
}

static Verification report_unreadable_record()
{
    return report_unchecked("File %s could not be read, defragmentation is done but ", Verification::record_unreadable);
}

Verification verify_with_check_file()
{
    if (show_file_info(run.dest_name) != status_ok) {
        put_composed_line(6, 3, "Unable to check the integrity of the output file!");
        put_composed_line(7, 3, "Check that the .CRC file is in the current directory");
        return Verification::unavailable;
    }
    const std::int64_t joined_size = run.file_status.size;

    run.piece_name = compose_check_name(run.source_name);
    Stream record_file;
    switch (record_file.open_read_regular(run.piece_name)) {
    case Stream::Opened::ok: break;
    case Stream::Opened::not_regular: return report_unreadable_record();
    case Stream::Opened::failed:
        return record_file.error() == ENOENT ? report_missing_record() : report_unreadable_record();
    }

    // Fields a short record does not deliver compare as zero.
    CheckRecord record;
    CheckBytes bytes {};
    std::size_t got = record_file.read(bytes);
    if (record_file.read_failed()) return report_unreadable_record();
    decode_check_record(std::span<const unsigned char>(bytes.data(), got), record);
    // Only read from: its close cannot lose anything.
    (void)record_file.close();

    // The record holds at most the first 33 bytes of a name: compare no more than that, so
    // a long-named package joined back under its own name agrees.
    const std::string recorded_name = recorded_name_text(record);
    const bool name_differs =
        recorded_name != run.dest_name.substr(0, recorded_name_size - 1);
    if (name_differs) {
        put_name_line(6, 3, "Warning! The original file name was: %s", recorded_name);
        put_name_line(7, 3, "         You named the output file: %s", run.dest_name);
    }

    // The record keeps the low 32 bits of the size; the screen shows the real figures.
    const bool size_differs = record.source_size != low_32_bits(joined_size);
    if (size_differs) {
        put_composed_line(8, 3, format_text("Warning! The original file size was: %lld",
                                            static_cast<long long>(record.source_size)));
        put_composed_line(9, 3, format_text("         The new file size is: %lld",
                                            static_cast<long long>(joined_size)));
    }

    const int pieces_joined = run.piece_no - 1;
    const bool count_differs = pieces_joined != record.piece_count;
    if (count_differs) {
        put_composed_line(10, 3, format_text("Warning! I found %d files to defragment.",
                                             pieces_joined));
        put_composed_line(11, 3, format_text("         The original package was fragmented in %d files.",
                                             static_cast<int>(record.piece_count)));
    }

    if (size_differs || count_differs) return Verification::package_differs;
    if (name_differs) return Verification::name_differs;
    return Verification::agrees;
}

}  // namespace zarp
