// The keyword tree matcher and its value readers.
#include "keytree/keytree.h"

#include <cstring>

namespace {

// Shared by all parses given a null state, so each one overwrites the number, word and cursor left
// by the one before.
KeyParse default_state{};

}  // namespace

int16_t keytree_noop(KeyParse*) { return 0; }

KeyParse* keytree_default_state() { return &default_state; }

void keytree_init() { default_state = KeyParse{}; }

const char* skip_blanks(const char* text, int n) {
    while (n > 0 && (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')) {
        ++text;
        --n;
    }
    return text;
}

const char* skip_plain_spaces(const char* text, int n) {
    while (n > 0 && *text == ' ') {
        ++text;
        --n;
    }
    return text;
}

// An empty keyword gives 0, the same as a mismatch, so it can never match; "TYPE:" against "type:
// x" gives 5.
int16_t keytree_prefix(const KeyNode* node, const char* text) {
    const char* k = node->keyword;
    int16_t n = 0;
    for (; k[n]; ++n) {
        // The text's NUL differs from every keyword character, so the walk
        // never passes the end of the text.
        if (static_cast<unsigned char>(k[n]) != key_upcase(static_cast<unsigned char>(text[n]))) return 0;
    }
    return n;
}

// Siblings are tried in order and the first hit is final, with no backtracking: "TO" placed before
// "TOP" hides it. On failure the cursor stays after the keywords already matched.
int16_t keytree_match(KeyParse* state) {
    const char* p = state->cursor;
    while (state->node && *p) {
        int16_t n = keytree_prefix(state->node, p);
        if (n == 0) {
            state->node = state->node->next;
            continue;
        }
        p += n;
        state->cursor = p;
        if (!state->node->child) return 1;
        state->node = state->node->child;
    }
    state->cursor = p;
    state->node = nullptr;
    return 0;
}

const char* keytree_parse(const KeyNode* root, uintptr_t context, const char* text, uintptr_t user,
                          KeyParse* state) {
    if (!state) state = &default_state;
    text = skip_blanks(text, 76);
    state->context = context;
    // Set once, outside the loop: after a leaf, the next pass starts at that leaf and goes on to
    // its later siblings, unless the handler changes the node.
    state->node = root;
    while (*text) {
        state->cursor = text;
        state->user = user;
        state->number = 0;
        state->word[0] = '\0';
        state->handler = keytree_noop;
        if (!keytree_match(state)) return state->cursor;
        if (state->node->handler) state->node->handler(state);
        // Blanks are not skipped between passes, so what the handler leaves must begin with a
        // keyword.
        text = state->cursor;
    }
    return nullptr;
}

void keytree_read_number(KeyParse* state) {
    const char* p = skip_blanks(state->cursor, 32);
    // Unsigned, so too many digits wrap around; no digits give 0.
    uint32_t acc = 0;
    while (*p >= '0' && *p <= '9') {
        acc = acc * 10u + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    state->number = static_cast<int32_t>(acc);
    state->cursor = p;
}

void keytree_read_word(KeyParse* state) {
    const char* p = skip_blanks(state->cursor, 32);
    int n = 0;
    // Inner blanks are kept, and characters past the 31st stay at the cursor for the next pass.
    while (*p && *p != '\r' && n < 31) {
        state->word[n++] = static_cast<char>(key_upcase(static_cast<unsigned char>(*p)));
        ++p;
    }
    state->word[n] = '\0';
    state->cursor = p;
}
