#pragma once
#include <cstdint>

// Streaming Intel-HEX parser for the AVD images. The owner supplies the file
// access and receives every decoded record through HexParseCallBack; the
// AVD stage (AvdStage) derives from it.
class HexParse
{
public:
    // Record types of the format.
    enum RecordType : uint8_t {
        RecData = 0x00,
        RecEndOfFile = 0x01,
        RecExtSegmentAddr = 0x02,
        RecStartSegmentAddr = 0x03,
        RecExtLinearAddr = 0x04,
        RecStartLinearAddr = 0x05,
    };
    // The type argument of HexParseCallBack.
    enum CallbackType { CbParseFailed = -1, CbData = 0, CbEndOfFile = 1 };
    // DataHandle results.
    enum { HandleError = -1, HandleMore = 0, HandleRecord = 1 };

    static constexpr int kReadChunkBytes = 1024;
    static constexpr uint8_t kRecordStart = 0x3A;   // ':'

    HexParse() = default;
    virtual ~HexParse() = default;
    HexParse(const HexParse &) = delete;
    HexParse &operator=(const HexParse &) = delete;

    // One complete pass over the image; true only when an end-of-file record
    // was reached and accepted. The file is closed again on every outcome.
    bool DoParse();
    // Feeds one byte value to the record state machine: 0 more bytes needed,
    // 1 record completed and accepted, -1 error.
    int DataHandle(unsigned char b);
    // Dispatches the completed record held in the fields.
    bool PackHandle();

    virtual bool FileOpen() = 0;
    // Up to size bytes: the count read, 0 at the end of the file, -1 on error.
    virtual int FileRead(unsigned char *buf, int size) = 0;
    virtual void FileClose() = 0;
    // type 0: data record (data, its length, absolute address); 1: end of
    // file (null, 0, address of the last data record); -1: parse failed
    // (null, 0, 0), once, after the file was closed. False refuses a record.
    virtual bool HexParseCallBack(int type, unsigned char *data, int len, unsigned int addr);

protected:
    uint32_t parse_state = 0;
    uint8_t rec_len = 0;
    uint16_t rec_addr = 0;
    uint8_t rec_type = 0;
    uint8_t rec_data[256] = {};
    uint8_t data_count = 0;
    uint16_t ext_linear_addr = 0;
    uint16_t ext_segment_addr = 0;
    uint32_t abs_addr = 0;

private:
    enum State : uint32_t {
        StateStart = 0, StateLen, StateAddrHigh, StateAddrLow, StateType, StateData, StateChecksum
    };
    int dispatch();
    bool feedChunk(const unsigned char *buf, int n, int *pendingDigit, bool *endOfFile);
    bool fail();
};

// One decoded SPIHEX line (RTX images).
struct st_hex_record {
    char start;
    uint8_t len;
    uint16_t addr;
    uint8_t type;
    uint8_t data[32];
    uint8_t checksum;
};

constexpr int kSpihexMaxDataBytes = 32;
constexpr uint8_t kSpihexMaxType = 5;

// Decodes one zero-terminated line: ':', length, address, type, data,
// checksum and exactly one LF (a line without data may stand without it).
// Any fault logs one line and returns false. The line is left unchanged.
bool spihex_data_parse(const unsigned char *line, st_hex_record *rec);

// Two's complement, modulo 256, of the sum of count bytes (0 for none).
unsigned char check_sum(const unsigned char *bytes, unsigned char count);
