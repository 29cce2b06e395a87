// The receiver: invitations, the file header, the data frames acknowledged as
// their ends ask, the files stored under c:\Korvane\Mails\Received, and the
// closing ZFIN exchange.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "serial/ring.h"
#include "ui/window.h"
#include "zmodem/partials.h"
#include "zmodem/zmodem.h"

namespace {

constexpr int32_t WRITE_TIMEOUT = 30000;
constexpr int MAX_ERRORS = 20;
constexpr int FLOODS_PER_REQUEST = 3;
// A ZEOF past what is stored, read after our position request: the
// sender's answer to that request follows it within a round trip of an idle
// line, or it never saw the request and waits.
constexpr int32_t EOF_ANSWER_MS = 500;
// How far back a frame may start and still be taken, its stored part dropped.
constexpr int32_t MAX_OVERLAP = 32768;
constexpr size_t MAX_BASE_NAME = 125;   // ".\" + name + NUL fit local_name

// The engine whose received file is open, so that an exit of the program
// (a hang-up, SIGTERM) still notes what that file holds.
Zmodem* receiving = nullptr;
// The folder's lock is held here: an exit in its middle (a signal acted on
// at a DOS call) leaves the record as it is rather than wait for itself.
bool record_busy = false;

struct RecordBusy {
    RecordBusy() { record_busy = true; }
    ~RecordBusy() { record_busy = false; }
};

void close_at_exit() {
    if (receiving) receiving->CloseAtExit();
}

void watch_exit(Zmodem* z) {
    static bool registered = false;
    if (!registered) registered = std::atexit(close_at_exit) == 0;
    receiving = z;
}

// One read-modify-write of the current folder's record, under its lock.
RecordResult update_record(const std::function<void(PartialRecord&)>& change) {
    if (record_busy) return RECORD_LOCKED;
    RecordBusy busy;
    RecordLock lock;
    if (!lock.held()) return RECORD_LOCKED;
    PartialRecord record;
    if (record.load() == RECORD_FOREIGN) return RECORD_NOT_OURS;
    change(record);
    return record.save() ? RECORD_DONE : RECORD_FAILED;
}

}  // namespace

Zmodem::~Zmodem() {
    if (receiving == this) receiving = nullptr;
}

void Zmodem::CloseAtExit() {
    if (!file) return;
    closing_at_exit_ = true;
    CloseReceived(true);
}

int16_t Zmodem::Receive(char**) {
    carrier_seen = port->carrier() == 1;
    tx_held = 0;
    halted = HALT_NONE;
    record_reported_ = false;
    position_asked = false;
    gap_ms_ = 0;
    stalled_ = 0;
    BeginBatch(false);
    Status("Trying to wakeup sender");
    int16_t r = TryReceive();
    if (r == 0) {
        Status("Try later, sender doesn't answer");
        win_redraw(WIN_ZMODEM);
        return 0;
    }
    if (r == ZCOMPL) return 0;
    if (r == ZFILE && ReceiveFiles() == 0) return 0;
    // Stopped between files: no file line said so.
    if (halted == HALT_USER && !tally.cancelled) {
        tally.cancelled = true;
        Status("Cancelled by the user");
    }
    SendAbort();
    ClosePartial();
    return -1;
}

