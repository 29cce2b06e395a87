// The open-file list and the block cache on real files of a test drive.
#include <cstring>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace {

struct SizeCase {
    const char* name;
    size_t size;
};

// gtest uses this to print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.name; }

// The sizes lie around the block edge of 1024 and past 65536, so both a partial last block and
// offsets wider than 16 bits are covered.
const SizeCase size_cases[] = {
    {"empty", 0},          {"one_byte", 1},         {"one_short_of_a_block", 1023},
    {"one_block", 1024},   {"one_past_a_block", 1025}, {"one_and_a_half", 1500},
    {"past_64k", 65536 + 10}, {"seventy_k", 70000},
};

class BlockSizes : public DriveTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BlockSizes, EveryBlockHoldsItsPartOfTheFileAndNoneLiesPastTheEnd) {
    const SizeCase& c = GetParam();
    std::string bytes = pattern_bytes(c.size);
    write("doc.qlh", bytes);
    FileList list{};
    File* f = filelist_open(&list, "c:\\doc.qlh");
    ASSERT_NE(f, nullptr);
    file_set_access(f, "rb+");
    // Rounds up: 1500 bytes give 2523 / 1024 = 2 blocks, 1024 give exactly 1, and an empty file
    // gives 0.
    size_t blocks = (c.size + 1023) / 1024;
    for (size_t n = 0; n < blocks; ++n) {
        Block* b = file_block(f, static_cast<uint16_t>(n));
        ASSERT_NE(b, nullptr) << "block " << n;
        // A full block, or what is left for the last one: with 1500 bytes, block 1 holds 1500 -
        // 1024 = 476.
        size_t want = std::min<size_t>(1024, c.size - n * 1024);
        EXPECT_EQ(b->length, want) << "block " << n;
        EXPECT_TRUE(b->loaded);
        EXPECT_EQ(b->number, n);
        EXPECT_EQ(b->file, f);
        EXPECT_EQ(std::memcmp(b->buffer, bytes.data() + n * 1024, want), 0) << "block " << n;
    }
    EXPECT_EQ(f->size, static_cast<int32_t>(c.size));
    EXPECT_EQ(file_block(f, static_cast<uint16_t>(blocks)), nullptr);
    // One more than the file has, because the refused request past the end leaves its unloaded
    // block in the list. For an empty file that is the only one.
    EXPECT_EQ(blocks_of(f), static_cast<int>(blocks) + 1);
    filelist_release(&list);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizes, ::testing::ValuesIn(size_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveTest, BlocksReadOnceAreServedFromMemoryAfterTheFileChanges) {
    std::string bytes = pattern_bytes(3000);
    write("doc.qlh", bytes);
    FileList list{};
    File* f = filelist_open(&list, "c:\\doc.qlh");
    file_set_access(f, "r");
    Block* first[3];
    for (uint16_t n = 0; n < 3; ++n) ASSERT_NE(first[n] = file_block(f, n), nullptr);
    // The bytes are overwritten first and the name removed afterwards, so a second read would show
    // up whether it went through an open handle or opened the file again.
    write("doc.qlh", std::string(3000, 'Z'));
    std::filesystem::remove(dir / "doc.qlh");
    for (uint16_t n = 0; n < 3; ++n) {
        Block* again = file_block(f, n);
        // The same block has to come back, not just equal bytes: pointers handed out earlier stay
        // good.
        EXPECT_EQ(again, first[n]);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(std::memcmp(again->buffer, bytes.data() + n * 1024, again->length), 0);
    }
    EXPECT_EQ(filelist_find(&list, "c:\\doc.qlh"), f);
    filelist_release(&list);
}

TEST_F(DriveTest, AMissingFileLoadsNothingAndKeepsOneUnloadedBlock) {
    FileList list{};
    File* f = filelist_open(&list, "c:\\nothere.qlh");
    file_set_access(f, "rb+");
    EXPECT_EQ(file_block(f, 0), nullptr);
    EXPECT_EQ(f->handle, nullptr);
    // After a failed attempt the size is -1, which sets a missing file apart from a new one that
    // nobody has tried yet, where it is 0.
    EXPECT_EQ(f->size, -1);
    ASSERT_EQ(blocks_of(f), 1);
    EXPECT_FALSE(f->blocks->loaded);
    Block* kept = f->blocks;
    EXPECT_EQ(file_block(f, 0), nullptr);
    EXPECT_EQ(blocks_of(f), 1);
    // The failed block is used again on the next request, so asking repeatedly for a missing file
    // does not make the list grow.
    EXPECT_EQ(f->blocks, kept);
    // Written later, the file is found by the next request.
    write("nothere.qlh", "late");
    // A failure is not remembered: each request tries the file again, and this one fills the block
    // kept from before.
    Block* b = file_block(f, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, kept);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->buffer), b->length), "late");
    filelist_release(&list);
}

