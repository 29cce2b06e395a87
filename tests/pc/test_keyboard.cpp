// The keyboard decoder: what xterm-like terminals send, as BIOS keys.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/host/key_decoder.h"
#include "pc/host/terminal_input.h"
#include "pc/hw/ioports.h"
#include "pc/hw/keyboard.h"
#include "pc/hw/video.h"
#include "pc/keyboard_wait.h"
#include "pc/machine.h"

namespace {

// Checks byte streams against the BIOS key codes and shift flags they must decode to. Each row of
// one table is decoded twice, in a single read and byte by byte, and both runs must give the
// listed keys. Random streams then compare a decoder fed in one piece with one fed in chunks, with
// no list of expected keys. In these runs feed comes first and flush_pending last, because an
// unfinished sequence is held back until then. The last group works one level up, on the key
// buffer behind the BIOS calls, which is reset before each test.
constexpr uint8_t S = KB_LEFT_SHIFT, C = KB_CTRL, A = KB_ALT;

// One row: the bytes a terminal sends and the keys that must come out of feed and the final
// flush_pending together.
struct KeyCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // A std::string rather than a char pointer, because a row may contain a zero byte: ctrl_at
    // builds its one byte with std::string(1, '\0'), where a plain literal would give an empty
    // string.
    std::string bytes;
    // Code and flags in the order they are expected. The code holds the scan code in the high byte
    // and the character in the low byte: 0x1E61 is scan code 0x1E with 'a' (0x61). Keys without a
    // character, such as F1 (0x3B00), have a low byte of 0.
    std::vector<BiosKey> keys;
};

// GoogleTest prints the parameter of a failing test through this operator; without it the report
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }

