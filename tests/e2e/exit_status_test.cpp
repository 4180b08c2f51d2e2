// The exit status a script sees, one plain case of each class through the built binary: 0
// done and checked, 1 a package not whole or not proven, 2 trouble with a file or the
// system, 99 a wrong command line, 128 + n a run ended by signal n.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/package_files.h"
#include "support/run_zarp.h"
#include "support/small_disk.h"
#include "support/test_files.h"
#include "support/unnamed_output.h"
#include "support/work_folder_test.h"
#include "support/zarp_process.h"

namespace zarp_test {
namespace {

constexpr std::size_t M = 1024 * 1024;

struct StatusCase {
    const char* what;
    void (*prepare)(const std::string& work);
    std::vector<std::string> args;
    int status;
    // A line that shows the run met the case and not some other trouble: on standard output
    // for status 0, on standard error otherwise; empty for a run ended by a signal.
    std::string line;
    std::size_t disk_bytes = 0;  // a tmpfs of this size at work/disk (root only)
    int signal = 0;              // sent once the join has written 4M of its output
};
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.what; }

void write_source(const std::string& work) { write_file(work + "/src", pattern_bytes(3000, 61)); }

// src cut into pk.1 to pk.3 of 1K, pk.CRC and pk.sha256; src itself removed.
void cut_source(const std::string& work)
{
    write_source(work);
    RunOptions options;
    options.folder = work;
    ASSERT_EQ(run_zarp({"f", "src", "pk", "1"}, options).status, 0);
    ASSERT_EQ(::unlink((work + "/src").c_str()), 0);
}

void cut_without_piece_3(const std::string& work)
{
    cut_source(work);
    ASSERT_EQ(::unlink((work + "/pk.3").c_str()), 0);
}

void cut_with_a_flipped_byte(const std::string& work)
{
    cut_source(work);
    Bytes piece = read_file(work + "/pk.2");
    piece.at(500) ^= 0xFF;
    write_file(work + "/pk.2", piece);
}

void cut_without_record_nor_checksums(const std::string& work)
{
    cut_source(work);
    ASSERT_EQ(::unlink((work + "/pk.CRC").c_str()), 0);
    ASSERT_EQ(::unlink((work + "/pk.sha256").c_str()), 0);
}

void nothing(const std::string&) {}

void write_large_source(const std::string& work) { write_file(work + "/src", pattern_bytes(12 * 1024, 62)); }

void make_source_folder(const std::string& work) { ASSERT_EQ(::mkdir((work + "/src").c_str(), 0755), 0); }

// A package whose piece 1 is 2G, mostly a hole: its join takes seconds.
void write_long_package(const std::string& work)
{
    const std::size_t first = 2048 * M;
    const Bytes tail = pattern_bytes(3000, 63);
    write_sparse(work + "/pk.1", pattern_bytes(M, 64), first);
    write_file(work + "/pk.2", tail);
    write_file(work + "/pk.CRC", record_bytes(2, static_cast<std::uint32_t>(first + tail.size()), "out"));
}

// The bytes of the join's temporary output (".out.zarp-" and six characters), 0 while
// there is none.
// The join's temporary output: unnamed where the filesystem allows it, else .out.zarp-*.
std::size_t temporary_output_bytes(pid_t pid, const std::string& work)
{
    if (std::optional<std::size_t> unnamed = unnamed_output_size(pid, work)) return *unnamed;
    for (const std::string& name : folder_names(work))
        if (name.starts_with(".out.zarp-")) return size_of(work + "/" + name);
    return 0;
}

class ExitStatus : public WorkFolderTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatus, SaysWhatWentWrong)
{
    const StatusCase& c = GetParam();
    c.prepare(work_);
    if (HasFatalFailure()) return;
    std::optional<SmallDisk> disk;
    if (c.disk_bytes > 0) {
        disk.emplace(at("disk"), c.disk_bytes);
        if (!disk->mounted()) GTEST_SKIP() << disk->why_not();
    }

    if (c.signal != 0) {
        ZarpProcess process(c.args, work_, temp_ / "screens");
        ASSERT_TRUE(wait_until([&] { return temporary_output_bytes(process.pid(), work_) >= 4 * M; })) << "the join never got going";
        ASSERT_EQ(::kill(process.pid(), c.signal), 0);
        EXPECT_EQ(process.wait(), c.status);
        return;
    }
    const ZarpRun run = zarp(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string& stream = c.status == 0 ? run.out : run.err;
    EXPECT_NE(stream.find(c.line + "\n"), std::string::npos) << "'" << c.line << "' is not in:\n" << stream;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ExitStatus,
    ::testing::Values(
        StatusCase{"clean_cut", write_source, {"f", "src", "pk", "1"}, 0,
                   "zarp: src cut into 3 pieces of 1K: pk.1 to pk.3, pk.CRC, pk.sha256"},
        StatusCase{"clean_join", cut_source, {"d", "pk", "src"}, 0,
                   "zarp: pk.1 to pk.3 joined into src (3000 bytes), content checked"},
        // The record counts 3 pieces.
        StatusCase{"join_missing_a_piece", cut_without_piece_3, {"d", "pk", "src"}, 1,
                   "zarp: pk.3 could not be opened: No such file or directory"},
        StatusCase{"join_of_a_flipped_piece", cut_with_a_flipped_byte, {"d", "pk", "src"}, 1,
                   "zarp: Warning! The content of pk.2 differs from pk.sha256."},
        StatusCase{"join_with_nothing_to_check_against", cut_without_record_nor_checksums, {"d", "pk", "src"}, 1,
                   "zarp: File pk.CRC was not present, defragmentation is done but"},
        StatusCase{"cut_of_a_missing_source", nothing, {"f", "src", "pk", "1"}, 2,
                   "zarp: src: No such file or directory"},
        // Two pages hold pieces 1 and 2 of 4K; piece 3 finds no room.
        StatusCase{"cut_onto_a_full_disk", write_large_source, {"f", "src", "disk/pk", "4"}, 2,
                   "zarp: disk/pk: No space left on device", 2 * 4096},
        StatusCase{"cut_of_a_folder", make_source_folder, {"f", "src", "pk", "1"}, 2, "zarp: src: Is a directory"},
        StatusCase{"unknown_mode_letter", write_source, {"x", "src", "pk", "1"}, 99,
                   "zarp: unknown mode: 'x' (F cuts a file, D joins its pieces)"},
        StatusCase{"join_interrupted", write_long_package, {"d", "pk", "out"}, 130, "", 0, SIGINT},
        StatusCase{"join_terminated", write_long_package, {"d", "pk", "out"}, 143, "", 0, SIGTERM}),
    [](const ::testing::TestParamInfo<StatusCase>& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace zarp_test
