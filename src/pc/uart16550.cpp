// The 16550A as plain state plus one function, update(), that derives IIR and
// the IRQ line from it after every register access and line event.
#include "pc/uart16550.h"

#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "pc/machine_internal.h"
#include "pc/pic8259.h"
#include "pc/serial_line.h"

namespace {

bool test_time = false;
uint64_t test_now_ns = 0;

uint64_t now_ns() {
    if (test_time) return test_now_ns;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr int FIFO_SIZE = 16;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;

// Where the last XON or XOFF of the n bytes at p is, or -1: XON 0x11 and
// XOFF 0x13 are the bytes that read 0x13 with bit 1 set. With SSE2 sixteen
// bytes a step from the end; a stream seldom has any.
int last_flow_byte(const uint8_t* p, int n) {
    int i = n;
#if defined(__SSE2__)
    const __m128i bit = _mm_set1_epi8(0x02);
    const __m128i xoff = _mm_set1_epi8(XOFF);
    for (; i >= 16; i -= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 16));
        int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, bit), xoff));
        if (hits) return i - 16 + 31 - __builtin_clz(static_cast<unsigned>(hits));
    }
#endif
    while (--i >= 0)
        if ((p[i] | 0x02) == XOFF) return i;
    return -1;
}

}  // namespace

void uart_use_test_time(bool on) {
    test_time = on;
    test_now_ns = 0;
}

void uart_advance_test_time(uint32_t microseconds) { test_now_ns += static_cast<uint64_t>(microseconds) * 1000u; }

struct Uart16550::Impl {
    Uart16550* owner = nullptr;
    int irq = 0;
    SerialLine* line = nullptr;
    bool paced = false;
    bool line_marks = true;   // the line brings error bits with its bytes

    // Registers.
    uint16_t divisor = 12;      // as a BIOS leaves the port: 9600 8N1
    uint8_t ier = 0;
    uint8_t lcr = UART_LCR_WLEN8;
    uint8_t mcr = 0;
    uint8_t scr = 0;
    uint8_t last_rx = 0;
    bool fifo_on = false;
    int trigger = 1;            // bytes that raise the data interrupt; 1 without the FIFO
    bool irq_gate = false;      // OUT2 set and not in loopback: the chip's interrupt reaches the 8259

    static constexpr int REFILLS = 8;
    int refills_left = 0;   // FIFO refills an LSR read may still bring before the next device run

    // Receiver: FIFO of bytes with their error bits (one cell without the FIFO).
    // Behind its cells, the stage: bytes of a line without marks taken early
    // for the refills an LSR read may still bring this device run, in the
    // line's order, so the bus's window runs on from the FIFO into them.
    static constexpr int STAGE = REFILLS * FIFO_SIZE;
    uint8_t rx_byte[FIFO_SIZE + STAGE] = {};
    int staged = 0;
    uint8_t rx_err[FIFO_SIZE] = {};
    unsigned rx_head = 0;
    int rx_count = 0;
    uint8_t lsr_err = 0;        // OE, PE, FE, BI as LSR shows them until read
    bool rx_err_maybe = false;  // a byte with an error may be in the FIFO
    bool timeout = false;       // character timeout indication

    // Transmitter: holding register / FIFO, and the shift register of a paced line.
    uint8_t tx_byte[FIFO_SIZE] = {};
    unsigned tx_head = 0;
    int tx_count = 0;
    bool tsr_busy = false;
    uint8_t tsr = 0;
    bool thre_pending = false;  // THR empty indication, cleared by an IIR read that shows it or a THR write

    // Modem status: input lines (upper nibble) and delta bits (lower nibble).
    uint8_t msr_lines = 0;
    uint8_t msr_delta = 0;

    // What the line was last told.
    uint16_t sent_divisor = 0;
    uint8_t sent_lcr = 0;
    bool params_sent = false;
    int sent_modem = -1;
    bool watching = false;

    bool xoff_sent = false;     // the program's last flow-control byte on the line was XOFF
    bool irq_level = false;     // the chip's interrupt output (after the OUT2 gate)
    // What the 8259 has been told. While the line is in service there, its
    // changes only decide whether it asks again after the EOI, so they are
    // held back (a transmitter streaming bytes drops and raises the line
    // once a byte) and told at the 8259's next sync, with the edge a drop
    // and a rise in between make.
    bool pic_level = false;
    bool held_back = false;
    bool fell = false;          // the line dropped while held back

    // Paced timing.
    uint64_t last_ns = 0;
    uint64_t rx_credit = 0;
    uint64_t rx_quiet = 0;
    uint64_t tx_credit = 0;

