/*
 * Holds the two check-value classes to known results: single entries of their tables, whole texts
 * checked as a sender checks them, and the fixed value left when a block is followed by its own
 * check bytes. Later tests show that constructing more objects leaves the tables alone, and that
 * the block form of the CRC-32 update agrees with the byte form.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/case_names.h"
#include "zmodem/crc.h"

namespace {

struct TableCase {
    int index;
    uint16_t crc16;
    uint32_t crc32;
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << "entry " << c.index; }

class CrcTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(CrcTable, EntryHoldsTheKnownValue) {
    // The two objects are made for their constructors, which fill the static tables on first use;
    // without them the tables could be read before anything had built them.
    Crc16 a(0);
    Crc32 b(0xFFFFFFFF);
    EXPECT_EQ(Crc16::table[GetParam().index], GetParam().crc16);
    EXPECT_EQ(Crc32::table[GetParam().index], GetParam().crc32);
}

// Entry 1 of the CRC-16 table is its polynomial, since the register shifts left and the bit of
// 0x01 falls out on the eighth step. The CRC-32 table shifts right, so there entry 128 holds the
// polynomial.
INSTANTIATE_TEST_SUITE_P(Entries, CrcTable,
                         ::testing::Values(TableCase{0, 0x0000, 0x00000000}, TableCase{1, 0x1021, 0x77073096},
                                           TableCase{128, 0x9188, 0xEDB88320}, TableCase{255, 0x1EF0, 0x2D02EF8D}),
                         [](const auto& i) { return "Entry" + std::to_string(i.param.index); });

// The two zero bytes push the last sixteen message bits through the register; a value read before
// them would not yet be the CRC-16.
uint16_t crc16_tx(const char* s) {
    Crc16 c(0);
    for (const char* p = s; *p; ++p) c.update(static_cast<uint8_t>(*p));
    c.update(0);
    c.update(0);
    return c.value;
}

uint32_t crc32_tx(const char* s) {
    Crc32 c(0xFFFFFFFF);
    for (const char* p = s; *p; ++p) c.update(static_cast<uint8_t>(*p));
    return ~c.value;
}

struct TextCase {
    const char* text;
    uint16_t crc16;
    uint32_t crc32;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << case_quoted(c.text); }

class CrcText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CrcText, TransmittedChecksMatchTheStandardOnes) {
    EXPECT_EQ(crc16_tx(GetParam().text), GetParam().crc16);
    EXPECT_EQ(crc32_tx(GetParam().text), GetParam().crc32);
}

// CRC-16/XMODEM and CRC-32 (zlib) of the texts.
INSTANTIATE_TEST_SUITE_P(Texts, CrcText,
                         ::testing::Values(TextCase{"abc", 0x9DD6, 0x352441C2}, TextCase{"", 0x0000, 0x00000000},
                                           TextCase{"123456789", 0x31C3, 0xCBF43926}),
                         [](const auto& i) { return "Text_" + case_spelled(i.param.text); });

// The CRC-16 goes high byte first and takes the place of the two zeros, which brings the register
// to 0: for "123456789" the bytes are 31 C3. The CRC-32 goes low byte first, 26 39 F4 CB, and
// since it is sent inverted the register ends on a constant other than zero.
TEST_P(CrcText, BlockFollowedByItsChecksLeavesTheResidue) {
    const char* s = GetParam().text;
    uint16_t t16 = crc16_tx(s);
    Crc16 r16(0);
    for (const char* p = s; *p; ++p) r16.update(static_cast<uint8_t>(*p));
    r16.update(static_cast<uint8_t>(t16 >> 8));
    r16.update(static_cast<uint8_t>(t16));
    EXPECT_EQ(r16.value, 0);

    uint32_t t32 = crc32_tx(s);
    Crc32 r32(0xFFFFFFFF);
    for (const char* p = s; *p; ++p) r32.update(static_cast<uint8_t>(*p));
    for (int i = 0; i < 4; ++i) r32.update(static_cast<uint8_t>(t32 >> (8 * i)));
    EXPECT_EQ(r32.value, CRC32_RESIDUE);
}

TEST(CrcTables, SecondConstructionKeepsTheTable) {
    Crc16 a(0);
    Crc32 b(0xFFFFFFFF);
    uint16_t t16[256];
    uint32_t t32[256];
    std::memcpy(t16, Crc16::table, sizeof t16);
    std::memcpy(t32, Crc32::table, sizeof t32);
    // A changed entry stays changed: the table is not built again.
    Crc16::table[7] ^= 1;
    Crc32::table[7] ^= 1;
    Crc16 c(0x1234);
    Crc32 d(0);
    EXPECT_EQ(c.value, 0x1234);
    EXPECT_EQ(d.value, 0u);
    EXPECT_EQ(Crc16::table[7], static_cast<uint16_t>(t16[7] ^ 1));
    EXPECT_EQ(Crc32::table[7], t32[7] ^ 1);
    // The tables are shared by the whole process, so the entries are put back; otherwise later
    // checks would be computed from a wrong entry.
    Crc16::table[7] = t16[7];
    Crc32::table[7] = t32[7];
    EXPECT_EQ(std::memcmp(t16, Crc16::table, sizeof t16), 0);
    EXPECT_EQ(Crc16::built, 1);
    EXPECT_EQ(Crc32::built, 1);
}

}  // namespace

namespace {

// The block update gives what the byte update gives, for every length around
// its eight- and sixteen-byte steps and where folding starts (32 bytes), from
// any starting value.
TEST(Crc32Block, MatchesTheByteUpdate) {
    std::vector<uint8_t> data(2100);
    uint32_t x = 20261222;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17},
                     size_t{31}, size_t{32}, size_t{33}, size_t{47}, size_t{48}, size_t{49}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2100}}) {
        for (uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u}) {
            Crc32 bytewise(start);
            for (size_t i = 0; i < n; ++i) bytewise.update(data[i]);
            Crc32 block(start);
            block.update(data.data(), n);
            EXPECT_EQ(block.value, bytewise.value) << n << " bytes from " << start;
        }
    }
    // The loop above compares the two forms only with each other; this ties the block form to a
    // known value.
    Crc32 abc(0xFFFFFFFF);
    abc.update(reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(~abc.value, 0x352441C2u) << "the standard CRC-32 of \"abc\"";
}

}  // namespace
