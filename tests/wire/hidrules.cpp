/*
 * Checks a recorded HID upgrade job against the protocol by replaying it into a model. check feeds
 * every written report to Job::report in order, then all read reports to Job::answers, then calls
 * finish. The written pass fills m_owed, the commands that must be answered, and m_flash, a 2 MiB
 * image that starts as all 0xFF and takes every written piece. The answer pass can then compare
 * each check CRC with what was written. Each broken rule adds one line to problems, and checking
 * carries on past it.
 */
#include "hidrules.h"

#include <vector>

#include "wire_crc.h"
#include "wire_hidreport.h"
#include "wire_iap.h"

namespace hidrules {

namespace iap = wire::iap;

namespace {
constexpr uint32_t kSectorBytes = 4096;
constexpr uint32_t kPageBytes = 256;
constexpr size_t kPieceBytes = 53;
constexpr uint32_t kFlashBytes = 0x200000;
// Writes start here, and the check must cover exactly the range from here to the last byte
// written.
constexpr uint32_t kRegionStart = 0x8000;

QString hex(uint32_t v)
{
    // The field is at least two hex digits wide, so 5 prints as 0x05.
    return QStringLiteral("0x%1").arg(v, 2, 16, QLatin1Char('0'));
}

wire::Bytes bytes(const QByteArray &b)
{
    return wire::Bytes(b.begin(), b.end());
}

class Job
{
public:
    QStringList problems;

    void report(int index, const wire::Bytes &r)
    {
        const QString where = QStringLiteral("written report %1: ").arg(index);
        // The first report ends the switch phase whatever it holds. m_switched is set even when
        // that report is wrong, so every later report is still read as an IAP frame.
        if (!m_switched) {
            wire::hup::Frame f;
            if (!wire::hidreport::read_output_report(r.data(), r.size(), &f) || f.cmd != wire::hidreport::kEnterBoot
                || !f.payload.empty())
                problems << where + "not the switch to the boot loader (01 BB DD 09 00 00 6F)";
            m_switched = true;
            return;
        }
        iap::Seen seen;
        std::string error;
        // A report is one ID byte followed by the frame, so the frame is read from r + 1 and its
        // length excludes that byte.
        if (r.size() != iap::kReportBytes || r[0] != iap::kOutputReportId
            || !iap::read(r.data() + 1, r.size() - 1, &seen, &error)) {
            problems << where + "no IAP frame in a 64-byte output report " + QString::fromStdString(error);
            return;
        }
        frame(where, seen, r);
    }

    void answers(const QList<QByteArray> &read)
    {
        // i counts every read report, sound or not, so each answer is paired with the owed command
        // at the same position.
        int i = 0;
        for (const QByteArray &raw : read) {
            const wire::Bytes r = bytes(raw);
            const QString where = QStringLiteral("read report %1: ").arg(i);
            iap::Seen seen;
            std::string error;
            if (r.size() != iap::kReportBytes || r[0] != iap::kInputReportId
                || !iap::read(r.data() + 1, r.size() - 1, &seen, &error) || !seen.crc_ok || seen.cmd != iap::kAnswer) {
                problems << where + "no sound IAP answer";
                ++i;
                continue;
            }
            const uint8_t answered = r[1 + iap::kAnsweredAt];
            if (i >= int(m_owed.size()) || answered != m_owed[size_t(i)])
                problems << where + "answers " + hex(answered) + ", not the command in flight";
            if (r[1 + iap::kStatusAt] != iap::kStatusDone)
                problems << where + "status " + hex(r[1 + iap::kStatusAt]);
            if (answered == iap::kCheck) {
                const uint32_t crc = wire::le32_at(r.data() + 1 + iap::kAnswerCrcAt);
                // The clamp applied in frame keeps m_check_address + m_check_size inside m_flash.
                const uint32_t want = wire::crc32_no_final(m_flash.data() + m_check_address, m_check_size);
                if (crc != want)
                    problems << where + "check CRC " + hex(crc) + " is not " + hex(want) + " of what was written";
            }
            ++i;
        }
        if (i != int(m_owed.size()))
            problems << QStringLiteral("%1 answers for %2 commands").arg(i).arg(m_owed.size());
    }

