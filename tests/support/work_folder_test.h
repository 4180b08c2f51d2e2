// A fixture for end-to-end runs: a work folder inside a temporary one. The work folder holds
// only what a run makes there, so a snapshot of it says exactly what the run changed; what
// a test keeps beside the run (its data, screens, statuses) lies in the temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/run_zarp.h"
#include "support/test_files.h"

namespace zarp_test {

class WorkFolderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0); }

    // For runs as an unprivileged user: both folders can be traversed, the work folder written.
    void share_with_other_users() const
    {
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(work_.c_str(), 0777), 0);
    }

    std::string at(const std::string& name) const { return work_ + "/" + name; }

    // Every run has a deadline: one that waits where it must not fails instead of hanging.
    ZarpRun zarp(const std::vector<std::string>& args, RunOptions options = {}) const
    {
        options.folder = work_;
        if (options.timeout_seconds == 0) options.timeout_seconds = 60;
        return run_zarp(args, options);
    }

    TempFolder temp_;
    const std::string work_ = temp_ / "work";
};

}  // namespace zarp_test
