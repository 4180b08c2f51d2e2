// The checksum file base.sha256: one line per piece in the format GNU sha256sum writes
// and `sha256sum -c` reads, so the pieces can be checked without Zarp.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "check/sha256.h"

namespace zarp {

struct ChecksumLine {
    std::string name;  // the piece's file name without its folder (mybackup.1)
    Sha256Digest digest;
};

// The part of `path` after its last '/': the name a line of the checksum file carries, as
// sha256sum run in the pieces' folder prints it.
std::string name_in_folder(const std::string& path);

// One line as sha256sum (coreutils 9) writes it: 64 lower-case hex digits, two blanks, the
// name, a line feed. A name holding a backslash, a line feed or a carriage return is written
// with those as \\, \n and \r, and the line then starts with a backslash.
std::string compose_checksum_line(std::string_view name, const Sha256Digest& digest);

// The lines in the order given.
std::string compose_checksum_text(std::span<const ChecksumLine> lines);

// Writes `text` into a new file of `path`: whatever had the name (an older checksum file, a
// link, a FIFO, the other name of a hard link) is removed first and the file created with
// O_EXCL and O_NOFOLLOW, so nothing is written into or through it; another user's name in
// a shared folder stays (EPERM). Checks the open, every write and the close. Returns 0, or
// the errno value of the call that failed (EIO when a write stored nothing and the system
// gave no reason); a file not written whole is removed again, so no partial checksum file
// stays behind. A signal that ends the run removes it too, from its create until
// keep_checksum_file(): written whole, it still vouches for nothing before its record is.
int write_checksum_file(const std::string& path, std::string_view text);

// The checksum file last written stays whatever ends the run now: its record is written.
// Called on the main thread, where the ending signals are handled.
void keep_checksum_file();
// Or it goes, as a signal would remove it: its record will not be written. Only while its
// name still stands for it; a file put in its place since (its folder moved away and made
// again) is not this run's to remove. Main thread.
void drop_checksum_file();

enum class ChecksumFileState {
    missing,     // there is no file of that name
    unreadable,  // it cannot be read, is not a regular file, or a line is not in the format
    listed,      // every line was read: `digests` holds them
};

struct ChecksumList {
    ChecksumFileState state = ChecksumFileState::missing;
    // unreadable: the line refused (1 for the first), 0 when the file as a whole was (it
    // cannot be read, is too large, holds no checksum line).
    int line = 0;
    std::string reason;                           // unreadable: why, in a few words
    int error_number = 0;  // unreadable: the errno of the call that failed; 0 for a refused text
    std::map<std::string, Sha256Digest> digests;  // listed: the name in a line -> its digest
};

// The most a checksum file may hold: 999 lines of the longest name (255 bytes, each escaped
// to two) take under 530 KiB. Anything larger is not one of ours, and is not read into memory.
inline constexpr std::size_t max_checksum_file_bytes = std::size_t{1} << 20;

// Reads the lines of a checksum file's text as `sha256sum -c` does by default:
//   HASH  name       the form compose_checksum_line writes (and sha256sum prints),
//   HASH *name       the same with sha256sum -b's binary marker,
//   SHA256 (name) = HASH   sha256sum --tag's form, the name up to the line's last ')',
// each with 64 hex digits of either case, optionally after blanks or tabs and a backslash
// that marks an escaped name (\\, \n and \r, the only escapes). A tab may stand for the
// first blank. A name starting with "./" is the name without it, as it is the same file in
// the folder. A line may end in CR LF, the last one may lack its line feed; empty lines and
// lines starting with '#' are passed over. A name listed twice with the same checksum is
// one line.
// Stricter than sha256sum -c: a line in none of these forms refuses the whole text
// (sha256sum warns and checks the others, as only --strict refuses); so does a name holding
// a zero byte (sha256sum checks the name cut at it), and "HASH name" with a single blank
// (BSD's reversed form, which sha256sum takes when the first line has it, reading every
// later name from the first blank on). An empty text, or one without any checksum line, is
// refused, as by sha256sum; so is a name listed again with another checksum (sha256sum
// would find one of the two wrong).
ChecksumList parse_checksum_text(std::string_view text);

// "mybackup.sha256, line 4: not a checksum line", or "mybackup.sha256: it is too large" for
// a file refused as a whole: the line the join writes on standard error.
std::string describe_checksum_refusal(const std::string& file_name, const ChecksumList& list);

// The file `path` for the D mode. It is opened without blocking and must be a regular file,
// so a FIFO or a device of that name cannot hold the join up; no such file is `missing`.
ChecksumList read_checksum_file(const std::string& path);

}  // namespace zarp
