// The kernel's rules for shared folders (fs.protected_symlinks, fs.protected_regular and
// fs.protected_fifos at 1), applied by Zarp itself whatever this machine has them set to.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace zarp {

// A shared folder is sticky and world-writable (/tmp, /var/tmp): anyone may put a name
// there, and only a name's owner, the folder's owner or root may remove it.
bool is_shared_folder(const struct stat& folder);

// Whether a name in `folder` belongs to someone other than `user` and the folder's owner,
// in a shared folder: the names the two rules below are about.
bool belongs_to_another_user(const struct stat& name, const struct stat& folder, uid_t user);

// Rule (a), protected_symlinks: a link in a shared folder that belongs neither to the user
// nor to the folder's owner is not followed. Root is bound by it too: it is what keeps a
// link planted in /tmp from making root write where the planter chose.
bool may_follow_link(const struct stat& link, const struct stat& folder, uid_t user);

// Rule (b), protected_regular and protected_fifos: an existing regular file or FIFO in a
// shared folder that belongs neither to the user nor to the folder's owner is not opened
// for writing nor replaced. Names of any other kind are not the rule's business.
bool may_write_existing(const struct stat& file, const struct stat& folder, uid_t user);

// The kernel's rule for removing or renaming over a name in a folder with the sticky bit
// (shared or not): only the name's owner, the folder's owner or root may. Elsewhere anyone
// who may write the folder may.
bool may_remove(const struct stat& name, const struct stat& folder, uid_t user);

enum class SharedFolderRule {
    none,
    another_users_link,  // rule (a) refused to follow `name`
    another_users_file,  // rule (b) refused to write or replace `name`
};

struct SharedFolderCheck {
    SharedFolderRule rule = SharedFolderRule::none;
    std::string name;  // the link or file refused, or the name that could not be looked at
    int error = 0;     // errno of an lstat or readlink on the way that failed (not ENOENT)
    bool refused() const { return rule != SharedFolderRule::none; }
    bool passed() const { return rule == SharedFolderRule::none && error == 0; }
};

// Follows every symbolic link in `path`, the folders on the way as well as the last name,
// checking each against rule (a) for the effective user. `resolved` gets the path spelled
// without links: what the kernel would reach, so that a rename onto it meets no link the
// kernel could refuse or follow. A name that does not exist ends the walk: the rest of the
// path is appended as given (the last name of an output may not exist yet). At most 40
// links are followed, as the kernel does; more gives ELOOP. A refusal or error leaves
// `resolved` as far as the walk got.
SharedFolderCheck resolve_links(const std::string& path, std::string& resolved);

// Rule (b) for `path` (its last name not followed) and the effective user: refused when it
// is an existing regular file or FIFO that the rule protects. An absent name passes.
SharedFolderCheck check_existing_for_writing(const std::string& path);

}  // namespace zarp
