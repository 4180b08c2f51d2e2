// The run's result lines, kept in order and written after the screen is gone.
#include "main/outcome.h"

#include <unistd.h>
#include <vector>

#include "screen/code_page.h"
#include "os/write_all.h"

namespace zarp {

namespace {

std::vector<std::string> failures;
std::vector<std::string> warnings;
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

}  // namespace

void note_failure(std::string_view line) { failures.push_back(prefixed(line)); }

void note_warning(std::string_view line) { warnings.push_back(prefixed(line)); }

void note_success(std::string_view line) { success = prefixed(line); }

bool has_failures() { return !failures.empty(); }

std::string outcome_text_for_stderr()
{
    std::string text;
    for (const std::string& line : warnings) text += line;
    for (const std::string& line : failures) text += line;
    return text;
}

std::string outcome_text_for_stdout() { return failures.empty() ? success : std::string(); }

void print_outcome()
{
    // A log that went away must not change the status: these lines are a report.
    (void)write_all(STDERR_FILENO, outcome_text_for_stderr());
    (void)write_all(STDOUT_FILENO, outcome_text_for_stdout());
}

void reset_outcome()
{
    failures.clear();
    warnings.clear();
    success.clear();
}

}  // namespace zarp
