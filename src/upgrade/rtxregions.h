#pragma once
#include "upgrade/flashloaderpacket.h"
#include "upgrade/hexparse.h"

#include <QVector>
#include <cstdint>

class QIODevice;

// Mode of one walk over the RTX image.
enum EM_RTX_RW_EVENT_t {
    EM_RTX_CALC_EVENT = 0,     // compute the regions only, send nothing
    EM_RTX_WRITE_EVENT = 1,    // send every write request as well
};

// One flash region of the RTX image: [start, end) and the finished CRC-32
// (complemented) of every byte written into it, 0xFF fill included.
struct st_rtx_region {
    uint32_t start;
    uint32_t end;
    uint32_t crc;
};

namespace rtx {
constexpr int kMaxRegions = 10;
constexpr int kWriteDataBytes = 2048;
constexpr uint16_t kFullWriteWords = kWriteDataBytes / 2;
constexpr int kWriteHeaderFill = 6;
constexpr int kWriteFullFill = kWriteHeaderFill + kWriteDataBytes;
constexpr uint32_t kSegmentBytes = 0x10000;
constexpr uint32_t kEraseSectorBytes = 0x1000;
constexpr int kMaxLineChars = 99;
} // namespace rtx

// Walks the SPIHEX records of an RTX image: groups the data into write
// requests of 2048 bytes (0xFF fill for gaps), splits the flash into regions
// and keeps each region's CRC-32. In write mode every request goes to the
// exchange (send, then wait for its confirmation); the walk itself touches
// no port.
class RtxRegionWalk
{
public:
    void setExchange(flashloader::Exchange exchange) { m_exchange = std::move(exchange); }

    // Before each walk: CRC, region table and walk state back to zero.
    void reset(EM_RTX_RW_EVENT_t mode);

    // Reads the image line by line until its end-of-file record; each fault
    // logs one line and returns false.
    bool walkFile(QIODevice *file);

    // One decoded record; false stops the walk as a failure.
    bool onRecord(const st_hex_record &rec);
    // True once the end-of-file record closed the walk.
    bool finished() const { return m_finished; }

    int regionCount() const { return m_count; }
    const st_rtx_region &region(int i) const { return m_regions[i]; }
    // Erase request addresses: every 0x1000 from each region's start until
    // the region is covered.
    QVector<uint32_t> eraseAddresses() const;

private:
    bool onExtLinearAddr(const st_hex_record &rec);
    bool onData(const st_hex_record &rec);
    bool onEndOfFile();
    bool placementSound(const st_hex_record &rec, uint32_t address) const;
    bool beginRegion(uint32_t address);
    void openRequest(uint32_t address);
    void padRequest(int bytes);
    bool sendRequest();
    bool closeFullRequest();
    uint32_t requestEnd() const { return m_requestAddr + static_cast<uint32_t>(m_fill - rtx::kWriteHeaderFill); }
    bool requestHoldsData() const { return m_fill > rtx::kWriteHeaderFill; }

    flashloader::Exchange m_exchange;
    EM_RTX_RW_EVENT_t m_mode = EM_RTX_CALC_EVENT;
    uint32_t m_crc = 0xFFFFFFFFu;
    st_rtx_region m_regions[rtx::kMaxRegions] = {};
    int m_count = 0;
    bool m_finished = false;

    bool m_sawExtAddr = false;
    uint16_t m_extLinearAddr = 0;
    bool m_newSegment = false;
    uint32_t m_segmentBase = 0;
    uint8_t m_firstRecLen = 0;
    uint16_t m_expectedOffset = 0;
    uint32_t m_dataEnd = 0;

    _cv_avd_send_packet_t m_request{};
    _cv_avd_recv_packet_t m_confirm{};
    uint32_t m_requestAddr = 0;
    int m_fill = 0;                // bytes behind the primitive; 0 = no request open
};
