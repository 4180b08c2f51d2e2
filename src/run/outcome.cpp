// The run's result lines, kept in order and written after the screen is gone.
#include "run/outcome.h"

#include <unistd.h>
#include <vector>

#include "recovery/group_layout.h"
#include "run/piece_size.h"
#include "run/package_names.h"
#include "text/code_page.h"
#include "os/write_all.h"

namespace zarp {

namespace {

std::vector<std::string> failures;
std::vector<std::string> warnings;
std::vector<std::string> notes;
std::string success;

std::string prefixed(std::string_view line)
{
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    std::string text = "zarp: ";
    text += outside_text(line);
    text += '\n';
    return text;
}

// "base.1" alone, or "base.1 to base.N".
std::string piece_range(const std::string& base, int pieces)
{
    std::string text = compose_piece_name(base, 1);
    if (pieces > 1) text += " to " + compose_piece_name(base, pieces);
    return text;
}

}  // namespace

std::string recovery_promise(int recovery_count, int pieces)
{
    const int capacity = group_capacity(recovery_count);
    if (pieces <= capacity)
        return recovery_count == 1 ? std::string("any 1 piece may be lost")
                                   : "any " + std::to_string(recovery_count) + " pieces may be lost";
    return "any " + std::to_string(recovery_count) + " in each group of " + std::to_string(capacity) + " may be lost";
}

std::string recovery_range(const std::string& base, int recovery_count, int pieces)
{
    const int groups = (pieces + group_capacity(recovery_count) - 1) / group_capacity(recovery_count);
    std::string text = compose_recovery_name(base, 1);
    if (groups * recovery_count > 1) text += " to " + compose_recovery_name(base, groups * recovery_count);
    return text;
}

std::string cut_summary(const std::string& source, const std::string& base, int pieces, std::int32_t size_k,
                        int recovery_count)
{
    std::string text = source + " cut into " + std::to_string(pieces) + (pieces == 1 ? " piece" : " pieces") + " of " +
                       size_with_unit(size_k) + ": " + piece_range(base, pieces) + ", " + compose_check_name(base) +
                       ", " + compose_checksum_name(base);
    if (recovery_count > 0)
        text += ", " + recovery_range(base, recovery_count, pieces) + " (" + recovery_promise(recovery_count, pieces) + ")";
    return text;
}

std::string join_summary(const std::string& base, int pieces, const std::string& output, std::int64_t bytes,
                         bool content_checked)
{
    return piece_range(base, pieces) + " joined into " + output + " (" + std::to_string(bytes) +
           (bytes == 1 ? " byte)" : " bytes)") + (content_checked ? ", content checked" : "");
}

void note_failure(std::string_view line) { failures.push_back(prefixed(line)); }

void note_warning(std::string_view line) { warnings.push_back(prefixed(line)); }

void note_info(std::string_view line) { notes.push_back(prefixed(line)); }

void note_success(std::string_view line) { success = prefixed(line); }

bool has_failures() { return !failures.empty(); }

std::string outcome_text_for_stderr()
{
    std::string text;
    for (const std::string& line : warnings) text += line;
    for (const std::string& line : failures) text += line;
    return text;
}

// A run that succeeded with warnings (a join under another name, or without its record)
// still did its work: its line stays on standard output beside the warnings on standard
// error, as its status 0 says.
std::string outcome_text_for_stdout()
{
    std::string text;
    for (const std::string& line : notes) text += line;
    return text + success;
}

void print_outcome(bool stdout_is_data)
{
    // A log that went away must not change the status: these lines are a report.
    (void)write_all(STDERR_FILENO, outcome_text_for_stderr());
    (void)write_all(stdout_is_data ? STDERR_FILENO : STDOUT_FILENO, outcome_text_for_stdout());
}

void reset_outcome()
{
    failures.clear();
    warnings.clear();
    notes.clear();
    success.clear();
}

}  // namespace zarp
