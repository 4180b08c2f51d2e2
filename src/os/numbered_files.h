// The numbered files a cut writes on several threads at once, kept where a signal handler
// can reach them. On a failure or a signal the files numbered above the first one that is
// not whole are removed, and that one keeps only what was written of it: the folder then
// looks as if the cut had stopped there.
#pragma once

#include <string>
#include <vector>

namespace zarp {

// Main thread, before any of them is opened: files 1 to names.size() by their names.
void track_numbered_files(const std::vector<std::string>& names);

// Any thread. A file is claimed before it is opened (false once a signal is ending the run:
// it must not be created then), opened on `fd` before its first write, whole once closed
// without error, and closed (its descriptor given up) in any case. Every claim is ended by
// numbered_file_closed or numbered_file_unopened.
bool claim_numbered_file(int number);
void numbered_file_opened(int number, int fd);
void numbered_file_unopened(int number);
void numbered_file_whole(int number);
void numbered_file_closed(int number);

// Around each write of a tracked file's bytes, on any thread: may_write() is false once a
// signal is ending the run, and no write may start then. The settling waits for the writes
// in flight, so that the file it cuts to what was written gets no byte after it (a write
// that ended after the cut went on at its own offset, past a hole). On the thread the
// handler runs on, hold the signals around it too (EndingSignalsHeld).
class NumberedFileWrite {
public:
    explicit NumberedFileWrite(int number);
    ~NumberedFileWrite();
    NumberedFileWrite(const NumberedFileWrite&) = delete;
    NumberedFileWrite& operator=(const NumberedFileWrite&) = delete;
    bool may_write() const { return may_write_; }

private:
    bool counted_ = false;
    bool may_write_ = true;
};

// Main thread, no other thread writing: removes the files this run opened that are numbered
// above `number` (0 for all of them), and stops tracking.
void remove_numbered_files_above(int number);
// Stops tracking: the cut has ended with files 1 to `whole_files` whole, and leaves them as
// they are; a signal from now on finds those left.
void forget_numbered_files(int whole_files);

// From a signal handler, async-signal-safe.
void settle_numbered_files_from_signal();
// After settle_numbered_files_from_signal, or once tracking was given up with
// forget_numbered_files: how many of the files, 1 to that number, are left; async-signal-safe.
int numbered_files_left_from_signal();
// Whether the last of those is left in part: the first that was not whole, cut back to what
// it got (the files after it removed); async-signal-safe.
bool numbered_file_left_in_part_from_signal();

}  // namespace zarp
