#pragma once
// The shell's globals: the one serial port, the one ZMODEM engine, the fixed
// path buffers, and the start-up that brings them into service.
#include <cstdint>

class PC8250;
class Zmodem;

// The program's port object, built by a start-up initialiser before main runs
// and destroyed by the exit procedure (its destructor closes the port).
extern PC8250& serial_port;
// The transfer engine, created on the heap at start-up; null until then.
extern Zmodem* zmodem;

// Fixed paths, each a 64-character buffer.
extern char intro_document[64];     // "c:\Korvane\HowTo\HowTo0.qlh"
extern char mail_directory[64];     // "c:\Korvane\Mails"
extern char receive_directory[64];  // ".\Received"
extern char server_directory[64];   // ".\Server"
extern char base_directory[64];     // "c:\Korvane"
extern const char settings_file[];  // "Quilbex.ini"

// The build's entry of port_index_table (0..3 for COM1..COM4).
extern const int build_port_entry;

// The program after the machine is up: options, port, engine, disk, windows,
// introductory document, main loop. Returns -1 only for an unrecognised option.
int shell_main(int argc, char** argv);
