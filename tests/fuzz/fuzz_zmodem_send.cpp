// Arbitrary line bytes from the peer as the answers to the sender, sending
// one file of drive C: through the real UART. Whatever the receiver answers
// (any position, any frame, noise), the sender must end, with the file it
// sent closed again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "zmodem_line.h"

namespace fs = std::filesystem;

namespace {

fs::path top;

void make_drive() {
    static TempDir scratch("mt-fuzz-tx");
    top = scratch.path();
    FILE* f = std::fopen((top / "SEND.BIN").c_str(), "wb");
    FUZZ_MUST(f);
    // Three blocks and a bit, so that positions inside, at and past the end mean something.
    for (int i = 0; i < 3100; ++i) std::fputc((i * 7) & 0xFF, f);
    std::fclose(f);
    FUZZ_MUST(dos_map_drive(2, top.string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBench& b = fuzz_bench();
    if (top.empty()) make_drive();
    fuzz_reset(b, size > 0 && (data[0] & 1));
    fuzz_peer_sends(b, data, size);
    static char name[] = "c:\\SEND.BIN";
    char* list[] = {name, nullptr};
    FuzzZmodem z(b.port);
    int16_t r = z.Send(list);
    FUZZ_MUST(r == 0 || r == -1);
    FUZZ_MUST(z.file == nullptr);
    return 0;
}