    int rx_capacity() const { return fifo_on ? FIFO_SIZE : 1; }
    int tx_capacity() const { return fifo_on ? FIFO_SIZE : 1; }
    bool pushed = false;    // characters handed to the line since it was last kicked

    // An unpaced line's cable: what the transmitter took at once, handed to
    // the host side in one call at the next device run or when it is full,
    // rather than one call per byte.
    // It never holds more than the host side had room for at the last look,
    // so a full line still leaves the bytes in the FIFO, as without it.
    static constexpr int CABLE = 256;
    uint8_t cable[CABLE] = {};
    int cable_count = 0;
    int cable_room = 0;   // cable_count may grow to this before the next look

    // Derived from the registers after every write through io_write, for the
    // per-byte register functions: one test each instead of several.
    bool thr_direct = false;   // THR goes straight to the cable: unpaced, no DLAB, no loopback, no break
    bool thri_armed = false;   // the THRE source reaches the 8259 (OUT2 and IER bit 1)
    uint8_t iir_fifo = 0;      // IIR's FIFO bits

    void refresh_fast() {
        thr_direct = !paced && !(lcr & UART_LCR_DLAB) && !loop() && !(lcr & UART_LCR_SBC);
        thri_armed = irq_gate && (ier & UART_IER_THRI);
        iir_fifo = fifo_on ? UART_IIR_FIFO_ENABLED : 0;
    }

    // The bus's windows (see IoWindow). Receive: RBR takes the FIFO's next
    // bytes in order, LSR reads data ready meanwhile; open only while such
    // reads change nothing but the FIFO's count: an unpaced line, no DLAB, no
    // error bits shown or in the FIFO, and an IRQ line that is low or in
    // service at the 8259 (its changes held back until the next sync anyway).
    // Transmit, inside the interrupt service of a streaming sender: THR
    // writes go into the cable's room, IIR shows THRE once after each. Every
    // other entry into the chip settles them first.
    IoWindow rx_window;
    IoWindow tx_window;
    uint8_t* rx_window_from = nullptr;   // where the open receive window started
    bool windows_open = false;

    void open_rx_window() {
        if (rx_count <= 0 || paced || !fifo_on || (lcr & UART_LCR_DLAB) || lsr_err || rx_err_maybe) return;
        if (irq_level && !held_back) {
            if (!pic_line_in_service(irq)) return;
            held_back = true;   // as the line's next change would find it
        }
        unsigned run = std::min(static_cast<unsigned>(rx_count), static_cast<unsigned>(FIFO_SIZE) - rx_head);
        rx_window_from = rx_byte + rx_head;
        rx_window.next = rx_window_from;
        rx_window.end = rx_window_from + run;
        rx_window.more = rx_window.end;
        rx_window.piece = FIFO_SIZE;
        // A FIFO that ends at its last cell runs on into the stage, topped
        // up from the line, as far as the refills left allow.
        if (rx_head + static_cast<unsigned>(rx_count) == FIFO_SIZE && may_refill_plain()) {
            int want = refills_left * FIFO_SIZE;
            if (staged < want)
                staged += static_cast<int>(line->rx_take(rx_byte + FIFO_SIZE + staged, nullptr,
                                                         static_cast<size_t>(want - staged)));
            rx_window.more = rx_byte + FIFO_SIZE + std::min(staged, want);
        }
        uint8_t v = UART_LSR_DR;
        if (tx_count == 0) v |= tsr_busy ? UART_LSR_THRE : UART_LSR_THRE | UART_LSR_TEMT;
        rx_window.status = v;
        windows_open = true;
    }

    // After an IIR read that showed THRE with nothing above it: each byte
    // written then only refills THR at once and shows THRE again, and the
    // line's drops and rises are held back while it is in service. A
    // modem-status source would hold the line up between them: no window.
    void open_tx_window() {
        if (!held_back || !thr_direct || tx_count != 0 || !(ier & UART_IER_THRI) || ((ier & UART_IER_MSI) && msr_delta))
            return;
        if (cable_count >= cable_room) return;
        tx_window.next = cable + cable_count;
        tx_window.end = cable + cable_room;
        tx_window.status = static_cast<uint8_t>(UART_IIR_THRI | iir_fifo);
        tx_window.armed = false;
        windows_open = true;
    }

