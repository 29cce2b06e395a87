// How the program ends when it cannot go on as usual: a terminating signal
// while the program thread is held in a host call that never returns, and
// memory running out inside the C++ runtime. Each case runs in a child
// process, as the real program would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "pc/machine.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace {

struct Child {
    pid_t pid = -1;
    int status = 0;
    std::string err;   // what the child wrote on stderr
};

// Runs `body` in a child with the machine started as the program starts it
// (headless), stderr into a pipe; gives up on it after a minute.
Child run_child(void (*body)(int ready_fd), int signal_after_ready = 0) {
    Child c;
    int err_pipe[2], ready_pipe[2];
    if (pipe(err_pipe) != 0 || pipe(ready_pipe) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(ready_pipe[0]);
        MachineOptions o;
        o.from_environment = false;
        o.screen = "none";
        if (!machine_start(o)) _exit(3);
        body(ready_pipe[1]);
        _exit(4);
    }
    close(err_pipe[1]);
    close(ready_pipe[1]);
    char b;
    if (read(ready_pipe[0], &b, 1) == 1 && signal_after_ready) kill(c.pid, signal_after_ready);
    close(ready_pipe[0]);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 600; ++i) {
        char buffer[256];
        ssize_t n;
        while ((n = read(err_pipe[0], buffer, sizeof buffer)) > 0) c.err.append(buffer, static_cast<size_t>(n));
        if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
            close(err_pipe[0]);
            return c;
        }
        usleep(100000);
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &c.status, 0);
    close(err_pipe[0]);
    c.err += "(still running after a minute: killed)";
    return c;
}

// The fifo's folder is made by the test process before it forks, and removed
// when that process ends (a child ends by a signal or _exit, never by exit).
const std::string& fifo_path() {
    static TempDir dir("mt-ends");
    static std::string path = [] {
        std::string p = (dir / "fifo").string();
        mkfifo(p.c_str(), 0600);
        return p;
    }();
    return path;
}

// Opens, for reading, a fifo nobody ever writes: the open never returns.
void block_in_open(int ready_fd) {
    std::string path = fifo_path();
    ssize_t w = write(ready_fd, "r", 1);
    (void)w;
    int fd = open(path.c_str(), O_RDONLY);
    close(fd);
}

class HeldSignal : public ::testing::TestWithParam<int> {};

TEST_P(HeldSignal, EndsTheProcessByThatSignal) {
    ASSERT_FALSE(fifo_path().empty());
    Child c = run_child(block_in_open, GetParam());
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(WIFSIGNALED(c.status)) << "status " << c.status << " " << c.err;
    EXPECT_EQ(WTERMSIG(c.status), GetParam()) << c.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& i) { return std::string(sigabbrev_np(i.param)); });

void allocate_too_much(int ready_fd) {
    ssize_t w = write(ready_fd, "r", 1);
    (void)w;
    // More than any host has: the runtime cannot give it.
    void* p = ::operator new(static_cast<std::size_t>(1) << 60);
    _exit(p ? 5 : 6);
}

TEST(NoMemory, TheRuntimeRunningOutEndsWith255AndALine) {
    if (SANITIZED_BUILD) GTEST_SKIP() << "the sanitizer's allocator ends the process itself";
    Child c = run_child(allocate_too_much);
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(WIFEXITED(c.status)) << "status " << c.status << " " << c.err;
    EXPECT_EQ(WEXITSTATUS(c.status), 255) << c.err;
    EXPECT_NE(c.err.find(": out of memory\n"), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("bad_alloc"), std::string::npos) << c.err;
}

}  // namespace