// Some literals are cut in two because a hex escape takes in every hex digit after it: "\x1b1"
// would be one oversized escape, while "\x1b" "1" is Esc and the digit 1. The same goes for a
// letter from a to f after \x01. An xterm modifier is 1 plus Shift 1, Alt 2 and Ctrl 4, so ;6 is
// Shift with Ctrl: the flags show both, but the code is the Ctrl one, 0x5F00 for F2.
const KeyCase CASES[] = {
    // Plain characters with their US scan codes.
    {"letter_a", "a", {{0x1E61, 0}}},
    {"letter_A", "A", {{0x1E41, S}}},
    {"letter_z", "z", {{0x2C7A, 0}}},
    {"letter_q", "q", {{0x1071, 0}}},
    {"digit_1", "1", {{0x0231, 0}}},
    {"digit_0", "0", {{0x0B30, 0}}},
    {"bang", "!", {{0x0221, S}}},
    {"at", "@", {{0x0340, S}}},
    {"minus", "-", {{0x0C2D, 0}}},
    {"plus", "+", {{0x0D2B, S}}},
    {"semicolon", ";", {{0x273B, 0}}},
    {"quote", "\"", {{0x2822, S}}},
    {"backslash", "\\", {{0x2B5C, 0}}},
    {"pipe", "|", {{0x2B7C, S}}},
    {"slash", "/", {{0x352F, 0}}},
    {"question", "?", {{0x353F, S}}},
    {"space", " ", {{0x3920, 0}}},
    {"tilde", "~", {{0x297E, S}}},
    {"two_letters", "ab", {{0x1E61, 0}, {0x3062, 0}}},
    // Control bytes.
    {"enter_cr", "\r", {{0x1C0D, 0}}},
    {"enter_lf", "\n", {{0x1C0D, 0}}},
    {"backspace_del", "\x7f", {{0x0E08, 0}}},
    {"backspace_bs", "\b", {{0x0E08, 0}}},
    {"tab", "\t", {{0x0F09, 0}}},
    {"ctrl_c", "\x03", {{0x2E03, C}}},
    {"ctrl_z", "\x1a", {{0x2C1A, C}}},
    {"ctrl_b", "\x02", {{0x3002, C}}},
    {"ctrl_at", std::string(1, '\0'), {{0x0300, C}}},
    // Esc alone, after the escape delay, and Alt keys.
    {"esc_alone", "\x1b", {{0x011B, 0}}},
    {"esc_esc", "\x1b\x1b", {{0x011B, 0}, {0x011B, 0}}},
    {"esc_then_ctrl", "\x1b\x03", {{0x011B, 0}, {0x2E03, C}}},
    {"alt_x", "\x1bx", {{0x2D00, A}}},
    {"alt_X", "\x1bX", {{0x2D00, A | S}}},
    {"alt_1", "\x1b" "1", {{0x7800, A}}},
    {"alt_0", "\x1b" "0", {{0x8100, A}}},
    {"esc_bracket_cut_short", "\x1b[", {{0x1A00, A}}},
    // F1..F12 in the forms of xterm, VTE, tmux, rxvt and the Linux console.
    {"f1_ss3", "\x1bOP", {{0x3B00, 0}}},
    {"f2_ss3", "\x1bOQ", {{0x3C00, 0}}},
    {"f3_ss3", "\x1bOR", {{0x3D00, 0}}},
    {"f4_ss3", "\x1bOS", {{0x3E00, 0}}},
    {"f1_tilde", "\x1b[11~", {{0x3B00, 0}}},
    {"f4_tilde", "\x1b[14~", {{0x3E00, 0}}},
    {"f5", "\x1b[15~", {{0x3F00, 0}}},
    {"f6", "\x1b[17~", {{0x4000, 0}}},
    {"f9", "\x1b[20~", {{0x4300, 0}}},
    {"f10", "\x1b[21~", {{0x4400, 0}}},
    {"f11", "\x1b[23~", {{0x8500, 0}}},
    {"f12", "\x1b[24~", {{0x8600, 0}}},
    {"f1_linux", "\x1b[[A", {{0x3B00, 0}}},
    {"f5_linux", "\x1b[[E", {{0x3F00, 0}}},
    // xterm modifiers: ;2 Shift, ;3 Alt, ;5 Ctrl.
    {"shift_f1", "\x1b[1;2P", {{0x5400, S}}},
    {"ctrl_f1", "\x1b[1;5P", {{0x5E00, C}}},
    {"alt_f1", "\x1b[1;3P", {{0x6800, A}}},
    {"shift_f4", "\x1b[1;2S", {{0x5700, S}}},
    {"shift_f5", "\x1b[15;2~", {{0x5800, S}}},
    {"shift_f10", "\x1b[21;2~", {{0x5D00, S}}},
    {"ctrl_f5", "\x1b[15;5~", {{0x6200, C}}},
    {"ctrl_f10", "\x1b[21;5~", {{0x6700, C}}},
    {"alt_f5", "\x1b[15;3~", {{0x6C00, A}}},
    {"alt_f10", "\x1b[21;3~", {{0x7100, A}}},
    {"ctrl_shift_f2_is_ctrl", "\x1b[1;6Q", {{0x5F00, S | C}}},
    {"shift_f1_old_ss3", "\x1bO2P", {{0x5400, S}}},
    // rxvt and the Linux console: Shift-F3..F10 as F13..F20, and rxvt's finals.
    {"shift_f3_rxvt", "\x1b[25~", {{0x5600, S}}},
    {"shift_f5_rxvt", "\x1b[28~", {{0x5800, S}}},
    {"shift_f10_rxvt", "\x1b[34~", {{0x5D00, S}}},
    {"ctrl_f1_rxvt", "\x1b[11^", {{0x5E00, C}}},
    {"shift_f5_rxvt_dollar", "\x1b[15$", {{0x5800, S}}},
    {"alt_f1_rxvt", "\x1b\x1b[11~", {{0x6800, A}}},
    // Arrows, Shift-arrows and the editing keys.
    {"up", "\x1b[A", {{0x4800, 0}}},
    {"down", "\x1b[B", {{0x5000, 0}}},
    {"right", "\x1b[C", {{0x4D00, 0}}},
    {"left", "\x1b[D", {{0x4B00, 0}}},
    {"up_ss3", "\x1bOA", {{0x4800, 0}}},
    {"shift_up", "\x1b[1;2A", {{0x4800, S}}},
    {"shift_down", "\x1b[1;2B", {{0x5000, S}}},
    {"shift_up_rxvt", "\x1b[a", {{0x4800, S}}},
    {"shift_down_rxvt", "\x1b[b", {{0x5000, S}}},
    {"ctrl_left", "\x1b[1;5D", {{0x7300, C}}},
    {"alt_up", "\x1b[1;3A", {{0x9800, A}}},
    {"ctrl_up_rxvt", "\x1bOa", {{0x8D00, C}}},
    {"home_h", "\x1b[H", {{0x4700, 0}}},
    {"end_f", "\x1b[F", {{0x4F00, 0}}},
    {"home_1", "\x1b[1~", {{0x4700, 0}}},
    {"end_4", "\x1b[4~", {{0x4F00, 0}}},
    {"home_7", "\x1b[7~", {{0x4700, 0}}},
    {"end_8", "\x1b[8~", {{0x4F00, 0}}},
    {"pgup", "\x1b[5~", {{0x4900, 0}}},
    {"pgdn", "\x1b[6~", {{0x5100, 0}}},
    {"shift_pgdn", "\x1b[6;2~", {{0x5100, S}}},
    {"ins", "\x1b[2~", {{0x5200, 0}}},
    {"del", "\x1b[3~", {{0x5300, 0}}},
    {"shift_del", "\x1b[3;2~", {{0x532E, S}}},
    {"shift_del_rxvt", "\x1b[3$", {{0x532E, S}}},
    {"ctrl_del", "\x1b[3;5~", {{0x9300, C}}},
    {"shift_tab", "\x1b[Z", {{0x0F00, S}}},
    {"keypad_enter", "\x1bOM", {{0x1C0D, 0}}},
    {"keypad_dot", "\x1bOn", {{0x532E, 0}}},
    // Sequences next to other keys, and sequences that are no key.
    {"text_around_sequence", "a\x1b[Ab", {{0x1E61, 0}, {0x4800, 0}, {0x3062, 0}}},
    {"two_sequences", "\x1b[A\x1b[B", {{0x4800, 0}, {0x5000, 0}}},
    {"unknown_csi_dropped", "\x1b[99~x", {{0x2D78, 0}}},
    {"private_report_dropped", "\x1b[?1;2cx", {{0x2D78, 0}}},
    {"mouse_report_dropped", "\x1b[<0;1;1Mx", {{0x2D78, 0}}},
    {"overlong_sequence_dropped", "\x1b[" + std::string(40, '1') + "~x", {{0x2D78, 0}}},
    {"huge_parameter_dropped", "\x1b[99999999999~x", {{0x2D78, 0}}},
    // UTF-8 becomes code page 437 or is dropped.
    {"utf8_e_acute", "\xc3\xa9", {{0x0082, 0}}},
    {"utf8_box", "\xe2\x95\x94", {{0x00C9, 0}}},
    {"utf8_not_in_cp437", "\xe2\x82\xac" "a", {{0x1E61, 0}}},
    {"utf8_broken", "\xc3" "a", {{0x1E61, 0}}},
    {"stray_continuation", "\x80" "a", {{0x1E61, 0}}},
    // The Ctrl-A prefix.
    {"prefix_f1", "\x01" "1", {{0x3B00, 0}}},
    {"prefix_f9", "\x01" "9", {{0x4300, 0}}},
    {"prefix_f10", "\x01" "0", {{0x4400, 0}}},
    {"prefix_shift_f5", "\x01s5", {{0x5800, S}}},
    {"prefix_ctrl_f2", "\x01" "c2", {{0x5F00, C}}},
    {"prefix_alt_f10", "\x01" "a0", {{0x7100, A}}},
    {"prefix_ctrl_a", "\x01\x01", {{0x1E01, C}}},
    {"prefix_shift_tab", "\x01t", {{0x0F00, S}}},
    {"prefix_ins", "\x01i", {{0x5200, 0}}},
    {"prefix_del", "\x01" "d", {{0x5300, 0}}},
    {"prefix_shift_del", "\x01" "D", {{0x532E, S}}},
    {"prefix_pgup", "\x01u", {{0x4900, 0}}},
    {"prefix_pgdn", "\x01n", {{0x5100, 0}}},
    {"prefix_up_k", "\x01k", {{0x4800, 0}}},
    {"prefix_down_j", "\x01j", {{0x5000, 0}}},
    {"prefix_home", "\x01g", {{0x4700, 0}}},
    {"prefix_end", "\x01G", {{0x4F00, 0}}},
    {"prefix_esc_e", "\x01" "e", {{0x011B, 0}}},
    {"prefix_esc_key", "\x01\x1b", {{0x011B, 0}}},
    {"prefix_shift_up_arrow", "\x01s\x1b[A", {{0x4800, S}}},
    {"prefix_shift_down_arrow", "\x01s\x1bOB", {{0x5000, S}}},
    {"prefix_shift_up_k", "\x01sk", {{0x4800, S}}},
    {"prefix_shift_pgdn", "\x01sn", {{0x5100, S}}},
    {"prefix_arrow_is_arrow", "\x01\x1b[A", {{0x4800, 0}}},
    {"prefix_other_byte", "\x01x", {{0x2D78, 0}}},
    {"prefix_ctrl_then_letter", "\x01" "cx", {{0x2D78, 0}}},
    {"prefix_once_only", "\x01" "11", {{0x3B00, 0}, {0x0231, 0}}},
};