int16_t Zmodem::TryReceive() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        PutHeaderPos(0);
        tx_header[ZF0] = CANFC32 | CANBRK | CANOVIO | CANFDX;
        SendHexHeader(invite_type, tx_header);
        if (invite_type == ZSKIP) invite_type = ZRINIT;
        bool next_try = false;
        bool header_damaged = false;
        // One invitation's answer: headers that lead nowhere, or a trickle,
        // end it by this deadline as a silence does.
        Bound bound(this, AnswerTime());
        // A sender that keeps sending headers that lead nowhere gets the
        // next invitation after a while, as a silent one does.
        for (int headers = 0; !next_try && headers < MAX_ERRORS; ++headers) {
            int16_t h = ReadHeader(rx_header);
            switch (h) {
            case ZFILE: {
                invite_type = ZRINIT;
                file_options = rx_header[ZF0];
                int16_t r = ReadData(buffer, 1024);
                if (r == GOT_ZCRCW) return ZFILE;
                header_damaged = true;
                SendHexHeader(ZNAK, tx_header);
                break;
            }
            case ZSINIT: {
                // A garbled sequence does not replace the one in force.
                uint8_t kept[sizeof attention];
                std::memcpy(kept, attention, sizeof attention);
                int16_t r = ReadData(attention, 32);
                if (r == GOT_ZCRCW) {
                    if (rx_count < sizeof attention) attention[rx_count] = 0;
                    PutHeaderPos(1);
                    SendHexHeader(ZACK, tx_header);
                } else {
                    std::memcpy(attention, kept, sizeof attention);
                    SendHexHeader(ZNAK, tx_header);
                }
                break;
            }
            case ZCOMPL:
                break;
            case ZFIN:
                if (header_damaged) Status("The sender ended before its file header came through whole");
                else tally.peer_finished = true;
                AckZFIN();
                return ZCOMPL;
            case ZCAN:
                Status("The sender cancelled");
                return ERROR;
            default:
                if (Halted()) {
                    if (halted == HALT_PEER_GONE) Status("Carrier lost");
                    return ERROR;
                }
                if (tx_held) return ERROR;
                next_try = true;
                break;
            }
        }
    }
    return 0;
}

int16_t Zmodem::ReceiveFiles() {
    for (;;) {
        int16_t r = ReceiveSingleFile();
        if (r == ZEOF || r == ZSKIP) {
            int16_t t = TryReceive();
            if (t == ZFILE) continue;
            if (t == ZCOMPL) return 0;
            return ERROR;
        }
        return ERROR;
    }
}

int16_t Zmodem::WriteReceived(const uint8_t* data, uint16_t n) {
    if (n == 0) return 0;
    if (std::fwrite(data, 1, n, file) == n) return 0;
    Status("Disk write failed: %s", NameTail(local_name, 40).text);
    return ERROR;
}

// Writes the subpacket just read and counts it: 0, ERROR when the disk
// fails, ZSKIP when the file has reached the length positions can name (the
// part that fits is kept).
int16_t Zmodem::StoreData(int32_t& count) {
    uint16_t n = rx_count;
    bool limit = n > FILE_LIMIT - count;
    if (limit) n = static_cast<uint16_t>(FILE_LIMIT - count);
    if (WriteReceived(data_in, n) != 0) return FileFails(FILE_FAILED, "disk write failed");
    count += n;
    bytes_done = count;
    Progress(count);
    if (!limit) return 0;
    EndFile(FILE_PARTIAL, "ended at the 2 GiB limit");
    // It can never be completed here, so it is no partial file to resume.
    ClosePartial(false);
    invite_type = ZSKIP;
    return ZSKIP;
}

