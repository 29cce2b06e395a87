// Arbitrary bytes as a mail document: through the file store and the loader
// into the windows, and line by line through the header grammar.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mail/mail.h"
#include "pc/dos/dos.h"
#include "pc/machine.h"
#include "support/temp_dir.h"
#include "ui/window.h"

namespace {

std::string drive;

void start_machine() {
    static TempDir scratch("mt-fuzz");
    drive = scratch.str();
    machine_reset_for_test();
    if (!dos_map_drive(2, drive)) std::abort();
}

void write_document(const uint8_t* data, size_t size) {
    FILE* f = std::fopen((drive + "/doc.qlh").c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// Lines that visit every window the loader fills, so that every stored text is read.
void touch_lines(int w) {
    ListItem* p = win_table[w].first_visible;
    while (p && p->prev) p = p->prev;
    volatile size_t sum = 0;
    for (; p; p = p->next) sum = sum + (p->text ? std::strlen(p->text) : 0) + p->tag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (drive.empty()) start_machine();
    ui_init();
    keytree_init();
    mail_init();
    write_document(data, size);

    load_mail("c:\\doc.qlh");
    for (int w : {WIN_HEADER, WIN_SOURCE, WIN_DEST, WIN_BODY}) touch_lines(w);
    // Again, from the cache, and as the introductory document.
    load_mail("c:\\doc.qlh");
    load_intro("c:\\doc.qlh");
    for (int w : {WIN_HEADER, WIN_SOURCE, WIN_DEST, WIN_HELP}) touch_lines(w);

    // The grammar on each CR-ended piece of the raw bytes, exactly sized.
    Mail mail{};
    Mailheader header{};
    header.root = &mail;
    ListItem line{};
    size_t at = 0;
    while (at <= size) {
        size_t end = at;
        while (end < size && data[end] != '\r') ++end;
        std::vector<char> text(data + at, data + end);
        text.push_back('\0');
        keytree_parse(mime_tree, reinterpret_cast<uintptr_t>(&header), text.data(),
                      reinterpret_cast<uintptr_t>(&line), nullptr);
        at = end + 1;
    }
    return 0;
}
