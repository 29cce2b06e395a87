// The process's own stdin and stdout.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "pc/host/serial_line_core.h"

namespace serial_line_detail {

namespace {

// A descriptor of our own for the tty or fifo behind fd, or -1 (anything else).
int open_again_nonblocking(int fd, int access) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return -1;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The process's fds 0 and 1 stay as its parent left them (blocking, shared
// with whoever else holds them); a tty or fifo opened again is ours to make
// non-blocking, so the thread writes as much as the peer takes at once and
// reads on while the peer has more. A regular file is not opened again: the
// copy would start at offset 0.
class StdioLine final : public HostLine {
public:
    explicit StdioLine(bool paced) : HostLine(paced, false) {
        if (isatty(0) && tcgetattr(0, &saved_) == 0) {
            termios raw = saved_;
            cfmakeraw(&raw);
            tcsetattr(0, TCSANOW, &raw);
            raw_ = true;
        }
        int again = open_again_nonblocking(0, O_RDONLY);
        if (again >= 0) {
            in_ = again;
            in_owned_ = true;
        }
        again = open_again_nonblocking(1, O_WRONLY);
        struct stat st;
        if (again >= 0) {
            out_ = again;
            out_owned_ = true;
            chunk_ = WRITE_CHUNK;
        } else if (fstat(1, &st) == 0 && S_ISREG(st.st_mode)) {
            chunk_ = WRITE_CHUNK;   // a file takes every write at once
            file_out_ = true;
        }
        peer_connected();
    }
    ~StdioLine() override { close(); }

private:
    termios saved_{};   // a tty on fd 0 as it was found
    bool raw_ = false;
    int in_ = 0;
    bool in_owned_ = false;
    // Writes go to fd 1, or to a descriptor of our own for the same tty or
    // fifo opened non-blocking; a blocking fd 1 gets small pieces so that one
    // write cannot hold the thread (and the reading) for long.
    int out_ = 1;
    bool out_owned_ = false;
    size_t chunk_ = 512;
    bool file_out_ = false;

    int read_fd() const override { return in_; }
    int write_fd() const override { return out_; }
    // The process's own fd 0 could not be opened again; a regular file on
    // fd 1 takes each write at once.
    bool reads_without_blocking() const override { return in_owned_; }
    bool writes_without_blocking() const override { return out_owned_ || file_out_; }
    size_t write_chunk() const override { return chunk_; }
    void close_host() override {
        if (raw_) tcsetattr(0, TCSANOW, &saved_);
        if (out_owned_) ::close(out_);
        if (in_owned_) ::close(in_);
        out_ = 1;
        in_ = 0;
        out_owned_ = in_owned_ = raw_ = false;
    }
};

}  // namespace

std::unique_ptr<HostLine> open_stdio(bool paced) { return std::make_unique<StdioLine>(paced); }

}  // namespace serial_line_detail