int16_t Zmodem::ReceiveSingleFile() {
    if (OpenReceivedFile(buffer) != 0) {
        invite_type = ZSKIP;
        EndFile(FILE_REFUSED);
        return ZSKIP;
    }
    int32_t count = rx_start;
    bytes_done = count;
    // The length as announced, which may be past what positions can name.
    BeginFile(local_name[0] == '.' && local_name[1] == '\\' ? local_name + 2 : local_name, announced_length, rx_start);
    int errors = 0;
    // Silences in a row where the sender should be sending: each asks for
    // the position again (a burst may have swallowed the request or its
    // answer), up to SILENCE_TRIES; a sender that has gone costs those, not
    // twenty time-outs.
    int silences = 0;
    // Since when nothing was stored (-1: data came since the last failure):
    // garbage or a trickle that never makes a subpacket ends the file too.
    int32_t stuck_since = -1;
    int floods = 0;   // header reads since the last request that found only garbage
    bool eof_ignored = false;   // the last header was a ZEOF past what was stored
    int32_t overlap = 0;        // bytes of the frame in motion that are stored already

position:
    floods = 0;
    overlap = 0;
    if (Halted()) return FileHalted();
    if (tx_held) return FileFails(FILE_PARTIAL, "the line is held");
    // The request must go out now: an XOFF the noise made would hold it.
    ReleaseNoiseHold(PATIENCE_MS);
    if (stuck_since < 0) {
        stuck_since = clock_ms();
    } else if (clock_since(stuck_since) >= PATIENCE_MS) {
        Status("Nothing usable from the sender for %ld s at %ld, receive ended", static_cast<long>(PATIENCE_MS / 1000),
               static_cast<long>(count));
        return FileFails(FILE_PARTIAL, "nothing usable came from the sender");
    }
    PutHeaderPos(count);
    SendHexHeader(ZRPOS, tx_header);
    position_asked = true;

header:
    for (;;) {
        int16_t h;
        if (eof_ignored) {
            // A sender past its end waits for our answer, unless our request
            // is on its way and its new frame with it: a short wait tells.
            Bound quick(this, EOF_ANSWER_MS + LineTime(256));
            h = ReadHeader(rx_header);
        } else {
            h = ReadHeader(rx_header);
        }
        eof_ignored = false;
        if (h != TIMEOUT) silences = 0;
        switch (h) {
        case ZDATA: {
            int32_t at = HeaderValue(rx_header);
            // A frame a little before what is stored: the sender started
            // over for a request of ours that was a repeat. Asking once more
            // would make it start over again; what is held is dropped from
            // its data instead.
            if (at < count && at >= count - MAX_OVERLAP && count > rx_start) {
                overlap = count - at;
                goto data;
            }
            if (at != count) {
                if (++errors >= MAX_ERRORS) return FileFails(FILE_PARTIAL, "gave up after 20 data frames at wrong offsets");
                SendAttention();
                goto position;
            }
            overlap = 0;
            goto data;
        }
        case ZEOF:
            if (rx_pos != count) {
                // Ignored, but counted: a sender repeating it must not hold us.
                if (++errors >= MAX_ERRORS) return FileFails(FILE_PARTIAL, "gave up: ZEOF past the data");
                eof_ignored = true;
                continue;
            }
            // Only a whole file is the sender's: a partial one keeps the time
            // that tells it as this receiver's own.
            if (!(file_length >= 0 && count < file_length)) KeepSentTime();
            if (CloseReceived(file_length >= 0 && count < file_length) != 0) {
                Status("Disk write failed: %s", NameTail(local_name, 40).text);
                invite_type = ZFERR;
                return FileFails(FILE_FAILED, "disk write failed");
            }
            if (rx_start > 0)
                std::snprintf(file_note, sizeof file_note, "resumed %ld, moved %ld", static_cast<long>(rx_start),
                              static_cast<long>(count - rx_start));
            if (file_length >= 0 && count < file_length)
                EndFile(FILE_PARTIAL, "the sender ended the file early");
            else
                EndFile(FILE_WHOLE);
            return ZEOF;
        case ZSKIP:
            Trace("ReceiveSingleFile: Sender SKIPPED file");
            ClosePartial();
            EndFile(FILE_SKIPPED, "skipped by the sender");
            return ZSKIP;
        case ZFILE:
            if (++errors >= MAX_ERRORS) return FileFails(FILE_PARTIAL, "gave up after 20 errors");
            ReadData(data_in, DATA_IN_MAX);
            goto position;
        case TIMEOUT:
            if (MidFileSilence(silences, errors, count) != 0) return ERROR;
            goto position;
        case ZNAK:
            // The sender could not read our last header and waits for the
            // next: a ZNAK carries no subpacket to wait for.
            if (++errors >= MAX_ERRORS) return FileFails(FILE_PARTIAL, "gave up after 20 errors");
            goto position;
        case ERROR:
            if (++errors >= MAX_ERRORS) return FileFails(FILE_PARTIAL, "gave up after 20 errors");
            SendAttention();
            goto position;
        case NO_CARRIER:
            // After a position request the sender's data still in flight is
            // garbage to the header reader; with the carrier still there it
            // is a damaged stretch of the line, not a lost peer.
            if (port->carrier() != 1) return FileFails(FILE_FAILED, "the sender has gone");
            if (++errors >= MAX_ERRORS) return FileFails(FILE_PARTIAL, "gave up after 20 errors");
            // The request is asked again only after a few such stretches:
            // each repeat makes the sender start over once more, with as
            // much again in flight.
            if (++floods < FLOODS_PER_REQUEST) continue;
            SendAttention();
            goto position;
        case ZCAN:
            return FileFails(FILE_FAILED, "cancelled by the sender");
        default: {
            char why[48];
            std::snprintf(why, sizeof why, "the sender sent %s in mid-file", frame_name(h));
            return FileFails(FILE_PARTIAL, why);
        }
        }
    }

data:
    for (;;) {
        int16_t r = ReadData(data_in, DATA_IN_MAX);
        if (r != TIMEOUT) silences = 0;
        if (r >= GOT_ZCRCE && r <= GOT_ZCRCW) {
            errors = 0;
            if (overlap > 0) {
                uint16_t drop = rx_count < overlap ? rx_count : static_cast<uint16_t>(overlap);
                std::memmove(data_in, data_in + drop, rx_count - drop);
                rx_count = static_cast<uint16_t>(rx_count - drop);
                overlap -= drop;
                // An answer is asked for while the sender is behind us: it
                // is told where we are.
                if (overlap > 0 && (r == GOT_ZCRCW || r == GOT_ZCRCQ)) goto position;
            }
            if (rx_count > 0) stuck_since = -1;
            if (int16_t stored = StoreData(count)) return stored;
            if (StopAsked()) return FileHalted();
        }
        switch (r) {
        case GOT_ZCRCW:
            PutHeaderPos(count);
            SendHexHeader(ZACK, tx_header);
            SendRaw(ZM_XON);
            FlushTx();
            goto header;
        case GOT_ZCRCQ:
            PutHeaderPos(count);
            SendHexHeader(ZACK, tx_header);
            continue;
        case GOT_ZCRCG:
            continue;
        case GOT_ZCRCE:
            goto header;
        case TIMEOUT:
            if (MidFileSilence(silences, errors, count) != 0) return ERROR;
            goto position;
        case ERROR:
            if (++errors >= MAX_ERRORS) return FileFails(FILE_PARTIAL, "gave up after 20 errors");
            SendAttention();
            goto position;
        case ZCAN:
            return FileFails(FILE_FAILED, "cancelled by the sender");
        default:
            goto position;
        }
    }
}