TEST_F(DriveTest, ADirectoryReadsAsNoData) {
    std::filesystem::create_directory(dir / "folder");
    FileList list{};
    File* f = filelist_open(&list, "c:\\folder");
    // Block 1 is asked for as well, so the refusal does not rest on block 0 alone.
    file_set_access(f, "r");
    EXPECT_EQ(file_block(f, 0), nullptr);
    EXPECT_EQ(file_block(f, 1), nullptr);
    filelist_release(&list);
}

TEST_F(DriveTest, AFileThatShrinksAfterItsSizeWasLearnedEndsWhereItNowEnds) {
    std::string bytes = pattern_bytes(3000);
    write("doc.qlh", bytes);
    FileList list{};
    File* f = filelist_open(&list, "c:\\doc.qlh");
    file_set_access(f, "r");
    // Connecting learns the size without loading a block, which lets the file shrink between the
    // two steps.
    ASSERT_TRUE(file_connect(f));
    EXPECT_EQ(f->size, 3000);
    std::filesystem::resize_file(dir / "doc.qlh", 100);
    Block* b = file_block(f, 0);
    ASSERT_NE(b, nullptr);
    // The length follows what could be read, not the size learned earlier. Blocks 1 and 2 lie
    // inside the old 3000 bytes and still have to come back null.
    EXPECT_EQ(b->length, 100);
    EXPECT_EQ(std::memcmp(b->buffer, bytes.data(), 100), 0);
    EXPECT_EQ(file_block(f, 1), nullptr);
    EXPECT_EQ(file_block(f, 2), nullptr);
    filelist_release(&list);
}

// The list compares names exactly, while the drive ignores case. Both entries therefore reach the
// same file on disk, but each keeps blocks of its own.
TEST_F(DriveTest, NamesThatDifferInCaseAreSeparateFiles) {
    write("doc.qlh", "same file on disk");
    FileList list{};
    File* lower = filelist_open(&list, "c:\\doc.qlh");
    File* upper = filelist_open(&list, "C:\\DOC.QLH");
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(upper, nullptr);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(filelist_find(&list, "c:\\doc.qlh"), lower);
    EXPECT_EQ(filelist_find(&list, "C:\\DOC.QLH"), upper);
    // A third spelling finds neither entry, so the search does not fall back to ignoring case.
    EXPECT_EQ(filelist_find(&list, "c:\\DOC.qlh"), nullptr);
    EXPECT_EQ(list.files, upper);    // the newest first
    EXPECT_EQ(upper->next, lower);
    file_set_access(lower, "r");
    file_set_access(upper, "r");
    Block* a = file_block(lower, 0);
    Block* b = file_block(upper, 0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->buffer), b->length), "same file on disk");
    filelist_release(&list);
}

TEST_F(DriveTest, OpeningANameTwiceIsRefused) {
    FileList list{};
    File* f = filelist_open(&list, "c:\\a");
    ASSERT_NE(f, nullptr);
    // The second open returns null rather than the existing entry; callers who want that one use
    // filelist_find. The list stays as it was.
    EXPECT_EQ(filelist_open(&list, "c:\\a"), nullptr);
    EXPECT_EQ(list.files, f);
    EXPECT_EQ(f->next, nullptr);
    filelist_release(&list);
}

// Opening only adds an entry. It succeeds although no such file exists on the drive, and both
// access flags stay 0 until file_set_access sets them.
TEST_F(DriveTest, ANewFileStartsNotConnected) {
    FileList list{};
    File* f = filelist_open(&list, "c:\\new.qlh");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->handle, nullptr);
    EXPECT_EQ(f->size, 0);
    EXPECT_EQ(f->read_flag, 0);
    EXPECT_EQ(f->write_flag, 0);
    EXPECT_EQ(f->block_size, 1024);
    EXPECT_EQ(f->current_block, 0);
    EXPECT_EQ(f->blocks, nullptr);
    EXPECT_EQ(f->io, nullptr);
    EXPECT_EQ(f->list, &list);
    EXPECT_STREQ(f->name, "c:\\new.qlh");
    filelist_release(&list);
}

