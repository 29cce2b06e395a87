#pragma once
// What the display was last sent (display_diff.cpp, where terminal_flush
// lives): only the cells that changed since go to it.
class Display;

// The display the cells go to from now on, painted whole at the next flush;
// null sends them nowhere.
void display_diff_show_on(Display* display);
