#pragma once
// What the machine tells a program about the host end of its COM ports,
// which no PC could: what and where a port's host line is, one more try of
// a tcp: line that is not connected, and a rate or framing the host line
// refused. The program's one way to a port's host side; what the line's
// peer does (its carrier) it learns from the UART, as on a PC.
#include <cstdint>
#include <string>

class ComHost {
public:
    // One line for the user about COM1..COM4's host end (index 0..3): what it
    // is and where ("pty /dev/pts/4 (link /run/user/1000/mailterm-me-com1)",
    // "tcp 127.0.0.1:2323", "exec sz -b f"), or why there is none ("no line
    // (MAILTERM_COM1 is unset)", "tcp 127.0.0.1:2323: connection refused").
    virtual std::string line_text(int com) = 0;

    // A tcp: line that is not connected (refused at start, or its peer has
    // closed) is opened once more, with a new UART at the port: 1 when it is
    // connected now (the driver must open the port again), 0 when the try
    // failed (line_text says why), -1 when there was nothing to try.
    virtual int reconnect(int com) = 0;

    // Whether the host line behind the UART at `base` refused the rate or
    // framing last programmed (a tty whose settings call failed), which a
    // real 16550 cannot do; false without a UART there.
    virtual bool refused_settings(uint16_t base) = 0;

protected:
    ~ComHost() = default;
};

// The machine's COM ports (machine_lines.cpp).
ComHost& machine_com_host();
