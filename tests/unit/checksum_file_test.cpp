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

// Tests composing, parsing, reading and writing checksum files, with the machine's own sha256sum
// as the reference where it is installed. Text goes from digests through composing and writing to
// sha256sum and back through the reader, while a table of texts states for each one either the
// names it lists or the refusal it gets. Tests of calls that could block, or that need a process
// limit, run them in a child and carry the outcome back through its exit status or a pipe. Tests
// that need a tool or a mount the machine does not offer are skipped.
struct ProgramRun {
    int status = -1;  // exit status, 128 + signal, or -1 when it could not be started
    std::string out;
};

// Runs `args` (no shell: names pass unchanged) in `folder`, capturing standard output.
ProgramRun run_in_folder(const std::string& folder, const std::vector<std::string>& args)
{
    int channel[2];
    // The status stays -1 here, which no finished program can give.
    if (::pipe(channel) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(channel[1], STDOUT_FILENO);
        ::close(channel[0]);
        ::close(channel[1]);
        // The child leaves through _exit, so it does not run the test program's exit handlers or
        // flush its buffers a second time. 126 means the folder could not be entered, 127 that the
        // program could not be started.
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        // execvp takes pointers to non-const characters but does not change them, so the cast is
        // enough and no copies are needed.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(channel[1]);
    ProgramRun run;
    char buffer[4096];
    // Reading goes on to the end of the stream before the child is waited for; a child with more
    // output than the pipe holds would otherwise block while the parent waits. The end only comes
    // because the parent closed its own write end above.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A signal is folded into the number as a shell does it: a program killed by signal 9 gives
    // 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Where the tool is not installed, execvp fails in the child, which exits with 127, so this is
// false rather than an error.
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

// Creates the files and returns the lines that describe them, in the order of piece_names. That
// order matters to the caller that compares the whole text with sha256sum's output.
std::vector<ChecksumLine> write_pieces(const TempFolder& folder)
{
    std::vector<ChecksumLine> lines;
    // The seed sets both the length and the pattern: the first piece has 1000 bytes, the second
    // 2000 and so on, so no two pieces share a digest.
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

    // The names are passed relative to the folder the tool runs in, so it prints them bare, as the
    // composed lines have them. The "--" ends the options.
    std::vector<std::string> args = {"sha256sum", "--"};
    args.insert(args.end(), piece_names.begin(), piece_names.end());
    ProgramRun reference = run_in_folder(folder.path(), args);
    ASSERT_EQ(reference.status, 0);

    // The whole output is compared, so the order of lines, the blanks, the escapes and the last
    // line feed must all match.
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
    // The replaced piece had 1000 bytes of pattern 1 and now has 1000 bytes of pattern 99, so only
    // its content, not its length, gives the damage away.
    EXPECT_NE(run_in_folder(folder.path(), {"sha256sum", "-c", "--strict", "mybackup.sha256"}).status, 0);

    ChecksumList back = zarp::read_checksum_file(folder / "mybackup.sha256");
    ASSERT_EQ(back.state, ChecksumFileState::listed) << back.reason;
    // Equal sizes together with a successful lookup of every written name show that nothing is
    // missing and nothing was added. The lookup throws for an absent name, which also fails the
    // test.
    ASSERT_EQ(back.digests.size(), lines.size());
    for (const ChecksumLine& line : lines) EXPECT_EQ(back.digests.at(line.name), line.digest) << line.name;
}

TEST(ChecksumText, NamesTheFileWithoutItsFolder)
{
    EXPECT_EQ(zarp::name_in_folder("/mnt/usb/backups/mybackup.12"), "mybackup.12");
    EXPECT_EQ(zarp::name_in_folder("../mybackup.1"), "mybackup.1");
    EXPECT_EQ(zarp::name_in_folder("mybackup.1"), "mybackup.1");
    // Only the slash separates folders here; a backslash is an ordinary character of a name.
    EXPECT_EQ(zarp::name_in_folder("dir\\with\\backslash/x.1"), "x.1");
}

// --- Reading ---------------------------------------------------------------------------------

const zarp_test::Bytes content_a = zarp_test::pattern_bytes(10, 1);
const zarp_test::Bytes content_b = zarp_test::pattern_bytes(10, 2);
// These constants are built in the order they stand in, and the table of texts below is built from
// them, so they have to stay above it.
const std::string digest_a = zarp::sha256_hex(zarp::sha256_of(content_a));
const std::string digest_b = zarp::sha256_hex(zarp::sha256_of(content_b));
const std::string line_a = digest_a + "  mybackup.1\n";
const std::string line_b = digest_b + "  mybackup.2\n";

// Where a refusal of ours and sha256sum -c part: nowhere, or deliberately stricter than
// its default (which warns of a line it cannot read and checks the rest, as --strict does
// not), or stricter than --strict too.
enum class Verdict { same, stricter_than_default, stricter_than_strict };

// An empty `listed` is what marks a case as a refusal, and both parse tests rely on it: a case
// that lists names leaves `line` and `reason` unchecked.
struct TextCase {
    const char* what;
    std::string text;
    // The names listed, each with digest_a or digest_b as given; empty for a refusal.
    std::vector<std::pair<std::string, std::string>> listed;
    int line = 0;          // a refusal: the line it names (0: the text as a whole)
    std::string reason;    // a refusal: its reason
    Verdict verdict = Verdict::same;
};
// GoogleTest finds this overload by the argument's type and prints the case's short name instead
// of its raw bytes.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.what; }

std::string upper(std::string text)
{
    // The character goes through unsigned char because toupper is undefined for negative values
    // other than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

const std::pair<std::string, std::string> listed_a {"mybackup.1", digest_a};
const std::pair<std::string, std::string> listed_b {"mybackup.2", digest_b};

// The verdict of a refusal depends on what else the text holds. In "cut_inside_the_digest" a good
// line stands before the bad one, so sha256sum passes by default and fails with --strict. In
// "not_hex" the bad line is the only one, so sha256sum has nothing to check and fails both ways,
// which makes the verdict `same`. A new refusal that keeps a good line beside the bad one
// therefore needs one of the stricter verdicts, unless sha256sum fails for another reason.
const TextCase text_cases[] = {
    // What compose_checksum_line writes, and what sha256sum -c reads besides.
    {"two_lines", line_a + line_b, {listed_a, listed_b}, 0, "", Verdict::same},
    {"crlf_line_ends", digest_a + "  mybackup.1\r\n" + digest_b + "  mybackup.2\r\n", {listed_a, listed_b}, 0, "", Verdict::same},
    {"last_line_without_line_feed", line_a + digest_b + "  mybackup.2", {listed_a, listed_b}, 0, "", Verdict::same},
    {"upper_case_digits", upper(digest_a) + "  mybackup.1\n", {listed_a}, 0, "", Verdict::same},
    {"escaped_names", "\\" + digest_a + "  back\\\\slash.1\n\\" + digest_b + "  line\\nfeed\\r.2\r\n",
     {{"back\\slash.1", digest_a}, {"line\nfeed\r.2", digest_b}}, 0, "", Verdict::same},
    // Only an escaped line's name is unescaped; a name may hold blanks.
    {"plain_name_with_a_backslash", digest_a + "  a\\nb  c.1\n", {{"a\\nb  c.1", digest_a}}, 0, "", Verdict::same},
    {"escaped_form_without_escapes", "\\" + digest_a + "  mybackup.1\n", {listed_a}, 0, "", Verdict::same},
    {"binary_marker", digest_a + " *mybackup.1\n" + line_b, {listed_a, listed_b}, 0, "", Verdict::same},
    {"escaped_binary_marker", "\\" + digest_a + " *back\\\\slash.1\n", {{"back\\slash.1", digest_a}}, 0, "", Verdict::same},
    {"dot_slash_name", digest_a + "  ./mybackup.1\n", {listed_a}, 0, "", Verdict::same},
    {"dot_slash_twice", digest_a + "  ././mybackup.1\n", {listed_a}, 0, "", Verdict::same},
    {"blank_lines_anywhere", "\n" + line_a + "\n\r\n" + line_b + "\n\n", {listed_a, listed_b}, 0, "", Verdict::same},
    {"comment_lines", "# made by hand\n" + line_a + "#\n", {listed_a}, 0, "", Verdict::same},
    {"leading_blanks_and_tabs", " \t " + line_a, {listed_a}, 0, "", Verdict::same},
    {"a_tab_before_the_marker", digest_a + "\t mybackup.1\n" + digest_b + "\t*mybackup.2\n", {listed_a, listed_b}, 0, "", Verdict::same},
    {"the_same_line_twice", line_a + line_a, {listed_a}, 0, "", Verdict::same},
    {"a_name_and_its_dot_slash_spelling", line_a + digest_a + "  ./mybackup.1\n", {listed_a}, 0, "", Verdict::same},
    {"tagged_line", "SHA256 (mybackup.1) = " + digest_a + "\n", {listed_a}, 0, "", Verdict::same},
    {"tagged_line_without_blanks", "SHA256(mybackup.1)=" + digest_a + "\n", {listed_a}, 0, "", Verdict::same},
    {"tagged_name_with_a_parenthesis", "SHA256 (my) backup.1) = " + digest_a + "\n", {{"my) backup.1", digest_a}}, 0, "", Verdict::same},
    {"tagged_and_plain_lines", "SHA256 (mybackup.1) = " + digest_a + "\n" + line_b, {listed_a, listed_b}, 0, "", Verdict::same},
    {"escaped_tagged_line", "\\SHA256 (line\\nfeed.3) = " + digest_b + "\n", {{"line\nfeed.3", digest_b}}, 0, "", Verdict::same},
    // Refusals, each naming its line.
    {"cut_inside_the_digest", line_a + digest_b.substr(0, 40), {}, 2, "no 64-digit checksum", Verdict::stricter_than_default},
    {"cut_after_the_blanks", line_a + digest_b + "  ", {}, 2, "no file name", Verdict::stricter_than_default},
    {"a_line_of_blanks", line_a + "   \n" + line_b, {}, 2, "not a checksum line", Verdict::stricter_than_default},
    {"a_comment_after_a_blank", " # made by hand\n" + line_a, {}, 1, "not a checksum line", Verdict::stricter_than_default},
    {"a_line_of_words", line_a + line_b + line_b + "xx\n", {}, 4, "not a checksum line", Verdict::stricter_than_default},
    {"one_blank", digest_a + " mybackup.1\n", {}, 1, "a single blank after the checksum", Verdict::stricter_than_strict},
    {"one_tab", digest_a + "\tmybackup.1\n", {}, 1, "a single blank after the checksum", Verdict::stricter_than_strict},
    {"the_same_name_with_other_digests", line_a + line_b + digest_b + "  mybackup.1\n", {}, 3,
     "another checksum for a name listed before", Verdict::same},
    {"not_hex", digest_a.substr(0, 63) + "x  mybackup.1\n", {}, 1, "no 64-digit checksum", Verdict::same},
    {"a_digest_too_long", digest_a + "0  mybackup.1\n", {}, 1, "no 64-digit checksum", Verdict::same},
    {"unknown_escape", "\\" + digest_a + "  tab\\t.1\n", {}, 1, "a broken escape in its name", Verdict::same},
    {"escape_at_the_end", "\\" + digest_a + "  mybackup.1\\\n", {}, 1, "a broken escape in its name", Verdict::same},
    {"a_zero_byte_in_a_name", digest_a + "  my" + std::string(1, '\0') + "backup.1\n", {}, 1, "a zero byte in its name", Verdict::same},
    {"an_empty_name_after_dot_slash", digest_a + "  ./\n", {}, 1, "no file name", Verdict::same},
    {"tagged_in_lower_case", "sha256 (mybackup.1) = " + digest_a + "\n", {}, 1, "not a checksum line", Verdict::same},
    {"tagged_with_two_blanks", "SHA256  (mybackup.1) = " + digest_a + "\n", {}, 1, "not a checksum line", Verdict::same},
    {"tagged_digest_too_long", "SHA256 (mybackup.1) = " + digest_a + "0\n", {}, 1, "no 64-digit checksum", Verdict::same},
    {"tagged_without_a_name", "SHA256 () = " + digest_a + "\n", {}, 1, "no file name", Verdict::same},
    {"an_empty_text", "", {}, 0, "it holds no checksum line", Verdict::same},
    {"only_blank_lines_and_comments", "\n# nothing\n\r\n", {}, 0, "it holds no checksum line", Verdict::same},
};

class ChecksumParse : public ::testing::TestWithParam<TextCase> {};

TEST_P(ChecksumParse, ListsEveryLineOrNamesTheLineThatIsRefused)
{
    const TextCase& c = GetParam();
    ChecksumList list = zarp::parse_checksum_text(c.text);
    if (c.listed.empty()) {
        EXPECT_EQ(list.state, ChecksumFileState::unreadable);
        EXPECT_EQ(list.line, c.line);
        EXPECT_EQ(list.reason, c.reason);
        // A refusal gives up the whole text: the good lines before the bad one are not handed out
        // as a shorter list.
        EXPECT_TRUE(list.digests.empty());
        return;
    }
    ASSERT_EQ(list.state, ChecksumFileState::listed) << "line " << list.line << ": " << list.reason;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [name, digest] : list.digests) got.emplace_back(name, zarp::sha256_hex(digest));
    auto expected = c.listed;
    // Only the expected pairs are sorted, so the comparison also requires the digests to come out
    // in order of name. A name given twice with the same digest counts once.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// The same text beside files that match every line it lists: sha256sum -c accepts it
// exactly when it is listed here, but for the refusals that are stricter by choice.
TEST_P(ChecksumParse, AgreesWithSha256sumCheckButWhereStricterByChoice)
{
    if (!have_sha256sum()) GTEST_SKIP() << "no sha256sum on this machine";
    const TextCase& c = GetParam();
    TempFolder folder;
    zarp_test::write_file(folder / "mybackup.1", content_a);
    zarp_test::write_file(folder / "mybackup.2", content_b);
    // The two usual files are there for the refusals as well, so a failure of sha256sum comes from
    // the text and not from an absent file. Names such as "line\nfeed.3" are added here with the
    // content that fits their digest. In the case of one name with two digests the file matches
    // just the first, so sha256sum fails there too.
    for (const auto& [name, digest] : c.listed) zarp_test::write_file(folder / name, digest == digest_a ? content_a : content_b);
    zarp_test::write_text_file(folder / "mybackup.sha256", c.text);

    const bool listed = zarp::parse_checksum_text(c.text).state == ChecksumFileState::listed;
    // Exit status 0 means that every line the tool could read matched its file; lines it could not
    // read count against it only with --strict.
    const bool by_default = run_in_folder(folder.path(), {"sha256sum", "-c", "mybackup.sha256"}).status == 0;
    const bool strictly = run_in_folder(folder.path(), {"sha256sum", "-c", "--strict", "mybackup.sha256"}).status == 0;
    switch (c.verdict) {
    case Verdict::same:
        EXPECT_EQ(by_default, listed);
        EXPECT_EQ(strictly, listed);
        break;
    // The tool skips the bad line with a warning and passes on the good ones, whereas --strict
    // turns the same warning into a failure.
    case Verdict::stricter_than_default:
        EXPECT_FALSE(listed);
        EXPECT_TRUE(by_default);
        EXPECT_FALSE(strictly);
        break;
    // The tool reads a line with a single blank or tab after the digest, so both of its modes pass
    // where the parser refuses.
    case Verdict::stricter_than_strict:
        EXPECT_FALSE(listed);
        EXPECT_TRUE(by_default);
        EXPECT_TRUE(strictly);
        break;
    }
}

// The short names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, ChecksumParse, ::testing::ValuesIn(text_cases),
                         [](const ::testing::TestParamInfo<TextCase>& param_info) { return std::string(param_info.param.what); });

TEST(ChecksumRefusal, NamesTheFileItsLineAndTheReason)
{
    EXPECT_EQ(zarp::describe_checksum_refusal("mybackup.sha256", zarp::parse_checksum_text(line_a + line_b + line_b + "xx\n")),
              "mybackup.sha256, line 4: not a checksum line");
    // The recorded line is 0 because the text as a whole is refused, and the message then leaves
    // out the line number.
    EXPECT_EQ(zarp::describe_checksum_refusal("mybackup.sha256", zarp::parse_checksum_text("\n")),
              "mybackup.sha256: it holds no checksum line");
}

struct FileCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they get the
    // path as an argument.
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

    // The exit status tells whether a reason came with the refusal, so the state itself travels
    // through this pipe.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        ::alarm(5);
        // The alarm is set before the read. If the read blocks, SIGALRM ends the child and the
        // parent sees a signal instead of an exit.
        ChecksumList list = zarp::read_checksum_file(path);
        int state = static_cast<int>(list.state);
        (void)!::write(channel[1], &state, sizeof state);
        ::_exit(list.state == ChecksumFileState::unreadable && list.reason.empty() ? 1 : 0);
    }
    ::close(channel[1]);
    int state = -1;
    // The parent has closed its write end, so a child that dies before it writes gives an end of
    // stream here and not a hang.
    ssize_t got = ::read(channel[0], &state, sizeof state);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // This has to be checked first, because the exit status means something only for a child that
    // exited by itself.
    ASSERT_TRUE(WIFEXITED(status)) << "the read was stopped by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an unreadable file comes with a reason";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof state));
    EXPECT_EQ(static_cast<ChecksumFileState>(state), c.state);
}

