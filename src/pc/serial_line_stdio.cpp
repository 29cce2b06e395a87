// The process's own stdin and stdout.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "pc/serial_line_core.h"

namespace serial_line_detail {

namespace {

// A descriptor of our own for the tty or fifo behind fd, or -1 (anything else).
int open_again_nonblocking(int fd, int access) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return -1;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

std::unique_ptr<HostLine> open_stdio(bool paced) {
    auto line = std::make_unique<HostLine>(Kind::Stdio, paced);
    if (isatty(0) && tcgetattr(0, &line->saved_) == 0) {
        termios raw = line->saved_;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
        line->stdio_raw_ = true;
    }
    // The process's fds 0 and 1 stay as its parent left them (blocking, shared
    // with whoever else holds them); a tty or fifo opened again is ours to make
    // non-blocking, so the thread writes as much as the peer takes at once and
    // reads on while the peer has more. A regular file is not opened again:
    // the copy would start at offset 0.
    int in = open_again_nonblocking(0, O_RDONLY);
    if (in >= 0) {
        line->stdio_in_ = in;
        line->stdio_in_owned_ = true;
    }
    int out = open_again_nonblocking(1, O_WRONLY);
    struct stat st;
    if (out >= 0) {
        line->stdio_out_ = out;
        line->stdio_out_owned_ = true;
        line->stdio_chunk_ = WRITE_CHUNK;
    } else if (fstat(1, &st) == 0 && S_ISREG(st.st_mode)) {
        line->stdio_chunk_ = WRITE_CHUNK;   // a file takes every write at once
        line->stdio_file_out_ = true;
    }
    line->peer_connected();
    return line;
}

}  // namespace serial_line_detail
