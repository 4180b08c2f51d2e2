// Why a cut stopped, as a value that travels from the thread where it happened to the main
// thread, which shows it.
#pragma once

#include <cstdint>
#include <string>

#include "os/shared_folder.h"

namespace zarp {

struct CutFailure {
    enum class Kind {
        none,
        create,          // a piece could not be made or cut to its length (error)
        refused,         // another user's name in a shared folder stood in a piece's place (refusal)
        taken,           // a piece's name led to the source or another piece of this cut
        not_regular,     // a device or FIFO stood in a piece's place
        write,           // a write or the close of a piece failed (error)
        read,            // the source could not be read (error)
        source_changed,  // a regular source delivered other than its size (delivered)
        endless,         // a stream needs more than the most pieces a package may have
        no_memory,       // a buffer could not be had
        internal,        // an exception no one expected (text)
    };
    Kind kind = Kind::none;
    int piece_no = 0;             // the piece the cut stopped at
    int error = 0;                // the failed call's errno
    std::int64_t delivered = 0;   // source_changed: bytes of the source up to the stop
    std::string text;             // internal: what the exception said
    SharedFolderCheck refusal;    // refused: which rule, and the name

    explicit operator bool() const { return kind != Kind::none; }
};

}  // namespace zarp
