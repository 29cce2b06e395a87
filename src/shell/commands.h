#pragma once
// The shell's command windows: the Email body window that opens the others,
// the Mail Header, Help, pop-up and Modem commands windows, the ZMODEM window
// with file transfer and line settings, and the menu window it uses.
#include <cstdint>

#include "ui/window.h"

class RS232;

// Up to 16 file names for the sender and a terminating null entry.
extern char* send_list[17];

// Menu tables: the title, the rows, a null entry.
extern const char* const task_menu[6];
extern const char* const baud_menu[11];
extern const char* const parity_menu[7];
extern const char* const word_length_menu[6];
extern const char* const stop_bits_menu[4];

// Help memory: the window that had the focus when Help opened, 0 when closed.
extern int16_t help_return;
// Menu memory: the requesting window (-1 when idle) and its reply message.
extern int16_t menu_requester;
extern uint16_t menu_reply;

int16_t body_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t header_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t help_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t popup_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t modem_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t zmodem_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t menu_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);

// The port the line-setting menus talk to (the program's port unless a test
// puts another there).
extern RS232* commands_port;

// A modem-status event noted by zmodem_proc inside the interrupt service and
// not shown yet. The ZMODEM window shows it as one line the next time it
// handles a command in the main program.
bool modem_status_pending();
void show_modem_status();

// Puts the titles and procedures of the windows into the window table and the
// command windows' memories back at their start values. The shell's start-up
// initialiser runs it before the main function, and the window system runs it
// again after every reset of the table.
void commands_install();
