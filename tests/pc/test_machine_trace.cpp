// The trace file a testing aid names: each line after the milliseconds since
// the first one and the process id, appended in order, there as soon as it
// is written (a process that dies leaves what it traced).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pc/machine_trace.h"
#include "support/temp_dir.h"

namespace {

TEST(MachineTrace, LinesGoToTheNamedFileWithTheirTimeAndProcess) {
    TempDir dir("machine-trace");
    std::string file = dir.str() + "/trace";
    {
        std::ofstream before(file);
        before << "kept\n";
    }
    ASSERT_EQ(setenv("MAILTERM_ZMODEM_TRACE", file.c_str(), 1), 0);
    ASSERT_TRUE(machine_trace_on());
    machine_trace("send sent hex ZRQINIT");
    machine_trace("recv nothing came for 100 ms");

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kept") << "the trace is appended to what the file held";
    const char* texts[] = {"send sent hex ZRQINIT", "recv nothing came for 100 ms"};
    long last_ms = 0;
    for (int i = 0; i < 2; ++i) {
        std::istringstream fields(lines[i + 1]);
        long ms = -1;
        int pid = -1;
        fields >> ms >> pid;
        std::string rest;
        std::getline(fields, rest);
        EXPECT_GE(ms, last_ms) << lines[i + 1];
        EXPECT_EQ(pid, static_cast<int>(getpid())) << lines[i + 1];
        EXPECT_EQ(rest, std::string(" ") + texts[i]);
        last_ms = ms;
    }
    unsetenv("MAILTERM_ZMODEM_TRACE");
}

}  // namespace
