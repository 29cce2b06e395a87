// The sender: ZRQINIT, the receiver's ZRINIT, then per file ZFILE, the data
// frames streamed with the reverse channel watched between blocks, ZEOF, and
// the closing ZFIN exchange.
#include <cstdio>
#include <cstring>

#include "pc/dos/dos.h"
#include "zmodem/crc.h"
#include "zmodem/zmodem.h"

namespace {

// The name a receiver gets: the text after the last '\', '/' or drive colon,
// trailing blanks dropped (the send list pads its paths with blanks).
size_t base_name(const char* path, const char** start) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    size_t n = std::strlen(base);
    while (n > 0 && base[n - 1] == ' ') --n;
    *start = base;
    return n;
}

// Rounds of the same exchange a receiver may ask for before the sender
// gives up on it: file headers not taken, position requests without
// progress, answers that lead nowhere, ZFINs not answered.
constexpr int MAX_ROUNDS = 20;
constexpr int MAX_FILE_HEADERS = 10;
constexpr int MAX_ZFINS = 10;
// Beyond the line time, how long the answer to the first subpacket of a
// frame that answers a position request may take before the frame goes again.
constexpr int32_t PROMPT_ANSWER = 1000;
// The longest an XOFF from the receiver holds the data without its XON.
constexpr int32_t XOFF_HOLD = 1000;
// Reverse-channel bytes taken between two blocks: a receiver that never
// stops talking gets the acknowledgement wait instead.
constexpr int MAX_DRAIN = 1024;

}  // namespace

void Zmodem::CloseFile() {
    if (file) {
        dos_fclose(file);
        file = nullptr;
    }
}

int16_t Zmodem::Send(char** list) {
    carrier_seen = port->carrier() == 1;
    tx_held = 0;
    halted = HALT_NONE;
    BeginBatch(true);
    int16_t listed = 0;
    for (char** name = list; name && *name; ++name)
        if (**name != ' ' && **name != '\0') ++listed;
    escape_mode = ESCAPE_PLAIN;   // until the receiver asks for more
    PutHeaderPos(0);
    SendHexHeader(ZRQINIT, tx_header);
    receiver_seen = AwaitReceiverInit() == 0;
    bytes_done = -1;
    for (char** name = list; name && *name; ++name) {
        Status("Sending:: %s", *name);
        if (SendFile(*name) == ERROR) {
            // The files not tried count as not sent.
            if (tally.files < listed) tally.files = listed;
            if (halted == HALT_USER) {
                tally.cancelled = true;
                SendAbort();
            }
            return -1;
        }
    }
    if (tx_held) return -1;
    EndSession();
    return 0;
}

int16_t Zmodem::AwaitReceiverInit() {
    Bound bound(this, AnswerTime());
    for (int n = 0; n < 10; ++n) {
        int16_t h = ReadHeader(rx_header);
        switch (h) {
        case ZRINIT:
            crc32_tx = (rx_header[ZF0] & CANFC32) ? 1 : 0;
            escape_mode = (rx_header[ZF0] & ESC8) ? ESCAPE_EIGHTH_BIT
                          : (rx_header[ZF0] & ESCCTL) ? ESCAPE_CONTROLS
                                                       : ESCAPE_PLAIN;
            rx_buffer_length = static_cast<uint16_t>(rx_header[ZP0] + 256 * rx_header[ZP1]);
            return 0;
        case ZCHALLENGE:
            PutHeaderPos(rx_pos);
            SendHexHeader(ZACK, tx_header);
            break;
        case ZCOMMAND:
            PutHeaderPos(0);
            SendHexHeader(ZRQINIT, tx_header);
            break;
        case ZCAN:
        case TIMEOUT:
            return ERROR;
        case ZRQINIT:
            if (rx_header[ZF0] == ZCOMMAND) break;
            SendHexHeader(ZNAK, tx_header);
            break;
        default:
            SendHexHeader(ZNAK, tx_header);
            break;
        }
    }
    return ERROR;
}

