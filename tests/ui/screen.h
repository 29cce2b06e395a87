#pragma once
// Helpers the window system's tests share: a fresh machine and table, and
// reading the video array.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "pc/hw/video.h"
#include "pc/machine.h"
#include "support/helpers.h"
#include "ui/window.h"

constexpr uint16_t BLANK_CELL = 0x0720;

using Cells = std::map<std::pair<int, int>, uint16_t>;

inline uint16_t cell(uint8_t ch, uint8_t attr) { return static_cast<uint16_t>(ch | (attr << 8)); }

// Every cell that is not a blank in attribute 0x07.
inline Cells changed_cells() {
    Cells cells;
    for (int r = 0; r < VIDEO_ROWS; ++r)
        for (int c = 0; c < VIDEO_COLS; ++c)
            if (video_cell(r, c) != BLANK_CELL) cells[{r, c}] = video_cell(r, c);
    return cells;
}

inline void fill_screen(uint8_t ch, uint8_t attr) {
    for (int r = 0; r < VIDEO_ROWS; ++r) {
        bios_set_cursor(r, 0);
        bios_write_cells(ch, attr, VIDEO_COLS);
    }
}

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine_reset_for_test();
        ui_set_installer(nullptr);
        ui_init();
        video_clear();
    }
    void TearDown() override { ui_init(); }
};
