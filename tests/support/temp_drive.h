#pragma once
// A drive of the test machine on a TempDir of its own: `root` is the drive's
// host folder, and the TempDir around it leaves room for files "outside" the
// drive. map() maps it (C: unless told otherwise) and makes it the current
// drive; call it after the DOS layer is reset, since a reset drops every mapping.
#include <filesystem>
#include <string>

#include "pc/dos/dos.h"
#include "support/temp_dir.h"

class TempDrive {
public:
    explicit TempDrive(const std::string& tag = "mailterm-drive") : dir(tag), root(dir / "c") {
        std::filesystem::create_directories(root);
    }

    bool map(int drive = 2) {
        if (!dos_map_drive(drive, root.string())) return false;
        dos_setdisk(drive);
        return dos_getdisk() == drive;
    }

    // The host path of a name below the drive's folder ("" is the folder itself).
    std::filesystem::path host(const std::string& rel = "") const { return rel.empty() ? root : root / rel; }
    // A host path beside the drive, which no DOS path reaches.
    std::filesystem::path outside(const std::string& rel = "") const {
        return rel.empty() ? dir.path() : dir / rel;
    }

    TempDir dir;
    std::filesystem::path root;
};
