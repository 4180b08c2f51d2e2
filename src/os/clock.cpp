// Local-time texts through localtime_r and strftime, the C locale's English names; the
// monotonic clock.
#include "os/clock.h"

#include <cstdio>

namespace zarp {

// Whole seconds since the epoch; it can jump when the system's time is set, so durations use
// monotonic_clock_ns.
std::time_t clock_now() { return std::time(nullptr); }

std::int64_t monotonic_clock_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication to keep it in 64 bits: 12 s and 345 ns give
    // 12000000345.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

static std::string format_moment(std::time_t moment, const char* format)
{
    std::tm parts {};
    // localtime_r fails when the year does not fit tm_year.
    if (localtime_r(&moment, &parts) == nullptr) return "??";
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, format, &parts);
    // strftime returns the length without the terminator; both callers' formats give 8 characters,
    // well inside the buffer.
    return std::string(text, n);
}

std::string time_text(std::time_t moment) { return format_moment(moment, "%H:%M:%S"); }
std::string date_text(std::time_t moment) { return format_moment(moment, "%m/%d/%y"); }

std::string calendar_text(std::time_t moment)
{
    // %a and %b would follow LC_TIME; the panel's form is the English one.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts {};
    if (localtime_r(&moment, &parts) == nullptr) return "??? ??? ?? ??:??:?? ????";
    char text[64];
    // tm_wday and tm_mon count from 0 and tm_year from 1900: 5, 2 and 121 give Fri, Mar and 2021.
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", days[parts.tm_wday % 7],
                  months[parts.tm_mon % 12], parts.tm_mday, parts.tm_hour, parts.tm_min,
                  parts.tm_sec, parts.tm_year + 1900);
    return text;
}

}  // namespace zarp
