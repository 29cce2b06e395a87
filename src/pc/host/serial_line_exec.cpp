// A command run by /bin/sh -c with its stdin and stdout on the line.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pc/host/serial_line_core.h"

namespace serial_line_detail {

namespace {

// The command's stdin and stdout are one end of a socket pair; the line
// holds the other. The command is its own process group, so that ending it
// ends what it started too.
class ExecLine final : public SocketLine {
public:
    ExecLine(bool paced, int fd, pid_t child) : SocketLine(paced), child_(child) {
        fd_ = fd;
        peer_connected();
    }
    ~ExecLine() override { close(); }

private:
    pid_t child_;

    // The socket first: the command sees end of file, then gets a moment to
    // end, then is asked, then made to.
    void close_host() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (child_ <= 0) return;
        for (int i = 0; i < 20 && child_ > 0; ++i) {
            reap();
            if (child_ > 0) usleep(10000);
        }
        if (child_ > 0) kill(-child_, SIGTERM);
        for (int i = 0; i < 100 && child_ > 0; ++i) {
            reap();
            if (child_ > 0) usleep(10000);
        }
        if (child_ > 0) {
            kill(-child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }
    void reap() {
        if (child_ > 0 && waitpid(child_, nullptr, WNOHANG) == child_) child_ = -1;
    }
    // A command whose output has ended is reaped once it exits.
    int look_every_ms() const override { return child_ > 0 && !read_open_ ? 100 : -1; }
    void look(bool) override {
        if (!read_open_) reap();
    }
};

}  // namespace

std::unique_ptr<HostLine> open_exec(const std::string& command, bool paced, std::string& error) {
    if (command.empty()) {
        error = "expected exec:COMMAND";
        return nullptr;
    }
    const char* named = std::getenv("MAILTERM_EXEC_STDERR");
    std::string err_path = named && *named ? named : "/dev/null";
    // Non-blocking, so that a fifo nobody reads is refused instead of holding
    // the start-up; the command then writes to it in blocking mode.
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    int fl = err_fd < 0 ? -1 : fcntl(err_fd, F_GETFL);
    if (fl < 0 || fcntl(err_fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        error = "cannot open " + err_path + ": " + errno_text(errno);
        if (err_fd >= 0) ::close(err_fd);
        return nullptr;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        error = "cannot make a socket pair: " + errno_text(errno);
        ::close(err_fd);
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error = "cannot start /bin/sh: " + errno_text(errno);
        ::close(sv[0]);
        ::close(sv[1]);
        ::close(err_fd);
        return nullptr;
    }
    if (pid == 0) {
        setpgid(0, 0);
        struct sigaction sa{};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaction(sig, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        dup2(err_fd, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    ::close(sv[1]);
    ::close(err_fd);
    set_nonblock(sv[0]);
    return std::make_unique<ExecLine>(paced, sv[0], pid);
}

}  // namespace serial_line_detail
