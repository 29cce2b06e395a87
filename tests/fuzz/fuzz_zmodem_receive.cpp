// Arbitrary line bytes from the peer into the whole receiver, on a drive C:
// with the program's folders, through the real UART. Whatever the peer sends,
// the receiver must end with no file left open, create files only in the
// Received folder, and store no more bytes than came down the line (the
// receiver's own record of partial files apart).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zmodem/partials.h"
#include "support/temp_dir.h"
#include "zmodem_line.h"

namespace fs = std::filesystem;

namespace {

fs::path top, drive, received;

void make_drive() {
    static TempDir scratch("mt-fuzz-rx");
    top = scratch.path();
    drive = top / "c";
    received = drive / "Korvane" / "Mails" / "Received";
    fs::create_directories(received);
    fs::create_directories(top / "outside");
    FUZZ_MUST(dos_map_drive(2, drive.string()));
}

// Every file below top: only the Received folder may hold any.
void check_files(size_t line_bytes) {
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (e.is_directory() && !e.is_symlink()) continue;
        FUZZ_MUST(e.path().parent_path() == received);
        FUZZ_MUST(e.is_regular_file() && !e.is_symlink());
        if (e.path().filename() != PARTIAL_RECORD) FUZZ_MUST(fs::file_size(e.path()) <= line_bytes);
    }
    for (const auto& e : fs::directory_iterator(received)) fs::remove_all(e.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBench& b = fuzz_bench();
    if (top.empty()) make_drive();
    fuzz_reset(b, size > 0 && (data[0] & 1));
    dos_setdisk(2);
    FUZZ_MUST(dos_chdir("C:\\") == 0);
    fuzz_peer_sends(b, data, size);
    {
        FuzzZmodem z(b.port);
        z.Receive(nullptr);
        FUZZ_MUST(z.file == nullptr);
    }
    check_files(size);
    return 0;
}
