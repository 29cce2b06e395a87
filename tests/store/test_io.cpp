// Byte readers over the cached blocks of real files.
#include <cstring>
#include <string>

#include "store_fixture.h"
#include "support/case_names.h"

namespace {

// Each test writes doc.qlh, opens it through a FileList, attaches an IOblock to one of its blocks
// and reads byte by byte until IO_END. The fixture shares the list, the file and the reader, so
// open() has to come before io_attach(). The tests turn on the 1024-byte block edges, on what ends
// the data, and on what a failed or repeated attach does to the reader. The list is released
// before the base class tears down.
class Reader : public DriveTest {
protected:
    FileList list{};
    File* file = nullptr;
    IOblock io{};

    void open(const std::string& bytes) {
        write("doc.qlh", bytes);
        file = filelist_open(&list, "c:\\doc.qlh");
        ASSERT_NE(file, nullptr);
        file_set_access(file, "rb+");
    }
    // The limit stops the loop if a reader never reports its end. Reaching it takes no further
    // byte, so read_all(1024) leaves byte 1024 for the next io_get().
    std::string read_all(size_t limit) {
        std::string out;
        while (out.size() < limit) {
            uint8_t c = io_get(&io);
            if (c == IO_END) break;
            out += static_cast<char>(c);
        }
        return out;
    }
    void TearDown() override {
        filelist_release(&list);
        DriveTest::TearDown();
    }
};

class ReaderSizes : public Reader, public ::testing::WithParamInterface<size_t> {};

TEST_P(ReaderSizes, ReadsEveryByteThenReportsTheEnd) {
    size_t size = GetParam();
    std::string bytes = pattern_bytes(size);
    open(bytes);
    // An empty file has no block to attach, yet the reads below must still give IO_END.
    EXPECT_EQ(io_attach(&io, file, 0) != nullptr, size > 0);
    EXPECT_EQ(read_all(size + 10), bytes);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(io_peek(&io), IO_END);
        EXPECT_EQ(io_get(&io), IO_END);
    }
}

// The sizes sit on and beside the block edges: 1024 fills one block, 1025 puts one byte in a
// second, and 65536 + 10 gives 64 full blocks and one of ten bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, ReaderSizes, ::testing::Values(0, 1, 1023, 1024, 1025, 1500, 2048, 65536 + 10),
                         CaseByPrint{"Bytes"});

TEST_F(Reader, AnFFByteEndsTheData) {
    std::string bytes = pattern_bytes(3000);
    // First byte, second byte, last of block 0, first of block 1, and last of the file.
    struct Case {
        size_t at;
    } cases[] = {{0}, {1}, {1023}, {1024}, {2999}};
    for (const Case& c : cases) {
        std::string with = bytes;
        with[c.at] = '\xFF';
        filelist_release(&list);
        open(with);
        ASSERT_NE(io_attach(&io, file, 0), nullptr);
        EXPECT_EQ(read_all(5000), bytes.substr(0, c.at)) << c.at;
    }
}

TEST_F(Reader, PeekMovesIntoTheNextBlockAndGetReturnsTheSameByte) {
    std::string bytes = pattern_bytes(1500);
    open(bytes);
    ASSERT_NE(io_attach(&io, file, 0), nullptr);
    EXPECT_EQ(read_all(1024), bytes.substr(0, 1024));
    // Taking the last byte of block 0 does not move on; the next peek does.
    EXPECT_EQ(file->current_block, 0);
    EXPECT_EQ(io_peek(&io), static_cast<uint8_t>(bytes[1024]));
    EXPECT_EQ(file->current_block, 1);
    EXPECT_EQ(io_peek(&io), static_cast<uint8_t>(bytes[1024]));
    EXPECT_EQ(io_get(&io), static_cast<uint8_t>(bytes[1024]));
    EXPECT_EQ(io_get(&io), static_cast<uint8_t>(bytes[1025]));
}

TEST_F(Reader, AfterTheEndOnlyTheFirstReadTakesABlock) {
    open(pattern_bytes(1024));
    ASSERT_NE(io_attach(&io, file, 0), nullptr);
    read_all(2000);
    // The data fills block 0 exactly, so the read that finds the end accounts for the second
    // block.
    EXPECT_EQ(blocks_of(file), 2);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(io_get(&io), IO_END);
    EXPECT_EQ(blocks_of(file), 2);
    EXPECT_EQ(list.pool, nullptr);
}

TEST_F(Reader, ReattachingStartsOverFromTheCachedBlocks) {
    std::string bytes = pattern_bytes(2500);
    open(bytes);
    ASSERT_NE(io_attach(&io, file, 0), nullptr);
    EXPECT_EQ(read_all(3000), bytes);
    // With the file gone from the disk, the second pass can only be served from the cached blocks.
    std::filesystem::remove(dir / "doc.qlh");
    ASSERT_NE(io_attach(&io, file, 0), nullptr);
    EXPECT_EQ(read_all(3000), bytes);
}

TEST_F(Reader, AFailedAttachLeavesTheReaderAsItWas) {
    std::string bytes = pattern_bytes(100);
    open(bytes);
    ASSERT_NE(io_attach(&io, file, 0), nullptr);
    EXPECT_EQ(io_get(&io), static_cast<uint8_t>(bytes[0]));
    IOblock before = io;
    // Block 5 would start at byte 5120, far past these 100 bytes. The reader keeps its place, so
    // the next read gives bytes[1].
    EXPECT_EQ(io_attach(&io, file, 5), nullptr);
    EXPECT_EQ(std::memcmp(&before, &io, sizeof io), 0);
    EXPECT_EQ(file->current_block, 0);
    EXPECT_EQ(io_get(&io), static_cast<uint8_t>(bytes[1]));
}

TEST_F(Reader, NeverAttachedOrMissingReaders) {
    IOblock empty{};
    EXPECT_EQ(io_peek(&empty), IO_END);
    EXPECT_EQ(io_get(&empty), IO_END);
    EXPECT_EQ(io_next(&empty), nullptr);
    EXPECT_EQ(io_peek(nullptr), 0);
    EXPECT_EQ(io_get(nullptr), 0);
    // A file that cannot be opened leaves its reader unattached.
    file = filelist_open(&list, "c:\\missing.qlh");
    file_set_access(file, "r");
    EXPECT_EQ(io_attach(&io, file, 0), nullptr);
    EXPECT_EQ(io_get(&io), IO_END);
}

TEST_F(Reader, TheLastBlockNumberEndsTheDataInsteadOfWrappingToBlockZero) {
    // A sparse file reaching into block 65535, whose first byte marks block 0.
    write("doc.qlh", "A");
    std::filesystem::resize_file(dir / "doc.qlh", 65535u * 1024u + 10u);
    file = filelist_open(&list, "c:\\doc.qlh");
    file_set_access(file, "r");
    ASSERT_NE(io_attach(&io, file, 65535), nullptr);
    // The enlarged part reads as zeros, ten of them in block 65535. A wrap to block 0 would add
    // the 'A' and more zeros, up to the limit of 100.
    EXPECT_EQ(read_all(100), std::string(10, '\0'));
    EXPECT_EQ(io_get(&io), IO_END);
    EXPECT_EQ(file->current_block, 65535);
}

}  // namespace
