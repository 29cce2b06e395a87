// How a COM port's host line is told to the user, in the line-state row.
#include "pc/machine_line_text.h"

#include "pc/backend/serial_line.h"

// "pty:LINK,paced" as the user reads it: the kind, then where it is.
std::string line_description(const std::string& value, const SerialLine* line) {
    std::string v = value;
    std::string paced;
    if (v.size() > 6 && v.compare(v.size() - 6, 6, ",paced") == 0) {
        v.resize(v.size() - 6);
        paced = ", paced";
    }
    std::string where = line ? line->host_path() : std::string();
    std::string text;
    if (v == "pty" || v.rfind("pty:", 0) == 0) {
        text = "pty";
        if (!where.empty()) text += " " + where;
        if (v.size() > 4) text += " (link " + v.substr(4) + ")";
    } else if (v.rfind("tcp:", 0) == 0) {
        text = "tcp " + v.substr(4);
    } else if (v.rfind("listen:", 0) == 0) {
        text = "listen " + (where.empty() ? v.substr(7) : where);
    } else if (v.rfind("exec:", 0) == 0) {
        text = "exec " + v.substr(5);
    } else if (v == "stdio") {
        text = "stdio";
    } else {
        text = "tty " + v;
    }
    return text + paced;
}

// The reason of a line that could not be opened, short: its last clause
// ("cannot connect to H:P: Connection refused" gives "connection refused").
std::string line_failure_reason(const std::string& error) {
    size_t colon = error.rfind(": ");
    std::string r = colon == std::string::npos ? error : error.substr(colon + 2);
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
    return r;
}