    // What the bus did through the windows, as RBR reads, THR writes and IIR
    // reads. It leaves the IRQ line to the caller: every register function
    // and device run updates it where its own work can change it, and the
    // 8259's sync does before it tells the 8259.
    __attribute__((noinline)) void settle() {
        windows_open = false;
        if (rx_window_from) {
            uint8_t* next = rx_window.next;
            uint8_t* end = rx_window.end;
            uint8_t* more = rx_window.more;
            unsigned used = static_cast<unsigned>(next - rx_window_from);
            rx_window_from = nullptr;
            rx_window.next = nullptr;
            rx_window.end = nullptr;
            rx_window.more = nullptr;
            if (used > 0) {
                last_rx = next[-1];
                timeout = false;
            }
            uint8_t* fifo_end = rx_byte + FIFO_SIZE;
            if (end > fifo_end) {
                // LSR reads let pieces of the stage in: the FIFO holds what
                // is left of the last, at the end of its cells, and the rest
                // stays staged behind them.
                int pieces = static_cast<int>((end - fifo_end + FIFO_SIZE - 1) / FIFO_SIZE);
                int in_fifo = static_cast<int>(end - next);
                int left = static_cast<int>(more - end);
                std::memmove(fifo_end - in_fifo, next, static_cast<size_t>(in_fifo));
                std::memmove(fifo_end, end, static_cast<size_t>(left));
                rx_head = static_cast<unsigned>(FIFO_SIZE - in_fifo) % FIFO_SIZE;
                rx_count = in_fifo;
                staged = left;
                refills_left -= pieces;
                rx_quiet = 0;
                machine_note_activity();
            } else if (used > 0) {
                rx_head = (rx_head + used) % FIFO_SIZE;
                rx_count -= static_cast<int>(used);
            }
        }
        if (tx_window.end) {
            uint8_t* from = cable + cable_count;
            int written = static_cast<int>(tx_window.next - from);
            tx_window.next = nullptr;
            tx_window.end = nullptr;
            if (written > 0) {
                // The last flow-control byte among them says whether the program holds the peer.
                int at = last_flow_byte(from, written);
                if (at >= 0) note_flow(from[at]);
                cable_count += written;
                pushed = true;
            }
            thre_pending = tx_window.armed;   // written since the last IIR read
            tx_window.armed = false;
        }
    }

    void enter() {
        if (__builtin_expect(windows_open, 0)) settle();
    }

    bool loop() const { return mcr & UART_MCR_LOOP; }

    uint64_t char_ns() const {
        int bits = 1 + 5 + (lcr & 0x03) + ((lcr & UART_LCR_PARITY) ? 1 : 0) + ((lcr & UART_LCR_STOP) ? 2 : 1);
        uint64_t d = divisor ? divisor : 65536u;
        return static_cast<uint64_t>(bits) * d * 1000000000u / 115200u;
    }

    uint8_t compute_iir() const {
        uint8_t id = UART_IIR_NO_INT;
        if ((ier & UART_IER_RLSI) && lsr_err)
            id = UART_IIR_RLSI;
        else if ((ier & UART_IER_RDI) && rx_count > 0 && rx_count >= (fifo_on ? trigger : 1))
            id = UART_IIR_RDI;
        else if ((ier & UART_IER_RDI) && fifo_on && timeout && rx_count > 0)
            id = UART_IIR_RX_TIMEOUT;
        else if ((ier & UART_IER_THRI) && thre_pending)
            id = UART_IIR_THRI;
        else if ((ier & UART_IER_MSI) && msr_delta)
            id = UART_IIR_MSI;
        return static_cast<uint8_t>(id | (fifo_on ? UART_IIR_FIFO_ENABLED : 0));
    }

    // Runs after every register access, so it only asks whether any enabled
    // source is active, the transmitter's first (a stream of THR writes asks
    // that most); compute_iir() ranks the sources when IIR is read.
    void update() {
        // OUT2 drives the PC's IRQ buffer; in loopback its pin is inactive.
        unsigned enabled = irq_gate ? ier : 0u;
        bool level = ((enabled & UART_IER_THRI) && thre_pending) ||
                     ((enabled & UART_IER_RDI) && rx_count > 0 && (rx_count >= trigger || timeout)) ||
                     ((enabled & UART_IER_RLSI) && lsr_err) || ((enabled & UART_IER_MSI) && msr_delta);
        set_level(level);
    }

    void set_level(bool level) {
        if (level == irq_level) return;
        irq_level = level;
        // Held back already: the line is still in service (the 8259's sync
        // would have told it and ended the holding).
        if (held_back) {
            if (!level) fell = true;
            return;
        }
        look_at_pic();
    }

    __attribute__((noinline)) void look_at_pic() {
        if (pic_line_in_service(irq)) {
            held_back = true;
            if (!irq_level) fell = true;
            return;
        }
        tell_pic();
    }