// A silence where the sender should be sending: 0 to ask for the position
// again, or ERROR once the file has ended (its line said why).
int16_t Zmodem::MidFileSilence(int& silences, int& errors, int32_t count) {
    if (Halted()) {
        FileHalted();
        return ERROR;
    }
    if (++silences >= SILENCE_TRIES) {
        Status("Sender silent at %ld, receive ended", static_cast<long>(count));
        FileFails(FILE_PARTIAL, "the sender went silent");
        return ERROR;
    }
    if (++errors >= MAX_ERRORS) {
        FileFails(FILE_PARTIAL, "gave up after 20 errors");
        return ERROR;
    }
    return 0;
}

namespace {

// NAME.EXT -> NAME-n.EXT (a name without extension, or with only a leading
// dot, takes the number at its end), the part before the extension cut so
// that the whole fits MAX_BASE_NAME.
std::string numbered_name(const std::string& base, int n) {
    size_t dot = base.rfind('.');
    std::string stem = base, ext;
    if (dot != std::string::npos && dot > 0) {
        stem = base.substr(0, dot);
        ext = base.substr(dot);
    }
    std::string number = "-" + std::to_string(n);
    if (ext.size() + number.size() + 1 > MAX_BASE_NAME) {
        stem = base;
        ext.clear();
    }
    size_t room = MAX_BASE_NAME - number.size() - ext.size();
    if (stem.size() > room) stem.resize(room);
    return stem + number + ext;
}

// What the folder holds under a name, of any kind; false when nothing.
bool find_entry(const char* name, DosFind& found) {
    return dos_findfirst(name, &found, DOS_A_DIR | DOS_A_HIDDEN | DOS_A_SYSTEM) == 0;
}


}  // namespace

