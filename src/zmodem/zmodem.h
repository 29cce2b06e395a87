#pragma once
// The file transfer object and its ZMODEM engine: frame headers, data
// subpackets, the sender and the receiver, and the status lines they report
// into the WIN_ZMODEM window.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "serial/rs232.h"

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

// ZEOFs a sender sends into silence before it gives the file up.
constexpr int EOF_TRIES = 5;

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

protected:
    int StatusV(const char* format, va_list args);
};

class Zmodem : public FileTransfer {
public:
    explicit Zmodem(RS232* port);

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
    int16_t ReadStripped();
    int16_t ReadHexPair();
    int16_t ReadEscaped();
    int16_t ReadHeader(uint8_t* hdr);
    int16_t ReadBinaryHeader(uint8_t* hdr);
    int16_t ReadBinaryHeader32(uint8_t* hdr);
    template <typename Crc>
    int16_t ReadBinaryHeaderWith(uint8_t* hdr, Crc crc, int checks, uint32_t good);
    int16_t ReadHexHeader(uint8_t* hdr);

    // Data subpackets.
    void SendData(const uint8_t* data, uint16_t length, uint8_t end);
    int16_t ReadData(uint8_t* buf, uint16_t length);
    int16_t ReadData16(uint8_t* buf, uint16_t length);
    int16_t ReadData32(uint8_t* buf, uint16_t length);

    // Sender.
    int16_t AwaitReceiverInit();
    int16_t SendFile(const char* name);
    int16_t SendFileData();
    int16_t Resync(int16_t ack_ok);   // TIMEOUT apart from ERROR: only ZEOF repeats on it
    void EndSession();

    // Receiver.
    int16_t TryReceive();
    int16_t ReceiveFiles();
    int16_t ReceiveSingleFile();
    int16_t OpenReceivedFile(const uint8_t* info);
    int32_t rx_start = 0;         // where the file being received began: its resumed length, or 0
    uint8_t file_options = 0;     // ZF0 of the last ZFILE header
    void SendAttention();
    void AckZFIN();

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
    void NotePartial(bool whole);
    void ClosePartial(bool resumable = true);
    int16_t ReadDataCrc16(uint8_t* buf, uint16_t length);
    int16_t ReadDataCrc32(uint8_t* buf, uint16_t length);

    int16_t carrier_seen = 0;
    int32_t rpos_last = -1;         // sender: the position the receiver asked for last
    int16_t rpos_repeats = 0;       // sender: requests in a row that were no further on
    int16_t tx_held = 0;            // a write timed out: the line is held and the transfer over
    char sent_base[128] = "";       // receiver: the base name the sender gave the file
    char announced_date[24] = "";
    long announced_length = -1;     // receiver: the length the sender gave, unclamped (-1: none)   // receiver: the date the sender gave it, as sent
    uint16_t tx_fill = 0;
    uint16_t rx_next = 0;
    uint16_t rx_end = 0;
    uint8_t tx_stage[4096];
    uint8_t rx_stage[2048 + 1];
};
