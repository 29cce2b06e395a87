// A new pseudo-terminal whose slave the peer opens, optionally linked at a path.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "pc/serial_line_core.h"

namespace serial_line_detail {

std::unique_ptr<HostLine> open_pty(const std::string& link, bool paced, std::string& error) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        error = "cannot create a pty: " + errno_text(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    char name[256];
    if (ptsname_r(fd, name, sizeof name) != 0) {
        error = "cannot create a pty: " + errno_text(errno);
        ::close(fd);
        return nullptr;
    }
    auto line = std::make_unique<HostLine>(Kind::Pty, paced);
    line->fd_ = fd;
    line->path_ = name;
    // Opening and closing the slave once makes the master report a hang-up
    // until a peer opens it, so the carrier follows the peer from the start.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = std::string("cannot open ") + name + ": " + errno_text(errno);
        return nullptr;
    }
    tcgetattr(slave, &line->pty_base_);
    termios raw = line_termios(line->pty_base_, 12, UART_LCR_WLEN8, false);
    tcsetattr(slave, TCSANOW, &raw);
    ::close(slave);
    set_nonblock(fd);
    line->pty_hung_ = true;
    if (!link.empty()) {
        struct stat st;
        if (lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                error = link + " exists and is not a symbolic link";
                return nullptr;
            }
            unlink(link.c_str());
        }
        if (symlink(name, link.c_str()) != 0) {
            error = "cannot link " + link + ": " + errno_text(errno);
            return nullptr;
        }
        line->link_ = link;
    }
    return line;
}

}  // namespace serial_line_detail
