/*
 * Two Intel-HEX decoders live here. HexParse streams a whole image: DoParse reads chunks through
 * the owner's FileRead, feedChunk turns character pairs into byte values, and ':' passes as
 * kRecordStart. DataHandle builds each record in the protected fields and checks its sum. dispatch
 * then hands data and end-of-file records to HexParseCallBack, with absolute addresses formed from
 * the extended address records seen so far. spihex_data_parse instead decodes one complete line
 * into an st_hex_record, and check_sum computes the checksum byte such a line carries.
 */
#include "upgrade/hexparse.h"

#include "transport/tracelog.h"

#include <QDebug>
#include <cstdio>
#include <cstring>

namespace {
constexpr char kTraceSourcePath[] = "../K3720_Headset_Upgrade/User/App/hexparse";
constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kColon = ':';
constexpr int kNoDigit = -1;
constexpr int kAddrRecordDataBytes = 2;       // type 2 and type 4 records

// Trace-line header: where the message comes from and when.
QDebug trace(const char *function, int line)
{
    return trace_stream(kTraceSourcePath, line, function);
}

// Gives the value 0 to 15 of one hex character in either case, and kNoDigit for anything else.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return kNoDigit;
}

// Converts exactly count characters as one hexadecimal number.
bool hexField(const char *s, int count, unsigned int *value)
{
    // Digits accumulate most significant first: "1A" gives 1, then (1 << 4) | 10 = 26.
    unsigned int v = 0;
    for (int i = 0; i < count; ++i) {
        const int d = hexDigit(s[i]);
        if (d == kNoDigit)
            return false;
        v = (v << 4) | static_cast<unsigned int>(d);
    }
    *value = v;
    return true;
}
} // namespace

// ---------------------------------------------------------------- HexParse

bool HexParse::DoParse()
{
    if (!FileOpen())
        return false;
    unsigned char buf[kReadChunkBytes] = {};
    // Each pass resets the state machine and both extended addresses, so a second DoParse on the
    // same object does not inherit the previous image's offsets.
    parse_state = StateStart;
    ext_linear_addr = 0;
    ext_segment_addr = 0;
    int pendingDigit = kNoDigit;              // may carry over into the next chunk
    for (;;) {
        const int n = FileRead(buf, kReadChunkBytes);
        // The upper bound keeps feedChunk inside buf; every failure path goes through fail(),
        // which also reports CbParseFailed.
        if (n <= 0 || n > kReadChunkBytes)
            return fail();                    // ended (or broke) before the end-of-file record
        bool endOfFile = false;
        if (!feedChunk(buf, n, &pendingDigit, &endOfFile))
            return fail();
        if (endOfFile) {
            // Success closes the file without a callback of its own, because the end-of-file
            // callback already ran inside dispatch.
            FileClose();
            return true;
        }
    }
}

bool HexParse::feedChunk(const unsigned char *buf, int n, int *pendingDigit, bool *endOfFile)
{
    for (int i = 0; i < n; ++i) {
        const char c = static_cast<char>(buf[i]);
        // CR and LF are skipped, so both LF and CRLF files parse; they are refused only while half
        // a byte is pending.
        if (c == kCarriageReturn || c == kLineFeed) {
            if (*pendingDigit != kNoDigit)
                return false;                 // odd number of digits on the line
            continue;
        }
        int r = HandleMore;
        if (c == kColon) {
            if (*pendingDigit != kNoDigit)
                return false;
            // A ':' inside a record means the record was cut short; its value
            // must not be taken for a data byte.
            if (parse_state != StateStart) {
                qDebug() << "err record start!";
                return false;
            }
            r = DataHandle(kRecordStart);
        } else {
            const int d = hexDigit(c);
            if (d == kNoDigit) {
                qDebug() << "err hex digit!";
                return false;
            }
            // The first digit of a pair waits in *pendingDigit, which DoParse keeps across chunks,
            // so a pair split by a chunk boundary still forms one byte.
            if (*pendingDigit == kNoDigit) {
                *pendingDigit = d;
                continue;
            }
            // The high digit comes first: '4' then '6' give 0x46.
            const auto byte = static_cast<unsigned char>((*pendingDigit << 4) | d);
            *pendingDigit = kNoDigit;
            r = DataHandle(byte);
        }
        if (r == HandleError)
            return false;
        if (r == HandleRecord && rec_type == RecEndOfFile) {
            *endOfFile = true;                // nothing behind it is read
            return true;
        }
    }
    return true;
}

