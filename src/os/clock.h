// Date and time texts from the system clock, in local time; the monotonic clock that
// measures how long the work takes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zarp {

std::time_t clock_now();

// Nanoseconds on CLOCK_MONOTONIC: durations and speeds, which a change of the system's
// time must not bend. Only differences of two readings mean anything.
std::int64_t monotonic_clock_ns();

// "HH:MM:SS" and "MM/DD/YY" of a moment.
std::string time_text(std::time_t moment);
std::string date_text(std::time_t moment);

// The 24-character calendar form, the day of the month with a leading zero:
// "Fri Mar 05 07:08:09 2021".
std::string calendar_text(std::time_t moment);

}  // namespace zarp