    void tell_pic() {
        if (held_back) {
            held_back = false;
            if (fell && pic_level && irq_level) {   // dropped and rose again: a new edge
                pic_level = false;
                pic_lower(irq);
            }
            fell = false;
        }
        if (irq_level == pic_level) return;
        pic_level = irq_level;
        if (pic_level)
            pic_raise(irq);
        else
            pic_lower(irq);
    }

    void flush_params() {
        if (lcr & UART_LCR_DLAB) return;
        uint8_t l = static_cast<uint8_t>(lcr & ~UART_LCR_DLAB);
        if (params_sent && sent_divisor == divisor && sent_lcr == l) return;
        params_sent = true;
        sent_divisor = divisor;
        sent_lcr = l;
        line->set_params(divisor, l);
    }

    void flush_modem() {
        int m = loop() ? 0 : (mcr & (UART_MCR_DTR | UART_MCR_RTS));
        if (m == sent_modem) return;
        sent_modem = m;
        line->set_modem(m & UART_MCR_DTR, m & UART_MCR_RTS);
    }

    void set_msr_lines(uint8_t lines) {
        lines &= 0xF0;
        uint8_t changed = lines ^ msr_lines;
        if (!changed) return;
        if (changed & UART_MSR_CTS) msr_delta |= UART_MSR_DCTS;
        if (changed & UART_MSR_DSR) msr_delta |= UART_MSR_DDSR;
        if (changed & UART_MSR_DCD) msr_delta |= UART_MSR_DDCD;
        if ((msr_lines & UART_MSR_RI) && !(lines & UART_MSR_RI)) msr_delta |= UART_MSR_TERI;
        msr_lines = lines;
        machine_note_activity();
    }

    uint8_t loop_lines() const {
        uint8_t v = 0;
        if (mcr & UART_MCR_RTS) v |= UART_MSR_CTS;
        if (mcr & UART_MCR_DTR) v |= UART_MSR_DSR;
        if (mcr & UART_MCR_OUT1) v |= UART_MSR_RI;
        if (mcr & UART_MCR_OUT2) v |= UART_MSR_DCD;
        return v;
    }

    // A character completes reception.
    void receive(uint8_t byte, uint8_t errors) {
        errors &= UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;
        if (errors) rx_err_maybe = true;
        rx_quiet = 0;
        if (rx_count >= rx_capacity()) {
            lsr_err |= UART_LSR_OE;
            if (!fifo_on) {           // without the FIFO the new character overwrites the old
                rx_byte[rx_head] = byte;
                rx_err[rx_head] = errors;
                lsr_err |= errors;
            }
            return;
        }
        unsigned at = (rx_head + static_cast<unsigned>(rx_count)) % FIFO_SIZE;
        rx_byte[at] = byte;
        rx_err[at] = errors;
        if (rx_count++ == 0) lsr_err |= errors;   // errors show when the byte is at the top
    }

    // Up to n bytes of a line without marks into FIFO cells: the staged ones first.
    size_t take_plain(uint8_t* to, size_t n) {
        size_t k = 0;
        if (staged > 0) {
            k = std::min(n, static_cast<size_t>(staged));
            std::memcpy(to, rx_byte + FIFO_SIZE, k);
            staged -= static_cast<int>(k);
            if (staged > 0) std::memmove(rx_byte + FIFO_SIZE, rx_byte + FIFO_SIZE + k, static_cast<size_t>(staged));
            if (k == n) return k;
        }
        return k + line->rx_take(to + k, nullptr, n - k);
    }

    // Bytes from the line complete reception in the FIFO's cells at `at`, as
    // receive() each; the line writes them there itself.
    size_t receive_from_line(unsigned at, size_t n) {
        size_t k;
        if (line_marks) {
            k = line->rx_take(rx_byte + at, rx_err + at, n);
            uint8_t any = 0;
            for (size_t i = 0; i < k; ++i) any |= rx_err[at + i] &= UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;
            if (any) rx_err_maybe = true;
        } else {
            // Such a line never brings an error, so the cells' marks are clear
            // already: only a line that marks errors writes them here, and
            // loopback's bytes come clean.
            k = take_plain(rx_byte + at, n);
        }
        if (k == 0) return 0;
        if (rx_count == 0) lsr_err |= rx_err[rx_head];   // errors show when the byte is at the top
        rx_count += static_cast<int>(k);
        rx_quiet = 0;
        return k;
    }

    // A character leaves the transmitter onto the wire.
    void transmit(uint8_t byte) {
        if (loop()) {
            receive(byte, 0);
            return;
        }
        if (lcr & UART_LCR_SBC) return;           // the line is held at space: the character is lost
        note_flow(byte);
        line->tx_push(byte);
        pushed = true;
    }

    void note_flow(uint8_t byte) {
        if ((byte | 0x02) == XOFF) xoff_sent = byte == XOFF;   // XON 0x11 or XOFF 0x13
    }

