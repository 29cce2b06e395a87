#pragma once
// The file transfer object and its ZMODEM engine: frame headers, data
// subpackets, the sender and the receiver, and the status lines they report
// into the WIN_ZMODEM window.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "serial/rs232.h"

struct ListItem;
struct DosStamp;
enum RecordResult : int;

// Frame types.
constexpr int16_t ZRQINIT = 0;
constexpr int16_t ZRINIT = 1;
constexpr int16_t ZSINIT = 2;
constexpr int16_t ZACK = 3;
constexpr int16_t ZFILE = 4;
constexpr int16_t ZSKIP = 5;
constexpr int16_t ZNAK = 6;
constexpr int16_t ZABORT = 7;
constexpr int16_t ZFIN = 8;
constexpr int16_t ZRPOS = 9;
constexpr int16_t ZDATA = 10;
constexpr int16_t ZEOF = 11;
constexpr int16_t ZFERR = 12;
constexpr int16_t ZCRC = 13;
constexpr int16_t ZCHALLENGE = 14;
constexpr int16_t ZCOMPL = 15;
constexpr int16_t ZCAN = 16;
constexpr int16_t ZFREECNT = 17;
constexpr int16_t ZCOMMAND = 18;
constexpr int16_t ZSTDERR = 19;

// Results of the reading operations besides the frame types.
constexpr int16_t ERROR = -1;
constexpr int16_t TIMEOUT = -2;
constexpr int16_t NO_CARRIER = -3;
constexpr int16_t GOT_CANCEL = 0x118;
constexpr int16_t GOT_ZCRCE = 0x168;
constexpr int16_t GOT_ZCRCG = 0x169;
constexpr int16_t GOT_ZCRCQ = 0x16A;
constexpr int16_t GOT_ZCRCW = 0x16B;

// Line bytes.
constexpr uint8_t ZPAD = 0x2A;
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t ZBIN = 0x41;
constexpr uint8_t ZHEX = 0x42;
constexpr uint8_t ZBIN32 = 0x43;
constexpr uint8_t ZCRCE = 0x68;
constexpr uint8_t ZCRCG = 0x69;
constexpr uint8_t ZCRCQ = 0x6A;
constexpr uint8_t ZCRCW = 0x6B;
constexpr uint8_t ZRUB0 = 0x6C;
constexpr uint8_t ZRUB1 = 0x6D;
constexpr uint8_t ZM_XON = 0x11;
constexpr uint8_t ZM_XOFF = 0x13;
constexpr uint8_t ZM_CAN = 0x18;

// ZRINIT flags (ZF0).
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANOVIO = 0x02;
constexpr uint8_t CANBRK = 0x04;
constexpr uint8_t CANFC32 = 0x20;
constexpr uint8_t ESCCTL = 0x40;   // the receiver wants control characters escaped
constexpr uint8_t ESC8 = 0x80;     // the receiver wants the eighth bit escaped

// What the sender escapes, from the receiver's ZRINIT.
constexpr uint8_t ESCAPE_PLAIN = 0;        // ZDLE, XON, XOFF (both halves), CR after '@'
constexpr uint8_t ESCAPE_CONTROLS = 1;     // and every control character
constexpr uint8_t ESCAPE_EIGHTH_BIT = 2;   // and 0x7F and 0xFF

// ZEOFs a sender sends into silence before it gives the file up.
constexpr int EOF_TRIES = 5;
// Silences in a row, mid-file, after each of which the question is asked
// again (the receiver's ZRPOS, the sender's position query) before the file
// is given up: a burst may swallow a header or its answer.
constexpr int SILENCE_TRIES = 5;
// The longest a file goes on without progress (no subpacket stored, no
// answer the sender can act on) while the peer sends only what is of no use:
// garbage, a trickle, headers that lead nowhere.
constexpr int32_t PATIENCE_MS = 60000;

// ZFILE conversion option (ZF0): continue the file the receiver holds.
constexpr uint8_t ZCRESUM = 3;

// Files of this length or more cannot be sent; a received file ends here.
constexpr int32_t FILE_LIMIT = 0x7FFFFFFF;

// Numbered names a received file may take when its own name is taken
// (NAME-1.EXT .. NAME-999.EXT).
constexpr int MAX_NAME_NUMBER = 999;