bool HexParse::fail()
{
    FileClose();
    HexParseCallBack(CbParseFailed, nullptr, 0, 0);
    return false;
}

// Fields fill in record order: the length, then the address high and low bytes, then the type,
// then rec_len data bytes (skipped when rec_len is 0), and last the checksum. The state returns to
// StateStart before the record is checked, so a bad record does not leave the machine mid-record.
int HexParse::DataHandle(unsigned char b)
{
    switch (parse_state) {
    case StateStart:
        if (b != kRecordStart)
            return HandleError;
        parse_state = StateLen;
        return HandleMore;
    case StateLen:
        rec_len = b;
        parse_state = StateAddrHigh;
        return HandleMore;
    case StateAddrHigh:
        rec_addr = static_cast<uint16_t>(b << 8);
        parse_state = StateAddrLow;
        return HandleMore;
    case StateAddrLow:
        rec_addr = static_cast<uint16_t>(rec_addr | b);
        parse_state = StateType;
        return HandleMore;
    case StateType:
        rec_type = b;
        if (rec_len != 0) {
            data_count = 0;
            parse_state = StateData;
        } else {
            parse_state = StateChecksum;
        }
        return HandleMore;
    case StateData:
        // rec_len is at most 255, so data_count stays inside the 256-byte rec_data.
        rec_data[data_count++] = b;
        if (data_count == rec_len)
            parse_state = StateChecksum;
        return HandleMore;
    case StateChecksum: {
        parse_state = StateStart;
        // The checksum byte makes the sum of all record bytes 0 modulo 256: for :00000001FF,
        // 0x00+0x00+0x00+0x01+0xFF = 0x100, whose low byte is 0.
        unsigned int sum = rec_len + (rec_addr >> 8) + (rec_addr & 0xFFu) + rec_type + b;
        for (int i = 0; i < rec_len; ++i)
            sum += rec_data[i];
        if ((sum & 0xFFu) != 0) {
            qDebug() << "err checksum!";
            return HandleError;
        }
        return dispatch();
    }
    default:
        // Any other state value is reset, so the next ':' can start a record again.
        parse_state = StateStart;
        return HandleError;
    }
}

bool HexParse::PackHandle()
{
    // Runs the same dispatch for a record whose fields were filled by the caller; only
    // HandleRecord counts as success.
    return dispatch() == HandleRecord;
}

int HexParse::dispatch()
{
    switch (rec_type) {
    case RecData:
        // Both extended offsets are added: linear 0x0800, segment 0 and record address 0x1234 give
        // 0x08001234, and a segment of 0x1000 would add 0x10000 more.
        abs_addr = (static_cast<uint32_t>(ext_linear_addr) << 16) + (static_cast<uint32_t>(ext_segment_addr) << 4) +
                   rec_addr;
        return HexParseCallBack(CbData, rec_data, rec_len, abs_addr) ? HandleRecord : HandleError;
    case RecEndOfFile:
        // abs_addr is written only by data records, so the end-of-file callback receives the
        // address of the last one.
        return HexParseCallBack(CbEndOfFile, nullptr, 0, abs_addr) ? HandleRecord : HandleError;
    case RecExtSegmentAddr:
    case RecExtLinearAddr: {
        // Only the first two data bytes count; a shorter record would leave
        // the address word half made of an earlier record's bytes.
        if (rec_len < kAddrRecordDataBytes) {
            qDebug() << "err address record len!";
            return HandleError;
        }
        const auto word = static_cast<uint16_t>((rec_data[0] << 8) | rec_data[1]);
        if (rec_type == RecExtSegmentAddr)
            ext_segment_addr = word;
        else
            ext_linear_addr = word;
        return HandleRecord;
    }
    // Start-address records (types 3 and 5) and any unknown type are accepted without effect.
    default:
        return HandleRecord;
    }
}