    // Hands the cable's bytes to the host side and looks at its room again;
    // true when the cable may take a byte.
    // Out of line: once per cable-full, it must not weigh on the per-byte path.
    __attribute__((noinline)) bool flush_cable() {
        if (cable_count > 0) {
            size_t took = line->tx_push_block(cable, static_cast<size_t>(cable_count));
            if (took > 0 && took < static_cast<size_t>(cable_count))
                std::memmove(cable, cable + took, static_cast<size_t>(cable_count) - took);
            cable_count -= static_cast<int>(took);
        }
        size_t room = line->tx_room();
        size_t space = static_cast<size_t>(CABLE - cable_count);
        cable_room = cable_count + static_cast<int>(room < space ? room : space);
        return cable_count < cable_room;
    }

    bool to_cable(uint8_t byte) {
        if (cable_count >= cable_room && !flush_cable()) return false;
        cable[cable_count++] = byte;
        note_flow(byte);
        pushed = true;
        return true;
    }

    // An unpaced transmitter: the byte leaves at once unless the host side is full.
    bool transmit_now(uint8_t byte) {
        if (loop() || (lcr & UART_LCR_SBC)) {
            transmit(byte);
            return true;
        }
        return to_cable(byte);
    }

    // The program holds the peer: no byte enters an unpaced receiver.
    bool holding_peer() const {
        return xoff_sent || !(mcr & UART_MCR_RTS) || !(mcr & UART_MCR_DTR);
    }

    uint8_t read_rbr() {
        if (rx_count == 0) return last_rx;
        last_rx = rx_byte[rx_head];
        rx_head = (rx_head + 1) % FIFO_SIZE;
        --rx_count;
        if (rx_err_maybe && rx_count > 0) lsr_err |= rx_err[rx_head];
        timeout = false;
        if (paced) rx_quiet = 0;   // only a paced line times characters
        return last_rx;
    }

    uint8_t read_lsr() {
        uint8_t v = static_cast<uint8_t>(lsr_err | (rx_count > 0 ? UART_LSR_DR : 0));
        if (tx_count == 0) v |= tsr_busy ? UART_LSR_THRE : UART_LSR_THRE | UART_LSR_TEMT;
        // The FIFO is searched only while a byte with an error may be in it:
        // LSR is read after every byte, so a clean stream must cost nothing.
        if (fifo_on && rx_err_maybe) {
            bool any = false;
            for (int i = 0; i < rx_count && !any; ++i) any = rx_err[(rx_head + static_cast<unsigned>(i)) % FIFO_SIZE] != 0;
            if (any)
                v |= UART_LSR_FIFOE;
            else
                rx_err_maybe = false;
        }
        lsr_err = 0;
        return v;
    }

    void write_thr(uint8_t byte) {
        if (paced) {
            if (!tsr_busy && tx_count == 0) {
                tsr = byte;
                tsr_busy = true;
                tx_credit = 0;
                thre_pending = true;           // THR moved to the shift register at once
                return;
            }
        } else if (tx_count == 0 && transmit_now(byte)) {
            thre_pending = true;               // taken at once: THR is empty again
            return;
        }
        thre_pending = false;
        if (tx_count >= tx_capacity()) return; // overwritten holding register / full FIFO: lost
        tx_byte[(tx_head + static_cast<unsigned>(tx_count)) % FIFO_SIZE] = byte;
        ++tx_count;
    }

    uint8_t tx_pop() {
        uint8_t b = tx_byte[tx_head];
        tx_head = (tx_head + 1) % FIFO_SIZE;
        if (--tx_count == 0) thre_pending = true;
        return b;
    }

    void write_fcr(uint8_t v) {
        bool on = v & UART_FCR_ENABLE_FIFO;
        int tx_before = tx_count;
        if (on != fifo_on) {
            rx_count = 0;
            tx_count = 0;
            timeout = false;
        }
        fifo_on = on;
        if (on) {
            if (v & UART_FCR_CLEAR_RCVR) {
                rx_count = 0;
                timeout = false;
            }
            if (v & UART_FCR_CLEAR_XMIT) tx_count = 0;
            static constexpr int levels[4] = {1, 4, 8, 14};
            trigger = levels[(v & UART_FCR_TRIGGER_MASK) >> 6];
        } else {
            trigger = 1;
        }
        if (tx_before > 0 && tx_count == 0) thre_pending = true;
    }