int16_t Zmodem::SendFile(const char* name) {
    // An empty row of the send list names no file.
    if (name[std::strspn(name, " ")] == '\0') return 0;
    const char* base;
    size_t name_len = base_name(name, &base);
    if (name_len > 255) name_len = 255;
    char whole[256];
    std::snprintf(whole, sizeof whole, "%.*s", static_cast<int>(name_len), base);
    char shown[33];
    name_tail(shown, sizeof shown, whole, sizeof shown - 1);
    NameFile(shown);
    file = dos_fopen(name, "rb");
    if (!file) {
        // One that is there but cannot be read (a fifo, a device, a folder)
        // is named with the reason.
        int error = dos_last_error();
        if (error != DOS_E_NOT_FOUND && error != DOS_E_NO_PATH)
            Status("Not sent, %s: %s", dos_error_text(error), NameTail(name, 40).text);
        else
            Status("%s: cannot be read, not sent", shown);
        EndFile(FILE_FAILED);
        return 0;
    }
    eof_seen = 0;
    file_length = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        long end = std::ftell(file);
        // Positions are 31 bits here: such a file could not be sent whole.
        if (end > static_cast<long>(FILE_LIMIT)) {
            Status("%s refused: 2 GiB or more, not sent", shown);
            CloseFile();
            EndFile(FILE_REFUSED);
            return 0;
        }
        file_length = end > 0 ? static_cast<int32_t>(end) : 0;
    }
    std::fseek(file, 0, SEEK_SET);
    std::clearerr(file);
    rpos_last = -1;
    rpos_repeats = 0;
    end_sent_ = false;
    sent_mark_count = 0;

    // File information: base name, NUL, length, then time, mode, serial
    // number, files left and bytes left, all 0.
    std::memcpy(buffer, base, name_len);
    buffer[name_len] = 0;
    int tail = std::snprintf(reinterpret_cast<char*>(buffer) + name_len + 1, sizeof buffer - name_len - 1,
                             "%lu 0 0 0 0 0", static_cast<unsigned long>(static_cast<uint32_t>(file_length)));
    uint16_t n = static_cast<uint16_t>(name_len + 1 + (tail > 0 ? tail : 0));

    bool have_crc = false;
    int32_t crc_pos = 0;
    uint32_t crc_value = 0;

    {
        // The file header's exchange as a whole, and each round of it, end at
        // their deadlines whatever the receiver sends.
        Bound phase(this, SILENCE_TRIES * AnswerTime());
        int silences = 0;
        for (int headers = 0;; ++headers) {   // 4: the file header
            if (headers > 0 && WaitLeft() == 0) {
                // The phase's time is spent: as a silence at the last round.
                CloseFile();
                Status("%s: no answer from the receiver, not sent", shown);
                EndFile(FILE_FAILED);
                return ERROR;
            }
            if (headers == MAX_FILE_HEADERS || tx_held) {
                if (!tx_held) Status("Receiver does not take the file header, file not sent");
                CloseFile();
                EndFile(FILE_FAILED);
                return ERROR;
            }
            PutHeaderPos(0);
            SendBinaryHeader(ZFILE, tx_header);
            SendData(buffer, n, ZCRCW);
            Bound round(this, AnswerTime());
            bool resend = false;
            while (!resend) {   // 5: its answer
                int16_t h = ReadHeader(rx_header);
                // A receiver that greeted us is there: a burst may have eaten
                // the file header or its answer, so silence sends it again. With
                // no greeting at all, one silence tells that nobody is there.
                if (h == TIMEOUT && receiver_seen && !halted && !tx_held && ++silences < SILENCE_TRIES) {
                    resend = true;
                    break;
                }
                if (h != TIMEOUT) silences = 0;
                switch (h) {
                case ZRINIT: {
                    // The receiver has not seen the file header yet: drain what
                    // it sends unless a header is coming.
                    bool header_coming = false;
                    for (;;) {
                        int16_t ch = ReadByte(5000);
                        if (ch <= 0) break;
                        if (ch == ZPAD) {
                            header_coming = true;
                            break;
                        }
                    }
                    if (!header_coming) resend = true;
                    break;
                }
                case ZSKIP:
                    CloseFile();
                    Status("%s: skipped by the receiver", shown);
                    EndFile(FILE_SKIPPED);
                    return 0;
                case ZCAN:
                case TIMEOUT:
                case ZABORT:
                case ZFIN:
                    CloseFile();
                    if (halted)
                        Status("%s: %s", shown, HaltReason());
                    else if (h == TIMEOUT)
                        Status("%s: no answer from the receiver, not sent", shown);
                    else if (h == ZCAN)
                        Status("%s: cancelled by the receiver", shown);
                    else
                        Status("%s: the receiver sent %s, not sent", shown, frame_name(h));
                    EndFile(halted == HALT_USER ? FILE_CANCELLED : FILE_FAILED);
                    return ERROR;
                case ZCRC: {
                    if (!have_crc || rx_pos != crc_pos) {
                        Crc32 crc(0xFFFFFFFF);
                        int32_t down = rx_pos;
                        std::fseek(file, 0, SEEK_SET);
                        for (;;) {
                            int c = std::getc(file);
                            if (c == EOF) break;
                            if (--down == 0) break;
                            crc.update(static_cast<uint8_t>(c));
                        }
                        crc_value = ~crc.value;
                        std::fseek(file, 0, SEEK_SET);
                        std::clearerr(file);
                        crc_pos = rx_pos;
                        have_crc = true;
                    }
                    PutHeaderPos(static_cast<int32_t>(crc_value));
                    SendBinaryHeader(ZCRC, tx_header);
                    break;
                }
                case ZRPOS:
                    if (rx_pos < 0 || std::fseek(file, rx_pos, SEEK_SET) != 0) {
                        CloseFile();
                        Status("%s: the receiver asked for offset %ld, not sent", shown, static_cast<long>(rx_pos));
                        EndFile(FILE_FAILED);
                        return ERROR;
                    }
                    rpos_last = rx_pos;
                    tx_pos = bytes_done = rx_pos;
                    last_sync = rx_pos - 1;
                    BeginFile(shown, file_length, rx_pos);
                    goto data;   // out of the header phase's deadlines
                default:
                    resend = true;
                    break;
                }
            }
        }
    }