// Header byte numbers: positions ZP0..ZP3, flags ZF0..ZF3 from the other end.
constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0;

// How a file of a batch ended.
enum FileEnd : int16_t {
    FILE_WHOLE,       // stored or sent whole
    FILE_SKIPPED,     // the peer skipped it
    FILE_REFUSED,     // this side refused it (a bad name, a folder that cannot be made)
    FILE_PARTIAL,     // ended early: the part that came is kept
    FILE_FAILED,      // ended early by a fault
    FILE_CANCELLED,   // the user stopped the transfer
};

// Why the engine stopped waiting for the line: the user asked (Esc, SIGINT),
// or the peer has gone (the carrier it showed has dropped).
constexpr int16_t HALT_NONE = 0;
constexpr int16_t HALT_USER = 1;
constexpr int16_t HALT_PEER_GONE = 2;

// The batch so far, for the closing line.
struct TransferTally {
    int16_t files;          // files begun: offered to us, or that we offered
    int16_t whole;          // stored or sent whole
    int16_t skipped;        // skipped by the peer
    int16_t parts;          // ended early with some of their bytes through
    bool cancelled;         // the user stopped the transfer
    bool peer_finished;     // receiver: the sender closed the session (ZFIN) with no header lost
    char skipped_name[40];  // the first file the peer skipped (the end of a long name)
};

// Copies `text` with control characters and bytes 0x7F..0x9F shown as '?',
// so that a name from the line cannot drive a terminal; at most n-1 bytes.
void mask_controls(char* out, size_t n, const char* text);

// The end of a name, where names differ (the number a taken name got,
// REPORT-1.TXT): one longer than `room` characters shows as "..." and its
// last room-3 characters; at most n-1 bytes.
void name_tail(char* out, size_t n, const char* name, int room);
// The same for a status line's argument: NameTail(local_name, 40).text.
struct NameTail {
    NameTail(const char* name, int room) { name_tail(text, sizeof text, name, room); }
    char text[128];
};

// Keeps the newest line of the Zmodem window in view and redraws it.
void zmodem_window_show_newest();

// Display names of the results -3..19 ("No Carrier Detect" .. "ZSTDERR").
extern const char* const frame_names[23];
const char* frame_name(int16_t code);   // "???" outside -3..19

class FileTransfer {
public:
    explicit FileTransfer(RS232* port);

    RS232* port;
    FILE* file;
    int32_t file_length;
    int32_t bytes_done;
    char local_name[128];
    uint8_t buffer[1025];