// Compares two key lists; how names the run in the failure text. A wrong count ends this function,
// which keeps the loop from reading past the shorter list, but the calling test goes on.
// Differences within the list are all reported.
void expect_keys(const std::vector<BiosKey>& got, const std::vector<BiosKey>& want, const char* how) {
    ASSERT_EQ(got.size(), want.size()) << how;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].code, want[i].code) << how << " key " << i << std::hex << " got 0x" << got[i].code;
        EXPECT_EQ(got[i].flags, want[i].flags) << how << " key " << i;
    }
}

// Holds no decoder, so each test makes its own and no half sequence or prefix carries over from
// one row to the next.
class KeyTable : public ::testing::TestWithParam<KeyCase> {};

// Gives the decoder the row's bytes in one call, then joins what feed returned with what the flush
// adds.
TEST_P(KeyTable, WholeRead) {
    const KeyCase& c = GetParam();
    KeyDecoder d;
    BiosKey out[64];
    std::vector<BiosKey> got;
    size_t n = d.feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), out, 64);
    got.assign(out, out + n);
    // Stands for the escape delay running out. For esc_alone, feed returns nothing and the key
    // comes from here. The flush writes from the start of out again, so the keys from feed must be
    // copied out first.
    n = d.flush_pending(out, 64);
    got.insert(got.end(), out, out + n);
    expect_keys(got, c.keys, "whole");
    // Holds also for rows that stop in the middle of a sequence, such as esc_bracket_cut_short.
    EXPECT_FALSE(d.has_pending());
}

