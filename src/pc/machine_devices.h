#pragma once
// What a device run does (machine_devices.cpp): the cpu's device hook.

// Services every COM line; on every 32nd run reads the terminal's input,
// refreshes the screen once 30 ms have passed, and acts on a pending
// terminating signal.
void machine_device_hook();
// No run yet, the screen not refreshed (a fresh machine).
void machine_devices_reset();