// Chooses where a new file goes: its own name when free, else the first
// free numbered name; the file is created there, never over anything.
int16_t Zmodem::PickName(const char* base, const char* sent) {
    // One look at the folder; the exclusive create below settles any race.
    std::vector<std::string> taken;
    DosFind f;
    for (int r = dos_findfirst("*", &f, DOS_A_DIR | DOS_A_HIDDEN | DOS_A_SYSTEM); r == 0; r = dos_findnext(&f))
        taken.emplace_back(f.name);
    auto is_taken = [&](const std::string& name) {
        for (const std::string& t : taken)
            if (dos_same_name(t, name)) return true;
        return false;
    };
    for (int n = 0; n <= MAX_NAME_NUMBER; ++n) {
        std::string name = n == 0 ? std::string(base) : numbered_name(base, n);
        if (is_taken(name)) continue;
        std::snprintf(local_name, sizeof local_name, ".\\%s", name.c_str());
        file = dos_fopen(local_name, "wbx", DOS_OPEN_NO_LINK);
        if (file) {
            // Ours alone while it is being received: a second receive that
            // would resume it stores anew instead.
            dos_lock(file);
            return 0;
        }
        bool link = dos_last_error() == DOS_E_LINK;
        // A link the listing does not show (one out of the folder's drive)
        // takes its name as any entry does.
        DosStamp there;
        if (!find_entry(local_name, f) && !(link && dos_entry_stamp(local_name, there) != DOS_ENTRY_NONE)) {
            Status("origin from:%.30s saved as:%.30s<<", sent, local_name);
            if (link)
                Status("Cannot write %s: the folder is reached through a symbolic link", NameTail(local_name, 40).text);
            else
                Status("Cannot write %s, file skipped", NameTail(local_name, 40).text);
            return -1;
        }
    }
    local_name[0] = '\0';
    Status("origin from:%.30s refused: -1 to -%d taken too", sent, MAX_NAME_NUMBER);
    return -1;
}

