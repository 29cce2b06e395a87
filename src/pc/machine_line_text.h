#pragma once
// How a COM port's host line is told to the user (machine_line_text.cpp).
#include <string>

class SerialLine;

// MAILTERM_COMn's value as the user reads it, the kind first, then where the
// line is: "pty /dev/pts/4 (link L)", "tcp H:P", "exec sz -b f", "…, paced".
// `line` is the open line, null when it could not be opened.
std::string line_description(const std::string& value, const SerialLine* line);
// The reason a line could not be opened, short: its last clause
// ("cannot connect to H:P: Connection refused" gives "connection refused").
std::string line_failure_reason(const std::string& error);
