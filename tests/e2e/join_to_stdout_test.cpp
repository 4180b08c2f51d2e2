// A join into a pipe, a FIFO or a device, through the built binary: the bytes that arrive are
// the source's and nothing else (no screen among them), the outcome lines go to standard
// error, and the status tells the reader whether what it got is the package.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/package_files.h"
#include "support/test_files.h"
#include "support/work_folder_test.h"

namespace zarp_test {
namespace {

struct PipeCase {
    const char* what;
    const char* damage;  // a shell command run in the package's folder before the join
    const char* reader;  // where the join's bytes go, as a shell pipeline's end
    bool whole;          // the package checks out: status 0 and the source's bytes arrive
    const char* output = "-";  // as the join is told: "-", or a name of standard output
};
void PrintTo(const PipeCase& c, std::ostream* out) { *out << c.what; }

class JoinToStdout : public WorkFolderTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(JoinToStdout, DeliversTheSourceAndItsStatusSaysWhetherItIsWhole)
{
    const PipeCase& c = GetParam();
    const Bytes source = pattern_bytes(300 * 1024 + 7, 61);
    write_file(at("src"), source);
    ASSERT_EQ(zarp({"f", "src", "pk", "100"}).status, 0);
    const std::string out = temp_ / "received";
    const ZarpRun run = run_zarp_in_bash(std::string("set -o pipefail; cd '") + work_ + "' && " + c.damage +
                                             " && \"$1\" d pk " + c.output + " </dev/null 2>'" + out + ".err' " + c.reader + " '" +
                                             out + "'",
                                         {});

    if (c.whole) {
        EXPECT_EQ(run.status, 0) << read_text(out + ".err");
        EXPECT_EQ(read_file(out), source) << "what arrived is not the source";
        EXPECT_NE(read_text(out + ".err").find("zarp: pk.1 to pk.4 joined into - (307207 bytes), content checked\n"),
                  std::string::npos)
            << read_text(out + ".err");
    } else {
        EXPECT_EQ(run.status, 1) << "a damaged package must not read as whole under pipefail";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, JoinToStdout,
    ::testing::Values(PipeCase{"pipe", "true", "| cat >", true},
                      PipeCase{"pipe_with_a_flipped_byte", "printf 'X' | dd of=pk.2 bs=1 seek=5 conv=notrunc 2>/dev/null",
                               "| cat >", false},
                      PipeCase{"pipe_without_a_piece", "rm pk.3", "| cat >", false},
                      PipeCase{"a_file_by_redirection", "true", ">", true},
                      // Names of the pipe that is standard output: the join to it, not a
                      // file of that name (their links in /proc name none: "pipe:[...]").
                      PipeCase{"dev_stdout_into_a_pipe", "true", "| cat >", true, "/dev/stdout"},
                      PipeCase{"dev_fd_1_into_a_pipe", "true", "| cat >", true, "/dev/fd/1"}),
    [](const ::testing::TestParamInfo<PipeCase>& param_info) { return std::string(param_info.param.what); });

// A FIFO and /dev/null keep nothing to measure: the join is checked by the bytes written.
TEST_F(WorkFolderTest, AJoinIntoAFifoOrDevNullIsCheckedByTheBytesWritten)
{
    write_file(at("src"), pattern_bytes(50 * 1024, 62));
    ASSERT_EQ(zarp({"f", "src", "pk", "16"}).status, 0);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    const ZarpRun fifo = run_zarp_in_bash(std::string("cd '") + work_ + "' && { cat fifo > '" + (temp_ / "got") +
                                          "' & } && \"$1\" d pk fifo </dev/null; status=$?; wait; exit $status");
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(read_file(temp_ / "got"), read_file(at("src")));
    EXPECT_EQ(zarp({"d", "pk", "/dev/null"}).status, 0);
}

}  // namespace
}  // namespace zarp_test