    virtual void StatusLine(char* text);
    virtual int Status(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual int Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual int16_t Send(char** list) = 0;
    virtual int16_t Receive(char** list) = 0;
    // After the five operations, so that they keep their slots 0 to 4.
    virtual ~FileTransfer() = default;
    // The progress line of the file in motion, rewritten in place; `final` is
    // the file's outcome, which takes the progress line's place for good.
    virtual void ProgressLine(char* text, bool final);

    // Asked about every tenth of a second while a transfer runs: true stops it
    // (the shell: Esc pressed; the tool: SIGINT). Null: nothing stops it.
    bool (*stop_check)() = nullptr;
    // What a stop that stop_check asked for is called in the outcome line
    // ("hung up"); null: "cancelled by the user".
    const char* stop_why = nullptr;
    // Off: no progress line is made (the outcome lines stay), for measuring
    // what the progress line costs.
    bool show_progress = true;

    // ---- progress and outcome, filled by the sender and the receiver ----
    TransferTally tally{};
    char file_note[40] = {};   // said after a whole file's figures ("resumed at 1000"); cleared per file

    void BeginBatch(bool sending);
    // A file starts moving: its name (shown masked), the announced length
    // (-1 unknown) and the offset it starts from.
    void BeginFile(const char* name, int64_t length, int64_t from);
    // Bytes of the file done so far: a compare per call; the line is made at
    // most about four times a second.
    void Progress(int64_t pos) {
        file_pos_ = pos;
        if (pos >= progress_due_) ProgressTick();
    }
    // The file ends: the progress line becomes its outcome. `why` says what
    // ended a file that is not whole ("cancelled by the user"); the bytes that
    // got through are added. A file that never began (refused, skipped at its
    // header) is only counted: its caller says why.
    void EndFile(FileEnd how, const char* why = nullptr);
    // The name a file that never began is counted under (skipped at its header).
    void NameFile(const char* name);
    bool FileOpen() const { return file_begun_; }
    int64_t FilePos() const { return file_pos_; }
    // The closing line of the batch: "Receive complete", "Send complete", or
    // what happened instead ("Receive incomplete: 1 of 2 files received").
    const char* ClosingLine();
    // Every file begun was stored or sent whole, and there was one at least
    // (a receive the sender closed at once, offering nothing, is whole too).
    bool AllWhole() const {
        return (tally.files > 0 || (!sending_ && tally.peer_finished)) && tally.whole == tally.files &&
               !tally.cancelled;
    }

protected:
    int StatusV(const char* format, va_list args);
    void ProgressTick();
    void FormatProgress(char* out, size_t n, int32_t now);
    void Outcome(const char* lead, const char* figures, const char* more);
    // The file in motion's progress line stays the newest: a line reported
    // meanwhile goes above it.
    void KeepProgressLast();
    // Calls stop_check at most every tenth of a second; true once it said stop.
    bool AskStop();
    // The file in motion waits for the line: its tick is taken now, so the
    // progress line and the stop check do not wait for bytes that a port's
    // queue took in one burst to reach the line.
    void ProgressWhileWaiting() {
        if (file_begun_) ProgressTick();
    }

    bool stop_asked_ = false;
    int32_t last_stop_check_ = -1;

    bool sending_ = false;
    bool file_begun_ = false;
    char file_name_[128] = {};   // masked, whole: lines keep its end when it is long
    int64_t file_length_ = -1;
    int64_t file_from_ = 0;
    int64_t file_pos_ = 0;
    int64_t progress_due_ = INT64_MAX;
    int32_t file_start_ms_ = 0;
    int32_t last_draw_ms_ = 0;
    // Recent (time, position) samples for the rate over the last seconds.
    static constexpr int SAMPLES = 16;
    int32_t sample_ms_[SAMPLES] = {};
    int64_t sample_pos_[SAMPLES] = {};
    int sample_count_ = 0;
    int sample_next_ = 0;
    ListItem* progress_item_ = nullptr;
    char closing_[82] = {};
};

class Zmodem : public FileTransfer {
public:
    explicit Zmodem(RS232* port);
    ~Zmodem() override;

    uint16_t crc32_tx;
    uint16_t crc32_rx;
    int32_t rx_pos;
    int32_t tx_pos;
    int32_t last_sync;
    uint16_t rx_buffer_length;
    uint16_t eof_seen;
    int16_t invite_type;
    uint16_t rx_count;
    uint8_t rx_header[4];
    uint8_t tx_header[4];
    uint8_t attention[33];
    uint16_t last_sent;
    uint8_t escape_mode = ESCAPE_PLAIN;   // what SendEscaped and SendData escape

    int16_t Send(char** list) override;
    int16_t Receive(char** list) override;

    // Frame headers.
    void PutHeaderPos(int32_t value);
    static int32_t HeaderValue(const uint8_t* hdr);
    void SendHexByte(uint8_t b);
    void SendEscaped(uint8_t b);
    void SendHexHeader(int16_t type, const uint8_t* hdr);
    void SendBinaryHeader(int16_t type, const uint8_t* hdr);
    int16_t ReadByte(int32_t timeout);
    // Gives back the byte the last ReadByte gave, for the next ReadByte.
    void UnreadByte(uint8_t b);
    int16_t ReadStripped();
    int16_t ReadHexPair();
    int16_t ReadEscaped();
    int16_t ReadHeader(uint8_t* hdr);
    int16_t ReadBinaryHeader(uint8_t* hdr);
    int16_t ReadBinaryHeader32(uint8_t* hdr);
    template <typename Crc>
    int16_t ReadBinaryHeaderWith(uint8_t* hdr, Crc crc, int checks, uint32_t good);
    int16_t ReadHexHeader(uint8_t* hdr);