// Continues a file this receiver left partial, when the sender asks for it
// and announces the same file: 1 when it is open at its end (rx_start),
// 0 when there is none to continue (a new file is made), -1 when it is
// complete already (refused). Only the very file the receiver left goes on:
// the same entry (device, inode), of the size and times noted, reached
// without a link, and held by no other receive.
int16_t Zmodem::TryResume(const char* sent) {
    RecordBusy busy;
    RecordLock lock;
    if (!lock.held()) {
        Status("Not resumed: the record of partial files is locked");
        return 0;
    }
    PartialRecord record;
    if (record.load() == RECORD_FOREIGN) {
        RecordTrouble(RECORD_NOT_OURS);
        return 0;
    }
    PartialFile* p = record.find(sent_base, file_length, announced_date);
    if (!p) return 0;
    char name[sizeof local_name];
    std::snprintf(name, sizeof name, ".\\%s", p->stored.c_str());
    // What is no longer the file left is no longer a partial file of ours.
    auto refuse = [&](const char* why, bool forget) -> int16_t {
        Status("Not resumed: %s %s", NameTail(name, 40).text, why);
        if (forget) {
            record.drop(p->stored);
            record.save();
        }
        return 0;
    };
    FILE* open = dos_fopen(name, "r+b", DOS_OPEN_NO_LINK);
    if (!open) {
        switch (dos_last_error()) {
        case DOS_E_NOT_FOUND: return refuse("is gone", true);
        case DOS_E_LINK: return refuse("is now a symbolic link", true);
        case DOS_E_NOT_REGULAR: return refuse("is no longer a file", true);
        default: return refuse("cannot be opened", false);
        }
    }
    auto give_up = [&](const char* why, bool forget) -> int16_t {
        dos_fclose(open);
        return refuse(why, forget);
    };
    if (dos_lock(open) != 0) return give_up("is in use by another receive", false);
    DosStamp st;
    if (!dos_open_file_stamp(open, st)) return give_up("cannot be read", false);
    if (st.device != p->device || st.inode != p->inode) return give_up("was replaced since it was cut", true);
    if (st.size > p->kept) return give_up("grew since it was cut", true);
    if (st.size < p->kept) return give_up("shrank since it was cut", true);
    if (!p->same_file(st)) return give_up("was changed since it was cut", true);
    if (st.size >= file_length) {
        dos_fclose(open);
        Status("origin from:%.30s refused: %s is already complete", sent, NameTail(name, 30).text);
        record.drop(p->stored);
        record.save();
        return -1;
    }
    if (std::fseek(open, 0, SEEK_END) != 0 || std::ftell(open) != st.size) return give_up("cannot be read", false);
    file = open;
    std::snprintf(local_name, sizeof local_name, "%s", name);
    rx_start = static_cast<int32_t>(st.size);
    return 1;
}

// Says why the record could not be read or written: a record that is not
// ours once a batch, the rest once a file.
void Zmodem::RecordTrouble(RecordResult r) {
    if (r == RECORD_DONE || closing_at_exit_) return;
    if (r == RECORD_NOT_OURS) {
        if (!record_reported_)
            Status("%s is not our record of partial files: left alone, no file here resumes", PARTIAL_RECORD);
        record_reported_ = true;
    } else if (r == RECORD_LOCKED) {
        Status("Cannot note %s as partial: the record is locked", NameTail(local_name, 40).text);
    } else {
        Status("Cannot note %s as partial", NameTail(local_name, 40).text);
    }
}

// Notes the file being received in the record, as it is on the disk (`st`),
// or drops it from there (null: it came whole, or cannot be resumed).
void Zmodem::NotePartial(const DosStamp* st) {
    if (file_length <= 0 || local_name[0] == '\0') return;
    std::string stored = local_name + 2;
    bool noting = st && st->size < file_length;
    RecordResult r = update_record([&](PartialRecord& record) {
        if (!noting) {
            record.drop(stored);
            return;
        }
        PartialFile p;
        p.take_stamp(*st);
        p.length = file_length;
        p.date = announced_date;
        p.stored = stored;
        p.sent = sent_base;
        record.put(p);
    });
    // An entry that cannot be dropped is harmless (the file no longer is
    // what it notes, so it never resumes): only a record not ours is said.
    if (noting || r == RECORD_NOT_OURS) RecordTrouble(r);
}

