// The file in motion as a person follows it: one progress line rewritten in
// place, the file's outcome in its place when it ends, and the batch's
// closing line.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "serial/ring.h"
#include "ui/window.h"
#include "zmodem/zmodem.h"

namespace {

// snprintf whose cutting at the end of the line is meant.
__attribute__((format(printf, 3, 4))) void cut(char* out, size_t n, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(out, n, format, args);
    va_end(args);
}

constexpr int32_t DRAW_EVERY_MS = 250;
constexpr int32_t STOP_CHECK_EVERY_MS = 100;
constexpr int NAME_IN_PROGRESS = 24;
constexpr int NAME_AT_LEAST = 12;

// What a line may hold to be read whole: the Zmodem window's inside.
int line_width() {
    int w = win_table[WIN_ZMODEM].width;
    return w >= 20 && w <= 81 ? w : 78;
}

int length_of(const char* text) { return static_cast<int>(std::strlen(text)); }

// Units step by 1000, not 1024: 11520 bytes a second reads "11.5 kB/s".
void format_rate(char* out, size_t n, double bytes_per_s) {
    if (bytes_per_s < 1000)
        cut(out, n, "%.0f B/s", bytes_per_s);
    else if (bytes_per_s < 1e6)
        cut(out, n, "%.1f kB/s", bytes_per_s / 1e3);
    else
        cut(out, n, "%.1f MB/s", bytes_per_s / 1e6);
}

// 0.4 s, 12.0 s, 5:17, 1:02:03
void format_duration(char* out, size_t n, int64_t ms, bool tenths) {
    if (ms < 0) ms = 0;
    int64_t s = ms / 1000;
    // Below a minute the caller picks the form: 5000 ms is "5.0 s" with tenths and "0:05" without.
    if (tenths && s < 60)
        cut(out, n, "%.1f s", static_cast<double>(ms) / 1000.0);
    else if (s < 3600)
        cut(out, n, "%" PRId64 ":%02" PRId64, s / 60, s % 60);
    else
        cut(out, n, "%" PRId64 ":%02" PRId64 ":%02" PRId64, s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

// Each control byte becomes one '?', so the text keeps its length unless n cuts it. At most n - 1
// bytes are copied and the NUL follows; with n zero nothing is written, not even the NUL.
void mask_controls(char* out, size_t n, const char* text) {
    if (n == 0) return;
    size_t k = 0;
    for (; text[k] && k + 1 < n; ++k) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for less
        // than 0x20, turning accented letters into '?' too.
        unsigned char c = static_cast<unsigned char>(text[k]);
        out[k] = (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? '?' : static_cast<char>(c);
    }
    out[k] = '\0';
}

void name_tail(char* out, size_t n, const char* name, int room) {
    if (n == 0) return;
    int most = static_cast<int>(n) - 1;
    if (room > most) room = most;
    if (room < 4) room = 4;
    size_t len = std::strlen(name);
    if (len <= static_cast<size_t>(room) || most < 4)
        cut(out, n, "%s", name);
    else
        cut(out, n, "...%s", name + len - static_cast<size_t>(room - 3));
}

void zmodem_window_show_newest() {
    // The newest line is in view when the lines from the first visible one
    // on, that one with them, fill no more than the window's rows.
    const Window& win = win_table[WIN_ZMODEM];
    int shown = win_count_below(WIN_ZMODEM) + 1;
    int rows = win.height > 0 ? win.height : 1;
    if (shown > rows) win_scroll_down(WIN_ZMODEM, shown - rows);
    win_redraw(WIN_ZMODEM);
}

// The first call for a file adds a line to the window and later calls overwrite its text. If no
// buffer or line can be had, progress_item_ stays null and the next call tries again.
void FileTransfer::ProgressLine(char* text, bool final) {
    if (!progress_item_) {
        // The line keeps a pool buffer of its own for the file's life.
        char* own = line_buffer_get();
        if (!own) return;
        progress_item_ = win_add_line(WIN_ZMODEM, own, 0);
        if (!progress_item_) return;
    }
    // Copied through "%s" because the text holds percent signs and file names. The 82 counts the
    // NUL and matches the callers' text[82].
    cut(progress_item_->text, 82, "%s", text);
    zmodem_window_show_newest();
    // Forgetting the item leaves the outcome standing, and the next file gets a line of its own.
    if (final) progress_item_ = nullptr;
}

// A yes is kept until BeginBatch clears it, and stop_check is not called again meanwhile.
bool FileTransfer::AskStop() {
    if (stop_asked_) return true;
    if (!stop_check) return false;
    int32_t now = clock_ms();
    // -1 means not asked yet in this batch, so the first call asks at once.
    if (last_stop_check_ >= 0 && clock_since(last_stop_check_) < STOP_CHECK_EVERY_MS) return false;
    last_stop_check_ = now;
    if (stop_check()) stop_asked_ = true;
    return stop_asked_;
}

void FileTransfer::BeginBatch(bool sending) {
    sending_ = sending;
    tally = TransferTally{};
    stop_asked_ = false;
    last_stop_check_ = -1;
    file_begun_ = false;
    progress_item_ = nullptr;
    // No position reaches this value, so no progress look falls due between files.
    progress_due_ = INT64_MAX;
}

void FileTransfer::BeginFile(const char* name, int64_t length, int64_t from) {
    mask_controls(file_name_, sizeof file_name_, name);
    file_length_ = length;
    file_from_ = from;
    file_pos_ = from;
    file_begun_ = true;
    file_note[0] = '\0';
    file_start_ms_ = last_draw_ms_ = clock_ms();
    sample_count_ = 0;
    sample_next_ = 0;
    sample_ms_[0] = file_start_ms_;
    sample_pos_[0] = from;
    sample_count_ = 1;
    sample_next_ = 1;
    ++tally.files;
    // The ticks run without a line too: they are where a streaming file looks
    // at the stop check.
    progress_due_ = from + 1024;
    if (!show_progress) return;
    char text[82];
    FormatProgress(text, sizeof text, file_start_ms_);
    ProgressLine(text, false);
}

void FileTransfer::ProgressTick() {
    int32_t now = clock_ms();
    AskStop();
    if (clock_since(last_draw_ms_) >= DRAW_EVERY_MS) {
        last_draw_ms_ = now;
        sample_ms_[sample_next_] = now;
        sample_pos_[sample_next_] = file_pos_;
        sample_next_ = (sample_next_ + 1) % SAMPLES;
        if (sample_count_ < SAMPLES) ++sample_count_;
        if (show_progress) {
            char text[82];
            FormatProgress(text, sizeof text, now);
            ProgressLine(text, false);
        }
    }
    // Until the next look is due, a call is a compare: the next look at the
    // clock comes after about a twentieth of a second's worth of bytes at the
    // recent rate, whether or not this one drew, since a clock read runs the
    // machine's devices and would cost a fast line its speed once a block.
    int oldest = sample_count_ < SAMPLES ? 0 : sample_next_;
    int32_t span = clock_since(sample_ms_[oldest]);
    int64_t step = 1024;
    if (span > 0) {
        int64_t per_20th = (file_pos_ - sample_pos_[oldest]) * 50 / span;
        if (per_20th > step) step = per_20th;
    }
    progress_due_ = file_pos_ + step;
}

void FileTransfer::FormatProgress(char* out, size_t n, int32_t now) {
    (void)now;
    // The rate over the last few seconds: from the oldest sample kept.
    int oldest = sample_count_ < SAMPLES ? 0 : sample_next_;
    int32_t span = clock_since(sample_ms_[oldest]);
    double rate = span > 0 ? static_cast<double>(file_pos_ - sample_pos_[oldest]) * 1000.0 / span : 0.0;
    char rate_text[24] = "";
    if (span >= 500) format_rate(rate_text, sizeof rate_text, rate);
    char figures[96];
    if (file_length_ >= 0 && file_pos_ <= file_length_) {
        int pct = file_length_ > 0 ? static_cast<int>(file_pos_ * 100 / file_length_) : 100;
        char left[24] = "";
        if (rate > 0 && rate_text[0]) {
            char d[16];
            format_duration(d, sizeof d, static_cast<int64_t>((file_length_ - file_pos_) * 1000.0 / rate), false);
            cut(left, sizeof left, "  %s left", d);
        }
        cut(figures, sizeof figures, "  %" PRId64 " of %" PRId64 " (%d%%)%s%s%s", file_pos_, file_length_, pct,
            rate_text[0] ? "  " : "", rate_text, left);
    } else if (file_length_ >= 0) {
        cut(figures, sizeof figures, "  %" PRId64 " bytes (%" PRId64 " announced)%s%s", file_pos_, file_length_,
            rate_text[0] ? "  " : "", rate_text);
    } else {
        cut(figures, sizeof figures, "  %" PRId64 " bytes%s%s", file_pos_, rate_text[0] ? "  " : "", rate_text);
    }
    // The name keeps its place and its end; only figures that would pass the
    // window's edge take some of its room.
    int room = NAME_IN_PROGRESS;
    int over = room + length_of(figures) - line_width();
    if (over > 0) room = room - over > NAME_AT_LEAST ? room - over : NAME_AT_LEAST;
    char name[NAME_IN_PROGRESS + 1];
    name_tail(name, sizeof name, file_name_, room);
    cut(out, n, "%s%s", name, figures);
}

// Sets the name without starting a file, so that EndFile has it for skipped_name when BeginFile
// has not run.
void FileTransfer::NameFile(const char* name) { mask_controls(file_name_, sizeof file_name_, name); }

// A file's outcome in the window's width: `lead`, the name and `figures` on
// one line, and `more` after them when it fits; otherwise `more` goes on a
// second line, and a name too long for the first keeps its end.
void FileTransfer::Outcome(const char* lead, const char* figures, const char* more) {
    int width = line_width();
    char text[82];
    int fixed = length_of(lead) + length_of(figures);
    if (fixed + length_of(file_name_) + length_of(more) <= width) {
        cut(text, sizeof text, "%s%s%s%s", lead, file_name_, figures, more);
        ProgressLine(text, true);
        return;
    }
    char name[sizeof file_name_];
    int room = width - fixed;
    name_tail(name, sizeof name, file_name_, room > NAME_AT_LEAST ? room : NAME_AT_LEAST);
    cut(text, sizeof text, "%s%s%s", lead, name, figures);
    ProgressLine(text, true);
    if (!*more) return;
    while (*more == ',' || *more == ' ') ++more;
    char second[82];
    cut(second, sizeof second, "  %s", more);
    ProgressLine(second, true);
}

void FileTransfer::EndFile(FileEnd how, const char* why) {
    if (how == FILE_WHOLE) ++tally.whole;
    if (how == FILE_CANCELLED) tally.cancelled = true;
    if (how == FILE_SKIPPED && ++tally.skipped == 1)
        name_tail(tally.skipped_name, sizeof tally.skipped_name, file_name_, sizeof tally.skipped_name - 1);
    progress_due_ = INT64_MAX;
    if (!file_begun_) {
        // Refused or skipped before any byte moved: the caller has said why.
        ++tally.files;
        return;
    }
    file_begun_ = false;
    if (how != FILE_WHOLE && file_pos_ > 0) ++tally.parts;
    if (how == FILE_WHOLE) {
        int32_t ms = clock_since(file_start_ms_);
        int64_t moved = file_pos_ - file_from_;
        char took[16];
        char rate[24] = "";
        format_duration(took, sizeof took, ms, true);
        if (ms > 0) {
            char r[20];
            format_rate(r, sizeof r, static_cast<double>(moved) * 1000.0 / ms);
            cut(rate, sizeof rate, ", %s", r);
        }
        char note[48] = "";
        if (file_length_ >= 0 && file_pos_ != file_length_)
            cut(note, sizeof note, " (%" PRId64 " announced)", file_length_);
        else if (file_note[0])
            cut(note, sizeof note, " (%.40s)", file_note);
        char figures[64];
        cut(figures, sizeof figures, ": %" PRId64 " bytes in %s%s", file_pos_, took, rate);
        Outcome(sending_ ? "Sent " : "Received ", figures, note);
    } else {
        // A received file keeps what arrived: the line says how much of it.
        bool kept = !sending_;
        char at[48];
        if (sending_ && how == FILE_CANCELLED)
            // What had left when the user stopped it; the receiver may have less.
            cut(at, sizeof at, ", at most %" PRId64 " of %" PRId64 " bytes sent", file_pos_, file_length_);
        else if (file_length_ >= 0)
            cut(at, sizeof at, "%s %" PRId64 " of %" PRId64 " bytes", kept ? ", kept" : " at", file_pos_, file_length_);
        else
            cut(at, sizeof at, "%s %" PRId64 " bytes", kept ? ", kept" : " at", file_pos_);
        char figures[64];
        cut(figures, sizeof figures, ": %s", why ? why : "not whole");
        Outcome("", figures, at);
    }
}

const char* FileTransfer::ClosingLine() {
    const char* verb = sending_ ? "Send" : "Receive";
    const char* done = sending_ ? "sent" : "received";
    const TransferTally& t = tally;
    if (t.cancelled) {
        cut(closing_, sizeof closing_, "%s cancelled: %d of %d files %s", verb, t.whole, t.files, done);
    } else if (AllWhole()) {
        cut(closing_, sizeof closing_, "%s complete", verb);
    } else if (t.whole == 0 && t.skipped == 0 && t.parts == 0) {
        cut(closing_, sizeof closing_, "Nothing %s", done);
    } else if (sending_ && t.skipped >= 1 && t.whole + t.skipped == t.files) {
        char more[24] = "";
        if (t.skipped > 1) cut(more, sizeof more, " and %d more", t.skipped - 1);
        static const char lead[] = "Send incomplete: the receiver skipped ";
        char name[sizeof t.skipped_name];
        name_tail(name, sizeof name, t.skipped_name, line_width() - length_of(lead) - length_of(more));
        cut(closing_, sizeof closing_, "%s%s%s", lead, name, more);
    } else {
        cut(closing_, sizeof closing_, "%s incomplete: %d of %d files %s", verb, t.whole, t.files, done);
    }
    return closing_;
}