data:   // the header phase's deadlines no longer hold
    return SendFileOutcome(SendFileData());
}

int16_t Zmodem::SendFileOutcome(int16_t r) {
    if (!FileOpen()) return r;   // its line is out already
    if (r == ZSKIP) {
        EndFile(FILE_SKIPPED, "skipped by the receiver");
        return 0;
    }
    if (r == 0) {
        // The receiver asks for the next file: whole only if every byte went,
        // or it took an end of file at the file's length (a receiver takes
        // one only at what it holds), though a repeated request moved us back.
        if ((eof_seen && tx_pos >= file_length) || end_sent_)
            EndFile(FILE_WHOLE);
        else
            EndFile(FILE_PARTIAL, "the receiver ended the file");
        return 0;
    }
    CloseFile();
    if (halted) return FileHalted();
    const char* why = end_why_ ? end_why_ : "no answer from the receiver";
    end_why_ = nullptr;
    return FileFails(FILE_FAILED, why);
}

int16_t Zmodem::SendFileData() {
    end_why_ = nullptr;
    int16_t junk = 0;
    int16_t window = 0;
    int16_t r = 0;
    int silences = 0;   // answers missed in a row
    // The frame under way answers a position request: a burst that takes
    // its first subpacket leaves a receiver that waits for a header and
    // says nothing, so that subpacket's answer is waited for only as long
    // as it takes to come, once, before the frame goes again.
    bool answers_request = false;

frame:
    window = static_cast<int16_t>(rx_buffer_length);
    PutHeaderPos(tx_pos);
    SendBinaryHeader(ZDATA, tx_header);

    for (;;) {   // 3: the next block
        size_t n = std::fread(buffer, 1, 1024, file);
        if (n < 1024) {
            // A read error is not the end of the file: the peer would keep a
            // short file as complete.
            if (std::ferror(file)) {
                Status("Disk read error at %ld, file not sent", static_cast<long>(tx_pos + n));
                CloseFile();
                return FileFails(FILE_FAILED, "disk read error");
            }
            eof_seen = 1;
        }
        uint8_t end;
        if (eof_seen)
            end = ZCRCE;
        else if (junk > 3)
            end = ZCRCW;
        else if (bytes_done == last_sync)
            end = ZCRCW;
        else if (rx_buffer_length != 0 && (window = static_cast<int16_t>(window - static_cast<int16_t>(n))) <= 0)
            end = ZCRCW;
        else
            end = ZCRCG;

        SendData(buffer, static_cast<uint16_t>(n), end);
        tx_pos += static_cast<int32_t>(n);
        MarkSent();
        bytes_done = tx_pos;
        Progress(tx_pos);
        if (StopAsked()) {
            CloseFile();
            return FileHalted();
        }
        // Streaming never waits for the receiver, so a peer that has gone is
        // noticed here, not at the end of a long file.
        if (CarrierLost()) {
            Status("Carrier lost at %ld, file not sent", static_cast<long>(tx_pos));
            CloseFile();
            return FileFails(FILE_FAILED, "the receiver has gone");
        }
        if (tx_held) {
            CloseFile();
            end_why_ = "the line is held";
            return ERROR;
        }

        if (end == ZCRCW) {
            junk = 0;   // 9: wait for the acknowledgement
            bool prompt = answers_request;
            answers_request = false;
            r = Resync(0, prompt ? PromptAnswerTime() : 0);
            if (r == TIMEOUT && prompt && !tx_held && !halted) {
                last_sync = tx_pos;
                goto frame;
            }
            goto act;
        }

        // 7: the reverse channel, without stopping.
        for (int taken = 0; taken < MAX_DRAIN && RxWaiting() > 0; ++taken) {
            int16_t ch = ReadByte(100);
            if (ch == ZM_CAN || ch == ZPAD) {
                // The header reader counts this CAN among the five of an
                // abort, or reads this ZPAD as a header's start.
                UnreadByte(static_cast<uint8_t>(ch));
                r = Resync(1);
                if (r == ZACK) continue;
                SendData(buffer, 0, ZCRCE);
                goto act;
            }
            if (ch == ZM_XOFF || ch == 0x93) AwaitXon();
            ++junk;
        }

        if (!eof_seen) continue;

        // 8: end of file. Its answer comes only after every byte before it
        // has crossed the line, which on a slow line behind the host's
        // buffers can take longer than one time-out: silence repeats ZEOF
        // (a receiver answers each one alike) before it ends the file.
        for (int silences = 0, rounds = 0;; ++rounds) {
            if (rounds == MAX_ROUNDS) {
                Status("Receiver does not take the end of file, file not sent");
                CloseFile();
                end_why_ = "the receiver does not take the end of file";
                return ERROR;
            }
            PutHeaderPos(tx_pos);
            SendBinaryHeader(ZEOF, tx_header);
            if (tx_pos >= file_length) end_sent_ = true;
            r = Resync(0);
            if (r == ZACK) continue;
            if (r == TIMEOUT && !tx_held && !halted && ++silences < EOF_TRIES) {
                // A receiver that lost the last data to a burst ignores an
                // end of file past what it holds and waits for that data: a
                // frame at our position, before the ZEOF again, makes it ask
                // for its own (one that holds it all reads an empty end).
                PutHeaderPos(tx_pos);
                SendBinaryHeader(ZDATA, tx_header);
                SendData(buffer, 0, ZCRCE);
                continue;
            }
            if (r == ZRPOS) {
                answers_request = true;
                goto frame;
            }
            if (r == ZRINIT) return 0;
            if (r == ZSKIP) return ZSKIP;
            CloseFile();
            return ERROR;
        }
    }

act:   // 10
    for (;;) {
        if (r == ZRINIT) return 0;
        if (r == ZSKIP) return ZSKIP;
        if (r == TIMEOUT && !tx_held && !halted && ++silences < SILENCE_TRIES) {
            // No answer: a burst may have eaten the subpacket, its
            // acknowledgement or a position request. The next frame asks
            // where the receiver is: its header names our position, and
            // its first subpacket wants an answer. A receiver that is
            // elsewhere asks for its own position.
            last_sync = tx_pos;
            goto frame;
        }
        if (r != ZACK && r != ZRPOS) {
            CloseFile();
            return ERROR;
        }
        silences = 0;
        answers_request = r == ZRPOS;
        bool again = false;
        for (int taken = 0; taken < MAX_DRAIN && RxWaiting() > 0; ++taken) {
            int16_t ch = ReadByte(100);
            if (ch == ZM_CAN || ch == ZPAD) {
                UnreadByte(static_cast<uint8_t>(ch));
                r = Resync(1);
                again = true;
                break;
            }
            if (ch == ZM_XOFF || ch == 0x93) AwaitXon();
        }
        if (!again) goto frame;
    }
}

