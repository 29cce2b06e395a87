#pragma once
// The unpaced lines' flow-control policy (the host lines and the test lines
// share it).
#include <cstddef>
#include <cstdint>
#include <cstring>

// The peer of an unpaced line, as the program's flow control governs it.
// The host queue holds what the peer sent long ago; a real peer would have
// stopped when the program sent XOFF or dropped RTS or DTR, and would have
// sent only so much between two looks of the program. So the line lets in
// nothing while the program holds the peer, and otherwise at most BURST
// bytes a device run: the FIFO the run fills and as many again as the
// interrupt service's LSR reads bring, a bound that keeps one pass of the
// service short. While the line has no room for what the program sends (an
// XOFF could be waiting in the UART), one FIFO's worth a run.
class UnpacedPeer {
public:
    static constexpr size_t FIFO = 16;
    static constexpr size_t BURST = FIFO * 9;

    // Of `held` bytes, how many the peer has sent by now.
    size_t allowance(size_t held) const {
        if (holding_) return 0;
        return held < left_ ? held : left_;
    }
    void took(size_t n) { left_ = n < left_ ? left_ - n : 0; }
    // The program's bytes on their way to the peer: its last XON or XOFF counts.
    void sent(const uint8_t* bytes, size_t n) {
        auto at = [&](int c) { return reinterpret_cast<uintptr_t>(memrchr(bytes, c, n)); };
        uintptr_t off = at(0x13), on = at(0x11);
        if (off | on) xoff_ = off > on;
        held_changed();
    }
    void modem(bool dtr, bool rts) {
        dtr_ = dtr;
        rts_ = rts;
        held_changed();
    }
    void next_run(bool backed_up) { left_ = backed_up ? FIFO : BURST; }
    bool holding() const { return holding_; }

private:
    // Kept where its inputs change: the allowance is asked once a FIFO.
    void held_changed() { holding_ = xoff_ || !dtr_ || !rts_; }

    size_t left_ = BURST;
    bool xoff_ = false;
    bool dtr_ = false;
    bool rts_ = false;
    bool holding_ = true;
};
