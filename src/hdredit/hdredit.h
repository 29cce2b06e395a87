#pragma once
// The header line editor of the "Edit Header" window, its one-line field
// window, and the small procedures of the text editor windows.
#include <cstdint>

#include "ui/window.h"

// Where the current line's value starts in edit_buffer (0: not a field line),
// and the largest line index Down may reach (0: not yet worked out).
extern uint16_t field_offset;
extern uint16_t field_last;

int16_t hdr_edit_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t field_edit_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t editor_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t editor_cursor_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);

// The date stamp "Mon Dec 21 2026 9:5:3" from the DOS date and time; buffer
// holds at least DATE_TEXT_SIZE bytes.
constexpr int DATE_TEXT_SIZE = 32;
void date_text(char* buffer);

ListItem* hdr_find_tag(int w, uint16_t tag);
int hdr_stamp_date(int w);
int hdr_is_field(int w);
int16_t hdr_value_offset(int w, const char* text, int n);
int16_t hdr_edit_length(const char* text, int n);
void hdr_move(int w, int index, int step);

// Titles, frames, lines and procedures of the text editor windows.
void hdredit_setup();

// Back to the start values.
void hdredit_init();
