// What a run leaves in the terminal once the full screen is gone: its result as plain lines,
// so that a failure is still readable in the scrollback and in a script's log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarp {

// A failure or warning line the screen showed, as it reads there (leading blanks are
// dropped, outside text is made safe). Printed on standard error as "zarp: <line>".
void note_failure(std::string_view line);

// A warning line the screen showed that does not fail the run (pieces left from an earlier
// package): printed on standard error as "zarp: <line>", beside the success line.
void note_warning(std::string_view line);

// A line the screen showed that tells, without warning (the output's name differs from the
// one recorded, in a join that checks out): printed on standard output as "zarp: <line>",
// before the line that sums up the run.
void note_info(std::string_view line);

// The one line that sums up a successful run, printed on standard output as "zarp: <line>",
// also when the run noted warnings (only a run that ended with status 0 notes it).
void note_success(std::string_view line);

// The line that sums up a cut: "myprog.exe cut into 3 pieces of 720K: mybackup.1 to
// mybackup.3, mybackup.CRC"; one piece is named alone ("1 piece of 720K: mybackup.1, ...").
// The size is shown in the largest unit that divides it (102400 K is "100M").
// With recovery pieces (recovery_count N > 0) it goes on: ", mybackup.R1 to mybackup.R2
// (any 2 pieces may be lost)".
std::string cut_summary(const std::string& source, const std::string& base, int pieces, std::int32_t size_k,
                        int recovery_count = 0);

// What the recovery pieces of a package of `pieces` data pieces protect against: "any 2
// pieces may be lost" for one group, "any 1 in each group of 255 may be lost" for more.
std::string recovery_promise(int recovery_count, int pieces);

// "mybackup.R1" alone or "mybackup.R1 to mybackup.R4": the recovery pieces of that package.
std::string recovery_range(const std::string& base, int recovery_count, int pieces);

// The line that sums up a join: "mybackup.1 to mybackup.3 joined into myprog.exe (1474561
// bytes)"; one piece is named alone.
std::string join_summary(const std::string& base, int pieces, const std::string& output, std::int64_t bytes,
                         bool content_checked);

// Whether any failure line was noted in this run.
bool has_failures();

// The lines noted so far, each with its "zarp: " prefix and a line end, in the order noted.
std::string outcome_text_for_stderr();
std::string outcome_text_for_stdout();

// Writes the noted lines; called once after the display has ended, before the goodbye.
// When standard output carries a join's bytes, every line goes to standard error.
void print_outcome(bool stdout_is_data = false);

// Forgets every noted line (a new run in the same process: the unit tests).
void reset_outcome();

}  // namespace zarp
