#pragma once
// The two paths mailterm-zmodem runs on, for tests that run every transfer on
// both: its port on the host descriptors (the default) and the emulated PC's
// COM1 (--emulated). Without MAILTERM_DRIVE_C both store received files in
// the current folder.
#include <string>

struct ToolPath {
    const char* words;    // for case names
    const char* option;   // what goes before the command
};

constexpr ToolPath tool_paths[] = {
    {"on_the_host_descriptors", ""},
    {"through_the_emulated_pc", "--emulated"},
};

// The tool's command line on that path: TOOL [--emulated] ARGS.
inline std::string tool_command(const std::string& tool, const ToolPath& path, const std::string& args) {
    std::string c = tool;
    if (*path.option) c += std::string(" ") + path.option;
    return c + " " + args;
}

#include <ostream>
inline void PrintTo(const ToolPath& p, std::ostream* os) { *os << p.words; }
