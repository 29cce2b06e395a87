// Opening, closing and removing files. Only regular files are ever opened:
// a fifo, a device or a socket could block the open or the first read for
// ever, and a directory is not a file to DOS.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "pc/dos/dos.h"
#include "pc/dos/dos_internal.h"
#include "pc/host/clock.h"

namespace {

constexpr size_t HOST_FILE_BUFFER = 16 * 1024;

// The C library takes setvbuf's size only along with a buffer of the
// caller's (given none it keeps its 4 KiB), so each open file owns one here
// until dos_fclose. The table is never destroyed: a file still open at exit
// is flushed after the static destructors have run.
auto& host_buffers = *new std::unordered_map<FILE*, std::unique_ptr<char[]>>;

int last_error = DOS_E_NONE;

int fail(int code) {
    last_error = code;
    return -1;
}

int error_from_errno(int e) {
    switch (e) {
    case ENOENT: return DOS_E_NOT_FOUND;
    case ENOTDIR: return DOS_E_NO_PATH;
    case EMFILE:
    case ENFILE: return DOS_E_TOO_MANY;
    case ENOMEM: return DOS_E_NO_MEMORY;
    case EISDIR:
    case ENXIO:
    case ENODEV: return DOS_E_NOT_REGULAR;
    case ELOOP: return DOS_E_LINK;
    default: return DOS_E_ACCESS;
    }
}

struct OpenMode {
    int flags = 0;
    bool truncate = false;
    bool ok = false;
};

// The open(2) flags of an fopen mode; the truncation is left for after the
// check, so that a refused file is never touched.
OpenMode parse_mode(const char* mode) {
    OpenMode m;
    bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': m.flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT; m.truncate = true; break;
    case 'a': m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return m;
    }
    if (std::strchr(mode, 'x') && (m.flags & O_CREAT)) m.flags |= O_EXCL;
    m.ok = true;
    return m;
}

// The open descriptor of a regular file, in blocking mode again, or -1.
// Without links: a link in the file's place is refused, not followed.
int open_regular(const std::string& host, const OpenMode& m, bool no_link) {
    struct stat st;
    if ((no_link ? lstat(host.c_str(), &st) : stat(host.c_str(), &st)) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(DOS_E_LINK);
        if (!S_ISREG(st.st_mode)) return fail(DOS_E_NOT_REGULAR);
    } else if (errno != ENOENT || !(m.flags & O_CREAT)) {
        return fail(error_from_errno(errno));
    }
    // Non-blocking, so that a fifo or a device put in the file's place since
    // the look above cannot hold the open; the descriptor's own type decides.
    int fd = open(host.c_str(), m.flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (no_link ? O_NOFOLLOW : 0), 0666);
    if (fd < 0) return fail(error_from_errno(errno));
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(DOS_E_NOT_REGULAR);
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || (m.truncate && ftruncate(fd, 0) != 0)) {
        int e = errno;
        close(fd);
        return fail(error_from_errno(e));
    }
    return fd;
}

}  // namespace

FILE* dos_fopen(const char* path, const char* mode) { return dos_fopen(path, mode, 0); }

FILE* dos_fopen(const char* path, const char* mode, unsigned flags) {
    cpu_service();
    last_error = DOS_E_NONE;
    OpenMode m = parse_mode(mode ? mode : "");
    if (!m.ok) {
        fail(DOS_E_ACCESS);
        return nullptr;
    }
    // Without links the name is the entry itself, wherever a link there
    // would lead: it is refused as a link, not as a path out of the drive.
    bool no_link = (flags & DOS_OPEN_NO_LINK) != 0;
    DosLocated at;
    if (!dos_locate(path, at, false, !no_link)) {
        fail(DOS_E_NO_PATH);
        return nullptr;
    }
    if (at.parts.empty()) {   // the root of a drive
        fail(DOS_E_NOT_REGULAR);
        return nullptr;
    }
    if (no_link && dos_link_on_the_way(at)) {
        fail(DOS_E_LINK);
        return nullptr;
    }
    int fd = open_regular(at.host, m, no_link);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int e = errno;
        close(fd);
        fail(error_from_errno(e));
        return nullptr;
    }
    // Large host blocks: a program that moves a file in 1 KiB pieces (a
    // transfer's subpackets) would otherwise cost a host call every 4 KiB.
    // Without memory for either, the C library's own buffer serves.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[HOST_FILE_BUFFER]);
    if (buffer) {
        try {
            std::unique_ptr<char[]>& slot = host_buffers[f];
            slot = std::move(buffer);
            if (std::setvbuf(f, slot.get(), _IOFBF, HOST_FILE_BUFFER) != 0) host_buffers.erase(f);
        } catch (const std::bad_alloc&) {
        }
    }
    return f;
}