    void write_ier(uint8_t v) {
        uint8_t old = ier;
        ier = v & 0x0F;
        // Enabling the THR interrupt while THR is empty interrupts at once.
        if (!(old & UART_IER_THRI) && (ier & UART_IER_THRI) && tx_count == 0) thre_pending = true;
        bool watch = ier & UART_IER_MSI;
        if (watch != watching) {
            watching = watch;
            line->watch_modem(watch);
        }
    }

    void write_mcr(uint8_t v) {
        mcr = v & 0x1F;
        irq_gate = (mcr & UART_MCR_OUT2) && !loop();
        flush_modem();
        set_msr_lines(loop() ? loop_lines() : line->modem_status());
    }

    void service_unpaced() {
        if (loop() || (lcr & UART_LCR_SBC)) {
            while (tx_count > 0 && line->tx_room() > 0) transmit(tx_pop());
        } else {
            // First what went out before the FIFO's bytes; a receiver that
            // sends nothing asks the line for nothing.
            if (cable_count > 0)
                flush_cable();
            else
                cable_room = 0;   // the next byte takes a fresh look at the host side's room
            if (tx_count > 0) {
                while (tx_count > 0 && to_cable(tx_byte[tx_head])) tx_pop();
                flush_cable();
            }
        }
        take_from_line();
        refills_left = fifo_on ? REFILLS : 0;
        // A host line is faster than any character time: bytes below the
        // trigger level time out at once.
        if (fifo_on && rx_count > 0 && rx_count < trigger) timeout = true;
    }

    // Fills the FIFO's room from the line, unless the program holds the peer.
    size_t take_from_line() {
        if (holding_peer() || rx_count >= rx_capacity()) return 0;
        if (rx_count == 0) rx_head = 0;   // an empty FIFO fills from its first cell, in one piece
        size_t got = 0;
        for (int piece = 0; piece < 2 && rx_count < rx_capacity(); ++piece) {
            unsigned at = (rx_head + static_cast<unsigned>(rx_count)) % FIFO_SIZE;
            size_t room = static_cast<size_t>(rx_capacity() - rx_count);
            size_t run = room < FIFO_SIZE - at ? room : FIFO_SIZE - at;
            size_t k = receive_from_line(at, run);
            got += k;
            if (k < run) break;
        }
        // A byte taken from the line is a device event: a program polling
        // the clock meanwhile is busy, not idle.
        if (got) machine_note_activity();
        return got;
    }

    // Whether an LSR read that finds the FIFO empty may bring the next one
    // (refill() below), and whether it would come from a line without marks
    // the way the stage takes it.
    bool may_refill() const { return refills_left > 0 && !loop() && tx_count == 0; }
    bool may_refill_plain() const { return may_refill() && !line_marks && !holding_peer(); }

    // The line goes on delivering while the interrupt service drains the
    // FIFO: an LSR read that finds the FIFO empty lets the next bytes in, up
    // to REFILLS more FIFOs a device run. The bound keeps one pass of the
    // service short and the receive queue inside its flow-control margin
    // (768 + 16 + 8 x 16 < 1023).
    // While the transmitter is backed up (its FIFO holds bytes the host side
    // has no room for), an XOFF the program sends could wait there: the line
    // then keeps to one FIFO a device run.
    // Only ever asked with the FIFO empty.
    __attribute__((noinline)) void refill() {
        if (!may_refill()) return;
        bool plain = may_refill_plain();
        --refills_left;
        size_t got;
        if (plain) {
            // A stream's common case, take_from_line's work without its
            // cases: the FIFO fills from its first cell in one piece, and a
            // line without error marks leaves its cells' marks clear.
            got = take_plain(rx_byte, FIFO_SIZE);
            if (got > 0) {
                rx_head = 0;
                rx_count = static_cast<int>(got);
                rx_quiet = 0;
                machine_note_activity();
            }
        } else {
            got = take_from_line();
        }
        if (got == 0) refills_left = 0;   // the line has nothing: ask again at the next run
        else update();
    }

    void service_paced() {
        uint64_t now = now_ns();
        uint64_t elapsed = now - last_ns;
        last_ns = now;
        uint64_t ct = char_ns();

        // Transmitter: one character per character time.
        tx_credit += elapsed;
        while (tsr_busy && tx_credit >= ct) {
            if (!loop() && !(lcr & UART_LCR_SBC) && line->tx_room() == 0) break;
            tx_credit -= ct;
            transmit(tsr);
            tsr_busy = false;
            if (tx_count > 0) {
                tsr = tx_pop();
                tsr_busy = true;
            }
        }
        if (!tsr_busy) tx_credit = 0;

        rx_quiet += elapsed;   // receive() and RBR reads restart it
        // Receiver: bytes arrive at the line rate whether or not the program keeps up.
        if (!loop()) {
            rx_credit += elapsed;
            int moved = 0;
            uint8_t byte, errors;
            while (rx_credit >= ct && moved < 4096 && line->rx_ready() > 0 && line->rx_pop(byte, errors)) {
                rx_credit -= ct;
                receive(byte, errors);
                ++moved;
            }
            if (moved) machine_note_activity();
            if (line->rx_ready() == 0) rx_credit = std::min(rx_credit, ct);
        }
        // Four character times without a byte received or read: time out.
        if (fifo_on && rx_count > 0 && rx_quiet >= 4 * ct) timeout = true;
    }
};

