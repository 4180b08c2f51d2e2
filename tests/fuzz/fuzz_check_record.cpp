// libFuzzer target: any bytes as a package's record file. They are decoded over an empty and
// over a filled record, then a join of pk into out (3 pieces, 3000 bytes) is verified
// against them. Reading stays within the fields, the verdict follows from the bytes, and the
// screen holds only characters, on the rows the warnings own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <unistd.h>

#include "check/check_file.h"
#include "screen/check_rows.h"
#include "check/check_record.h"
#include "run/run_state.h"
#include "screen/screen_model.h"
#include "screen/status_screen.h"

namespace {

void require(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

std::string folder;

void remove_folder()
{
    if (folder.empty()) return;
    (void)::unlink((folder + "/pk.CRC").c_str());
    (void)::unlink((folder + "/out").c_str());
    (void)::rmdir(folder.c_str());
}

void write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr, "the record file can be created");
    require(size == 0 || std::fwrite(data, 1, size, file) == size, "the record file can be written");
    require(std::fclose(file) == 0, "the record file can be closed");
}

// A folder of its own holding the joined file. Names in it are absolute: libFuzzer reads
// its corpus by relative names while it runs, so the current directory stays as it is.
bool set_up()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zarp-fuzz-XXXXXX";
    require(::mkdtemp(pattern.data()) != nullptr, "a temporary folder");
    folder = pattern;
    std::atexit(remove_folder);
    std::string joined(3000, 'j');
    write_bytes(folder + "/out", reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size());
    return true;
}

bool printable(char32_t ch)
{
    return ch >= 0x20 && ch != 0x7F && !(ch >= 0x80 && ch < 0xA0) && ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = set_up();
    (void)ready;
    const std::span<const unsigned char> bytes(data, size);
    const std::size_t delivered = size < zarp::check_record_size ? size : zarp::check_record_size;

    // Delivered bytes replace the record's own, the others stay, whatever the length.
    zarp::CheckRecord fresh;
    zarp::decode_check_record(bytes, fresh);
    const zarp::CheckBytes fresh_bytes = zarp::encode_check_record(fresh);
    const zarp::CheckRecord filled_before = zarp::make_check_record("a-name-of-exactly-thirty-three-by", 0x7FFFFFFF, 999);
    const zarp::CheckBytes before = zarp::encode_check_record(filled_before);
    zarp::CheckRecord filled = filled_before;
    zarp::decode_check_record(bytes, filled);
    const zarp::CheckBytes filled_bytes = zarp::encode_check_record(filled);
    for (std::size_t i = 0; i < zarp::check_record_size; ++i) {
        require(fresh_bytes[i] == (i < delivered ? data[i] : 0), "decoding over an empty record");
        require(filled_bytes[i] == (i < delivered ? data[i] : before[i]), "decoding over a filled record");
    }
    const std::string name = zarp::recorded_name_text(fresh);
    require(name.size() <= zarp::recorded_name_size, "the name stays within its field");
    require(name.find('\0') == std::string::npos, "the name ends at its terminator");
    require(name == std::string(reinterpret_cast<const char*>(fresh_bytes.data()) + 6, name.size()),
            "the name is the field's start");

    // The same bytes as the record of a join.
    write_bytes(folder + "/pk.CRC", data, size);
    zarp::run = zarp::RunState{};
    zarp::reset_screen();
    zarp::draw_status_screen_at(0);
    zarp::run.source_name = folder + "/pk";
    zarp::run.dest_name = folder + "/out";
    // The record holds at most 33 bytes of a name, and the output is compared over as many.
    const std::string dest_kept = zarp::run.dest_name.substr(0, zarp::recorded_name_size - 1);
    // Three pieces joined into 3000 bytes.
    const zarp::RecordCheck check = zarp::verify_with_check_file(zarp::run.source_name, zarp::run.dest_name, 3000, 3);
    zarp::show_record_check(check);
    const zarp::Verification verdict = check.verdict;
    // A record of standard input's package ("-") has no name to compare; the output's name
    // in its folder ("out") is the recorded name too.
    const bool names_differ = name != dest_kept && name != "out" && name != "-";

    const bool package_differs = fresh.piece_count != 3 || fresh.source_size != 3000;
    const zarp::Verification expected = package_differs ? zarp::Verification::package_differs
                                        : names_differ ? zarp::Verification::name_differs
                                                        : zarp::Verification::agrees;
    require(verdict == expected, "the verdict follows from the delivered fields");
    require(zarp::row_text(6).empty() == !names_differ, "the name pair shows exactly when the names differ");
    require(zarp::row_text(8).empty() == (fresh.source_size == 3000), "the size pair shows exactly when sizes differ");
    require(zarp::row_text(10).empty() == (fresh.piece_count == 3), "the count pair shows exactly when counts differ");
    for (int row = 12; row <= 21; ++row) require(zarp::row_text(row).empty(), "nothing below the warnings");
    for (int row = 1; row <= zarp::screen_rows; ++row)
        for (int col = 1; col <= zarp::screen_cols; ++col)
            require(printable(zarp::cell_at(row, col).ch), "every cell holds a character");
    return 0;
}
