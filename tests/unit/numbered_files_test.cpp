// The table of a cut's numbered files: on a signal (its handler's function called here
// directly) and after a failure, the files this run opened above the first unfinished one
// go, that one keeps exactly what was written of it, and files it never opened stay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os/numbered_files.h"
#include "support/package_files.h"
#include "support/test_files.h"

namespace zarp_test {
namespace {

class NumberedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int n = 1; n <= 5; ++n) names_.push_back(folder_ / ("pk." + std::to_string(n)));
        // An earlier, longer package of these names.
        for (const std::string& name : names_) write_text_file(name, "the earlier piece\n");
        zarp::track_numbered_files(names_);
    }
    void TearDown() override
    {
        zarp::forget_numbered_files(0);
        for (int fd : fds_) ::close(fd);
    }

    // Opens file `n` as a cut does and writes `text` over its start.
    void open_and_write(int n, const std::string& text)
    {
        ASSERT_TRUE(zarp::claim_numbered_file(n));
        const int fd = ::open(names_[static_cast<std::size_t>(n - 1)].c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        zarp::numbered_file_opened(n, fd);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void finish(int n)
    {
        zarp::numbered_file_whole(n);
        zarp::numbered_file_closed(n);
    }

    TempFolder folder_;
    std::vector<std::string> names_;
    std::vector<int> fds_;
};

TEST_F(NumberedFiles, ASignalLeavesTheFolderAsACutThatStoppedAtTheFirstUnfinishedFile)
{
    open_and_write(1, "one whole piece 1\n");
    finish(1);
    open_and_write(2, "two");   // unfinished: the first one that is not whole
    open_and_write(4, "four");  // whole, but above it
    finish(4);
    open_and_write(3, "thr");   // being written above it

    zarp::settle_numbered_files_from_signal();

    EXPECT_EQ(read_text(names_[0]), "one whole piece 1\n") << "a whole file stays as it is";
    EXPECT_EQ(read_text(names_[1]), "two") << "only what was written of it, nothing of the earlier file";
    EXPECT_FALSE(file_exists(names_[2]));
    EXPECT_FALSE(file_exists(names_[3]));
    EXPECT_EQ(read_text(names_[4]), "the earlier piece\n") << "a file the run never opened stays";
    EXPECT_FALSE(zarp::claim_numbered_file(5)) << "no file is made once a signal is ending the run";
    EXPECT_EQ(zarp::numbered_files_left_from_signal(), 2) << "1 whole, 2 as far as it got";
}

// A copy that ended whole, with work after it (the recovery pieces, the checksum file): a
// signal then leaves every file, and says that all of them are written.
TEST_F(NumberedFiles, ASignalAfterTheCopyLeavesEveryFileAndCountsThemAll)
{
    // As long as the earlier pieces, so that each holds its new text alone.
    const auto text = [](int n) { return "a whole piece, " + std::to_string(n) + ".\n"; };
    for (int n = 1; n <= 5; ++n) {
        open_and_write(n, text(n));
        finish(n);
    }
    zarp::forget_numbered_files(5);

    zarp::settle_numbered_files_from_signal();

    for (int n = 1; n <= 5; ++n) EXPECT_EQ(read_text(names_[static_cast<std::size_t>(n - 1)]), text(n));
    EXPECT_EQ(zarp::numbered_files_left_from_signal(), 5);
}

// A write under way when the signal comes: the settling waits for it, cuts the file after
// its bytes, and no write starts after that. (Cut while the write went on, the file got the
// next write at its own offset, past a hole of zeros.)
TEST_F(NumberedFiles, TheSettlingWaitsForAWriteUnderWayAndNoWriteStartsAfterIt)
{
    open_and_write(1, "the start, ");
    std::optional<zarp::NumberedFileWrite> under_way(std::in_place, 1);
    ASSERT_TRUE(under_way->may_write());
    std::atomic<bool> settled {false};
    std::thread handler([&] {
        zarp::settle_numbered_files_from_signal();
        settled = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(settled.load()) << "the settling did not wait for the write";
    const std::string rest = "its end";
    ASSERT_EQ(::write(fds_.back(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    under_way.reset();
    handler.join();

    EXPECT_EQ(read_text(names_[0]), "the start, its end") << "cut after the write, none of the earlier file";
    const zarp::NumberedFileWrite later(1);
    EXPECT_FALSE(later.may_write()) << "no write starts once the run is ending";
}

TEST_F(NumberedFiles, AFailureRemovesTheFilesThisRunOpenedAboveIt)
{
    open_and_write(1, "one\n");
    finish(1);
    open_and_write(2, "two\n");
    open_and_write(3, "three\n");
    finish(3);
    // The open of piece 4 was refused: it is no file of this run.
    ASSERT_TRUE(zarp::claim_numbered_file(4));
    zarp::numbered_file_unopened(4);

    zarp::remove_numbered_files_above(2);

    EXPECT_TRUE(file_exists(names_[0]));
    EXPECT_TRUE(file_exists(names_[1]));
    EXPECT_FALSE(file_exists(names_[2]));
    EXPECT_EQ(read_text(names_[3]), "the earlier piece\n");
    EXPECT_EQ(read_text(names_[4]), "the earlier piece\n");
    // Tracking has ended: a signal now changes nothing.
    zarp::settle_numbered_files_from_signal();
    EXPECT_TRUE(file_exists(names_[1]));
}

}  // namespace
}  // namespace zarp_test