// Shift-Up, "\x1b[1;2A", takes six calls here and must still give one key in total.
TEST_P(KeyTable, SplitIntoSingleBytes) {
    // Terminals and ptys may deliver a sequence over several reads.
    const KeyCase& c = GetParam();
    KeyDecoder d;
    BiosKey out[64];
    std::vector<BiosKey> got;
    for (char ch : c.bytes) {
        uint8_t b = static_cast<uint8_t>(ch);
        size_t n = d.feed(&b, 1, out, 64);
        got.insert(got.end(), out, out + n);
    }
    // Flushed only after the last byte. A flush between bytes would turn the Esc that starts an
    // arrow key into an Esc key of its own.
    size_t n = d.flush_pending(out, 64);
    got.insert(got.end(), out, out + n);
    expect_keys(got, c.keys, "split");
}

// Runs both tests above on each row and names them after it, as in
// Terminals/KeyTable.WholeRead/letter_a, so one row can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Terminals, KeyTable, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(KeyDecoder, AnyByteStreamDecodesTheSameWholeOrInPieces) {
    // Line noise, pastes and half sequences: the decoder never loses its
    // place between reads, and never makes more keys than bytes.
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        // The generator's output is fixed by the C++ standard, and the plain % below keeps it so,
        // so the seed printed on failure rebuilds the same stream and the same cuts.
        std::mt19937 random(seed);
        std::string bytes;
        // Bytes that start, continue or end sequences, prefixes and UTF-8 characters. Purely
        // random bytes would seldom line up into one.
        const std::string pieces[] = {"\x1b", "[", "O", "1", ";", "2", "~", "A", "\x01", "s", "a", "\xc3", "\xa9", "\x7f"};
        for (int i = 0; i < 400; ++i) {
            // About one byte in three is fully random. Either branch adds exactly one byte, so
            // each stream is 400 bytes long.
            if (random() % 3 == 0)
                bytes += static_cast<char>(random() & 0xFF);
            else
                bytes += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        }
        std::vector<BiosKey> whole, split;
        // Far larger than the 402 keys allowed below, so a full array cannot be the cause of a
        // difference.
        BiosKey out[4096];
        // Two decoders, since each one remembers its own unfinished sequence between calls.
        KeyDecoder a, b;
        size_t n = a.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, 4096);
        whole.assign(out, out + n);
        n = a.flush_pending(out, 4096);
        whole.insert(whole.end(), out, out + n);
        for (size_t at = 0; at < bytes.size();) {
            // Chunks of 1 to 7 bytes; at least 1, so the loop moves on. The last one is trimmed:
            // at 398 of 400, a length of 5 becomes 2.
            size_t len = 1 + random() % 7;
            if (at + len > bytes.size()) len = bytes.size() - at;
            n = b.feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), len, out, 4096);
            split.insert(split.end(), out, out + n);
            at += len;
        }
        n = b.flush_pending(out, 4096);
        split.insert(split.end(), out, out + n);
        // Must stop the test on a difference, because the loop below indexes both lists by the
        // size of one.
        ASSERT_EQ(whole.size(), split.size()) << "seed " << seed;
        for (size_t i = 0; i < whole.size(); ++i) {
            ASSERT_EQ(whole[i].code, split[i].code) << "seed " << seed << " key " << i;
            ASSERT_EQ(whole[i].flags, split[i].flags) << "seed " << seed << " key " << i;
        }
        // The count includes the flushed keys; for 400 bytes the limit is 402. Checking one list
        // is enough, as both have the same size by now.
        EXPECT_LE(whole.size(), bytes.size() + 2) << "seed " << seed;
        EXPECT_FALSE(a.has_pending());
        EXPECT_FALSE(b.has_pending());
    }
}