// Closes the file being received and notes it: as partial, with what the
// disk holds, when it may be resumed; otherwise it leaves the record. 0, or
// -1 when its last buffers could not be written.
void Zmodem::KeepSentTime() {
    if (!file || announced_date[0] == '\0') return;
    char* end = nullptr;
    unsigned long long seconds = std::strtoull(announced_date, &end, 8);
    // Up to the end of the year 9999: a date the DOS date can carry.
    if (!end || *end != '\0' || seconds == 0 || seconds > 253402300799ULL) return;
    std::time_t t = static_cast<std::time_t>(seconds);
    if (static_cast<unsigned long long>(t) != seconds) return;
    std::tm* local = std::localtime(&t);
    if (!local) return;
    DosDate date{static_cast<uint16_t>(local->tm_year + 1900), static_cast<uint8_t>(local->tm_mon + 1),
                 static_cast<uint8_t>(local->tm_mday), static_cast<uint8_t>(local->tm_wday)};
    DosTime time{static_cast<uint8_t>(local->tm_hour), static_cast<uint8_t>(local->tm_min),
                 static_cast<uint8_t>(local->tm_sec), 0};
    if (dos_setftime(file, date, time) != 0) Status("%.40s: the sender's file time could not be kept", local_name);
}

int Zmodem::CloseReceived(bool resumable) {
    if (!file) return 0;
    DosStamp st;
    bool stamped = dos_open_file_stamp(file, st);
    int closed = dos_fclose(file);
    file = nullptr;
    if (receiving == this) receiving = nullptr;
    NotePartial(resumable && stamped ? &st : nullptr);
    if (stamped && resumable && st.size < FilePos() && !closing_at_exit_)
        Status("%s: only %ld bytes are on the disk", NameTail(local_name, 40).text, static_cast<long>(st.size));
    return stamped && closed == 0 ? 0 : -1;
}

// A file that ends early is kept with what arrived, and noted as partial
// when it can be resumed. Its outcome line said what it kept; should the
// disk hold less (its last buffers could not be written), a line says so.
void Zmodem::ClosePartial(bool resumable) {
    if (file && CloseReceived(resumable) != 0)
        Status("%s: its last bytes could not be written, it cannot be resumed", NameTail(local_name, 40).text);
}

