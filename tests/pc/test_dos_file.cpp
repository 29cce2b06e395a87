// Opening files through the DOS services: only regular files open, nothing
// else can hold an open, and a refused file is left exactly as it was.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "test_dos_tree.h"

namespace {

class DosFiles : public DosTree {
protected:
    int socket_fd = -1;
    void TearDown() override {
        if (socket_fd >= 0) close(socket_fd);
        DosTree::TearDown();
    }
    // A listening socket at a path inside the drive.
    void make_socket(const std::string& rel) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", host(rel).c_str());
        socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_fd, 0);
        ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
};

TEST_F(DosFiles, WhatIsNoRegularFileIsRefusedInEveryModeWithoutWaiting) {
    dir("FOLDER");
    ASSERT_EQ(mkfifo(host("PIPE").c_str(), 0600), 0);
    make_socket("SOCK");
    fs::create_symlink(host("PIPE"), host("TOPIPE"));
    // A device node inside the drive, where the host lets us make one.
    bool device = mknod(host("NULLDEV").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    std::vector<std::string> names = {"C:\\FOLDER", "C:\\PIPE", "C:\\SOCK", "C:\\TOPIPE", "C:\\"};
    if (device) names.push_back("C:\\NULLDEV");
    for (const std::string& name : names) {
        // A fifo without a reader or writer would hold every one of these opens.
        for (const char* mode : {"rb", "r+b", "wb", "w+b", "ab", "a+b"}) {
            FILE* f = dos_fopen(name.c_str(), mode);
            EXPECT_EQ(f, nullptr) << name << " " << mode;
            if (f) dos_fclose(f);
            EXPECT_EQ(dos_last_error(), DOS_E_NOT_REGULAR) << name << " " << mode;
        }
    }
    EXPECT_STREQ(dos_error_text(DOS_E_NOT_REGULAR), "not a regular file");
    struct stat st;
    ASSERT_EQ(lstat(host("PIPE").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(fs::is_directory(host("FOLDER")));
}

TEST_F(DosFiles, RegularFilesOpenInEveryModeAndBlockAsUsual) {
    struct Case {
        const char* mode;
        const char* before;       // null: no file yet
        const char* write;        // written through the handle, null: nothing
        std::string after;
    } cases[] = {
        {"rb", "keep", nullptr, "keep"},
        {"wb", "old text", "new", "new"},
        {"wb", nullptr, "made", "made"},
        {"ab", "one", "two", "onetwo"},
        {"r+b", "abcd", "XY", "XYcd"},
    };
    for (const Case& c : cases) {
        fs::remove(host("F.TXT"));
        if (c.before) file("F.TXT", c.before);
        FILE* f = dos_fopen("C:\\F.TXT", c.mode);
        ASSERT_NE(f, nullptr) << c.mode;
        EXPECT_EQ(dos_last_error(), DOS_E_NONE);
        // The handle is back in blocking mode: the descriptor behaves as a plain open's.
        EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0) << c.mode;
        if (c.write) {
            EXPECT_EQ(std::fwrite(c.write, 1, std::strlen(c.write), f), std::strlen(c.write));
        }
        EXPECT_EQ(dos_fclose(f), 0);
        std::ifstream in(host("F.TXT"), std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, c.after) << c.mode;
    }
}

TEST_F(DosFiles, ErrorsNameTheirCause) {
    file("HERE.TXT");
    struct Case {
        const char* path;
        const char* mode;
        int error;
    } cases[] = {
        {"C:\\NONE.TXT", "rb", DOS_E_NOT_FOUND},
        {"C:\\HERE.TXT\\X", "rb", DOS_E_NO_PATH},
        {"C:\\NODIR\\NEW.TXT", "wb", DOS_E_NOT_FOUND},
        {"E:\\X.TXT", "rb", DOS_E_NO_PATH},
        {"C:\\HERE.TXT", "q", DOS_E_ACCESS},
    };
    for (const Case& c : cases) {
        FILE* f = dos_fopen(c.path, c.mode);
        EXPECT_EQ(f, nullptr) << c.path;
        if (f) dos_fclose(f);
        EXPECT_EQ(dos_last_error(), c.error) << c.path << ": " << dos_error_text(dos_last_error());
    }
    // A success clears what a failure left.
    FILE* f = dos_fopen("C:\\HERE.TXT", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_last_error(), DOS_E_NONE);
    dos_fclose(f);
}

TEST_F(DosFiles, AStampTellsVersionsOfAFileApart) {
    file("DOC.QLH", "first");
    DosStamp a{}, b{};
    ASSERT_TRUE(dos_file_stamp("C:\\DOC.QLH", a));
    EXPECT_EQ(a.size, 5);
    ASSERT_TRUE(dos_file_stamp("c:\\doc.qlh", b));
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    // Replaced by another file of the same size and time: the identity differs.
    file("OTHER", "fifth");
    struct stat st;
    ASSERT_EQ(stat(host("DOC.QLH").c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, host("OTHER").c_str(), times, 0), 0);
    fs::rename(host("OTHER"), host("DOC.QLH"));
    ASSERT_TRUE(dos_file_stamp("C:\\DOC.QLH", b));
    EXPECT_EQ(b.size, a.size);
    EXPECT_EQ(b.mtime_ns, a.mtime_ns);
    EXPECT_NE(b.inode, a.inode);
    ASSERT_EQ(mkfifo(host("PIPE").c_str(), 0600), 0);
    EXPECT_FALSE(dos_file_stamp("C:\\PIPE", b));
    EXPECT_FALSE(dos_file_stamp("C:\\NONE", b));
}

// An open that allows no link: a link as the file, or as a folder on its
// way, is refused in every mode, and what it leads to is left as it was.
TEST_F(DosFiles, AnOpenWithoutLinksRefusesEveryLinkAndTouchesNoTarget) {
    file("TARGET", "target");
    dir("REAL");
    fs::create_symlink("TARGET", host("LINK"));
    fs::create_symlink("NOWHERE", host("DANGLING"));
    fs::create_symlink("REAL", host("VIA"));
    // Links out of the drive are links too, not paths that are not there.
    std::ofstream(drive.outside("ELSEWHERE")) << "elsewhere";
    fs::create_symlink(drive.outside("ELSEWHERE"), host("OUT"));
    fs::create_symlink(drive.outside("NOTHING"), host("OUTNOWHERE"));
    struct Case {
        const char* path;
        int error;
    };
    for (const Case& c : {Case{"C:\\LINK", DOS_E_LINK}, Case{"C:\\VIA\\NEW", DOS_E_LINK},
                          Case{"C:\\DANGLING", DOS_E_LINK}, Case{"C:\\OUT", DOS_E_LINK},
                          Case{"C:\\OUTNOWHERE", DOS_E_LINK}}) {
        for (const char* mode : {"rb", "r+b", "wb", "wbx", "ab"}) {
            FILE* f = dos_fopen(c.path, mode, DOS_OPEN_NO_LINK);
            EXPECT_EQ(f, nullptr) << c.path << " " << mode;
            if (f) dos_fclose(f);
            EXPECT_EQ(dos_last_error(), c.error) << c.path << " " << mode;
        }
    }
    EXPECT_STREQ(dos_error_text(DOS_E_LINK), "a symbolic link");
    std::ifstream target(host("TARGET"));
    std::string text;
    std::getline(target, text);
    EXPECT_EQ(text, "target");
    EXPECT_FALSE(exists("REAL/NEW"));
    EXPECT_FALSE(exists("NOWHERE"));
    std::ifstream elsewhere(drive.outside("ELSEWHERE"));
    std::getline(elsewhere, text);
    EXPECT_EQ(text, "elsewhere");
    EXPECT_FALSE(fs::exists(drive.outside("NOTHING")));
    // Without the flag links are followed as before; with it, plain files open.
    FILE* f = dos_fopen("C:\\LINK", "rb");
    ASSERT_NE(f, nullptr);
    dos_fclose(f);
    dir("SUB");
    f = dos_fopen("C:\\SUB\\NEW", "wbx", DOS_OPEN_NO_LINK);
    ASSERT_NE(f, nullptr);
    dos_fclose(f);
    EXPECT_TRUE(exists("SUB/NEW"));
}

TEST_F(DosFiles, AFileLockIsExclusiveUntilTheFileCloses) {
    file("PART", "data");
    FILE* a = dos_fopen("C:\\PART", "r+b");
    FILE* b = dos_fopen("C:\\PART", "r+b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(dos_lock(a), 0);
    EXPECT_EQ(dos_lock(b), -1) << "another open of the file is refused the lock";
    dos_fclose(a);
    EXPECT_EQ(dos_lock(b), 0);
    dos_fclose(b);
}

TEST_F(DosFiles, AFolderLockWaitsABoundedTimeForAnotherHolder) {
    dir("RECV");
    int held = dos_lock_folder("C:\\RECV", 0);
    ASSERT_GE(held, 0);
    // Another holder: a second lock waits its time and gives up.
    EXPECT_EQ(dos_lock_folder("C:\\RECV", 20), -1);
    dos_unlock_folder(held);
    int again = dos_lock_folder("C:\\RECV", 0);
    EXPECT_GE(again, 0);
    dos_unlock_folder(again);
    EXPECT_EQ(dos_lock_folder("C:\\NONE", 0), -1);
}

TEST_F(DosFiles, AnEntryStampSaysWhatANameIsWithoutFollowingIt) {
    file("DOC", "12345");
    fs::create_symlink("DOC", host("LINK"));
    ASSERT_EQ(mkfifo(host("PIPE").c_str(), 0600), 0);
    dir("FOLDER");
    DosStamp s{};
    EXPECT_EQ(dos_entry_stamp("C:\\DOC", s), DOS_ENTRY_FILE);
    EXPECT_EQ(s.size, 5);
    for (const char* other : {"C:\\LINK", "C:\\PIPE", "C:\\FOLDER"}) EXPECT_EQ(dos_entry_stamp(other, s), DOS_ENTRY_OTHER) << other;
    EXPECT_EQ(dos_entry_stamp("C:\\NONE", s), DOS_ENTRY_NONE);
    // An open file's stamp counts what its buffers held.
    FILE* f = dos_fopen("C:\\DOC", "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("678", f);
    DosStamp open{}, entry{};
    ASSERT_TRUE(dos_open_file_stamp(f, open));
    dos_fclose(f);
    ASSERT_EQ(dos_entry_stamp("C:\\DOC", entry), DOS_ENTRY_FILE);
    EXPECT_EQ(open.size, 8);
    EXPECT_EQ(std::memcmp(&open, &entry, sizeof open), 0);
}

}  // namespace
