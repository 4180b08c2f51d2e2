// The checksum file: its text against what GNU sha256sum writes and reads on this machine,
// its write on failing filesystems, and reading it back from good, damaged and odd files.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "check/checksum_file.h"
#include "check/sha256.h"
#include "support/small_disk.h"
#include "support/test_files.h"

namespace {

using zarp::ChecksumFileState;
using zarp::ChecksumLine;
using zarp::ChecksumList;
using zarp_test::Bytes;
using zarp_test::TempFolder;

struct ProgramRun {
    int status = -1;  // exit status, 128 + signal, or -1 when it could not be started
    std::string out;
};

// Runs `args` (no shell: names pass unchanged) in `folder`, capturing standard output.
ProgramRun run_in_folder(const std::string& folder, const std::vector<std::string>& args)
{
    int channel[2];
    if (::pipe(channel) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(channel[1], STDOUT_FILENO);
        ::close(channel[0]);
        ::close(channel[1]);
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(channel[1]);
    ProgramRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

bool have_sha256sum()
{
    TempFolder folder;
    return run_in_folder(folder.path(), {"sha256sum", "--version"}).status == 0;
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Names of pieces as a cut makes them in this folder, including the ones sha256sum writes
// in its escaped form.
const std::vector<std::string> piece_names = {
    "mybackup.1", "my backup.2", "back\\slash.3", "line\nfeed.4", "carriage\rreturn.5", "\\\n\r.6", "ünïcode.7",
};

std::vector<ChecksumLine> write_pieces(const TempFolder& folder)
{
    std::vector<ChecksumLine> lines;
    unsigned seed = 1;
    for (const std::string& name : piece_names) {
        // The last piece is empty, as a cut of an empty file makes it.
        Bytes bytes = zarp_test::pattern_bytes(name == piece_names.back() ? 0 : 1000 * seed, seed);
        zarp_test::write_file(folder / name, bytes);
        lines.push_back({name, zarp::sha256_of(bytes)});
        ++seed;
    }
    return lines;
}

TEST(ChecksumText, IsWhatSha256sumPrintsForTheSameFiles)
{
    if (!have_sha256sum()) GTEST_SKIP() << "no sha256sum on this machine";
    TempFolder folder;
    const std::vector<ChecksumLine> lines = write_pieces(folder);

    std::vector<std::string> args = {"sha256sum", "--"};
    args.insert(args.end(), piece_names.begin(), piece_names.end());
    ProgramRun reference = run_in_folder(folder.path(), args);
    ASSERT_EQ(reference.status, 0);

    EXPECT_EQ(zarp::compose_checksum_text(lines), reference.out);
}

TEST(ChecksumText, IsAcceptedBySha256sumCheckAndReadsBackToTheSameDigests)
{
    if (!have_sha256sum()) GTEST_SKIP() << "no sha256sum on this machine";
    TempFolder folder;
    const std::vector<ChecksumLine> lines = write_pieces(folder);
    const std::string text = zarp::compose_checksum_text(lines);
    ASSERT_EQ(zarp::write_checksum_file(folder / "mybackup.sha256", text), 0);
    EXPECT_EQ(text_of(zarp_test::read_file(folder / "mybackup.sha256")), text);

    // --strict: a line sha256sum -c would skip as improperly formatted fails the check.
    ProgramRun check = run_in_folder(folder.path(), {"sha256sum", "-c", "--strict", "mybackup.sha256"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("FAILED"), std::string::npos) << check.out;

    // One damaged piece: sha256sum -c says so, as the join will.
    zarp_test::write_file(folder / "mybackup.1", zarp_test::pattern_bytes(1000, 99));
    EXPECT_NE(run_in_folder(folder.path(), {"sha256sum", "-c", "--strict", "mybackup.sha256"}).status, 0);

    ChecksumList back = zarp::read_checksum_file(folder / "mybackup.sha256");
    ASSERT_EQ(back.state, ChecksumFileState::listed) << back.reason;
    ASSERT_EQ(back.digests.size(), lines.size());
    for (const ChecksumLine& line : lines) EXPECT_EQ(back.digests.at(line.name), line.digest) << line.name;
}

TEST(ChecksumText, NamesTheFileWithoutItsFolder)
{
    EXPECT_EQ(zarp::name_in_folder("/mnt/usb/backups/mybackup.12"), "mybackup.12");
    EXPECT_EQ(zarp::name_in_folder("../mybackup.1"), "mybackup.1");
    EXPECT_EQ(zarp::name_in_folder("mybackup.1"), "mybackup.1");
    EXPECT_EQ(zarp::name_in_folder("dir\\with\\backslash/x.1"), "x.1");
}

// --- Reading ---------------------------------------------------------------------------------

const std::string digest_a = zarp::sha256_hex(zarp::sha256_of(zarp_test::pattern_bytes(10, 1)));
const std::string digest_b = zarp::sha256_hex(zarp::sha256_of(zarp_test::pattern_bytes(10, 2)));

struct TextCase {
    const char* what;
    std::string text;
    // The names listed, each with digest_a or digest_b as given; empty for unreadable.
    std::vector<std::pair<std::string, std::string>> listed;
};
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.what; }

class ChecksumParse : public ::testing::TestWithParam<TextCase> {};

TEST_P(ChecksumParse, ListsEveryLineOrRefusesTheWholeText)
{
    const TextCase& c = GetParam();
    ChecksumList list = zarp::parse_checksum_text(c.text);
    if (c.listed.empty()) {
        EXPECT_EQ(list.state, ChecksumFileState::unreadable);
        EXPECT_FALSE(list.reason.empty());
        EXPECT_TRUE(list.digests.empty());
        return;
    }
    ASSERT_EQ(list.state, ChecksumFileState::listed) << list.reason;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [name, digest] : list.digests) got.emplace_back(name, zarp::sha256_hex(digest));
    auto expected = c.listed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

std::string upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ChecksumParse,
    ::testing::Values(
        TextCase{"two_lines", digest_a + "  mybackup.1\n" + digest_b + "  mybackup.2\n",
                 {{"mybackup.1", digest_a}, {"mybackup.2", digest_b}}},
        TextCase{"crlf_line_ends", digest_a + "  mybackup.1\r\n" + digest_b + "  mybackup.2\r\n",
                 {{"mybackup.1", digest_a}, {"mybackup.2", digest_b}}},
        // sha256sum -c reads a last line without its line feed too.
        TextCase{"last_line_without_line_feed", digest_a + "  mybackup.1\n" + digest_b + "  mybackup.2",
                 {{"mybackup.1", digest_a}, {"mybackup.2", digest_b}}},
        TextCase{"upper_case_digits", upper(digest_a) + "  mybackup.1\n", {{"mybackup.1", digest_a}}},
        TextCase{"escaped_names", "\\" + digest_a + "  back\\\\slash.1\n\\" + digest_b + "  line\\nfeed\\r.2\r\n",
                 {{"back\\slash.1", digest_a}, {"line\nfeed\r.2", digest_b}}},
        // Only an escaped line's name is unescaped; a name may hold blanks.
        TextCase{"plain_name_with_a_backslash", digest_a + "  a\\nb  c.1\n", {{"a\\nb  c.1", digest_a}}},
        TextCase{"escaped_form_without_escapes", "\\" + digest_a + "  mybackup.1\n", {{"mybackup.1", digest_a}}},
        TextCase{"cut_inside_the_digest", digest_a + "  mybackup.1\n" + digest_b.substr(0, 40), {}},
        TextCase{"cut_after_the_blanks", digest_a + "  mybackup.1\n" + digest_b + "  ", {}},
        TextCase{"the_same_name_twice", digest_a + "  mybackup.1\n" + digest_a + "  mybackup.1\n", {}},
        TextCase{"the_same_name_twice_with_other_digests",
                 digest_a + "  mybackup.1\n" + digest_b + "  mybackup.2\n" + digest_b + "  mybackup.1\n", {}},
        TextCase{"not_hex", digest_a.substr(0, 63) + "x  mybackup.1\n", {}},
        TextCase{"a_digest_too_long", digest_a + "0  mybackup.1\n", {}},
        TextCase{"one_blank", digest_a + " mybackup.1\n", {}},
        // sha256sum -b marks binary reads with " *": not a line the cut writes.
        TextCase{"binary_marker", digest_a + " *mybackup.1\n", {}},
        TextCase{"unknown_escape", "\\" + digest_a + "  tab\\t.1\n", {}},
        TextCase{"escape_at_the_end", "\\" + digest_a + "  mybackup.1\\\n", {}},
        TextCase{"an_empty_line", digest_a + "  mybackup.1\n\n" + digest_b + "  mybackup.2\n", {}},
        TextCase{"an_empty_text", "", {}},
        TextCase{"a_zero_byte_in_a_name", digest_a + "  my" + std::string(1, '\0') + "backup.1\n", {}},
        TextCase{"a_bsd_style_line", "SHA256 (mybackup.1) = " + digest_a + "\n", {}}),
    [](const ::testing::TestParamInfo<TextCase>& param_info) { return std::string(param_info.param.what); });

struct FileCase {
    const char* what;
    void (*make)(const std::string& path);
    ChecksumFileState state;
};
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.what; }

class ChecksumRead : public ::testing::TestWithParam<FileCase> {};

// A read that blocked (a FIFO opened without O_NONBLOCK) would hang the test: it runs in a
// child that an alarm ends after five seconds.
TEST_P(ChecksumRead, TellsMissingFromUnreadableWithoutBlocking)
{
    const FileCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder / "mybackup.sha256";
    c.make(path);

    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        ::alarm(5);
        ChecksumList list = zarp::read_checksum_file(path);
        int state = static_cast<int>(list.state);
        (void)!::write(channel[1], &state, sizeof state);
        ::_exit(list.state == ChecksumFileState::unreadable && list.reason.empty() ? 1 : 0);
    }
    ::close(channel[1]);
    int state = -1;
    ssize_t got = ::read(channel[0], &state, sizeof state);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the read was stopped by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an unreadable file comes with a reason";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof state));
    EXPECT_EQ(static_cast<ChecksumFileState>(state), c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChecksumRead,
    ::testing::Values(
        FileCase{"good", [](const std::string& p) { zarp_test::write_text_file(p, digest_a + "  mybackup.1\n"); },
                 ChecksumFileState::listed},
        FileCase{"missing", [](const std::string&) {}, ChecksumFileState::missing},
        FileCase{"dangling_link", [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); },
                 ChecksumFileState::missing},
        FileCase{"a_folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
                 ChecksumFileState::unreadable},
        FileCase{"a_fifo_nobody_writes", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                 ChecksumFileState::unreadable},
        FileCase{"a_link_to_a_fifo",
                 [](const std::string& p) {
                     ASSERT_EQ(::mkfifo((p + ".fifo").c_str(), 0644), 0);
                     ASSERT_EQ(::symlink((p + ".fifo").c_str(), p.c_str()), 0);
                 },
                 ChecksumFileState::unreadable},
        FileCase{"a_device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
                 ChecksumFileState::unreadable},
        FileCase{"too_large",
                 [](const std::string& p) {
                     std::string text;
                     for (int i = 0; text.size() <= zarp::max_checksum_file_bytes; ++i)
                         text += digest_a + "  mybackup." + std::to_string(i) + "\n";
                     zarp_test::write_text_file(p, text);
                 },
                 ChecksumFileState::unreadable},
        FileCase{"damaged", [](const std::string& p) { zarp_test::write_text_file(p, digest_a.substr(0, 20)); },
                 ChecksumFileState::unreadable}),
    [](const ::testing::TestParamInfo<FileCase>& param_info) { return std::string(param_info.param.what); });

// --- Writing -------------------------------------------------------------------------------

TEST(ChecksumWrite, ReportsTheErrorOfAFolderThatDoesNotExist)
{
    TempFolder folder;
    EXPECT_EQ(zarp::write_checksum_file(folder / "no-such-folder/mybackup.sha256", "text\n"), ENOENT);
    EXPECT_TRUE(zarp_test::folder_names(folder.path()).empty());
}

TEST(ChecksumWrite, ReplacesAnOlderFileWhole)
{
    TempFolder folder;
    const std::string path = folder / "mybackup.sha256";
    zarp_test::write_text_file(path, std::string(5000, 'x'));
    ASSERT_EQ(zarp::write_checksum_file(path, "short\n"), 0);
    EXPECT_EQ(text_of(zarp_test::read_file(path)), "short\n");
}

// On a full disk the write fails part way: the error is the system's and no partial file
// is left to be read back as a package of fewer pieces.
TEST(ChecksumWrite, RemovesThePartialFileOnAFullDisk)
{
    TempFolder folder;
    zarp_test::SmallDisk disk(folder / "disk", 2 * 4096);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const std::string text(3 * 4096, 'x');
    EXPECT_EQ(zarp::write_checksum_file(folder / "disk/mybackup.sha256", text), ENOSPC);
    EXPECT_TRUE(zarp_test::folder_names(folder / "disk").empty());
}

// The same with a file size limit, which needs no privileges: the write that crosses the
// limit fails with EFBIG once SIGXFSZ is ignored. Runs in a child, which the limit binds.
TEST(ChecksumWrite, RemovesThePartialFileOverAFileSizeLimit)
{
    TempFolder folder;
    const std::string path = folder / "mybackup.sha256";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit cap {1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &cap);
        ::_exit(zarp::write_checksum_file(path, std::string(5000, 'x')));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    EXPECT_FALSE(zarp_test::file_exists(path));
}

// A FIFO of the checksum file's name with no reader: the write fails at once instead of
// waiting for one, and the FIFO, not the cut's own file, is left as it was.
TEST(ChecksumWrite, FailsAtOnceOnAFifoNobodyReadsAndLeavesIt)
{
    TempFolder folder;
    const std::string path = folder / "mybackup.sha256";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(5);
        ::_exit(zarp::write_checksum_file(path, "text\n"));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "stopped by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), ENXIO);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));
}

}  // namespace
