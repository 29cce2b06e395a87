#pragma once
// A folder of the test's own under $TMPDIR (or /tmp), made fresh and removed
// with all it holds when the object goes, whether the test passed or failed.
// Every test that needs a scratch file or folder takes it from here, so a run
// leaves nothing behind; MAILTERM_TEST_KEEP=1 keeps the folders to look into.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

class TempDir {
public:
    // TAG starts the folder's name, so a folder left by a killed test says whose it is.
    explicit TempDir(const std::string& tag = "mailterm") {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / (tag + "-XXXXXX")).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot make a folder like " + pattern);
        path_ = buffer.data();
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    // Removes a tree, opening up first any folder a test made unreadable or
    // unwritable (remove_all cannot enter or empty those).
    static void remove_tree(const std::filesystem::path& top) {
        namespace fs = std::filesystem;
        if (top.empty()) return;
        if (const char* keep = std::getenv("MAILTERM_TEST_KEEP"); keep && *keep && *keep != '0') {
            std::fprintf(stderr, "kept %s\n", top.c_str());
            return;
        }
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(top, ec)))
            fs::permissions(top, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code e;
            if (it->is_directory(e) && !it->is_symlink(e))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e);
        }
        fs::remove_all(top, ec);
    }

private:
    std::filesystem::path path_;
};
