#pragma once
// A table-driven recogniser for keyword texts: keywords form a static tree of
// nodes, a text is matched from its start keyword after keyword, by
// case-folded prefix, and the leaf reached runs a handler that reads the
// value after it. The command-line options and the mail header grammar share it.
#include <cstdint>

struct KeyParse;
using KeyHandler = int16_t (*)(KeyParse* state);

struct KeyNode {
    const KeyNode* next;    // next alternative at this level; null ends the chain
    const KeyNode* child;   // first alternative after this keyword; null for a leaf
    KeyHandler handler;     // run when the node is reached as a leaf
    uint16_t spare;         // 0, not read
    const char* keyword;    // upper case, with its punctuation ("BAUD=", "TYPE:")
};

// The parse state handed to handlers. Context and user are 32-bit values on
// the PC; here they are pointer-sized, as they may carry pointers.
struct KeyParse {
    uintptr_t context;      // the caller's context, given once per parse
    const KeyNode* node;    // node being tried; after a match, the leaf reached
    const char* cursor;     // where matching goes on
    uintptr_t user;         // the caller's second value, stored at every pass
    KeyHandler handler;     // the no-op handler at every pass; not called
    int32_t number;         // read by keytree_read_number
    char word[32];          // read by keytree_read_word: at most 31 characters and NUL
};

// Matches text against the tree; null when the whole text was used, else where
// matching stopped. A null state uses the static default state.
const char* keytree_parse(const KeyNode* root, uintptr_t context, const char* text, uintptr_t user,
                          KeyParse* state);
// One keyword path from state->node at state->cursor: 1 on a leaf, else 0.
int16_t keytree_match(KeyParse* state);
// Length of the node's keyword when text starts with it (case-folded), else 0.
int16_t keytree_prefix(const KeyNode* node, const char* text);
void keytree_read_word(KeyParse* state);
void keytree_read_number(KeyParse* state);
// The handler of nodes that do nothing.
int16_t keytree_noop(KeyParse* state);
// The default state used when a caller passes none.
KeyParse* keytree_default_state();

// a..z to A..Z; every other byte unchanged.
inline unsigned char key_upcase(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
// Skip at most n characters from TAB, LF, CR and blank.
const char* skip_blanks(const char* text, int n);
// Skip at most n blanks.
const char* skip_plain_spaces(const char* text, int n);

// Back to the start values (the default state emptied).
void keytree_init();
