// A folder as the last name of a command line: the file goes into it under the name it had.
#pragma once

#include <optional>
#include <string>

namespace zarp {

// Whether `name` stands for a folder: it ends with '/', or it names an existing folder
// (links followed).
bool names_a_folder(const std::string& name);

// `folder`/`file_name`, with one '/' between them. `file_name` is the last part of `path`
// ("C:\TOOLS\MYPROG.EXE" and "dir/myprog.exe" give "MYPROG.EXE" and "myprog.exe": the
// record may hold a DOS path); nothing when that part is no usable name: empty, ".", "..",
// or "-" (standard input, which has none).
std::optional<std::string> path_in_folder(const std::string& folder, const std::string& path);

}  // namespace zarp
