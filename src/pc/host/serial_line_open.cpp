// A MAILTERM_COMn value: which kind of line it names, opened and started.
#include <string>

#include "pc/host/serial_line_core.h"

using namespace serial_line_detail;

namespace {
// Searching backwards from position 0 can match only at the start of s, so a mismatch does not
// scan the rest.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
}  // namespace

std::unique_ptr<SerialLine> serial_line_open(const std::string& value, std::string& error) {
    std::string s = value;
    bool paced = false;
    static const std::string suffix = ",paced";
    // The suffix comes off before the kind is looked at, so it works with each of them:
    // "pty,paced" leaves "pty" and sets paced. An exec command ending in ",paced" loses that
    // ending too.
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
        paced = true;
        s.erase(s.size() - suffix.size());
    }
    std::unique_ptr<HostLine> line;
    if (s.empty()) {
        error = "empty line value";
        return nullptr;
    } else if (s == "pty") {
        line = open_pty("", paced, error);
    } else if (starts_with(s, "pty:")) {
        // "pty:" alone is four characters. Without this check open_pty would get an empty link,
        // which it takes as no link wanted.
        if (s.size() == 4) {
            error = "expected pty:LINK";
            return nullptr;
        }
        line = open_pty(s.substr(4), paced, error);
    } else if (starts_with(s, "tcp:")) {
        line = open_tcp(s.substr(4), paced, error);
    } else if (starts_with(s, "listen:")) {
        line = open_listen(s.substr(7), paced, error);
    } else if (starts_with(s, "exec:")) {
        line = open_exec(s.substr(5), paced, error);
    } else if (s == "stdio") {
        line = open_stdio(paced);
    } else if (s[0] == '/' || starts_with(s, "./") || starts_with(s, "../")) {
        line = open_tty(s, paced, error);
    } else {
        error = "not a device path nor pty, pty:LINK, tcp:HOST:PORT, listen:[ADDR:]PORT, exec:COMMAND or stdio";
        return nullptr;
    }
    // The pty, tcp, listen and exec openers have put their reason in error by now; start() is
    // called only on a line that opened.
    if (!line) return nullptr;
    line->start();
    return line;
}