    void finish()
    {
        if (!m_rebooted)
            problems << "no reboot";
    }

private:
    void frame(const QString &where, const iap::Seen &seen, const wire::Bytes &r)
    {
        // A write frame longer than one report arrives cut short. For example, a 53-byte piece
        // makes a 66-byte frame, which is more than the 63 bytes a report carries. Such a frame
        // can be neither whole nor CRC-checked, so it passes if exactly the per-report bytes
        // arrived.
        const bool cut_ok = seen.cmd == iap::kWrite && seen.length > iap::kFrameBytesPerReport
                            && seen.arrived == iap::kFrameBytesPerReport;
        if (!(seen.whole && seen.crc_ok) && !cut_ok)
            problems << where + "frame neither whole with a good CRC nor a write cut at 63 bytes";
        // Zero padding is checked only for whole frames, since a cut frame fills its report.
        if (seen.whole && r.size() > 1 + seen.length
            && std::any_of(r.begin() + 1 + long(seen.length), r.end(), [](uint8_t b) { return b != 0; }))
            problems << where + "bytes after the frame are not zero";
        switch (seen.cmd) {
        case iap::kUnlock:
            // Only one unlock is accepted, and it must come before any erase.
            expect(seen.length == 6 && !m_unlocked, where, "unlock");
            m_unlocked = true;
            m_owed.push_back(seen.cmd);
            break;
        case iap::kErase:
            // An erase must start at the next address to be written, so sectors are erased in
            // order just before their first page. For example, erasing 0x8000 allows writes up to
            // 0x9000, and the next erase is due once sixteen pages reach 0x9000.
            expect(seen.length == 10 && m_unlocked && seen.address % kSectorBytes == 0
                       && seen.address == m_next_address,
                   where, "erase at " + hex(seen.address));
            m_erased_to = seen.address + kSectorBytes;
            m_owed.push_back(seen.cmd);
            break;
        case iap::kWrite:
            write(where, seen);
            break;
        case iap::kCheck:
            expect(seen.length == 14 && seen.address == kRegionStart && seen.size == m_next_address - kRegionStart,
                   where, "check of " + hex(seen.address) + " size " + hex(seen.size));
            m_check_address = seen.address;
            // The clamp keeps the CRC in answers from reading past the modelled flash.
            m_check_size = std::min(seen.size, kFlashBytes - seen.address);
            m_owed.push_back(seen.cmd);
            break;
        case iap::kReboot:
            // A reboot is accepted only after a check with a nonzero size.
            expect(seen.length == 6 && m_check_size > 0, where, "reboot");
            m_rebooted = true;
            m_owed.push_back(seen.cmd);
            break;
        default:
            problems << where + "command " + hex(seen.cmd) + " is no IAP command";
        }
    }

    void write(const QString &where, const iap::Seen &seen)
    {
        const size_t in_page = m_next_address % kPageBytes;
        // Each piece runs to the smaller of 53 bytes and the rest of the page. At offset 212 only
        // 44 bytes remain, so a page goes out as 53, 53, 53, 53 and 44.
        const size_t piece = std::min(kPieceBytes, size_t(kPageBytes) - in_page);
        expect(seen.address == m_next_address && seen.data_length == piece && seen.data.size() == piece
                   && seen.length == piece + 13 && seen.address + piece <= m_erased_to,
               where, QStringLiteral("write of %1 bytes at %2").arg(seen.data_length).arg(hex(seen.address)));
        // Data beyond the 2 MiB model is not copied, but the expected address still advances.
        if (seen.address + seen.data.size() <= kFlashBytes)
            std::copy(seen.data.begin(), seen.data.end(), m_flash.begin() + seen.address);
        // The next address follows this write's own length even when the check above failed, so
        // later pieces are judged from where this one ended.
        m_next_address = seen.address + uint32_t(seen.data_length);
        if (m_next_address % kPageBytes == 0)
            m_owed.push_back(iap::kWrite);   // a page is answered once, after its last piece
    }

    void expect(bool ok, const QString &where, const QString &what)
    {
        if (!ok)
            problems << where + what + " out of order or malformed";
    }

    bool m_switched = false;
    bool m_unlocked = false;
    bool m_rebooted = false;
    uint32_t m_next_address = kRegionStart;
    uint32_t m_erased_to = 0;
    uint32_t m_check_address = 0;
    uint32_t m_check_size = 0;
    std::vector<uint8_t> m_owed;
    std::vector<uint8_t> m_flash = std::vector<uint8_t>(kFlashBytes, 0xFF);
};
}  // namespace

// All written reports are replayed before any read report, so m_owed is complete before answers
// are matched against it.
QStringList check(const QList<QByteArray> &written, const QList<QByteArray> &read)
{
    Job job;
    for (int i = 0; i < written.size(); ++i)
        job.report(i, bytes(written[i]));
    job.answers(read);
    job.finish();
    return job.problems;
}

}  // namespace hidrules