bool HexParse::HexParseCallBack(int type, unsigned char *, int, unsigned int)
{
    // This default prints a marker and accepts every record; a derived class overrides it to use
    // the data.
    if (type == CbParseFailed)
        std::fputs("err!", stdout);
    else if (type == CbEndOfFile)
        std::fputs("end!", stdout);
    else
        std::fputs("data!", stdout);
    return true;
}

// ------------------------------------------------------------ SPIHEX lines

unsigned char check_sum(const unsigned char *bytes, unsigned char count)
{
    unsigned int sum = 0;
    for (unsigned int i = 0; i < count; ++i)
        sum += bytes[i];
    // Two's complement of the low byte of the sum: bytes summing to 0x10 give 0xF0, and no bytes
    // give 0x100, which truncates to 0.
    return static_cast<unsigned char>(0x100u - (sum & 0xFFu));
}

bool spihex_data_parse(const unsigned char *line, st_hex_record *rec)
{
    constexpr int kLenPos = 1, kAddrPos = 3, kTypePos = 7, kDataPos = 9;
    constexpr size_t kBareEofLineChars = 11;      // ":00000001FF", no line end
    constexpr size_t kLineOverheadChars = 12;     // ':', len, addr, type, checksum, LF

    if (!line || !rec)
        return false;
    const char *s = reinterpret_cast<const char *>(line);
    const size_t n = std::strlen(s);
    // An empty line, or one not starting with ':', is refused before any field is read.
    if (n == 0 || s[0] != kColon) {
        trace(__func__, __LINE__) << "file err";
        return false;
    }
    rec->start = kColon;
    unsigned int v = 0;
    // n of at least 3 ensures both length characters exist before hexField reads them.
    if (n < kAddrPos || !hexField(s + kLenPos, 2, &v)) {
        trace(__func__, __LINE__) << "hex digit err";
        return false;
    }
    rec->len = static_cast<uint8_t>(v);
    // A line with data has 2 characters per byte plus 12: 16 data bytes make 44 characters ending
    // in LF. A CRLF ending adds one character and fails the check below.
    const size_t withLineEnd = 2u * rec->len + kLineOverheadChars;
    // Only a line without data may drop the LF, at exactly 11 characters; the kSpihexMaxDataBytes
    // bound also keeps the data inside rec->data.
    const bool lengthOk = (rec->len == 0 && n == kBareEofLineChars) ||
                          (rec->len <= kSpihexMaxDataBytes && n == withLineEnd);
    if (!lengthOk) {
        trace(__func__, __LINE__) << "str len err : " << static_cast<int>(n) << " record len : "
                                  << static_cast<int>(rec->len);
        return false;
    }
    // The length already matched, so only the final character remains to be checked.
    if (n == withLineEnd && s[n - 1] != kLineFeed) {
        trace(__func__, __LINE__) << "line end err";
        return false;
    }
    unsigned int addr = 0, type = 0;
    if (!hexField(s + kAddrPos, 4, &addr) || !hexField(s + kTypePos, 2, &type)) {
        trace(__func__, __LINE__) << "hex digit err";
        return false;
    }
    rec->addr = static_cast<uint16_t>(addr);
    rec->type = static_cast<uint8_t>(type);
    // Types above 5 are outside the format and are refused.
    if (rec->type > kSpihexMaxType) {
        trace(__func__, __LINE__) << "p_hex_record_t->type err";
        return false;
    }
    for (int i = 0; i < rec->len; ++i) {
        if (!hexField(s + kDataPos + 2 * i, 2, &v)) {
            trace(__func__, __LINE__) << "hex digit err";
            return false;
        }
        rec->data[i] = static_cast<uint8_t>(v);
    }
    if (!hexField(s + kDataPos + 2 * rec->len, 2, &v)) {
        trace(__func__, __LINE__) << "hex digit err";
        return false;
    }
    rec->checksum = static_cast<uint8_t>(v);
    // The same rule as HexParse: all bytes, including the checksum, must sum to 0 modulo 256.
    unsigned int sum = rec->len + (rec->addr & 0xFFu) + (rec->addr >> 8) + rec->type + rec->checksum;
    for (int i = 0; i < rec->len; ++i)
        sum += rec->data[i];
    if ((sum & 0xFFu) != 0) {
        trace(__func__, __LINE__) << "check sum err";
        return false;
    }
    return true;
}