    // Overall deadlines. A wait for a header or a subpacket ends at its own
    // deadline whatever the line brings (a trickle, a flood of XONs), not
    // only after a silence; an exchange made of several reads keeps one
    // deadline for all of them. Bounds nest: an inner one never outlasts the
    // outer.
    class Bound {
    public:
        Bound(Zmodem* z, int32_t ms);
        ~Bound();
        Bound(const Bound&) = delete;
        Bound& operator=(const Bound&) = delete;
    private:
        friend class Zmodem;
        Zmodem* z_;
        Bound* outer_;
        int32_t budget_;
        // When its time began: at the first look at the clock under it, so
        // that reads which find their bytes waiting never read the clock.
        int32_t start_ = -1;
    };
    int32_t WaitLeft();          // ms left of the bound in force (INT32_MAX: none)
    int32_t LineTime(int32_t bytes) const;   // ms the line takes for that many bytes at its rate
    int32_t AnswerTime() const;
    // How long a line that was bringing a frame's bytes must stay quiet
    // before its sender is known to wait for us.
    int32_t QuietTime() const;
    // How long the bytes of a subpacket that has begun may pause.
    int32_t StallTime() const;
    int32_t gap_ms_ = 0;   // receiver: the longest pause seen inside a subpacket in this batch
    int32_t stalled_ = 0;  // the quiet after which the last subpacket was taken as cut short, or 0
    int32_t GarbageAllowance() const;   // bytes without a header start one header read takes  // the longest one header read may last: a silence, or the garbage allowance's line time and a silence

    // Data subpackets.
    void SendData(const uint8_t* data, uint16_t length, uint8_t end);
    int16_t ReadData(uint8_t* buf, uint16_t length);
    int16_t ReadData16(uint8_t* buf, uint16_t length);
    int16_t ReadData32(uint8_t* buf, uint16_t length);

    // Sender.
    int16_t AwaitReceiverInit();
    int16_t SendFile(const char* name);
    int16_t SendFileData();
    int16_t SendFileOutcome(int16_t r);   // the file's outcome line from SendFileData's result
    // TIMEOUT apart from ERROR: only ZEOF repeats on it. `within`: the wait, when not a silence's.
    int16_t Resync(int16_t ack_ok, int32_t within = 0);
    int32_t PromptAnswerTime();
    void AwaitXon();                  // after the receiver's XOFF, mid-file
    void EndSession();

    // Receiver.
    int16_t TryReceive();
    int16_t ReceiveFiles();
    int16_t ReceiveSingleFile();
    int16_t OpenReceivedFile(const uint8_t* info);
    int32_t rx_start = 0;         // where the file being received began: its resumed length, or 0
    bool position_asked = false;  // a position request went out and no header has come since
    // Received file data: subpackets of up to 8 KiB are taken, as other
    // receivers take them (sz -8 sends them); one more byte, as ReadData may store.
    static constexpr uint16_t DATA_IN_MAX = 8192;
    uint8_t data_in[DATA_IN_MAX + 1] = {};
    // The folder received files go into (a DOS path such as "C:\\"); null:
    // the program's own, c:\Korvane\Mails\Received.
    const char* receive_folder = nullptr;
    uint8_t file_options = 0;     // ZF0 of the last ZFILE header
    void SendAttention();
    void AckZFIN();
    // At the program's exit: the file being received is closed and noted as
    // partial, without a status line.
    void CloseAtExit();

    // Line staging. Bytes this side sends collect in tx_stage and go to the
    // port in blocks; every header and subpacket ends with a flush, and so does
    // every wait for a byte. Received bytes are taken from the port in blocks.
    void SendRaw(uint8_t b) {
        if (tx_fill == sizeof tx_stage) FlushTx();
        tx_stage[tx_fill++] = b;
    }
    void FlushTx();
    int16_t RxWaiting();      // staged plus queued in the port
    void PurgeRx();           // drops both

    // Why the engine stopped (HALT_NONE, HALT_USER, HALT_PEER_GONE); once set,
    // every wait of the transfer ends at once.
    int16_t halted = HALT_NONE;
    // Asks the stop check (at most every tenth of a second) and looks at the
    // carrier; true when the transfer must end.
    bool Halted();
    // The abort sequence, sent when this side ends a transfer the peer is
    // still in; what was queued before it is dropped, so it goes first.
    void SendAbort();
    // Drops what is staged and what the port still holds to send (its queue
    // and the UART's FIFO); how many bytes the port's queue held.
    int32_t DropQueued();
    // Sender: notes where the data stands on the line once a subpacket is
    // handed to the port, and gives the furthest file position the data can
    // have reached when `left` line bytes had gone.
    void MarkSent();
    int32_t SentAtMost(uint32_t left) const;
    // A record of the exchange, for finding out what a bad line did: with
    // MAILTERM_ZMODEM_TRACE naming a file, every header sent and read, every
    // subpacket's end and every wait that ran out is appended to it, each
    // line with the milliseconds since the process's first one. Off (one
    // test of a flag) when unset.
    static bool tracing();
    void TraceEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The user's stop seen by the progress line: the transfer must end.
    bool StopAsked() {
        if (stop_asked_ && !halted) halted = HALT_USER;
        return stop_asked_;
    }
    // What ended the transfer from outside, in the file's outcome line.
    const char* HaltReason() const;
    // Ends the file in motion with its outcome line; gives ERROR.
    int16_t FileFails(FileEnd how, const char* why);
    int16_t FileHalted();

