// Screen dumps for scripts, logs and tests.
#include "screen/plain_display.h"

#include <unistd.h>

#include "os/write_all.h"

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

// A reader that went away (a closed pipe) must not stop the run: the screens are a report,
// the files are the work.
void write_plain_screen() { (void)write_all(STDOUT_FILENO, plain_screen_text()); }

}  // namespace zarp
