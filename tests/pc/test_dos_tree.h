#pragma once
// A TempDrive mapped as drive C:, with helpers that build files and folders
// in it from the host side.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "pc/dos/dos.h"
#include "pc/hw/cpu.h"
#include "support/temp_drive.h"

namespace fs = std::filesystem;

class DosTree : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_init();
        dos_init();
        ASSERT_TRUE(drive.map());
    }
    void TearDown() override { dos_init(); }

    // Host path of a name below drive C:'s folder ("" is the folder itself).
    std::string host(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
    void dir(const std::string& rel) const { fs::create_directories(host(rel)); }
    void file(const std::string& rel, const std::string& content = "x") const {
        fs::create_directories(fs::path(host(rel)).parent_path());
        std::ofstream(host(rel), std::ios::binary) << content;
    }
    bool exists(const std::string& rel) const {
        struct stat st;
        return lstat(host(rel).c_str(), &st) == 0;
    }
    // Sets a modification time given as local date and time.
    void stamp(const std::string& rel, int year, int month, int day, int hour, int minute, int second) const {
        tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_isdst = -1;
        time_t t = mktime(&local);
        timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, host(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    TempDrive drive{"dos-test"};
    const std::string base = drive.outside().string();   // holds the drive folder and anything "outside" it
    const std::string root = drive.root.string();        // drive C:
};
