// The termios a line's rate and framing stand for, and the standard speeds.
#include "pc/host/line_termios.h"

#include <cstdlib>

namespace {

struct Speed {
    uint32_t rate;
    speed_t code;
};

constexpr Speed SPEEDS[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},     {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

}  // namespace

// Equal distances keep the earlier, slower entry, as only a strictly smaller one replaces it:
// 14400 lies 4800 from both 9600 and 19200 and gives B9600. Rates outside the table get its
// nearest end.
speed_t line_speed(uint32_t rate) {
    const Speed* best = &SPEEDS[0];
    for (const Speed& s : SPEEDS) {
        uint32_t d = s.rate > rate ? s.rate - rate : rate - s.rate;
        uint32_t b = best->rate > rate ? best->rate - rate : rate - best->rate;
        if (d < b) best = &s;
    }
    return best->code;
}

// Gives 0 for a code outside the table, B0 included.
uint32_t line_speed_rate(speed_t speed) {
    for (const Speed& s : SPEEDS)
        if (s.code == speed) return s.rate;
    return 0;
}

termios line_termios(const termios& base, const LineParams& settings, bool marks) {
    termios t = base;
    cfmakeraw(&t);
    // cfmakeraw does not clear IGNPAR, INPCK, IXOFF or IXANY, so base's values would otherwise
    // carry over.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | IXON | IXOFF | IXANY);
    bool parity = settings.parity != LineParity::none;
    if (marks) {
        // With IGNBRK and BRKINT clear, a break now reads as FF 00 00 and a received FF as FF FF.
        t.c_iflag |= PARMRK;
        if (parity) t.c_iflag |= INPCK;
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
#ifdef CMSPAR
    t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    static constexpr tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
    // Data bits 5 to 8 become index 0 to 3; the mask keeps other values inside the array.
    t.c_cflag |= sizes[(settings.data_bits - 5) & 3] | CREAD | CLOCAL;
    if (settings.two_stop) t.c_cflag |= CSTOPB;
    if (parity) {
        t.c_cflag |= PARENB;
        if (settings.parity == LineParity::mark || settings.parity == LineParity::space) {
#ifdef CMSPAR
            // Stick parity: PARODD chooses mark.
            t.c_cflag |= CMSPAR;
            if (settings.parity == LineParity::mark) t.c_cflag |= PARODD;
#endif
        } else if (settings.parity == LineParity::odd) {
            t.c_cflag |= PARODD;
        }
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // Divisor 12 gives 9600; a zero divisor leaves base's speeds in place.
    uint32_t rate = settings.divisor ? 115200u / settings.divisor : 0;
    if (rate > 0) {
        speed_t s = line_speed(rate);
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
    }
    return t;
}
