// A fixture for driving the two modes in-process: a fresh run state and working screen,
// the current directory inside a temporary folder, and a small tmpfs for full-disk cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "join/join_pieces.h"
#include "run/outcome.h"
#include "run/run_state.h"
#include "os/file_info.h"
#include "text/code_page.h"
#include "screen/screen_model.h"
#include "screen/status_screen.h"
#include "split/split_file.h"
#include "support/small_disk.h"
#include "support/test_files.h"

namespace zarp_test {

class ModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_cwd_ = zarp::current_directory();
        ASSERT_EQ(::chdir(folder_.path().c_str()), 0);
        new_run();
    }

    void TearDown() override
    {
        zarp::run = zarp::RunState{};  // closes whatever a failed mode left open
        disk_.reset();
        EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
    }

    // Mounts a tmpfs of `bytes` (whole pages) at small_disk(); false when this machine does
    // not allow it, and the caller skips.
    bool mount_small_disk(std::size_t bytes)
    {
        disk_.emplace(small_disk(), bytes);
        return disk_->mounted();
    }
    std::string small_disk() const { return folder_ / "small"; }

    static int split(const std::string& source, const std::string& dest, std::int32_t size_k)
    {
        zarp::run.source_name = source;
        zarp::run.dest_name = dest;
        zarp::run.size_k = size_k;
        return zarp::split_file();
    }

    static int join(const std::string& source, const std::string& dest)
    {
        zarp::run.source_name = source;
        zarp::run.dest_name = dest;
        return zarp::join_pieces();
    }

    // Starts a mode as a new run of the program would: fresh state, and the working screen
    // main draws first (it also fills the blank lines the modes wipe rows with).
    static void new_run()
    {
        zarp::run = zarp::RunState{};
        zarp::reset_outcome();
        zarp::reset_screen();
        zarp::draw_status_screen_at(0);
    }

public:
    // The cells of `row` from `col` to `last_col` as UTF-8, trailing blanks removed.
    static std::string text_at(int row, int col, int last_col = zarp::screen_cols)
    {
        std::string text;
        for (int c = col; c <= last_col; ++c) zarp::append_utf8(text, zarp::cell_at(row, c).ch);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }

protected:
    TempFolder folder_;

private:
    std::string saved_cwd_;
    std::optional<SmallDisk> disk_;
};

}  // namespace zarp_test
