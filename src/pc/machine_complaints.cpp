// The complaints about the environment, told once: at once without a
// screen, else once the terminal is back.
#include "pc/machine_complaints.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The complaints of the start, and whether a screen hid them from the user.
// While the screen is being set up they are held: written at once as well,
// they would stand above the screen and come again at the end.
std::vector<std::string>& complaints = *new std::vector<std::string>;
bool screen_covers = false;
bool screen_coming = false;

void write_complaints() {
    for (const std::string& text : complaints) std::fprintf(stderr, "mailterm: %s\n", text.c_str());
}

}  // namespace

void machine_complain(const std::string& text) {
    complaints.push_back(text);
    if (!screen_coming && !screen_covers) std::fprintf(stderr, "mailterm: %s\n", text.c_str());
}

void machine_withdraw_complaint(const std::string& text) { std::erase(complaints, text); }

void machine_complaints_clear() {
    complaints.clear();
    screen_covers = false;
    screen_coming = false;
}

void machine_complaints_hold() { screen_coming = true; }

void machine_complaints_covered(bool covered) {
    screen_coming = false;
    screen_covers = covered;
    if (!covered) write_complaints();
}

void machine_complaints_retell() {
    if (screen_covers) write_complaints();
    machine_complaints_clear();
}
