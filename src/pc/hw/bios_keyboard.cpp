// The BIOS keyboard buffer and its services (interrupt 16h): 64 keys, a key
// that finds the buffer full is dropped as a PC drops it.
#include "pc/hw/keyboard.h"

#include "pc/hw/cpu.h"

namespace {

constexpr size_t BUFFER_SIZE = 64;
BiosKey buffer[BUFFER_SIZE];
size_t head = 0, tail = 0;   // head == tail: empty
uint8_t last_flags = 0;
uint32_t keys_taken = 0;

}  // namespace

uint32_t keyboard_events() { return keys_taken; }

bool keyboard_has_key() { return head != tail; }

void keyboard_push(uint16_t code, uint8_t flags) {
    size_t next = (tail + 1) % BUFFER_SIZE;
    if (next == head) return;  // full: the PC beeps and drops the key
    buffer[tail] = BiosKey{code, flags};
    tail = next;
    ++keys_taken;
}

bool bios_key_ready() {
    // The devices' run reads the terminal now and then; the screen is left
    // to its own refresh.
    cpu_service();
    return keyboard_has_key();
}

uint16_t keyboard_take() {
    BiosKey k = buffer[head];
    head = (head + 1) % BUFFER_SIZE;
    last_flags = k.flags;
    return k.code;
}

uint8_t bios_shift_flags() {
    cpu_service();
    return last_flags;
}

void keyboard_init() {
    head = tail = 0;
    last_flags = 0;
}
