/*
 * Checks a decoded serial transcript of an upgrade against the program's protocol. check routes
 * each sent event by kind: HUP frames go to Rules::hup and flash-loader packets go to
 * Rules::request. It then matches the answered events against what was sent, and finish reports
 * any burn left open. Sent HUP traffic fills m_burns with per-target packet counts and fills
 * m_sent_cmds. Sent requests queue in m_requests, and their writes go into m_flash, a sparse byte
 * map, so each CRC confirmation can be recomputed. Each broken rule adds one line to problems.
 */
#include "serialrules.h"

#include <map>
#include <set>

#include "wire_crc.h"
#include "wire_flashloader.h"

namespace serialrules {

using serialwalk::Event;
namespace fl = wire::flashloader;

namespace {

enum Command : uint8_t {
    kStart = 0xA1,
    kFileSize = 0xA2,
    kFilePacket = 0xA3,
    kEnd = 0xA4,
    kGetCountry = 0x74,
    kSetCountry = 0x75,
    kIdentify = 0xB1,
};
enum Target : uint8_t { kMcu = 0x34, kRadio = 0x36, kDsp = 0x37 };

constexpr size_t kMcuSizePayload = 12;
constexpr size_t kDspSizePayload = 136;
constexpr size_t kDspTableAt = 12;
constexpr size_t kDspMaxImages = 15;
constexpr size_t kPacketPayload = 1026;
constexpr uint32_t kPacketData = 1024;
constexpr uint8_t kRefused = 1;
const char kFileName[] = "pp.bin";   // with its NUL: 7 bytes

uint32_t be32_at(const uint8_t *p)
{
    // This reads big-endian, unlike the wire:: little-endian readers used for the DSP table and
    // flash-loader fields.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t announced(uint32_t size)
{
    // The size is rounded down to whole 1024-byte blocks, then one more block is added. So 1100
    // gives 2048, and an exact 2048 gives 3072.
    return (size & 0xFFFFFC00u) + 0x400u;
}

QString hex(uint32_t v)
{
    return QStringLiteral("0x%1").arg(v, 2, 16, QLatin1Char('0'));
}

bool named(const wire::Bytes &p)
{
    // Compares seven bytes, the name plus its NUL, starting at p[1]. Every caller checks the
    // payload size first, so p holds enough bytes.
    return std::equal(kFileName, kFileName + sizeof(kFileName), p.begin() + 1);
}

// One burn target's HUP traffic: size announcement, numbered packets, end.
struct Burn {
    // This is the range of packet counts an end may follow. MCU allows one less than its size in
    // blocks, while DSP allows exactly one count.
    uint32_t packets_due_min = 0;
    uint32_t packets_due_max = 0;
    uint32_t packets = 0;
    bool announced = false;
    bool ended = false;
};

class Rules
{
public:
    QStringList problems;

    void hup(const Event &e)
    {
        const wire::Bytes &p = e.bytes;
        switch (e.cmd) {
        case kIdentify:
        case kGetCountry:
            expect(p.empty(), e, "carries a payload");
            break;
        case kSetCountry:
            expect(p.size() == 1, e, "payload is not one byte");
            break;
        case kStart:
            // MCU and radio starts carry one byte; a DSP start carries two, the second being 0 or
            // 1.
            expect(p == wire::Bytes{kMcu} || p == wire::Bytes{kRadio}
                       || (p.size() == 2 && p[0] == kDsp && p[1] <= 1),
                   e, "payload is no start target");
            break;
        case kFileSize:
            file_size(e);
            break;
        case kFilePacket:
            file_packet(e);
            break;
        case kEnd:
            // Radio ends are checked for form only, since no size or packets are tracked for that
            // target.
            if (expect(p.size() == 2 && p[1] == 0 && (p[0] == kMcu || p[0] == kDsp || p[0] == kRadio), e,
                       "payload is no end target")
                && p[0] != kRadio) {
                // operator[] creates an unannounced Burn when no size came first, and the next
                // check reports that.
                Burn &b = m_burns[p[0]];
                expect(b.announced && b.packets >= b.packets_due_min && b.packets <= b.packets_due_max, e,
                       QStringLiteral("ends after %1 packets").arg(b.packets));
                b.ended = true;
            }
            break;
        default:
            problem(e, "is no command the program sends");
        }
        // Unknown commands are recorded too, so their answers are not reported a second time.
        m_sent_cmds.insert(e.cmd);
    }

    void request(const Event &e)
    {
        const wire::Bytes &p = e.bytes;
        switch (e.cmd) {
        case fl::kReadSwVersion:   // a flash loader's first request: a new session
            expect(p.size() == 1, e, "has parameters");
            // Each session counts its writes from zero, so an erase is allowed again after a new
            // version read.
            m_writes_in_session = 0;
            break;
        case fl::kWriteConfig:
            expect(p == fl::write_config_request(), e, "differs from the config request");
            break;
        case fl::kReadProprietaryData:
            expect(p == fl::read_proprietary_data_request(), e, "differs from the proprietary-data request");
            break;
        case fl::kErase:
            expect(p.size() == 7, e, "is not 7 bytes");
            expect(m_writes_in_session == 0, e, "follows writes of this session");
            break;
        case fl::kWrite:
            write(e);
            break;
        case fl::kCrc:
            expect(p.size() == 9, e, "is not 9 bytes");
            break;
        default:
            problem(e, "is no flash-loader request");
        }
        // Every request, valid or not, is queued so that confirmations stay paired with requests
        // in order.
        m_requests.append(e);
    }

    void answers(const QList<Event> &answered)
    {
        // Confirmations pair with requests strictly in order; answered events of other kinds are
        // skipped after the HUP checks.
        int confirmation = 0;
        for (const Event &e : answered) {
            if (e.kind == Event::HupFrame) {
                expect(m_sent_cmds.count(e.cmd) != 0, e, "answers no command the program sent");
                // Only file-packet and end answers can carry a refusal, and it sits in their first
                // byte.
                if ((e.cmd == kFilePacket || e.cmd == kEnd) && !e.bytes.empty())
                    expect(e.bytes[0] != kRefused, e, "refuses");
            }
            if (e.kind != Event::Packet)
                continue;
            if (confirmation >= m_requests.size()) {
                problem(e, "confirms no request");
                continue;
            }
            confirm(m_requests[confirmation++], e);
        }
        if (confirmation != m_requests.size())
            problems << QStringLiteral("%1 of %2 requests confirmed").arg(confirmation).arg(m_requests.size());
    }

    void finish()
    {
        for (const auto &b : m_burns) {
            if (b.second.announced && !b.second.ended)
                problems << QStringLiteral("target %1 never ended").arg(hex(b.first));
        }
    }

private:
    void problem(const Event &e, const QString &what)
    {
        problems << QStringLiteral("event %1 (%2): %3").arg(hex(e.cmd)).arg(int(e.kind)).arg(what);
    }

    // Returns ok so that a caller can skip checks that would read a malformed payload.
    bool expect(bool ok, const Event &e, const QString &what)
    {
        if (!ok)
            problem(e, what);
        return ok;
    }

    void file_size(const Event &e)
    {
        const wire::Bytes &p = e.bytes;
        if (p.size() == kMcuSizePayload && p[0] == kMcu && named(p)) {
            // Example: an MCU size of 2048 allows an end after 1 or 2 packets. A size that is not
            // a multiple of 1024 is reported but still used.
            const uint32_t size = be32_at(p.data() + 8);
            expect(size % kPacketData == 0 && size > 0, e, "MCU size not a whole number of packets");
            m_burns[kMcu] = Burn{size / kPacketData - 1, size / kPacketData, 0, true, false};
            return;
        }
        if (!expect(p.size() == kDspSizePayload && p[0] == kDsp && named(p), e, "is no MCU or DSP size payload"))
            return;
        // The count sits at offset 12, followed by fifteen size and address pairs from offset 16.
        // The last address ends at byte 136, the payload's size.
        const uint32_t count = wire::le32_at(p.data() + kDspTableAt);
        uint32_t total = 0;
        uint32_t packets = 0;
        for (uint32_t i = 0; i < kDspMaxImages; ++i) {
            const uint32_t size = wire::le32_at(p.data() + kDspTableAt + 4 + 8 * i);
            const uint32_t address = wire::le32_at(p.data() + kDspTableAt + 8 + 8 * i);
            if (i >= count) {
                expect(size == 0 && address == 0, e, "table entry behind the count is not zero");
                continue;
            }
            // Example: one image of 1100 bytes adds 2048 to the total and needs 2 packets.
            total += announced(size);
            packets += (size + kPacketData - 1) / kPacketData;
        }
        expect(count >= 1 && count <= kDspMaxImages, e, "image count out of the table");
        expect(be32_at(p.data() + 8) == total, e, "announced total is not the table's sum");
        m_burns[kDsp] = Burn{packets, packets, 0, true, false};
    }

    void file_packet(const Event &e)
    {
        const wire::Bytes &p = e.bytes;
        // A packet is a target byte, a counter byte and 1024 data bytes.
        if (!expect(p.size() == kPacketPayload && (p[0] == kMcu || p[0] == kDsp), e, "is no 1026-byte packet"))
            return;
        Burn &b = m_burns[p[0]];
        expect(b.announced && !b.ended, e, "outside its burn");
        // The counter starts at one and wraps as a byte, so the 256th packet carries 0.
        expect(p[1] == uint8_t(b.packets + 1), e, QStringLiteral("counter %1 after %2 packets").arg(p[1]).arg(b.packets));
        ++b.packets;
    }

    void write(const Event &e)
    {
        const wire::Bytes &p = e.bytes;
        // A write has seven bytes before its data: a little-endian address at offset 1 and a word
        // count at offset 5.
        if (!expect(p.size() >= 7 && p.size() - 7 <= fl::kMaxWriteData, e, "write size out of range"))
            return;
        const size_t data = p.size() - 7;
        // The count is in 16-bit words, so 100 data bytes must carry 50.
        expect(wire::le16_at(p.data() + 5) == data / 2, e, "word count does not match its data");
        const uint32_t address = wire::le32_at(p.data() + 1);
        // A later write to the same address replaces the earlier byte.
        for (size_t i = 0; i < data; ++i)
            m_flash[address + uint32_t(i)] = p[7 + i];
        ++m_writes_in_session;
    }

    void confirm(const Event &request, const Event &e)
    {
        const wire::Bytes &p = e.bytes;
        // A confirmation's command is its request's command plus one.
        if (!expect(e.cmd == request.cmd + 1, e, QStringLiteral("confirms request %1").arg(hex(request.cmd))))
            return;
        if (request.cmd == fl::kErase)
            expect(p.size() > fl::kEraseStatusAt && p[fl::kEraseStatusAt] == fl::kStatusDone, e, "erase not done");
        if (request.cmd == fl::kWrite)
            expect(p.size() > fl::kWriteStatusAt && p[fl::kWriteStatusAt] == fl::kStatusDone, e, "write not done");
        if (request.cmd != fl::kCrc || !expect(p.size() >= fl::kCrcValueAt + 4, e, "CRC confirmation too short"))
            return;
        // The CRC request names a little-endian address at offset 1 and a length at offset 5, and
        // the expected value is recomputed over that range.
        const uint32_t address = wire::le32_at(request.bytes.data() + 1);
        const uint32_t length = wire::le32_at(request.bytes.data() + 5);
        const uint32_t crc = wire::le32_at(p.data() + fl::kCrcValueAt);
        expect(crc == written_crc(address, length), e,
               QStringLiteral("CRC %1 is not the CRC-32 %2 of what was written at %3 (%4 bytes)")
                   .arg(hex(crc), hex(written_crc(address, length)), hex(address))
                   .arg(length));
    }

    // The common CRC-32 of flash that started erased and took the writes.
    uint32_t written_crc(uint32_t address, uint32_t length) const
    {
        uint32_t reg = wire::kCrc32Start;
        // The 64-bit counter lets a range that reaches 2^32 end instead of wrapping.
        for (uint64_t a = address; a < uint64_t(address) + length; ++a) {
            const auto it = m_flash.find(uint32_t(a));
            // Bytes never written count as 0xFF, as erased flash would read.
            const uint8_t byte = it == m_flash.end() ? 0xFF : it->second;
            reg = wire::crc32_feed(reg, &byte, 1);
        }
        return wire::crc32_finish(reg);
    }

    // Keyed by target byte. A packet or end with no size before it also creates an entry here
    // through operator[].
    std::map<uint8_t, Burn> m_burns;
    std::set<uint8_t> m_sent_cmds;
    QList<Event> m_requests;
    // Holds only the bytes that were written; written_crc treats every other byte as erased.
    std::map<uint32_t, uint8_t> m_flash;
    int m_writes_in_session = 0;
};

}  // namespace

QStringList check(const QList<Event> &sent, const QList<Event> &answered)
{
    Rules rules;
    // Sent events of other kinds are ignored.
    for (const Event &e : sent) {
        if (e.kind == Event::HupFrame)
            rules.hup(e);
        else if (e.kind == Event::Packet)
            rules.request(e);
    }
    rules.answers(answered);
    rules.finish();
    return rules.problems;
}

}  // namespace serialrules
