// A tty device: raw, its termios from the UART's rate and framing, its modem lines followed.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "pc/host/serial_line_core.h"

namespace serial_line_detail {

namespace {

// The modem inputs TIOCMGET reports, as MSR holds them.
uint8_t msr_lines(int bits) {
    uint8_t m = 0;
    if (bits & TIOCM_CTS) m |= MODEM_CTS;
    if (bits & TIOCM_DSR) m |= MODEM_DSR;
    if (bits & TIOCM_RI) m |= MODEM_RI;
    if (bits & TIOCM_CD) m |= MODEM_DCD;
    return m;
}

class TtyLine final : public HostLine {
public:
    explicit TtyLine(bool paced) : HostLine(paced, true) {}
    ~TtyLine() override { close(); }

    bool open(const std::string& path, std::string& error) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + path + ": " + errno_text(errno);
            return false;
        }
        if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) {
            error = path + " is not a terminal";
            ::close(fd);
            return false;
        }
        fd_ = fd;
        path_ = path;
        int bits = 0;
        has_modem_lines_ = ioctl(fd, TIOCMGET, &bits) == 0;
        set_params(LineParams{});
        read_open_ = write_open_ = true;
        carrying_.store(true);
        // A tty without modem lines (a pty slave): the peer is there while the line is.
        modem_.store(has_modem_lines_ ? msr_lines(bits) : CONNECTED);
        return true;
    }

private:
    termios saved_{};   // the tty's own settings, given back at close
    bool has_modem_lines_ = false;

    bool apply_settings(const LineParams& settings) override {
        termios t = line_termios(saved_, settings, true);
        return tcsetattr(fd_, TCSANOW, &t) == 0;
    }
    void send_break(bool on) override { ioctl(fd_, on ? TIOCSBRK : TIOCCBRK); }
    void drive_modem_lines(bool dtr, bool rts) override {
        if (!has_modem_lines_) return;
        int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
        int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
        if (on) ioctl(fd_, TIOCMBIS, &on);
        if (off) ioctl(fd_, TIOCMBIC, &off);
    }
    void close_host() override {
        if (fd_ < 0) return;
        if (break_on()) ioctl(fd_, TIOCCBRK);
        tcsetattr(fd_, TCSANOW, &saved_);
    }
    // A tty that stops reading has hung up: neither way is open.
    void input_ended() override {
        write_open_ = false;
        lose_peer();
    }
    // The modem lines give no event: while the program asks for modem-status
    // interrupts they are looked at every 10 ms.
    int look_every_ms() const override { return has_modem_lines_ && watching_modem() ? 10 : -1; }
    void look(bool) override {
        if (!has_modem_lines_ || !watching_modem() || !read_open_) return;
        int bits = 0;
        if (ioctl(fd_, TIOCMGET, &bits) != 0) return;
        uint8_t m = msr_lines(bits);
        if (modem_.exchange(m) != m) wake_program();
    }
};

}  // namespace

std::unique_ptr<HostLine> open_tty(const std::string& path, bool paced, std::string& error) {
    auto line = std::make_unique<TtyLine>(paced);
    if (!line->open(path, error)) return nullptr;
    return line;
}

}  // namespace serial_line_detail
