// A small real filesystem for full-disk tests: a tmpfs of a few pages mounted for the life
// of the object (root only), unmounted and removed again on destruction.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarp_test {

class SmallDisk {
public:
    // Creates `folder` and mounts a tmpfs of `bytes` there (tmpfs counts whole 4096-byte
    // pages: a file of n bytes takes ceil(n / 4096) of them, folders take none), with more
    // tmpfs options after a comma in `more_options` ("nr_inodes=8": the root folder takes one).
    SmallDisk(std::string folder, std::size_t bytes, const std::string& more_options = "") : folder_(std::move(folder))
    {
        if (::mkdir(folder_.c_str(), 0777) != 0) {
            why_not_ = "cannot create " + folder_ + ": " + std::strerror(errno);
            return;
        }
        std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        if (!more_options.empty()) options += "," + more_options;
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_not_ = std::string("cannot mount a tmpfs (root only): ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk()
    {
        if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
        (void)::rmdir(folder_.c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Why there is no disk, for GTEST_SKIP.
    const std::string& why_not() const { return why_not_; }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace zarp_test
