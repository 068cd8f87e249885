/*
 * Turns the SPIHEX records of an RTX image into flash-loader write requests and a table of flash
 * regions. walkFile reads one line at a time and hands each parsed record to onRecord, which
 * dispatches to the extended-address, data and end-of-file handlers. These fill one request buffer
 * at a time: primitive, 4-byte address, 2-byte word count, then up to 2048 data bytes. They pad
 * gaps with 0xFF and close the request when it is full, at a segment change or at end of file.
 * Only a confirmed send in write mode advances the CRC, so region CRCs are meaningful only after a
 * write walk; reset must come before each walk.
 */
#include "upgrade/rtxregions.h"

#include "transport/checksum.h"

#include "transport/tracelog.h"

#include <QDebug>
#include <QIODevice>
#include <cstring>

namespace {
constexpr char kTraceSourcePath[] = "../K3720_Headset_Upgrade/User/App/upgradedev";
constexpr char kTraceFunction[] = "program_firmware";
// Fill byte for gaps and for padding a request to full size or to an even byte count; being sent,
// it also enters the region CRC.
constexpr uint8_t kErasedByte = 0xFF;
constexpr int kAddressOffset = 1;        // payload offsets of the write request
// With the address at 1..4 and the word count at 5..6, m_fill counts from payload byte 1, so a
// fill of 6 means a request with no data yet.
constexpr int kWordCountOffset = 5;
constexpr int kDataOffset = 7;
// An extended linear address record must carry at least the two bytes of the upper address half.
constexpr int kExtAddrDataBytes = 2;

// Trace-line header: where the message comes from and when.
QDebug trace(int line)
{
    // Every trace line names this fixed path and the function name program_firmware, whichever
    // walk method logs it.
    return trace_stream(kTraceSourcePath, line, kTraceFunction);
}

QByteArray hex(uint32_t v)
{
    return "0x" + QByteArray::number(v, 16);
}
} // namespace

void RtxRegionWalk::reset(EM_RTX_RW_EVENT_t mode)
{
    m_mode = mode;
    m_crc = checksum::kCrc32Init;
    std::memset(m_regions, 0, sizeof m_regions);
    m_count = 0;
    m_finished = false;
    m_sawExtAddr = false;
    m_extLinearAddr = 0;
    m_newSegment = false;
    m_segmentBase = 0;
    m_firstRecLen = 0;
    m_expectedOffset = 0;
    m_dataEnd = 0;
    m_request.head = flashloader::kPacketHead;
    m_request.len = 0;
    // The primitive byte stays fixed for the whole walk; openRequest only rewrites the address and
    // word count behind it.
    m_request.payload[0] = flashloader::WriteReq;
    m_requestAddr = 0;
    m_fill = 0;
}

bool RtxRegionWalk::walkFile(QIODevice *file)
{
    if (!file)
        return false;
    // The loop ends without failure only through the end-of-file record; a read that returns
    // nothing before it counts as a failure.
    while (!m_finished) {
        // One byte more than the longest accepted line, for readLine's terminating zero.
        char line[rtx::kMaxLineChars + 1];
        if (file->readLine(line, sizeof line) < 1) {
            trace(__LINE__) << "SpihexFile.readLine err";
            return false;
        }
        st_hex_record rec{};
        if (!spihex_data_parse(reinterpret_cast<const unsigned char *>(line), &rec)) {
            trace(__LINE__) << "spihex_data_parse err";
            return false;
        }
        if (!onRecord(rec))
            return false;
    }
    return true;
}

bool RtxRegionWalk::onRecord(const st_hex_record &rec)
{
    // A finished walk refuses further records until reset is called.
    if (m_finished)
        return false;
    switch (rec.type) {
    case HexParse::RecExtLinearAddr:
        return onExtLinearAddr(rec);
    case HexParse::RecData:
        return onData(rec);
    case HexParse::RecEndOfFile:
        return onEndOfFile();
    default:
        return true;                     // segment and start addresses do not apply
    }
}

