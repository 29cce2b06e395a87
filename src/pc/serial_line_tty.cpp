// A tty device: raw, its termios from the UART's divisor and LCR, its modem lines followed.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "pc/serial_line_core.h"

namespace serial_line_detail {

std::unique_ptr<HostLine> open_tty(const std::string& path, bool paced, std::string& error) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + errno_text(errno);
        return nullptr;
    }
    auto line = std::make_unique<HostLine>(Kind::Tty, paced);
    line->fd_ = fd;
    line->path_ = path;
    if (!isatty(fd) || tcgetattr(fd, &line->saved_) != 0) {
        error = path + " is not a terminal";
        ::close(fd);
        line->fd_ = -1;
        return nullptr;
    }
    int bits = 0;
    line->has_modem_lines_ = ioctl(fd, TIOCMGET, &bits) == 0;
    line->set_params(12, UART_LCR_WLEN8);
    line->read_open_ = line->write_open_ = true;
    line->carrying_.store(true);
    if (line->has_modem_lines_) {
        uint8_t m = 0;
        if (bits & TIOCM_CTS) m |= UART_MSR_CTS;
        if (bits & TIOCM_DSR) m |= UART_MSR_DSR;
        if (bits & TIOCM_RI) m |= UART_MSR_RI;
        if (bits & TIOCM_CD) m |= UART_MSR_DCD;
        line->modem_.store(m);
    } else {
        // A tty without modem lines (a pty slave): the peer is there while the line is.
        line->modem_.store(CONNECTED);
    }
    return line;
}

}  // namespace serial_line_detail