TEST_F(DriveTest, NamesLongerThan63CharactersAreRefusedNotCut) {
    // The drive prefix takes 3 characters and the run of n's 60, which is exactly the longest name
    // allowed.
    std::string base = "c:\\" + std::string(60, 'n');      // 63 characters
    ASSERT_EQ(base.size(), 63u);
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {{base, true}, {base + "x", false}, {base + std::string(200, 'y'), false}};
    FileList list{};
    for (const Case& c : cases) {
        File* f = filelist_open(&list, c.name.c_str());
        EXPECT_EQ(f != nullptr, c.accepted) << c.name.size();
        if (f) {
            EXPECT_EQ(std::string(f->name), c.name);
        }
        // A long name never finds the file whose name is its first 63 characters.
        File* found = filelist_find(&list, c.name.c_str());
        EXPECT_EQ(found != nullptr, c.accepted) << c.name.size();
    }
    // The two refused names must not have left an entry behind.
    EXPECT_EQ(list.files->next, nullptr);
    filelist_release(&list);
}

// A plain File is enough here, as the flags depend on the mode text alone. An r sets reading, a w
// or a plus sets writing; other characters, a included, set neither.
TEST(FileAccess, ModeCharactersSetTheFlags) {
    struct Case {
        const char* mode;
        uint8_t read, write;
    } cases[] = {{"rb+", 1, 1}, {"r", 1, 0}, {"rb", 1, 0}, {"w", 0, 1}, {"wb", 0, 1},
                 {"+", 0, 1},   {"", 0, 0},  {"xyz", 0, 0}, {"a", 0, 0}};
    for (const Case& c : cases) {
        File f{};
        // Both flags start at 1, so a mode that lacks a letter has to clear its flag and not
        // merely leave it alone.
        f.read_flag = 1;
        f.write_flag = 1;
        file_set_access(&f, c.mode);
        EXPECT_EQ(f.read_flag, c.read) << c.mode;
        EXPECT_EQ(f.write_flag, c.write) << c.mode;
    }
}

TEST_F(DriveTest, ABlockPastTheEndIsTakenOnceAndReused) {
    write("doc.qlh", pattern_bytes(1024));
    FileList list{};
    File* f = filelist_open(&list, "c:\\doc.qlh");
    file_set_access(f, "r");
    ASSERT_NE(file_block(f, 0), nullptr);
    EXPECT_EQ(file_block(f, 1), nullptr);
    EXPECT_EQ(blocks_of(f), 2);
    // The block taken by the first refused request serves the next five, so the count stays at 2.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(file_block(f, 1), nullptr);
    EXPECT_EQ(blocks_of(f), 2);
    EXPECT_EQ(list.pool, nullptr);
    filelist_release(&list);
}

// Each round lets one more allocation succeed, so each step on the way to a loaded block fails
// once. With 3 the block itself is there but its buffer is not, and it must turn up neither in the
// file's list nor in the pool.
TEST_F(DriveTest, NoMemoryGivesNullAndNothingHalfMade) {
    write("doc.qlh", pattern_bytes(2000));
    struct Case {
        int allow;              // allocations that succeed: the file, its index, a block, its buffer
        bool file, block0;
    } cases[] = {{0, false, false}, {1, true, false}, {2, true, false}, {3, true, false}, {4, true, true}};
    for (const Case& c : cases) {
        // A new list for each round, because a name that is still in a list cannot be opened
        // again.
        FileList list{};
        store_fail_after(c.allow);
        File* f = filelist_open(&list, "c:\\doc.qlh");
        EXPECT_EQ(f != nullptr, c.file) << c.allow;
        if (f) {
            file_set_access(f, "r");
            Block* b = file_block(f, 0);
            EXPECT_EQ(b != nullptr, c.block0) << c.allow;
            if (!b) {
                EXPECT_EQ(f->blocks, nullptr);
                EXPECT_EQ(list.pool, nullptr);
            }
        }
        store_init();
        filelist_release(&list);
    }
}

}  // namespace