bool RtxRegionWalk::onExtLinearAddr(const st_hex_record &rec)
{
    if (rec.len < kExtAddrDataBytes) {
        trace(__LINE__) << "extended address record too short";
        return false;
    }
    // Upper 16 address bits, high byte first: data 0x00 0x02 gives addresses 0x0002xxxx.
    m_extLinearAddr = static_cast<uint16_t>((rec.data[0] << 8) | rec.data[1]);
    m_sawExtAddr = true;
    m_newSegment = true;
    // Clearing the first record length makes the next data record set the segment's record stride
    // anew.
    m_firstRecLen = 0;
    if (!requestHoldsData())
        return true;
    // A segment change closes any request that holds data, padded with 0xFF to the full 2048
    // bytes, so a request never spans two segments.
    padRequest(rtx::kWriteFullFill - m_fill);
    return closeFullRequest();
}

// Whether the record's bytes would land at the record's own address without
// overwriting anything written before. The expected offset advances by the
// segment's first record length, so records of another length would be
// shifted by the 0xFF fill; such images are refused before anything is sent.
bool RtxRegionWalk::placementSound(const st_hex_record &rec, uint32_t address) const
{
    // With no data pending, the record may open a request anywhere at or past the end of the data
    // already written.
    if (!requestHoldsData())
        return m_count == 0 || address >= m_dataEnd;
    const uint16_t expected = m_firstRecLen ? m_expectedOffset : rec.addr;
    int pad = 0;
    // Mirrors onData's padding: first record length 32 and records at 0x0000 and 0x0020 give
    // expected offset 0x0040, so a record at 0x0060 needs 0x20 fill bytes, capped at the space
    // left in the request.
    if (rec.addr != expected)
        pad = qMin<int>(static_cast<uint16_t>(rec.addr - expected), rtx::kWriteFullFill - m_fill);
    if (m_fill + pad == rtx::kWriteFullFill)
        return address >= m_requestAddr + rtx::kWriteDataBytes;   // the record opens the next request
    // Continuing that example with the request at 0x10000: 0x40 data bytes plus 0x20 fill means
    // only 0x10060 passes.
    return requestEnd() + static_cast<uint32_t>(pad) == address;
}

bool RtxRegionWalk::onData(const st_hex_record &rec)
{
    if (rec.len == 0)
        return true;                     // nothing to write
    if (!m_sawExtAddr) {
        trace(__LINE__) << "data record before any extended linear address record";
        return false;
    }
    // Full 32-bit address from the segment's upper half and the record's 16-bit offset.
    const uint32_t address = (static_cast<uint32_t>(m_extLinearAddr) << 16) + rec.addr;
    if (!placementSound(rec, address)) {
        trace(__LINE__) << "data record out of place at" << hex(address).constData();
        return false;
    }
    if (m_firstRecLen == 0) {
        m_firstRecLen = rec.len;
        m_expectedOffset = rec.addr;
    }
    bool newRegion = false;
    // A gap is filled with 0xFF inside the open request; if the fill reaches the end, the request
    // is closed and the record starts a new region instead of landing shifted.
    if (rec.addr != m_expectedOffset && requestHoldsData()) {
        const int pad = qMin<int>(static_cast<uint16_t>(rec.addr - m_expectedOffset), rtx::kWriteFullFill - m_fill);
        padRequest(pad);
        if (m_fill == rtx::kWriteFullFill) {
            if (!closeFullRequest())
                return false;
            newRegion = true;
        }
    }
    // The next record is expected one first-record length further on, wrapping in 16 bits.
    m_expectedOffset = static_cast<uint16_t>(rec.addr + m_firstRecLen);
    if (m_fill == 0) {
        openRequest(address);
        // A region begins after a gap that closed a request, for the first request, and for a new
        // segment not starting exactly 0x10000 past the previous segment's first request:
        // 0x00010000 then 0x00020000 share a region, 0x00010100 then 0x00020000 do not.
        const bool begin = newRegion || m_count == 0 ||
                           (m_newSegment && address != m_segmentBase + rtx::kSegmentBytes);
        if (m_newSegment)
            m_segmentBase = address;
        m_newSegment = false;
        if (begin && !beginRegion(address))
            return false;
    }
    if (m_fill + rec.len > rtx::kWriteFullFill)
        return false;
    // Data goes behind the primitive byte, so a fill of 6 writes at payload offset 7.
    std::memcpy(m_request.payload + 1 + m_fill, rec.data, rec.len);
    m_fill += rec.len;
    if (m_fill == rtx::kWriteFullFill)
        return closeFullRequest();
    return true;
}