void Zmodem::AwaitXon() {
    // Noise makes XOFFs too, and a receiver that means one sends its XON
    // once it has caught up: the data waits for that, a second at most.
    // Whatever else comes meanwhile is read as it is (a header's start).
    int16_t ch = ReadByte(XOFF_HOLD);
    if (ch >= 0 && ch != ZM_XON && ch != (ZM_XON | 0x80)) UnreadByte(static_cast<uint8_t>(ch));
}

int32_t Zmodem::PromptAnswerTime() {
    // The subpacket and what is queued before it cross the line, the
    // answer comes back: twice that line time and a second.
    int16_t queued = port->tx_count();
    return PROMPT_ANSWER + 2 * LineTime(1100 + (queued > 0 ? queued : 0));
}

int16_t Zmodem::Resync(int16_t ack_ok, int32_t within) {
    // One answer is waited for, however many headers that leads nowhere
    // come meanwhile: at its deadline the result is a silence.
    Bound bound(this, within > 0 ? within : AnswerTime());
    for (int headers = 0;; ++headers) {
        if (headers == MAX_ROUNDS) {
            Status("Receiver answers nothing the sender can act on");
            end_why_ = "the receiver answers nothing usable";
            return ERROR;
        }
        int16_t h = ReadHeader(rx_header);
        switch (h) {
        case TIMEOUT:
            return TIMEOUT;
        case ZABORT:
            end_why_ = "the receiver aborted";
            return ERROR;
        case ZFIN:
            end_why_ = "the receiver ended the session";
            return ERROR;
        case ZCAN:
            end_why_ = "cancelled by the receiver";
            return ERROR;
        case ZRPOS:
            if (!file || rx_pos < 0 || std::fseek(file, rx_pos, SEEK_SET) != 0) {
                end_why_ = "the receiver asked for an offset outside the file";
                return ERROR;
            }
            // A receiver that asks again and again for a position it had
            // already, and never gets further, is not helped by more data.
            if (rx_pos <= rpos_last) {
                if (++rpos_repeats >= MAX_ROUNDS) {
                    Status("Receiver asks for %ld again and again, file not sent", static_cast<long>(rx_pos));
                    end_why_ = "the receiver asks for one offset again and again";
                    return ERROR;
                }
            } else {
                rpos_repeats = 0;
            }
            rpos_last = rx_pos;
            eof_seen = 0;
            tx_pos = bytes_done = last_sync = rx_pos;
            // What is still queued for the line is data the receiver will
            // throw away: dropped, so the new frame goes out at once (a port
            // may hold seconds of a slow line).
            tx_moved -= static_cast<uint32_t>(DropQueued());
            sent_mark_count = 0;
            return ZRPOS;
        case ZACK:
            if (ack_ok || tx_pos == rx_pos) return ZACK;
            break;
        case ZRINIT:
        case ZSKIP:
            CloseFile();
            return h;
        default:
            SendBinaryHeader(ZNAK, tx_header);
            break;
        }
    }
}

void Zmodem::EndSession() {
    Bound bound(this, 2 * AnswerTime());
    for (int round = 0;; ++round) {
        if (round == MAX_ZFINS) {
            Status("Receiver does not answer ZFIN, session ended");
            return;
        }
        PutHeaderPos(0);
        SendHexHeader(ZFIN, tx_header);
        int16_t h = ReadHeader(rx_header);
        if (h == ZFIN) {
            SendRaw('O');
            SendRaw('O');
            FlushTx();
            return;
        }
        if (h == ZCAN || h == TIMEOUT) return;
    }
}
