// Drawing the checks' results on their rows, and noting their warnings for the outcome.
#include "screen/check_rows.h"

#include <utility>

#include "os/error_text.h"
#include "run/outcome.h"
#include "run/run_state.h"
#include "screen/screen_helpers.h"
#include "screen/screen_model.h"
#include "text/code_page.h"

namespace zarp {

namespace {

// A line with one outside name, bounded to the cells left from `col` to the end of the row;
// noted as a warning unless `shown_only`.
void put_name_line(int row, int col, const char* format, const std::string& name, bool shown_only = false)
{
    put_text_at(row, col, compose_with_name(cells_from(col), format, name));
    if (!shown_only) note_failure(format_text(format, name.c_str()));
}

// A line of the program's own words and numbers: nothing from outside, and short enough
// for its row.
void put_composed_line(int row, int col, std::string line)
{
    run.message_text = std::move(line);
    put_text_at(row, col, run.message_text);
    note_failure(run.message_text);
}

// The two lines of a join that stands but could not be checked; `first_format` names the
// record file.
void show_unchecked(const char* first_format, const std::string& record_file)
{
    put_name_line(6, 3, first_format, record_file);
    put_composed_line(7, 3, "i can't check the results with the error check file!");
}

}  // namespace

void show_record_check(const RecordCheck& check)
{
    switch (check.verdict) {
    case Verification::unavailable:
        put_composed_line(6, 3, "Unable to check the integrity of the output file!");
        put_composed_line(7, 3, "Check that the .CRC file is in the current directory");
        return;
    case Verification::no_record:
        show_unchecked("File %s was not present, defragmentation is done but ", check.record_file);
        return;
    case Verification::record_unreadable:
        show_unchecked("File %s could not be read, defragmentation is done but ", check.record_file);
        return;
    case Verification::agrees:
    case Verification::name_differs:
    case Verification::package_differs: break;
    }
    if (check.name_differs) {
        // A join under another name is whole: for the outcome its pair is one note on
        // standard output (note_name_difference), not a warning.
        const bool only_a_note = check.verdict == Verification::name_differs;
        put_name_line(6, 3, "Warning! The original file name was: %s", check.recorded_name, only_a_note);
        put_name_line(7, 3, "         You named the output file: %s", check.output_name, only_a_note);
    }
    if (check.size_differs) {
        put_composed_line(8, 3, format_text("Warning! The original file size was: %lld",
                                            static_cast<long long>(check.recorded_size)));
        put_composed_line(9, 3, format_text("         The new file size is: %lld",
                                            static_cast<long long>(check.joined_size)));
    }
    if (check.count_differs) {
        put_composed_line(10, 3, format_text("Warning! I found %d files to defragment.", check.pieces_joined));
        put_composed_line(11, 3, format_text("         The original package was fragmented in %d files.",
                                             check.recorded_pieces));
    }
}

void note_name_difference(const RecordCheck& check)
{
    if (check.verdict == Verification::name_differs)
        note_info("note: the original file name was " + check.recorded_name + "; joined as " + check.output_name);
}

void show_content_check(const ContentResult& result)
{
    const std::string& name = result.checksum_file;
    switch (result.verdict) {
    case ContentCheck::no_checksum:
        put_text_at(12, 3, "No checksum file: the content was not checked.");
        return;
    case ContentCheck::unreadable:
        put_name_line(12, 3, "Warning! %s could not be read: the content was not checked.", name);
        return;
    case ContentCheck::agrees: {
        // The count comes first in the line, the name last: the name is cut to what the
        // count leaves of the row.
        const std::string start = result.pieces_joined == 1
                                      ? std::string("Content checked: the 1 piece agrees with ")
                                      : format_text("Content checked: the %d pieces agree with ", result.pieces_joined);
        const std::size_t start_cells = text_cells(start);
        const std::string rest =
            compose_with_name(cells_from(3) > start_cells ? cells_from(3) - start_cells : 0, "%s.", name);
        run.message_text = start + rest;
        put_text_at(12, 3, run.message_text);
        return;
    }
    case ContentCheck::differs: break;
    }
    // A piece the file has no line for is not said to differ: it was not checked.
    const char* first_line = result.first_unlisted ? "Warning! %s is not in %s: its content was not checked."
                                                   : "Warning! The content of %s differs from %s.";
    put_text_at(12, 3, compose_with_two_names(cells_from(3), first_line, result.first_differing, name));
    note_failure(format_text(first_line, result.first_differing.c_str(), name.c_str()));
    std::string count;
    if (result.pieces_joined == 1) {
        count = result.unlisted == 1 ? "The 1 piece joined is not in it." : "The 1 piece joined differs from it.";
    } else {
        const char* what = result.unlisted == 0                  ? "differ from it"
                           : result.unlisted == result.differing ? "are not in it"
                                                                 : "differ from it or are not in it";
        count = format_text("%d of the %d pieces joined %s.", result.differing, result.pieces_joined, what);
    }
    put_composed_line(13, 3, "         " + count);
}

void show_listed_not_joined(const ContentResult& result)
{
    const std::string format = result.listed_not_joined == 1
                                   ? std::string("Warning! %s is in %s but was not joined.")
                                   : format_text("Warning! %%s and %d more are in %%s but were not joined.",
                                                 result.listed_not_joined - 1);
    put_text_at(13, 3, compose_with_two_names(cells_from(3), format.c_str(), result.first_listed_not_joined, result.checksum_file));
    note_failure(format_text(format.c_str(), result.first_listed_not_joined.c_str(), result.checksum_file.c_str()));
}

void show_checksums_written(const std::string& checksum_file)
{
    put_text_at(12, 3, compose_with_name(cells_from(3), "Checksums written to file: %s", checksum_file));
}

void show_recovery_written(const std::string& base, int recovery_count, int pieces)
{
    const std::string promise = ", " + recovery_promise(recovery_count, pieces) + ".";
    const std::string range = recovery_range(base, recovery_count, pieces);
    const std::size_t room = cells_from(3) > text_cells(promise) + 17 ? cells_from(3) - text_cells(promise) : 17;
    run.message_text = compose_with_name(room, "Recovery pieces: %s", range) + promise;
    put_text_at(13, 3, run.message_text);
}

void show_record_not_written(const std::string& record_file, int error_number)
{
    note_failure(record_file + ": " + error_text(error_number));
    set_text_position(13, 25);
    write_error_line("* Error *", error_number);
    put_text_at(15, 25, "* Unable to open the error check file *");
}

}  // namespace zarp