bool RtxRegionWalk::onEndOfFile()
{
    if (requestHoldsData()) {
        // One 0xFF keeps the short last request's data even so the word count is whole: 301 data
        // bytes become 302, sent as 151 words.
        if ((m_fill - rtx::kWriteHeaderFill) % 2)
            padRequest(1);
        const int dataBytes = m_fill - rtx::kWriteHeaderFill;
        flashloader::putU16(m_request.payload + kWordCountOffset, static_cast<uint16_t>(dataBytes / 2));
        if (m_mode == EM_RTX_WRITE_EVENT && !sendRequest())
            return false;
        m_dataEnd = m_requestAddr + static_cast<uint32_t>(dataBytes);
        m_fill = 0;
    }
    if (m_count == 0) {
        trace(__LINE__) << "spihex file holds no data";
        return false;
    }
    m_regions[m_count - 1].end = m_dataEnd;
    // The region CRC is stored complemented; the running value was restarted at every region
    // boundary.
    m_regions[m_count - 1].crc = ~m_crc;
    m_finished = true;
    return true;
}

bool RtxRegionWalk::beginRegion(uint32_t address)
{
    // The table has room for kMaxRegions entries; one more region fails the walk.
    if (m_count == rtx::kMaxRegions) {
        trace(__LINE__) << "more than" << rtx::kMaxRegions << "regions";
        return false;
    }
    // m_dataEnd still holds the end of the request closed before this one, which is where the
    // previous region ends; the CRC then restarts for the new region.
    if (m_count > 0) {
        m_regions[m_count - 1].end = m_dataEnd;
        m_regions[m_count - 1].crc = ~m_crc;
        m_crc = checksum::kCrc32Init;
    }
    m_regions[m_count] = {address, 0, 0};
    ++m_count;
    return true;
}

void RtxRegionWalk::openRequest(uint32_t address)
{
    m_requestAddr = address;
    flashloader::putU32(m_request.payload + kAddressOffset, address);
    // Full word count 1024 by default; onEndOfFile overwrites it for a short final request.
    flashloader::putU16(m_request.payload + kWordCountOffset, rtx::kFullWriteWords);
    m_fill = rtx::kWriteHeaderFill;
}

void RtxRegionWalk::padRequest(int bytes)
{
    if (bytes <= 0)
        return;
    std::memset(m_request.payload + 1 + m_fill, kErasedByte, static_cast<size_t>(bytes));
    m_fill += bytes;
}

// Sends the open request and runs the CRC over its data once confirmed.
bool RtxRegionWalk::sendRequest()
{
    if (!m_exchange)
        return false;
    // Length counts the primitive byte plus address, word count and data.
    m_request.len = static_cast<uint16_t>(m_fill + 1);
    if (!m_exchange(m_request, m_confirm) || m_confirm.payload[0] != flashloader::WriteCfm ||
        !flashloader::confirmStatusOk(m_confirm, flashloader::kWriteCfmStatusIndex))
        return false;
    // Only data bytes of a confirmed request enter the CRC, so in calc mode, where nothing is
    // sent, the CRC never moves.
    m_crc = checksum::crc32_update(m_crc, m_request.payload + kDataOffset,
                                   static_cast<size_t>(m_request.len - kDataOffset));
    return true;
}

bool RtxRegionWalk::closeFullRequest()
{
    if (m_mode == EM_RTX_WRITE_EVENT && !sendRequest())
        return false;
    // A full request always covers 2048 bytes from its address, fill included.
    m_dataEnd = m_requestAddr + rtx::kWriteDataBytes;
    m_fill = 0;
    return true;
}

QVector<uint32_t> RtxRegionWalk::eraseAddresses() const
{
    QVector<uint32_t> out;
    for (int i = 0; i < m_count; ++i) {
        const st_rtx_region &r = m_regions[i];
        if (r.end <= r.start)
            continue;
        // Sectors are rounded up: a region 0x10000..0x11801 spans 0x1801 bytes, giving two erase
        // addresses, 0x10000 and 0x11000.
        const uint32_t sectors = (r.end - r.start + rtx::kEraseSectorBytes - 1) / rtx::kEraseSectorBytes;
        for (uint32_t s = 0; s < sectors; ++s)
            out.append(r.start + s * rtx::kEraseSectorBytes);
    }
    return out;
}