    // The carrier was seen during this transfer and has dropped since: the
    // peer is gone. A line that never showed a carrier (a cable without the
    // line) never counts as lost.
    bool CarrierLost() {
        if (port->carrier() == 1) {
            carrier_seen = 1;
            return false;
        }
        return carrier_seen == 1;
    }

private:
    int16_t RefillRx(int32_t timeout);
    uint16_t TakeStaged();   // what the port holds now, into rx_stage
    void CloseFile();
    int16_t WriteReceived(const uint8_t* data, uint16_t n);
    int16_t StoreData(int32_t& count);
    int16_t PickName(const char* base, const char* sent);
    int16_t TryResume(const char* sent);
    void NotePartial(const DosStamp* st);
    int CloseReceived(bool resumable);
    // A whole file takes the modification time its ZFILE gave (octal seconds
    // since 1970, UTC); none given (0, or no octal number), it keeps its own.
    void KeepSentTime();
    void ClosePartial(bool resumable = true);
    void RecordTrouble(RecordResult r);
    bool record_reported_ = false;    // the batch said that the record is not ours
    bool closing_at_exit_ = false;
    int16_t ReadDataCrc16(uint8_t* buf, uint16_t length);
    int16_t ReadDataCrc32(uint8_t* buf, uint16_t length);

    int16_t carrier_seen = 0;
    uint32_t tx_moved = 0;          // line bytes handed to the port (wraps)
    struct SentMark {
        uint32_t line;   // tx_moved once the subpacket was handed over
        int32_t pos;     // the file position after it
    };
    static constexpr uint8_t SENT_MARKS = 32;   // more than the port and the stage hold
    SentMark sent_marks[SENT_MARKS] = {};
    uint8_t sent_mark_next = 0;
    uint8_t sent_mark_count = 0;
    bool receiver_seen = false;     // sender: a ZRINIT answered our ZRQINIT
    Bound* bound_ = nullptr;        // the innermost deadline in force, or none
    int32_t byte_wait_ = 10000;     // how long ReadEscaped waits for a byte: a silence, or a stall in a subpacket
    uint16_t refills_ = 0;          // refills that found bytes: every eighth looks at the deadline
    // Receiver: an XOFF that holds our output while the sender streams is
    // noise on the line (a sender never stops its receiver): let it go.
    // `quiet`: ms the line has taken no byte of ours.
    void ReleaseNoiseHold(int32_t quiet);
    // Receiver, while it waits for the line: lets go of a noise XOFF that
    // holds what it queued.
    void WatchTxHold();
    int16_t held_count_ = -1;
    int32_t held_since_ = 0;
    int16_t MidFileSilence(int& silences, int& errors, int32_t count);
    int32_t rpos_last = -1;         // sender: the position the receiver asked for last
    int16_t rpos_repeats = 0;       // sender: requests in a row that were no further on
    bool end_sent_ = false;         // sender: a ZEOF at the file's length went out for this file
    int16_t tx_held = 0;            // a write timed out: the line is held and the transfer over
    char sent_base[128] = "";       // receiver: the base name the sender gave the file
    char announced_date[24] = "";
    long announced_length = -1;     // receiver: the length the sender gave, unclamped (-1: none)   // receiver: the date the sender gave it, as sent
    const char* end_why_ = nullptr;   // what the receiver did that ended the file
    uint16_t tx_fill = 0;
    uint16_t rx_next = 0;
    uint16_t rx_end = 0;
    uint8_t tx_stage[4096];
    uint8_t rx_stage[2048 + 1];
};
