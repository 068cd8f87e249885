#pragma once
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>

// Packets of the AVD and RTX flash loaders: 'F', 16-bit little-endian
// payload length, payload (primitive code first), CRC-16/XMODEM of the
// payload, little-endian, directly behind it. Both chips use the same
// framing, so the AVD and RTX paths share these definitions.

namespace flashloader {

constexpr uint8_t kPacketHead = 0x46;             // 'F'
constexpr int kHeaderBytes = 3;                   // head + length
constexpr int kCrcBytes = 2;
constexpr int kPacketOverheadBytes = kHeaderBytes + kCrcBytes;
constexpr int kMaxRequestPayloadBytes = 2055;     // primitive, address, word count, 2048 data bytes
constexpr int kMaxConfirmPayloadBytes = 255;
constexpr int kConfirmPayloadBufferBytes = 257;
constexpr int kMaxRequestPacketBytes = kMaxRequestPayloadBytes + kPacketOverheadBytes;

// Primitive codes: each request is answered by the next code up.
enum Primitive : uint8_t {
    ReadSwVersionReq = 0x0D,
    ReadSwVersionCfm = 0x0E,
    WriteConfigReq = 0x0F,
    WriteConfigCfm = 0x10,
    WriteReq = 0x11,
    WriteCfm = 0x12,
    CrcReq = 0x13,
    CrcCfm = 0x14,
    EraseReq = 0x15,
    EraseCfm = 0x16,
    ReadProprietaryDataReq = 0x1F,
    ReadProprietaryDataCfm = 0x20,
};

// Where the confirmations carry their results (payload byte offsets).
constexpr int kEraseCfmStatusIndex = 5;
constexpr int kWriteCfmStatusIndex = 7;
constexpr int kCrcCfmValueIndex = 9;              // u32, little-endian
constexpr uint8_t kCfmStatusOk = 1;

// Erase counts of the request's count field.
constexpr uint16_t kEraseCountFirmware = 0x0010;
constexpr uint16_t kEraseCountSectors = 0x0030;

} // namespace flashloader

#pragma pack(push, 1)
// Request as the PC builds it. The CRC goes on the wire right behind the
// len payload bytes (pack() places it there); the crc member keeps the value
// of the last pack().
struct _cv_avd_send_packet_t {
    uint8_t head;
    uint16_t len;
    uint8_t payload[flashloader::kMaxRequestPayloadBytes];
    uint16_t crc;
};

// Confirmation as unpack() decodes it.
struct _cv_avd_recv_packet_t {
    uint8_t head;
    uint16_t len;
    uint8_t payload[flashloader::kConfirmPayloadBufferBytes];
    uint16_t crc;
};
#pragma pack(pop)

// The RTX flash loader speaks the very same packets.
using st_rtx_send_packet = _cv_avd_send_packet_t;
using st_rtx_recv_packet = _cv_avd_recv_packet_t;

namespace flashloader {

// Sends one request and waits for its confirmation; true when a sound
// confirmation of the expected primitive arrived. The engine supplies it
// (port or hub session); the request builders stay port-free.
using Exchange = std::function<bool(_cv_avd_send_packet_t &request, _cv_avd_recv_packet_t &confirm)>;

// CRC-16/XMODEM of the payload (0 for no bytes).
uint16_t crc16(const uint8_t *data, size_t len);

// XOR of init and every byte (boot-ROM image checks).
uint8_t crcXor(uint8_t init, const uint8_t *data, size_t len);

// Checks len (1..2055), stores the CRC in p->crc and returns the len + 5
// bytes to send. An empty result means refused; *error then reads "err len".
QByteArray pack(_cv_avd_send_packet_t *p, QString *error = nullptr);

// Decodes the first sound packet in buf[0..len). A candidate whose length
// field exceeds 255 or is 0, whose CRC does not match, or that is not
// complete within the buffer, is skipped and the search for 'F' resumes one
// byte behind its head. False when no sound packet is complete yet (or p/buf
// is null); bytes behind the packet are ignored.
bool unpack(const char *buf, unsigned int len, _cv_avd_recv_packet_t *p);

// Request fillers: head, len and payload (the CRC is added by pack()).
void fillReadSwVersion(_cv_avd_send_packet_t *p);
void fillWriteConfig(_cv_avd_send_packet_t *p);
void fillReadProprietaryData(_cv_avd_send_packet_t *p);
void fillErase(_cv_avd_send_packet_t *p, uint32_t address, uint16_t count);
void fillCrc(_cv_avd_send_packet_t *p, uint32_t address, uint32_t length);

// Confirmation fields. A confirmation too short to hold the field counts as
// a failure rather than reading what an earlier packet left in the buffer.
bool confirmStatusOk(const _cv_avd_recv_packet_t &cfm, int index);
bool confirmCrc(const _cv_avd_recv_packet_t &cfm, uint32_t *crc);

// Collects the bytes of one confirmation wait: every piece is appended and
// the buffer unpacked from its start, so a packet may arrive in any number of
// pieces. Only the bytes that could still begin a packet are kept, so noise
// never grows the buffer beyond one packet.
class ConfirmCollector
{
public:
    enum Result { Incomplete, Matched, WrongPrimitive };

    explicit ConfirmCollector(uint8_t primitive) : m_primitive(primitive) {}
    // Appends len bytes; Matched or WrongPrimitive once a sound packet is
    // complete (it is then in *p).
    Result append(const char *data, int len, _cv_avd_recv_packet_t *p);
    int bufferedBytes() const { return m_buffer.size(); }

private:
    uint8_t m_primitive;
    QByteArray m_buffer;
};

// Little-endian helpers for payload fields.
void putU16(uint8_t *at, uint16_t v);
void putU32(uint8_t *at, uint32_t v);
uint32_t getU32(const uint8_t *at);

} // namespace flashloader