TEST(KeyDecoder, LoneEscWaitsForTheEscapeDelay) {
    // Until the delay runs out the Esc may still start a sequence.
    KeyDecoder d;
    BiosKey out[4];
    const uint8_t esc = 0x1B;
    EXPECT_EQ(d.feed(&esc, 1, out, 4), 0u);
    EXPECT_TRUE(d.has_pending());
    // Stops here if no key came out, since out[0] would then hold nothing to compare.
    ASSERT_EQ(d.flush_pending(out, 4), 1u);
    EXPECT_EQ(out[0].code, 0x011B);
    EXPECT_FALSE(d.has_pending());
}

// The array has three entries but feed is told two. The third is a marker, so a write one entry
// too far lands in memory the test owns and shows up as a changed code.
TEST(KeyDecoder, OutputNeverOverrunsTheCallersArray) {
    KeyDecoder d;
    BiosKey out[3] = {{0xAAAA, 0xAA}, {0xAAAA, 0xAA}, {0xBBBB, 0xBB}};
    const uint8_t text[] = "abcdef";
    EXPECT_EQ(d.feed(text, 6, out, 2), 2u);
    EXPECT_EQ(out[2].code, 0xBBBB);
}

// The BIOS services on the decoded keys.
class KeyboardServices : public ::testing::Test {
protected:
    // The BIOS calls take no object: their buffer and flags are shared by these tests, and a key
    // left over from one would be read by the next.
    void SetUp() override { machine_reset_for_test(); }
    // Sends raw terminal bytes through the decoder, whereas keyboard_push takes a finished code
    // with its flags.
    void feed(const std::string& s) {
        keyboard_feed_for_test(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
};

TEST_F(KeyboardServices, KeysComeOutInOrderWithTheirShiftFlags) {
    // Shift-Up, a plain a and Ctrl-F1, all fed before the first read. The flags must therefore be
    // kept with each key: after the a they are 0, although Ctrl-F1 is already waiting.
    feed("\x1b[1;2Aa\x1b[1;5P");
    struct {
        uint16_t code;
        uint8_t flags;
    } want[] = {{0x4800, S}, {0x1E61, 0}, {0x5E00, C}};
    for (const auto& w : want) {
        // Ends the test when a key is missing, before bios_read_key is called on an empty buffer.
        ASSERT_TRUE(bios_key_waiting());
        EXPECT_EQ(bios_read_key(), w.code);
        EXPECT_EQ(bios_shift_flags(), w.flags);
    }
    EXPECT_FALSE(bios_key_waiting());
}

// Pushing a key leaves the flags alone; they change when that key is read.
TEST_F(KeyboardServices, ShiftFlagsDescribeTheKeyLastRead) {
    keyboard_push(0x4800, S);
    EXPECT_EQ(bios_shift_flags(), 0) << "nothing read yet";
    EXPECT_EQ(bios_read_key(), 0x4800);
    EXPECT_EQ(bios_shift_flags(), S);
}

TEST_F(KeyboardServices, AFullBufferDropsKeysButKeepsTheFirst) {
    // Each push has a different code, so the first read shows which end was dropped: 0x1E61 means
    // the oldest key stayed and later ones were refused.
    for (int i = 0; i < 200; ++i) keyboard_push(static_cast<uint16_t>(0x1E61 + i), 0);
    int read = 0;
    EXPECT_EQ(bios_read_key(), 0x1E61);
    ++read;
    while (bios_key_waiting()) {
        bios_read_key();
        ++read;
    }
    // Leaves the buffer's size open: it must hold at least 16 keys and fewer than the 200 pushed.
    EXPECT_GT(read, 15);
    EXPECT_LT(read, 200);
}

// Each case makes two key checks with one action between them. The second check counts as a long
// wait only if nothing happened in between; a program that does other work between checks must not
// be held up.
TEST_F(KeyboardServices, OnlyAKeyCheckWithNothingSinceTheLastSleepsLong) {
    struct {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*between)();
        bool long_wait;
    } cases[] = {
        {"nothing", [] {}, true},
        {"a clock read", [] {
             DosTime t;
             dos_gettime(&t);
         }, false},
        {"a port read", [] { inportb(0x3FD); }, false},
        {"a plain key check", [] { bios_key_ready(); }, false},
        {"the screen written", [] { bios_write_cells('x', 7, 1); }, false},
        {"a key read", [] {
             // Pushes the key it reads, so the buffer is empty again and the second check still
             // finds no key.
             keyboard_push(0x1E61, 0);
             bios_read_key();
         }, false},
    };
    for (const auto& c : cases) {
        keyboard_init();
        // Each case must start with no earlier check remembered; otherwise the last check of the
        // case before would make this first one the second in a row.
        keyboard_wait_reset();
        uint32_t before = keyboard_long_waits();
        EXPECT_FALSE(bios_key_waiting()) << c.what;
        EXPECT_EQ(keyboard_long_waits(), before) << c.what << ": the first check";
        c.between();
        EXPECT_FALSE(bios_key_waiting()) << c.what;
        // Compares the growth since before: 1 for the "nothing" case, 0 for the others.
        EXPECT_EQ(keyboard_long_waits() - before, c.long_wait ? 1u : 0u) << c.what;
    }
}

// A key that was pushed but not yet read is discarded by keyboard_init.
TEST_F(KeyboardServices, InitEmptiesTheBuffer) {
    keyboard_push(0x1E61, 0);
    keyboard_init();
    EXPECT_FALSE(bios_key_waiting());
}

}  // namespace
