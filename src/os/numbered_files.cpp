// The table of numbered files, in lock-free atomics that a signal handler may read.
#include "os/numbered_files.h"

#include "os/signals.h"

#include <array>
#include <atomic>
#include <unistd.h>

namespace zarp {

namespace {

enum State : int { untouched = 0, claimed = 1, opened = 2, whole = 3 };

constexpr int most_files = 1000;

// Set by the main thread before tracking starts and left alone until it ends: the handler
// reads the names' characters only.
std::vector<std::string> file_names;
std::array<std::atomic<int>, most_files + 1> states {};
std::array<std::atomic<int>, most_files + 1> descriptors {};
std::atomic<int> tracked_count {0};
// Claims between the check of `ending` and the open they lead to: the handler waits for
// them, so that no file is created behind its back.
std::atomic<int> claims_in_flight {0};
std::atomic<bool> ending {false};
// Writes of tracked files under way, which the handler waits for in the same way.
std::atomic<int> writes_in_flight {0};
// Files 1 to this number are what the settling left, or what the cut left whole.
std::atomic<int> files_left {0};
std::atomic<bool> last_left_in_part {false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

bool in_range(int number) { return number >= 1 && number <= tracked_count.load(); }

}  // namespace

void track_numbered_files(const std::vector<std::string>& names)
{
    add_signal_cleanup(settle_numbered_files_from_signal);
    tracked_count = 0;
    file_names = names;
    const int count = static_cast<int>(std::min<std::size_t>(names.size(), most_files));
    for (int i = 0; i <= count; ++i) {
        states[static_cast<std::size_t>(i)] = untouched;
        descriptors[static_cast<std::size_t>(i)] = -1;
    }
    ending = false;
    files_left = 0;
    last_left_in_part = false;
    tracked_count = count;
}

bool claim_numbered_file(int number)
{
    if (!in_range(number)) return true;
    claims_in_flight.fetch_add(1);
    if (ending.load()) {
        claims_in_flight.fetch_sub(1);
        return false;
    }
    states[static_cast<std::size_t>(number)] = claimed;
    return true;
}

void numbered_file_opened(int number, int fd)
{
    if (!in_range(number)) return;
    descriptors[static_cast<std::size_t>(number)] = fd;
    states[static_cast<std::size_t>(number)] = opened;
    claims_in_flight.fetch_sub(1);
}

void numbered_file_unopened(int number)
{
    if (!in_range(number)) return;
    states[static_cast<std::size_t>(number)] = untouched;
    claims_in_flight.fetch_sub(1);
}

NumberedFileWrite::NumberedFileWrite(int number)
{
    if (!in_range(number)) return;
    writes_in_flight.fetch_add(1);
    counted_ = true;
    may_write_ = !ending.load();
}

NumberedFileWrite::~NumberedFileWrite()
{
    if (counted_) writes_in_flight.fetch_sub(1);
}

void numbered_file_whole(int number)
{
    if (in_range(number)) states[static_cast<std::size_t>(number)] = whole;
}

void numbered_file_closed(int number)
{
    if (in_range(number)) descriptors[static_cast<std::size_t>(number)] = -1;
}

void remove_numbered_files_above(int number)
{
    const int count = tracked_count.exchange(0);
    for (int i = number + 1; i <= count; ++i)
        if (states[static_cast<std::size_t>(i)] >= opened) (void)::unlink(file_names[static_cast<std::size_t>(i - 1)].c_str());
}

void forget_numbered_files(int whole_files)
{
    files_left.store(whole_files);
    last_left_in_part.store(false);
    tracked_count = 0;
}

int numbered_files_left_from_signal() { return files_left.load(); }

bool numbered_file_left_in_part_from_signal() { return last_left_in_part.load(); }

void settle_numbered_files_from_signal()
{
    const int count = tracked_count.load();
    if (count == 0) return;
    ending = true;
    while (claims_in_flight.load() > 0 || writes_in_flight.load() > 0) {
    }
    int first_unfinished = count + 1;
    for (int i = 1; i <= count; ++i)
        if (states[static_cast<std::size_t>(i)] != whole) {
            first_unfinished = i;
            break;
        }
    if (first_unfinished > count) {
        files_left.store(count);
        return;
    }
    const bool kept = states[static_cast<std::size_t>(first_unfinished)] >= claimed;
    last_left_in_part.store(kept);
    files_left.store(kept ? first_unfinished : first_unfinished - 1);
    // What it holds past its own offset is left from an earlier file of that name; a write
    // still going on only extends it with true bytes.
    const int fd = descriptors[static_cast<std::size_t>(first_unfinished)].load();
    if (fd >= 0) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0) (void)::ftruncate(fd, at);
    }
    for (int i = first_unfinished + 1; i <= count; ++i)
        if (states[static_cast<std::size_t>(i)] >= claimed) (void)::unlink(file_names[static_cast<std::size_t>(i - 1)].c_str());
}

}  // namespace zarp
