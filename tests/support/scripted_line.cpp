/*
 * Carries bytes between a test and the emulated UART through two queues: peer bytes wait in
 * incoming_ with their error bits, and transmitted ones gather in sent_. A hang-up empties the
 * first and stops both from growing, but leaves sent_ to be taken.
 */
#include "support/scripted_line.h"

#include <memory>

#include "pc/machine.h"

void ScriptedLine::peer_sends(const std::string& bytes, uint8_t errors) {
    for (char c : bytes) peer_sends_byte(static_cast<uint8_t>(c), errors);
}

void ScriptedLine::peer_sends_byte(uint8_t byte, uint8_t errors) {
    if (hung_up_) return;
    incoming_.emplace_back(byte, errors);
}

std::string ScriptedLine::take_sent() {
    std::string out;
    out.swap(sent_);
    return out;
}

void ScriptedLine::hang_up() {
    hung_up_ = true;
    modem_ = 0;
    incoming_.clear();
}

bool ScriptedLine::rx_pop(uint8_t& byte, uint8_t& errors) {
    if (incoming_.empty()) return false;
    byte = incoming_.front().first;
    errors = incoming_.front().second;
    incoming_.pop_front();
    return true;
}

size_t ScriptedLine::receive(uint8_t* bytes, uint8_t* errors, size_t n) {
    size_t k = 0;
    // Takes the error bits when the caller passes no errors array.
    uint8_t e;
    while (k < n && rx_pop(bytes[k], errors ? errors[k] : e)) ++k;
    peer_.took(k);
    return k;
}

void ScriptedLine::transmit(const uint8_t* bytes, size_t n) {
    // Told before the hang-up and room checks, so flow control sees even bytes that sent_ never
    // gets.
    peer_.sent(bytes, n);
    if (hung_up_) return;
    if (n > room_) n = room_;   // the UART never hands more than tx_room()
    // Room is used up, not refilled by take_sent(): 10 less 4 sent leaves 6 until set_tx_room().
    room_ -= n;
    sent_.append(reinterpret_cast<const char*>(bytes), n);
}

ScriptedLine* attach_scripted_line(int com, bool marks) {
    auto line = std::make_unique<ScriptedLine>();
    line->set_marks(marks);   // before the UART asks
    // Taken before the move empties line.
    ScriptedLine* raw = line.get();
    machine_attach_line(com, std::move(line));
    return raw;
}
