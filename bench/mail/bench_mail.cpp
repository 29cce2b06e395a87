// The mail loader on a 4 MiB document of mail-like text: a large header with
// folded lines, then a body of short, long, quoted and empty lines. Prints the
// load rate from disk and from the block cache (wall and CPU time), the peak
// memory, and the time wc -l takes on the same file as a floor. With "crs" the
// document is line ends only, the costliest kind per byte.
//   bench_mail [MiB] [rounds] [text|crs]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mail/mail.h"
#include "pc/dos/dos.h"
#include "pc/machine.h"
#include "ui/window.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const words[] = {"the", "meeting", "is", "moved", "to", "Thursday", "please", "bring", "your",
                             "notes", "and", "the", "report", "from", "last", "week;", "thanks,", "regards",
                             "serial", "line", "19200", "baud", "transfer", "finished", "attached", "file"};

// Whole words are added until the text reaches length, so it never falls short and may run up to
// nine characters over: one character below the limit, two spaces and an eight-letter word still
// fit. One separator draw in 17 gives a double space.
std::string sentence(std::mt19937& r, size_t length) {
    std::string s;
    while (s.size() < length) {
        if (!s.empty()) s += (r() % 17 == 0) ? "  " : " ";
        s += words[r() % (sizeof words / sizeof *words)];
    }
    return s;
}

// The fixed seed makes each run with the same size load the same bytes, so figures from different
// runs can be compared.
std::string make_document(size_t size) {
    std::mt19937 r(20261222);
    std::string doc;
    doc += "From: Ann Example <ann@example.org>\r\n";
    doc += "To: Bob Example <bob@example.org>\r\n";
    doc += "Date: Tue, 22 Dec 2026 09:00:00 +0000\r\n";
    doc += "Subject: " + sentence(r, 60) + "\r\n";
    doc += "Message-ID: <20261222090000.1234@example.org>\r\n";
    doc += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n";
    for (int i = 0; i < 400; ++i) {
        doc += "Received: from relay" + std::to_string(i) + ".example.net (relay" + std::to_string(i) +
               ".example.net [192.0.2." + std::to_string(i % 250) + "]) by mx.example.org with ESMTP id " +
               std::to_string(100000 + i) + "; Tue, 22 Dec 2026 08:59:" + std::to_string(10 + i % 50) + " +0000\r\n";
    }
    // The empty line ends the header; what follows is body.
    doc += "\r\n";
    while (doc.size() < size) {
        // Of ten draws, one gives an empty line, one a quoted line, one a tabbed line asked to be
        // 200 to 499 characters long, and seven an ordinary line of 20 to 74.
        switch (r() % 10) {
            case 0: doc += "\r\n"; break;
            case 1: doc += "> " + sentence(r, 40 + r() % 30) + "\r\n"; break;
            case 2: doc += "\t" + sentence(r, 200 + r() % 300) + "\r\n"; break;
            default: doc += sentence(r, 20 + r() % 55) + "\r\n"; break;
        }
    }
    // The last line usually overshoots, so it is cut, perhaps in mid-word, to give exactly the
    // size asked for.
    doc.resize(size);
    return doc;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so a baseline must be
// read before the work it is compared with.
long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Takes a copy, so sorting leaves the caller's order alone. v must not be empty; with an even
// count the upper middle value is returned, the third of four.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Covers this process's threads but not its children, which is why the wc row has no CPU figure.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts from first_visible to the end of the list; lines ahead of it are left out.
size_t lines_in(int w) {
    size_t n = 0;
    for (ListItem* p = win_table[w].first_visible; p; p = p->next) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::string kind = argc > 3 ? argv[3] : "text";
    if (mib == 0 || rounds <= 0 || (kind != "text" && kind != "crs")) {
        std::fprintf(stderr, "usage: bench_mail [MiB] [rounds] [text|crs]\n");
        return 2;
    }
    char pattern[] = "/tmp/mt-bench-mail-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string dir = pattern, path = dir + "/doc.qlh";
    // The shift turns MiB into bytes: 4 becomes 4194304. The crs document holds carriage returns
    // without line feeds.
    std::string doc = kind == "crs" ? std::string(mib << 20, '\r') : make_document(mib << 20);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(doc.data(), 1, doc.size(), f) != doc.size()) return 1;
    std::fclose(f);

    machine_reset_for_test();
    dos_map_drive(2, dir);
    // Read once doc is built, so the benchmark's own copy of the document is in both memory
    // figures.
    long base_kib = peak_kib();

    std::vector<double> cold, warm, wc, cold_cpu, warm_cpu;
    size_t header_lines = 0, body_lines = 0;
    for (int i = 0; i < rounds; ++i) {
        ui_init();
        mail_init();   // a fresh file list: the first load reads the disk
        auto start = Clock::now();
        double cpu = cpu_seconds();
        load_mail("c:\\doc.qlh");
        cold.push_back(seconds_since(start));
        cold_cpu.push_back(cpu_seconds() - cpu);
        start = Clock::now();
        cpu = cpu_seconds();
        load_mail("c:\\doc.qlh");   // served from the block cache
        warm.push_back(seconds_since(start));
        warm_cpu.push_back(cpu_seconds() - cpu);
        // Counted outside the timed spans; each round loads the same document, so the last counts
        // stand for them all.
        header_lines = lines_in(WIN_HEADER);
        body_lines = lines_in(WIN_BODY);

        std::string command = "wc -l " + path + " >/dev/null";
        start = Clock::now();
        if (std::system(command.c_str()) != 0) return 1;
        wc.push_back(seconds_since(start));
    }
    long peak = peak_kib();
    // Rates use decimal megabytes: 4 MiB counts as 4.19 MB.
    double mb = static_cast<double>(doc.size()) / 1e6;

    std::printf("One %s document of %zu MiB (%zu header and %zu body window lines), median of %d rounds.\n\n",
                kind == "crs" ? "line-ends-only" : "text", mib, header_lines, body_lines, rounds);
    std::printf("| run | seconds | CPU seconds | MB/s | against wc -l |\n|---|---|---|---|---|\n");
    std::printf("| load from disk | %.4f | %.4f | %.1f | %.1fx |\n", median(cold), median(cold_cpu), mb / median(cold),
                median(cold) / median(wc));
    std::printf("| load from the block cache | %.4f | %.4f | %.1f | %.1fx |\n", median(warm), median(warm_cpu),
                mb / median(warm), median(warm) / median(wc));
    std::printf("| wc -l (process start included) | %.4f | - | %.1f | 1.0x |\n", median(wc), mb / median(wc));
    std::printf("\nPeak memory: %ld KiB (%ld KiB before the first load; the document is %zu KiB).\n", peak, base_kib,
                doc.size() / 1024);

    mail_init();
    // The file goes first because rmdir removes only an empty folder.
    std::remove(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