Uart16550::Uart16550(int irq, SerialLine* line) : irq_(irq), line_(line), impl_(new Impl) {
    impl_->owner = this;
    impl_->irq = irq;
    impl_->line = line;
    impl_->paced = line->paced();
    impl_->line_marks = line->marks_errors();
    impl_->last_ns = now_ns();
    impl_->thre_pending = false;
    impl_->flush_params();
    impl_->flush_modem();
    impl_->msr_lines = static_cast<uint8_t>(line->modem_status() & 0xF0);
    impl_->refresh_fast();
    impl_->update();
}

Uart16550::~Uart16550() {
    flush_line();
    if (impl_->pic_level) pic_lower(irq_);
    delete impl_;
}

// The registers the interrupt service and the drivers touch for every byte
// have functions of their own on the bus: no dispatch on the offset.
namespace {

Uart16550::Impl& impl_of(void* context) { return *static_cast<Uart16550::Impl*>(context); }

// A read only ever clears interrupt sources, so the IRQ line needs a look only
// while it is high, and after an RBR read only while the received data could
// have stopped holding it (fewer bytes than the trigger level); the one
// exception is the next byte's error bits showing in LSR, which only a byte
// with errors can bring. Each function does the common case itself and leaves
// the rest to the register's general path.
__attribute__((noinline)) uint8_t read_data_slow(Uart16550::Impl& u, uint16_t offset) {
    if (u.lcr & UART_LCR_DLAB) return u.owner->io_read(offset);
    uint8_t v = u.read_rbr();
    u.update();
    return v;
}

uint8_t read_data(void* context, uint16_t offset) {
    Uart16550::Impl& u = impl_of(context);
    u.enter();
    if (__builtin_expect((u.lcr & UART_LCR_DLAB) || u.rx_err_maybe || u.rx_count == 0, 0))
        return read_data_slow(u, offset);
    uint8_t v = u.read_rbr();
    if (u.irq_level && u.rx_count < u.trigger) u.update();
    u.open_rx_window();
    return v;
}

__attribute__((noinline)) uint8_t read_line_status_slow(Uart16550::Impl& u) {
    bool errors_shown = u.lsr_err != 0;
    uint8_t v = u.read_lsr();
    if (errors_shown && u.irq_level) u.update();   // only the error bits it clears can change the line
    return v;
}

uint8_t read_line_status(void* context, uint16_t) {
    Uart16550::Impl& u = impl_of(context);
    u.enter();
    if (u.rx_count == 0 && u.refills_left > 0) u.refill();
    if (__builtin_expect(u.lsr_err || u.rx_err_maybe, 0)) return read_line_status_slow(u);
    uint8_t v = u.read_lsr();   // no error bits to show or clear: the line stays as it is
    u.open_rx_window();
    return v;
}

__attribute__((noinline)) uint8_t read_iir_slow(Uart16550::Impl& u) {
    uint8_t v = u.compute_iir();
    if ((v & 0x0F) == UART_IIR_THRI) {
        u.thre_pending = false;
        // THRE was the highest enabled source: only a modem-status change can
        // still hold the line.
        if (u.irq_level) u.set_level(u.irq_gate && (u.ier & UART_IER_MSI) && u.msr_delta);
    } else if (u.irq_level) {
        u.update();
    }
    return v;
}

uint8_t read_iir(void* context, uint16_t) {
    Uart16550::Impl& u = impl_of(context);
    u.enter();
    // THRE with no line status or received data above it: a sending program's stream.
    if (__builtin_expect(u.thre_pending && (u.ier & UART_IER_THRI) && !u.lsr_err && u.rx_count == 0, 1)) {
        u.thre_pending = false;
        if (u.irq_level) u.set_level(u.irq_gate && (u.ier & UART_IER_MSI) && u.msr_delta);
        u.open_tx_window();
        return static_cast<uint8_t>(UART_IIR_THRI | u.iir_fifo);
    }
    return read_iir_slow(u);
}

__attribute__((noinline)) void write_data_slow(Uart16550::Impl& u, uint16_t offset, uint8_t value) {
    if (u.lcr & UART_LCR_DLAB) return u.owner->io_write(offset, value);
    u.write_thr(value);
    u.update();
}

// An unpaced transmitter with nothing queued hands the byte to the line at
// once and THR is empty again: that only adds the THRE source.
void write_data(void* context, uint16_t offset, uint8_t value) {
    Uart16550::Impl& u = impl_of(context);
    u.enter();
    if (__builtin_expect(!u.thr_direct || u.tx_count != 0 || u.cable_count >= u.cable_room, 0))
        return write_data_slow(u, offset, value);
    u.to_cable(value);
    u.thre_pending = true;
    if (!u.irq_level && u.thri_armed) u.set_level(true);
}

}  // namespace