int16_t Zmodem::OpenReceivedFile(const uint8_t* info) {
    rx_start = 0;
    local_name[0] = '\0';
    if (receive_folder) {
        // The caller's folder (the tool's current folder): it is there, or the file is refused.
        char letter = receive_folder[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        if (letter >= 'A' && letter <= 'Z' && receive_folder[1] == ':') dos_setdisk(letter - 'A');
        if (dos_chdir(receive_folder) != 0) {
            Status("Cannot enter %.40s, file skipped", receive_folder);
            return -1;
        }
        goto in_folder;
    }
    if (dos_chdir("c:\\Korvane\\Mails") != 0) {
        if (dos_mkdir("c:\\Korvane\\Mails") != 0 || dos_chdir("c:\\Korvane\\Mails") != 0) {
            Status("Cannot make c:\\Korvane\\Mails, file skipped");
            return -1;
        }
    }
    // The relative names below must resolve on drive C:, whatever drive was current.
    dos_setdisk(2);
    if (dos_chdir(".\\Received") != 0) {
        if (dos_mkdir(".\\Received") != 0 || dos_chdir(".\\Received") != 0) {
            Status("Cannot make the Received folder, file skipped");
            return -1;
        }
    }

in_folder:
    // The information text is line input: bound it by what the subpacket held.
    size_t held = info == buffer ? rx_count : sizeof buffer;
    if (held > sizeof buffer) held = sizeof buffer;
    const void* nul = std::memchr(info, 0, held);
    size_t name_len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - info) : held;
    char sent[sizeof buffer + 1];
    std::memcpy(sent, info, name_len);
    sent[name_len] = '\0';

    const char* base = sent;
    for (const char* p = sent; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    // DOS drops a name's trailing blanks; the stored name says so.
    std::string given(base);
    while (!given.empty() && given.back() == ' ') given.pop_back();
    // Stored in printable ASCII, each other byte as '_': a name shows as
    // what it is, and two names never look alike in a listing.
    std::string stored = given;
    for (char& c : stored)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '_';

    const char* refusal = nullptr;
    size_t base_len = std::strlen(base);
    if (base_len == 0)
        refusal = "empty name";
    else if (base_len > MAX_BASE_NAME)
        refusal = "name too long";
    else if (stored == "." || stored == ".." || !dos_valid_name(stored.c_str()))
        refusal = "not a file name";
    else if (dos_same_name(stored, PARTIAL_RECORD) || dos_same_name(stored, PARTIAL_RECORD_NEW))
        refusal = "name kept for the receiver's own use";
    if (refusal) {
        Status("origin from:%.30s refused: %s", sent, refusal);
        return -1;
    }
    std::snprintf(sent_base, sizeof sent_base, "%s", given.c_str());

    // Length, then the date: the first two numbers of the text after the name.
    file_length = -1;
    announced_length = -1;
    announced_date[0] = '\0';
    if (nul) {
        size_t rest = held - name_len - 1;
        char text[sizeof buffer + 1];
        std::memcpy(text, info + name_len + 1, rest);
        text[rest] = '\0';
        long length;
        int used = 0;
        if (std::sscanf(text, "%ld%n", &length, &used) == 1) {
            announced_length = length;
            file_length = length > 0x7FFFFFFFL ? 0x7FFFFFFF : length < -0x7FFFFFFFL ? -1 : static_cast<int32_t>(length);
            char date[sizeof announced_date];
            if (std::sscanf(text + used, " %23[0-9]", date) == 1) std::snprintf(announced_date, sizeof announced_date, "%s", date);
        }
    }

    if (file_options == ZCRESUM && file_length > 0) {
        int16_t r = TryResume(sent);
        if (r < 0) return -1;
    }
    if (!file && PickName(stored.c_str(), sent) != 0) return -1;
    Status("origin from:%.30s saved as:%.30s<<", sent, local_name);
    if (rx_start > 0)
        Status("Resuming at %ld of %ld bytes", static_cast<long>(rx_start), static_cast<long>(file_length));

    // Noted as partial from the start, with what it is now: should the
    // process end before the file is closed (even by a signal the exit
    // procedure cannot see), a resume finds the record true or no match.
    watch_exit(this);
    DosStamp st;
    if (file_length > 0 && dos_open_file_stamp(file, st)) NotePartial(&st);
    return 0;
}

void Zmodem::SendAttention() {
    FlushTx();
    ReleaseNoiseHold(PATIENCE_MS);   // what follows asks the sender to stop: it must go out
    // The queue drains unless the peer holds the line (an XOFF, CTS off) or
    // the line is dead; then give up once no byte has left for the write
    // time-out, so that a held line cannot hang the transfer.
    int16_t queued = port->tx_count();
    int32_t since = clock_ms();
    int32_t released = since;
    while (queued > 0 && clock_since(since) < WRITE_TIMEOUT && !Halted()) {
        port->idle();
        int16_t now = port->tx_count();
        if (now < queued) since = released = clock_ms();
        queued = now;
        int32_t quiet = clock_since(released);
        ReleaseNoiseHold(quiet);
        if (quiet >= 1000) released = clock_ms();
    }
    // Through the staged writer, which lets go of a hold made by noise.
    for (size_t i = 0; i < sizeof attention && attention[i] != 0; ++i) {
        uint8_t b = attention[i];
        if (b == 0xDD) {
            FlushTx();
            port->send_break(300);
        } else if (b == 0xDE) {
            FlushTx();
            // Measured as time since the start, so a pause across midnight ends.
            int32_t start = clock_ms();
            while (clock_since(start) < 1000) port->idle();
        } else {
            SendRaw(b);
        }
    }
    FlushTx();
}

void Zmodem::AckZFIN() {
    Trace("AckZFIN");
    PutHeaderPos(0);
    for (int i = 0; i < 4; ++i) {
        PurgeRx();
        SendHexHeader(ZFIN, tx_header);
        int16_t ch = ReadByte(10000);
        if (ch == 'O') {
            ReadByte(120);
            return;
        }
    }
}