// A link that leads nowhere counts as missing, like no file at all, while anything present that is
// not a readable list counts as unreadable. The device is /dev/zero, which has no end, so reading
// it to the end would never finish.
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
                     // The name itself is a link here, so a reader that looked only at the link
                     // would not notice the FIFO behind it.
                     ASSERT_EQ(::symlink((p + ".fifo").c_str(), p.c_str()), 0);
                 },
                 ChecksumFileState::unreadable},
        FileCase{"a_device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
                 ChecksumFileState::unreadable},
        FileCase{"too_large",
                 [](const std::string& p) {
                     std::string text;
                     // Each line is well formed and has its own name, so the size is the only
                     // ground for a refusal. The loop ends with the first line that takes the text
                     // past the limit.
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
    // The function returns the errno value itself and 0 for success. The folder stays empty, so
    // the missing one is not created on the way.
    EXPECT_EQ(zarp::write_checksum_file(folder / "no-such-folder/mybackup.sha256", "text\n"), ENOENT);
    EXPECT_TRUE(zarp_test::folder_names(folder.path()).empty());
}

TEST(ChecksumWrite, ReplacesAnOlderFileWhole)
{
    TempFolder folder;
    const std::string path = folder / "mybackup.sha256";
    // The older file is much longer than the new text: writing 6 bytes over it without replacing
    // it would leave 4994 bytes of x behind them.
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
    // Where the small disk cannot be mounted, the test is skipped with the reason; the file size
    // limit test below covers the same cleanup.
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    // These are 12288 bytes for a disk of 8192, so the text cannot fit.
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
        // The default action of SIGXFSZ ends the process, and then there would be neither an error
        // to return nor a chance to remove the file.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 1000 bytes and the text has 5000, so part of it can reach the file before
        // the error. The child passes the errno value on as its exit status, which works because
        // EFBIG is below 256.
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

// Whatever has the checksum file's name when the cut writes it is removed, never written
// into or through: a link planted there, a FIFO (which would hold the cut until something
// read it), the other name of a hard link. What they led to keeps its bytes.
struct PlantedName {
    const char* what;
    // The FIFO case has no use for the victim but takes the argument so that all cases share one
    // signature.
    void (*plant)(const std::string& path, const std::string& victim);
};
void PrintTo(const PlantedName& c, std::ostream* out) { *out << c.what; }

class ChecksumWriteOverPlanted : public ::testing::TestWithParam<PlantedName> {};

TEST_P(ChecksumWriteOverPlanted, MakesANewFileAndLeavesTheVictimAlone)
{
    TempFolder folder;
    const std::string path = folder / "mybackup.sha256";
    const std::string victim = folder / "victim";
    // The victim has to exist before the name is planted, since a hard link can only be made to an
    // existing file.
    zarp_test::write_text_file(victim, "the victim's bytes\n");
    GetParam().plant(path, victim);
    // Opening a FIFO for writing blocks until a reader comes, so the write runs in a child that
    // the alarm ends after five seconds.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(5);
        ::_exit(zarp::write_checksum_file(path, "text\n"));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "stopped by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat after {};
    // lstat does not follow links: a link left in place shows up as a link, where stat would
    // report the regular file behind it.
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    // A file still shared with the victim would have a link count of 2.
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(text_of(zarp_test::read_file(path)), "text\n");
    // This catches a write that went through the planted name, even if that name was replaced
    // afterwards.
    EXPECT_EQ(text_of(zarp_test::read_file(victim)), "the victim's bytes\n");
}

// Each case trips a different check if the old name is reused: the soft link the file type, the
// hard link the link count, and the FIFO the alarm.
INSTANTIATE_TEST_SUITE_P(
    Names, ChecksumWriteOverPlanted,
    ::testing::Values(
        PlantedName{"a_link_to_another_file",
                    [](const std::string& path, const std::string& victim) { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }},
        PlantedName{"a_hard_link_of_another_file",
                    [](const std::string& path, const std::string& victim) { ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0); }},
        PlantedName{"a_fifo_nobody_reads",
                    [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }}),
    [](const ::testing::TestParamInfo<PlantedName>& param_info) { return std::string(param_info.param.what); });

}  // namespace
