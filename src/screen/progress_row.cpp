// The overall progress row: its texts in binary units from whole numbers only (no division
// by a zero duration, no infinite speed), and its placement on row 16.
#include "screen/progress_row.h"

#include <algorithm>
#include <limits>

#include "os/clock.h"
#include "screen/display.h"
#include "screen/screen_helpers.h"

namespace zarp {

namespace {

// At a piece boundary the row is composed where it is seen at once, on the live display.
// The plain display shows the model only when present_screen() writes it, which composes
// the row then, and the quiet one never: composing it for each of 999 short pieces was a
// twentieth of their join.
void show_progress_row_where_seen()
{
    if (display_kind() == DisplayKind::live) show_progress_row();
}

}  // namespace

ProgressDisplay progress_display = show_progress_row_where_seen;
ProgressClock progress_clock = monotonic_clock_ns;

namespace {

__extension__ using Wide = __int128;

constexpr const char* unit_names[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
constexpr int largest_unit = 6;  // a 64-bit count of bytes is below 8 EiB
constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t ns_per_ms = 1'000'000;
// A time left of days is no figure anyone plans by: the row leaves it out.
constexpr std::int64_t longest_time_left_s = 100 * 3600;

// The unit a figure of `bytes` is shown in: the largest in which it is at least 10, so that
// it keeps two to five digits and 1 GiB reads "1024 MiB".
int unit_of(std::int64_t bytes)
{
    int unit = 0;
    while (unit < largest_unit && (bytes >> (10 * (unit + 1))) >= 10) ++unit;
    return unit;
}

// Figures under 100 in a unit above bytes keep one decimal ("12.5 MiB"); others are whole.
bool wants_tenths(std::int64_t bytes, int unit) { return unit > 0 && (bytes >> (10 * unit)) < 100; }

// `bytes` (not negative) in `unit`, cut rather than rounded, so that a part never reads as
// the whole it is not yet.
std::string figure_in(std::int64_t bytes, int unit, bool tenths)
{
    const int shift = 10 * unit;
    const std::int64_t whole = bytes >> shift;
    if (!tenths) return format_text("%lld", static_cast<long long>(whole));
    const std::int64_t rest = bytes - (whole << shift);
    const auto tenth = static_cast<long long>((static_cast<Wide>(rest) * 10) >> shift);
    return format_text("%lld.%lld", static_cast<long long>(whole), tenth);
}

// "96.0 MiB", "512 B".
std::string amount_text(std::int64_t bytes)
{
    const int unit = unit_of(bytes);
    return figure_in(bytes, unit, wants_tenths(bytes, unit)) + " " + unit_names[unit];
}

// "224 of 1024 MiB": the part in the unit and precision of the whole; `done` <= `total`.
std::string part_of_text(std::int64_t done, std::int64_t total)
{
    const int unit = unit_of(total);
    const bool tenths = wants_tenths(total, unit);
    return figure_in(done, unit, tenths) + " of " + figure_in(total, unit, tenths) + " " + unit_names[unit];
}

// The whole percent of `total` that `done` is, cut: 100 only once everything is done (and
// for an empty whole).
std::int64_t whole_percent(std::int64_t done, std::int64_t total)
{
    if (total <= 0) return 100;
    return static_cast<std::int64_t>(Wide{100} * done / total);
}

// The mean speed in bytes a second; `elapsed_ns` > 0. A 64-bit count over a nanosecond
// still fits the wide product; the quotient is capped to 64 bits.
std::int64_t bytes_per_second(std::int64_t bytes, std::int64_t elapsed_ns)
{
    const Wide speed = Wide{bytes} * ns_per_second / elapsed_ns;
    return static_cast<std::int64_t>(std::min<Wide>(speed, std::numeric_limits<std::int64_t>::max()));
}

// A duration taken: "0.4 ms" under 10 ms (a small join takes less than one), "45 ms" under
// a tenth of a second, "1.3 s" under a minute, then "3 min 20 s" and "2 h 5 min". Cut, not
// rounded.
std::string duration_text(std::int64_t ns)
{
    if (ns < 10 * ns_per_ms)
        return format_text("%lld.%lld ms", static_cast<long long>(ns / ns_per_ms),
                           static_cast<long long>(ns / (ns_per_ms / 10) % 10));
    if (ns < 100 * ns_per_ms) return format_text("%lld ms", static_cast<long long>(ns / ns_per_ms));
    if (ns < 60 * ns_per_second)
        return format_text("%lld.%lld s", static_cast<long long>(ns / ns_per_second),
                           static_cast<long long>(ns / (ns_per_second / 10) % 10));
    const auto seconds = static_cast<long long>(ns / ns_per_second);
    if (seconds < 3600) return format_text("%lld min %lld s", seconds / 60, seconds % 60);
    return format_text("%lld h %lld min", seconds / 3600, seconds / 60 % 60);
}

// Whole seconds still to go, rounded up: "1 s left" until the last second is over.
std::string time_left_text(std::int64_t seconds)
{
    const auto s = static_cast<long long>(seconds);
    if (s < 60) return format_text("%lld s left", s);
    if (s < 3600) return format_text("%lld min %lld s left", s / 60, s % 60);
    return format_text("%lld h %lld min left", s / 3600, s / 60 % 60);
}

// The row from its parts, each after three blanks; the optional ones go first, latest
// first, should the row ever be too long for its cells.
std::string fitted(const std::string& core, const std::string& speed, const std::string& left)
{
    if (core.size() + speed.size() + left.size() <= progress_cells) return core + speed + left;
    if (core.size() + speed.size() <= progress_cells) return core + speed;
    return keep_start(core, progress_cells);
}

// The row's whole field is written: a shorter text leaves nothing of a longer one.
void place_row(const std::string& text)
{
    run.message_text = format_text("%-*s", static_cast<int>(progress_cells), text.c_str());
    put_text_at(progress_row, progress_col, run.message_text);
}

}  // namespace

std::string running_progress_text(const Progress& progress, std::int64_t now_ns, bool with_time_left)
{
    const std::int64_t done = std::max<std::int64_t>(progress.bytes_done, 0);
    const std::int64_t elapsed_ns = now_ns - progress.started_ns;
    std::string core = progress.pieces_total > 0 ? format_text("Piece %d of %d", progress.piece_no, progress.pieces_total)
                                                 : format_text("Piece %d", progress.piece_no);
    const bool total_known = progress.bytes_total >= 0;
    // A total that proves short (pieces that grew after they were measured) gives way to
    // what was done: the row never shows more than the whole, nor more than 100 %.
    const std::int64_t total = std::max(progress.bytes_total, done);
    if (total_known)
        core += format_text("   %lld%%   ", static_cast<long long>(whole_percent(done, total))) + part_of_text(done, total);
    else
        core += "   " + amount_text(done);

    std::string speed;
    std::string left;
    if (elapsed_ns >= estimate_after_ns) {
        speed = "   " + amount_text(bytes_per_second(done, elapsed_ns)) + "/s";
        if (with_time_left && total_known && done > 0 && done < total) {
            // Nanoseconds still to go at the mean speed: remaining * elapsed / done, exact.
            const Wide left_ns = Wide{total - done} * elapsed_ns / done;
            const Wide seconds = (left_ns + ns_per_second - 1) / ns_per_second;
            if (seconds < longest_time_left_s) left = "   " + time_left_text(static_cast<std::int64_t>(seconds));
        }
    }
    return fitted(core, speed, left);
}

std::string progress_totals_text(const Progress& progress)
{
    const std::int64_t done = std::max<std::int64_t>(progress.bytes_done, 0);
    const std::int64_t elapsed_ns = std::max<std::int64_t>(progress.finished_ns - progress.started_ns, 0);
    std::string core = format_text(progress.piece_no == 1 ? "%d piece" : "%d pieces", progress.piece_no);
    core += "   " + amount_text(done) + " in " + duration_text(elapsed_ns);
    // Under a millisecond the clock's steps and the calls around the copy are most of the
    // time: a speed from it would be noise.
    std::string speed;
    if (elapsed_ns >= ns_per_ms) speed = "   " + amount_text(bytes_per_second(done, elapsed_ns)) + "/s";
    return fitted(core, speed, "");
}

void start_progress(std::int64_t bytes_total, int pieces_total)
{
    run.progress = Progress{};
    run.progress.stage = Progress::Stage::running;
    run.progress.bytes_total = bytes_total < 0 ? -1 : bytes_total;
    run.progress.pieces_total = std::max(pieces_total, 0);
    run.progress.started_ns = progress_clock();
}

void progress_at_piece(int piece_no)
{
    run.progress.piece_no = piece_no;
    progress_display();
}

// The work shows from its first piece on: a cut whose first piece cannot be created never
// began.
static bool work_is_shown() { return run.progress.stage == Progress::Stage::running && run.progress.piece_no > 0; }

void show_progress_row()
{
    if (!work_is_shown()) return;
    place_row(running_progress_text(run.progress, progress_clock(), true));
}

void show_progress_totals()
{
    if (!work_is_shown()) return;
    run.progress.finished_ns = progress_clock();
    run.progress.stage = Progress::Stage::finished;
    place_row(progress_totals_text(run.progress));
}

void show_progress_where_stopped()
{
    if (!work_is_shown()) return;
    run.progress.finished_ns = progress_clock();
    run.progress.stage = Progress::Stage::finished;
    place_row(running_progress_text(run.progress, run.progress.finished_ns, false));
}

}  // namespace zarp
