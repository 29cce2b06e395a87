#pragma once
// A test machine whose drive C: is a TempDrive of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pc/dos/dos.h"
#include "pc/machine.h"
#include "store/store.h"
#include "support/temp_drive.h"

class DriveTest : public ::testing::Test {
protected:
    TempDrive drive{"mt-store"};
    const std::filesystem::path dir = drive.root;

    void SetUp() override {
        machine_reset_for_test();
        ASSERT_TRUE(drive.map());
        store_init();
    }

    void write(const std::string& name, const std::string& bytes) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // Bytes that differ from block to block and never hold 0xFF.
    static std::string pattern_bytes(size_t size) {
        std::string s(size, '\0');
        // The remainder is at most 250, hence no 0xFF. The block term sets blocks apart: byte 0 is
        // 0, byte 1024 is (7168 + 1) % 251 = 141.
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 1024) % 251);
        return s;
    }

    static int blocks_of(const File* f) {
        int n = 0;
        // Counts blocks in the list whether they are loaded or not.
        for (const Block* b = f->blocks; b; b = b->next) ++n;
        return n;
    }
};
