// Screen dumps for scripts, logs and tests.
#include "screen/plain_display.h"

#include <cerrno>
#include <unistd.h>

#include "screen/screen_model.h"

namespace zarp {

std::string plain_screen_text()
{
    std::string text;
    for (int row = 1; row <= screen_rows; ++row) {
        text += row_text(row);
        text += '\n';
    }
    text += "\f\n";
    return text;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t put = ::write(fd, text.data(), text.size());
        if (put > 0) {
            text.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

// A reader that went away (a closed pipe) must not stop the run: the screens are a report,
// the files are the work.
void write_plain_screen() { (void)write_all(STDOUT_FILENO, plain_screen_text()); }

}  // namespace zarp