int dos_fclose(FILE* file) {
    cpu_service();
    if (!file) return EOF;
    auto buffer = host_buffers.extract(file);   // freed once fclose has flushed it
    return std::fclose(file);
}

int dos_remove(const char* path) {
    cpu_service();
    DosLocated at;
    if (!dos_locate(path, at, false)) return fail(DOS_E_NO_PATH);
    struct stat st;
    if (lstat(at.host.c_str(), &st) != 0) return fail(error_from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(DOS_E_ACCESS);
    return unlink(at.host.c_str()) == 0 ? 0 : fail(error_from_errno(errno));
}

int dos_replace(const char* from, const char* to) {
    cpu_service();
    DosLocated a, b;
    if (!dos_locate(from, a, false) || !dos_locate(to, b, false)) return fail(DOS_E_NO_PATH);
    struct stat st;
    if (lstat(a.host.c_str(), &st) != 0) return fail(error_from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(DOS_E_NOT_REGULAR);
    if (lstat(b.host.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(DOS_E_NOT_REGULAR);
    return std::rename(a.host.c_str(), b.host.c_str()) == 0 ? 0 : fail(error_from_errno(errno));
}

int dos_commit(FILE* file) {
    cpu_service();
    if (!file || std::fflush(file) != 0) return -1;
    return fsync(fileno(file)) == 0 ? 0 : -1;
}

int dos_setftime(FILE* file, const DosDate& date, const DosTime& time) {
    cpu_service();
    if (!file || std::fflush(file) != 0) return -1;
    struct tm local{};
    local.tm_year = date.year - 1900;
    local.tm_mon = date.month - 1;
    local.tm_mday = date.day;
    local.tm_hour = time.hour;
    local.tm_min = time.minute;
    local.tm_sec = time.second;
    local.tm_isdst = -1;
    time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1)) return -1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;   // the last access stays as it is
    times[1].tv_sec = t;
    times[1].tv_nsec = 0;
    return futimens(fileno(file), times) == 0 ? 0 : -1;
}

int dos_lock(FILE* file) {
    cpu_service();
    if (!file) return -1;
    return flock(fileno(file), LOCK_EX | LOCK_NB) == 0 ? 0 : -1;
}

int dos_lock_folder(const char* path, int32_t wait_ms) {
    cpu_service();
    DosLocated at;
    if (!dos_locate(path, at, false)) return fail(DOS_E_NO_PATH);
    int fd = open(at.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error_from_errno(errno));
    // The holders are short read-modify-writes: a look every few
    // milliseconds, on the host's own clock, whatever clock DOS shows.
    uint64_t start = clock_host_ns();
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        int64_t waited = static_cast<int64_t>((clock_host_ns() - start) / 1000000);
        if (waited >= wait_ms) break;
        timespec nap{0, 2 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
    close(fd);
    return fail(DOS_E_ACCESS);
}

void dos_unlock_folder(int handle) {
    cpu_service();
    if (handle >= 0) close(handle);   // closing gives the lock back
}

namespace {

void fill_stamp(const struct stat& st, DosStamp& stamp) {
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

bool dos_open_file_stamp(FILE* file, DosStamp& stamp) {
    cpu_service();
    struct stat st;
    if (!file || std::fflush(file) != 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    fill_stamp(st, stamp);
    return true;
}

int dos_entry_stamp(const char* path, DosStamp& stamp) {
    cpu_service();
    DosLocated at;
    struct stat st;
    if (!dos_locate(path, at, false, false) || at.parts.empty()) return DOS_ENTRY_OTHER;
    if (lstat(at.host.c_str(), &st) != 0) return errno == ENOENT ? DOS_ENTRY_NONE : DOS_ENTRY_OTHER;
    if (!S_ISREG(st.st_mode)) return DOS_ENTRY_OTHER;
    fill_stamp(st, stamp);
    return DOS_ENTRY_FILE;
}

bool dos_file_stamp(const char* path, DosStamp& stamp) {
    cpu_service();
    DosLocated at;
    struct stat st;
    if (!dos_locate(path, at, false) || at.parts.empty() || stat(at.host.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    fill_stamp(st, stamp);
    return true;
}

int dos_last_error() { return last_error; }

const char* dos_error_text(int code) {
    switch (code) {
    case DOS_E_NONE: return "no error";
    case DOS_E_NOT_FOUND: return "file not found";
    case DOS_E_NO_PATH: return "path not found";
    case DOS_E_TOO_MANY: return "too many open files";
    case DOS_E_ACCESS: return "access denied";
    case DOS_E_NO_MEMORY: return "not enough memory";
    case DOS_E_NOT_REGULAR: return "not a regular file";
    case DOS_E_LINK: return "a symbolic link";
    default: return "error";
    }
}

void dos_file_reset() { last_error = DOS_E_NONE; }
