// What a document may cost: the window lines one load adds are bounded by the
// document's size, and a load that runs out of memory stops with a line and
// leaves the program able to go on.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mail_fixture.h"
#include "support/helpers.h"

namespace {

using Lines = std::vector<std::string>;

// Runs `body` in a child process and gives back its exit status (-1 when it
// did not exit normally).
template <class Body>
int in_child(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        int result = 20;
        try {
            result = body();
        } catch (...) {
            result = 21;   // an exception escaped: the fault this guards against
        }
        _exit(result);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long virtual_size_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

TEST_F(MailTest, ADocumentOfLineEndsOnlyIsCutAtItsAllowanceWithALine) {
    const size_t size = 3u << 20;
    write("crs.qlh", "From: many\r\r" + std::string(size, '\r'));
    load_mail("c:\\crs.qlh");
    std::vector<ListItem*> body = items(WIN_BODY);
    const size_t allowance = MAIL_LINES_BASE + (size + 12) / MAIL_BYTES_PER_LINE;
    ASSERT_FALSE(body.empty());
    // The header's line takes one of the allowance; the note comes last.
    EXPECT_EQ(body.size(), allowance);
    EXPECT_EQ(shown(WIN_BODY).back(), MAIL_NOTE_TOO_MANY_LINES);
    EXPECT_EQ(texts(WIN_SOURCE), Lines{"many"});
    for (size_t i = 0; i + 1 < body.size(); ++i)
        if (body[i]->text[0] != '\0') {
            ADD_FAILURE() << "line " << i << " is not empty";
            break;
        }
    // A document of ordinary lines of the same size is shown whole.
    std::string ordinary = "From: few\r\r";
    while (ordinary.size() < size) ordinary += "an ordinary line of text, as mail has it\r";
    write("ordinary.qlh", ordinary);
    load_mail("c:\\ordinary.qlh");
    Lines shown_lines = shown(WIN_BODY);
    EXPECT_NE(shown_lines.back(), MAIL_NOTE_TOO_MANY_LINES);
    EXPECT_EQ(shown_lines.size(), static_cast<size_t>(std::count(ordinary.begin(), ordinary.end(), '\r')) - 2 + 1);
}

TEST_F(MailTest, ADocumentOfLineEndsOnlyCostsASmallMultipleOfItsSize) {
    if (SANITIZED_BUILD) GTEST_SKIP() << "the sanitizer's own memory is counted in the process's";
    write("crs.qlh", std::string(3u << 20, '\r'));
    int status = in_child([] {
        load_mail("c:\\crs.qlh");
        long kib = peak_rss_kib();
        std::printf("peak %ld KiB\n", kib);
        std::fflush(stdout);
        return kib < 64 * 1024 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "a 3 MiB document of line ends costs 64 MiB or more";
}

TEST_F(MailTest, ALoadUnderAMemoryLimitStopsWithALineAndTheNextLoadWorks) {
    if (SANITIZED_BUILD) GTEST_SKIP() << "the sanitizer reserves more address space than any limit leaves";
    std::string big = "From: big\r\r";
    while (big.size() < (8u << 20)) big += "line " + std::to_string(big.size()) + "\r";
    write("big.qlh", big);
    write("small.qlh", "From: small\r\rsmall body\r");
    int status = in_child([] {
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(virtual_size_bytes() + (16l << 20));
        if (setrlimit(RLIMIT_AS, &tight) != 0) return 10;
        load_mail("c:\\big.qlh");
        setrlimit(RLIMIT_AS, &saved);
        Lines got = shown(WIN_BODY);
        if (got.size() < 2) return 11;
        if (got.back() != MAIL_NOTE_NO_MEMORY) return 12;
        if (got.front() != "line 11") return 13;
        // Memory back: another document loads whole.
        mail_init();
        ui_init();
        load_mail("c:\\small.qlh");
        if (shown(WIN_BODY) != Lines{"small body", ""}) return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
