// Arbitrary text through the keyword tree: the mail header grammar's tree,
// with a document to fill, and a small option-like tree whose leaves read
// numbers and words, over an exactly sized copy of the input. The matcher's
// result is compared with a plain walk of the same tree, and the value
// readers must leave their values and the cursor where they say.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mail/mail.h"
#include "pc/machine.h"
#include "keytree/keytree.h"
#include "ui/window.h"

#include "fuzz_must.h"

namespace {

const char* text_start = nullptr;
const char* text_end = nullptr;   // the NUL

void check_cursor(const KeyParse* s) {
    FUZZ_MUST(s->cursor >= text_start && s->cursor <= text_end);
}

int16_t on_number(KeyParse* s) {
    check_cursor(s);
    keytree_read_number(s);
    check_cursor(s);
    FUZZ_MUST(*s->cursor < '0' || *s->cursor > '9');
    return 0;
}

int16_t on_word(KeyParse* s) {
    check_cursor(s);
    const char* from = skip_blanks(s->cursor, 32);
    keytree_read_word(s);
    check_cursor(s);
    size_t n = strnlen(s->word, sizeof s->word);
    FUZZ_MUST(n < sizeof s->word);
    FUZZ_MUST(s->cursor == from + n);
    FUZZ_MUST(n == 31 || *s->cursor == '\0' || *s->cursor == '\r');
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s->word[i]);
        FUZZ_MUST(!(c >= 'a' && c <= 'z') && c != '\r' && c != '\0');
        FUZZ_MUST(c == key_upcase(static_cast<unsigned char>(from[i])));
    }
    return 0;
}

// Leaves whose value goes on into more keywords: the number's digits are
// read and the parse goes on from this leaf.
const KeyNode last = {nullptr, nullptr, on_word, 0, "LAST="};
const KeyNode first = {&last, nullptr, on_word, 0, "FIRST="};
const KeyNode name = {nullptr, &first, keytree_noop, 0, "NAME."};
const KeyNode batch = {&name, nullptr, on_word, 0, "BATCH="};
const KeyNode ini = {&batch, nullptr, on_word, 0, "INI="};
const KeyNode stop = {&ini, nullptr, on_number, 0, "STOP="};
const KeyNode bits = {&stop, nullptr, on_number, 0, "BITS="};
const KeyNode parity = {&bits, nullptr, on_word, 0, "PARITY="};
const KeyNode com = {&parity, nullptr, on_number, 0, "COM="};
const KeyNode baud = {&com, nullptr, on_number, 0, "BAUD="};
// Shares the tail of the first level, as the trees may.
const KeyNode set = {&baud, &baud, keytree_noop, 0, "SET "};

// The matcher as a plain walk, for comparison.
size_t prefix(const KeyNode* node, const char* t) {
    size_t i = 0;
    for (; node->keyword[i]; ++i)
        if (static_cast<unsigned char>(node->keyword[i]) != key_upcase(static_cast<unsigned char>(t[i]))) return 0;
    return i;
}

const char* walk(const KeyNode* root, const char* t, uintptr_t context, uintptr_t user) {
    KeyParse s{};
    int n = 0;
    while (n < 76 && (*t == ' ' || *t == '\t' || *t == '\n' || *t == '\r')) ++t, ++n;
    s.context = context;
    const KeyNode* node = root;
    while (*t) {
        const char* p = t;
        bool leaf = false;
        while (node && *p) {
            size_t k = prefix(node, p);
            if (!k) {
                node = node->next;
                continue;
            }
            p += k;
            if (!node->child) {
                leaf = true;
                break;
            }
            node = node->child;
        }
        if (!leaf) return p;
        s.node = node;
        s.cursor = p;
        s.user = user;
        s.number = 0;
        s.word[0] = '\0';
        s.handler = keytree_noop;
        node->handler(&s);
        t = s.cursor;
    }
    return nullptr;
}

void parse(const KeyNode* root, const std::vector<char>& text, uintptr_t context, uintptr_t user,
           bool with_state) {
    text_start = text.data();
    text_end = text.data() + text.size() - 1;
    KeyParse state{};
    const char* got = keytree_parse(root, context, text.data(), user, with_state ? &state : nullptr);
    FUZZ_MUST(!got || (got >= text_start && got <= text_end));
    const char* want = walk(root, text.data(), context, user);
    FUZZ_MUST(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = false;
    if (!started) {
        machine_reset_for_test();
        started = true;
    }
    keytree_init();
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    parse(&set, text, 0, 0, true);
    parse(&set, text, 0, 0, false);

    // The header grammar fills a document and tags the line.
    Mail mail{};
    Mailheader header{};
    header.root = &mail;
    ListItem line{};
    parse(mime_tree, text, reinterpret_cast<uintptr_t>(&header), reinterpret_cast<uintptr_t>(&line), true);
    for (const char* value : {mail.from, mail.to, mail.date})
        FUZZ_MUST(strnlen(value, MAIL_VALUE_SIZE) < MAIL_VALUE_SIZE);
    // Without a document or a line the grammar only matches.
    parse(mime_tree, text, 0, 0, false);
    return 0;
}
