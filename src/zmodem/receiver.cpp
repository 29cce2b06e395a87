// The receiver: invitations, the file header, the data frames acknowledged as
// their ends ask, the files stored under c:\Korvane\Mails\Received, and the
// closing ZFIN exchange.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/dos.h"
#include "serial/ring.h"
#include "ui/window.h"
#include "zmodem/zmodem.h"

namespace {

constexpr int32_t WRITE_TIMEOUT = 30000;
constexpr int MAX_ERRORS = 20;
constexpr size_t MAX_BASE_NAME = 125;   // ".\" + name + NUL fit local_name

const uint8_t abort_sequence[20] = {
    0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
};

}  // namespace

int16_t Zmodem::Receive(char**) {
    carrier_seen = port->carrier() == 1;
    Status("Trying to wakeup sender");
    int16_t r = TryReceive();
    if (r == 0) {
        Status("Try later, sender doesn't answer");
        win_redraw(WIN_ZMODEM);
        return 0;
    }
    if (r == ZCOMPL) return 0;
    if (r == ZFILE && ReceiveFiles() == 0) return 0;
    FlushTx();
    port->write_block_timed(abort_sequence, sizeof abort_sequence, WRITE_TIMEOUT);
    CloseFile();
    return -1;
}

int16_t Zmodem::TryReceive() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        PutHeaderPos(0);
        tx_header[ZF0] = CANFC32 | CANBRK | CANOVIO | CANFDX;
        SendHexHeader(invite_type, tx_header);
        if (invite_type == ZSKIP) invite_type = ZRINIT;
        bool next_try = false;
        while (!next_try) {
            int16_t h = ReadHeader(rx_header);
            switch (h) {
            case ZFILE: {
                invite_type = ZRINIT;
                int16_t r = ReadData(buffer, 1024);
                if (r == GOT_ZCRCW) return ZFILE;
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
                AckZFIN();
                return ZCOMPL;
            case ZCAN:
                return ERROR;
            default:
                if (CarrierLost()) {
                    Status("Carrier lost");
                    return ERROR;
                }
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
    Status("Disk write failed: %.40s", local_name);
    return ERROR;
}

int16_t Zmodem::ReceiveSingleFile() {
    if (OpenReceivedFile(buffer) != 0) {
        invite_type = ZSKIP;
        return ZSKIP;
    }
    int32_t count = 0;
    int errors = 0;

position:
    if (CarrierLost()) {
        Status("Carrier lost");
        return ERROR;
    }
    PutHeaderPos(count);
    SendHexHeader(ZRPOS, tx_header);

header:
    for (;;) {
        int16_t h = ReadHeader(rx_header);
        switch (h) {
        case ZDATA:
            if (HeaderValue(rx_header) != count) {
                if (++errors >= MAX_ERRORS) return ERROR;
                SendAttention();
                goto position;
            }
            goto data;
        case ZEOF:
            if (rx_pos != count) continue;
            {
                int closed = dos_fclose(file);
                file = nullptr;
                if (closed != 0) {
                    Status("Disk write failed: %.40s", local_name);
                    invite_type = ZFERR;
                    return ERROR;
                }
            }
            return ZEOF;
        case ZSKIP:
            CloseFile();
            Trace("ReceiveSingleFile: Sender SKIPPED file");
            return ZSKIP;
        case ZFILE:
            ReadData(buffer, 1024);
            goto position;
        case ZNAK:
        case TIMEOUT:
            if (CarrierLost()) {
                Status("Carrier lost");
                return ERROR;
            }
            if (++errors >= MAX_ERRORS) return ERROR;
            ReadData(buffer, 1024);
            goto position;
        case ERROR:
            if (++errors >= MAX_ERRORS) return ERROR;
            SendAttention();
            goto position;
        case NO_CARRIER:
            // After a position request the sender's data still in flight is
            // garbage to the header reader; with the carrier still there it
            // is a damaged stretch of the line, not a lost peer.
            if (port->carrier() != 1) return ERROR;
            if (++errors >= MAX_ERRORS) return ERROR;
            SendAttention();
            goto position;
        default:
            return ERROR;
        }
    }

data:
    for (;;) {
        int16_t r = ReadData(buffer, 1024);
        switch (r) {
        case GOT_ZCRCW:
            errors = 0;
            if (WriteReceived(buffer, rx_count) != 0) return ERROR;
            count += rx_count;
            PutHeaderPos(count);
            SendHexHeader(ZACK, tx_header);
            SendRaw(ZM_XON);
            FlushTx();
            goto header;
        case GOT_ZCRCQ:
            errors = 0;
            if (WriteReceived(buffer, rx_count) != 0) return ERROR;
            count += rx_count;
            PutHeaderPos(count);
            SendHexHeader(ZACK, tx_header);
            continue;
        case GOT_ZCRCG:
            errors = 0;
            if (WriteReceived(buffer, rx_count) != 0) return ERROR;
            count += rx_count;
            continue;
        case GOT_ZCRCE:
            errors = 0;
            if (WriteReceived(buffer, rx_count) != 0) return ERROR;
            count += rx_count;
            goto header;
        case TIMEOUT:
            if (CarrierLost()) {
                Status("Carrier lost");
                return ERROR;
            }
            if (++errors >= MAX_ERRORS) return ERROR;
            goto position;
        case ERROR:
            if (++errors >= MAX_ERRORS) return ERROR;
            SendAttention();
            goto position;
        case ZCAN:
            return ERROR;
        default:
            goto position;
        }
    }
}

int16_t Zmodem::OpenReceivedFile(const uint8_t* info) {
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

    const char* refusal = nullptr;
    size_t base_len = std::strlen(base);
    if (base_len == 0)
        refusal = "empty name";
    else if (base_len > MAX_BASE_NAME)
        refusal = "name too long";
    else if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0 || !dos_valid_name(base))
        refusal = "not a file name";
    if (refusal) {
        Status("origin from:%.30s refused: %s", sent, refusal);
        return -1;
    }

    std::snprintf(local_name, sizeof local_name, ".\\%.125s", base);   // the base name fits: checked above
    Status("origin from:%.30s saved as:%.30s<<", sent, local_name);

    file_length = -1;
    if (nul) {
        size_t rest = held - name_len - 1;
        char text[sizeof buffer + 1];
        std::memcpy(text, info + name_len + 1, rest);
        text[rest] = '\0';
        long length;
        if (std::sscanf(text, "%ld", &length) == 1)
            file_length = length > 0x7FFFFFFFL ? 0x7FFFFFFF : length < -0x7FFFFFFFL ? -1 : static_cast<int32_t>(length);
    }

    file = dos_fopen(local_name, "wb");
    if (!file) {
        Status("Cannot write %.40s, file skipped", local_name);
        return -1;
    }
    return 0;
}

void Zmodem::SendAttention() {
    FlushTx();
    // The queue drains unless the peer holds the line (an XOFF, CTS off) or
    // the line is dead; then give up once no byte has left for the write
    // time-out, so that a held line cannot hang the transfer.
    int16_t queued = port->tx_count();
    int32_t since = clock_ms();
    while (queued > 0 && clock_since(since) < WRITE_TIMEOUT) {
        port->idle();
        int16_t now = port->tx_count();
        if (now < queued) since = clock_ms();
        queued = now;
    }
    for (size_t i = 0; i < sizeof attention && attention[i] != 0; ++i) {
        uint8_t b = attention[i];
        if (b == 0xDD) {
            port->send_break(300);
        } else if (b == 0xDE) {
            // Measured as time since the start, so a pause across midnight ends.
            int32_t start = clock_ms();
            while (clock_since(start) < 1000) port->idle();
        } else {
            port->write_byte_timed(b, WRITE_TIMEOUT);
        }
    }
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
