// A new pseudo-terminal whose slave the peer opens, optionally linked at a path.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "pc/host/serial_line_core.h"

namespace serial_line_detail {

namespace {

class PtyLine final : public HostLine {
public:
    explicit PtyLine(bool paced) : HostLine(paced, false) {}
    ~PtyLine() override { close(); }

    bool open(const std::string& link, std::string& error) {
        int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
            error = "cannot create a pty: " + errno_text(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        fd_ = fd;
        char name[256];
        if (ptsname_r(fd, name, sizeof name) != 0) {
            error = "cannot create a pty: " + errno_text(errno);
            return false;
        }
        path_ = name;
        // Opening and closing the slave once makes the master report a hang-up
        // until a peer opens it, so the carrier follows the peer from the start.
        int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            error = std::string("cannot open ") + name + ": " + errno_text(errno);
            return false;
        }
        tcgetattr(slave, &base_);
        termios raw = line_termios(base_, LineParams{}, false);
        tcsetattr(slave, TCSANOW, &raw);
        ::close(slave);
        set_nonblock(fd);
        hung_ = true;
        if (!link.empty()) {
            struct stat st;
            if (lstat(link.c_str(), &st) == 0) {
                if (!S_ISLNK(st.st_mode)) {
                    error = link + " exists and is not a symbolic link";
                    return false;
                }
                unlink(link.c_str());
            }
            if (symlink(name, link.c_str()) != 0) {
                error = "cannot link " + link + ": " + errno_text(errno);
                return false;
            }
            link_ = link;
        }
        return true;
    }

private:
    std::string link_;
    termios base_{};    // the slave's settings as the pty came, under ours
    bool hung_ = false;   // no peer has the slave open

    // The master's termios calls reach the slave: a program on the slave
    // (and stty) sees the rate and framing. Its input stays plain, so the
    // bytes we send reach that program unchanged. A pty carries no framing:
    // Linux refuses a word length or parity for it, and the bytes reach the
    // peer all the same, so a refusal is no failure of the line.
    bool apply_settings(const LineParams& settings) override {
        termios t = line_termios(base_, settings, false);
        tcsetattr(fd_, TCSANOW, &t);
        return true;
    }
    void send_break(bool on) override { ioctl(fd_, on ? TIOCSBRK : TIOCCBRK); }
    // The link goes only while it still points at this pty.
    void close_host() override {
        if (link_.empty()) return;
        char target[4096];
        ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            if (path_ == target) unlink(link_.c_str());
        }
    }
    // The peer closed the slave: the line waits for the next one.
    void input_ended() override {
        write_open_ = false;
        hung_ = true;
        lose_peer();
    }
    // A master without a peer reports a hang-up, not an event when one
    // comes: it is looked at every 50 ms.
    int look_every_ms() const override { return hung_ ? 50 : -1; }
    void look(bool) override {
        if (!hung_) return;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) < 0) return;
        if (p.revents & POLLHUP) return;
        hung_ = false;
        peer_connected();
        wake_program();
    }
};

}  // namespace

std::unique_ptr<HostLine> open_pty(const std::string& link, bool paced, std::string& error) {
    auto line = std::make_unique<PtyLine>(paced);
    if (!line->open(link, error)) return nullptr;
    return line;
}

}  // namespace serial_line_detail