IoReadFunction Uart16550::read_function(uint16_t offset) {
    switch (offset) {
    case UART_RX: return read_data;
    case UART_IIR: return read_iir;
    case UART_LSR: return read_line_status;
    default: return nullptr;
    }
}

IoWriteFunction Uart16550::write_function(uint16_t offset) { return offset == UART_TX ? write_data : nullptr; }

void* Uart16550::io_context() { return impl_; }

IoWindowUse Uart16550::window(uint16_t offset) {
    switch (offset) {
    case UART_RX: return {&impl_->rx_window, IoWindowRead::DATA, &impl_->tx_window};
    case UART_IIR: return {&impl_->tx_window, IoWindowRead::FLAG, nullptr};
    case UART_LSR: return {&impl_->rx_window, IoWindowRead::STATUS, nullptr};
    default: return {};
    }
}

uint8_t Uart16550::io_read(uint16_t offset) {
    Impl& u = *impl_;
    u.enter();
    uint8_t v = 0xFF;
    bool dlab = u.lcr & UART_LCR_DLAB;
    switch (offset) {
    case 0: v = dlab ? static_cast<uint8_t>(u.divisor & 0xFF) : u.read_rbr(); break;
    case 1: v = dlab ? static_cast<uint8_t>(u.divisor >> 8) : u.ier; break;
    case 2:
        v = u.compute_iir();
        if ((v & 0x0F) == UART_IIR_THRI) u.thre_pending = false;
        break;
    case 3: v = u.lcr; break;
    case 4: v = u.mcr; break;
    case 5:
        if (u.rx_count == 0 && u.refills_left > 0) u.refill();
        v = u.read_lsr();
        break;
    case 6:
        if (!u.loop()) u.set_msr_lines(u.line->modem_status());
        v = static_cast<uint8_t>(u.msr_lines | u.msr_delta);
        u.msr_delta = 0;
        break;
    case 7: v = u.scr; break;
    default: break;
    }
    u.update();
    return v;
}

void Uart16550::io_write(uint16_t offset, uint8_t value) {
    Impl& u = *impl_;
    u.enter();
    bool dlab = u.lcr & UART_LCR_DLAB;
    switch (offset) {
    case 0:
        if (dlab)
            u.divisor = static_cast<uint16_t>((u.divisor & 0xFF00) | value);
        else
            u.write_thr(value);
        break;
    case 1:
        if (dlab)
            u.divisor = static_cast<uint16_t>((u.divisor & 0x00FF) | (value << 8));
        else
            u.write_ier(value);
        break;
    case 2: u.write_fcr(value); break;
    case 3:
        u.lcr = value;
        u.flush_params();
        break;
    case 4: u.write_mcr(value); break;
    case 7: u.scr = value; break;
    default: break;   // LSR and MSR are read-only
    }
    u.refresh_fast();
    u.update();
}

bool Uart16550::paced_busy() const {
    const Impl& u = *impl_;
    return u.paced && (u.tsr_busy || u.tx_count > 0 || u.line->rx_ready() > 0);
}

void Uart16550::sync_pic() {
    Impl& u = *impl_;
    if (u.windows_open) {
        u.settle();
        u.update();
    }
    u.tell_pic();
}

void Uart16550::flush_line() {
    Impl& u = *impl_;
    u.enter();
    if (u.cable_count > 0) u.flush_cable();
    if (u.pushed) {
        u.pushed = false;
        u.line->tx_kick();
        machine_note_activity();   // as in service(): a program sending is busy
    }
}

void Uart16550::service() {
    Impl& u = *impl_;
    u.enter();
    if (!u.loop()) u.set_msr_lines(u.line->modem_status());
    if (u.paced)
        u.service_paced();
    else
        u.service_unpaced();
    u.update();
    if (u.pushed) {
        // Characters sent are a device event too, also onto a line whose peer
        // has gone: a program streaming them is busy, not idle.
        u.pushed = false;
        u.line->tx_kick();
        machine_note_activity();
    }
}
