/*
 * Turns what an upgrade run will send into a timed list of stretches, then tracks a live or
 * recorded run against that list to give the time left. shape_from_package reads file sizes and
 * HEX data counts from the package. model walks the prelude, the MCU and DSP stage, then either
 * RTX or AVD, then the read-back. Each step adds its line time, prescribed pauses and flash work
 * to a Builder, which keeps the end percentages rising. RunEstimate must get start before any
 * progress; remaining_ms then scales the work still ahead by correction() and counts down inside
 * the current stretch. replay drives a RunEstimate over a recording in fixed steps, and
 * kShapeFields lets shape_text and shape_from_text write and read a shape in one line.
 */
#include "upgrade/runestimate.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtMath>

#include "package/upgvermanage.h"
#include "upgrade/avdrequest.h"
#include "upgrade/devverinfo.h"
#include "upgrade/stageprogress.h"

namespace runestimate {

namespace {
// --- The line: every byte is 10 bits (start, 8 data, stop) at the rate in force.
constexpr double kBitsPerByte = 10;
constexpr double kMsPerSecond = 1000;
constexpr int kHupBaud = 115200;
constexpr int kBootBaud = 19200;          // boot ROMs and preloaders
constexpr int kAvdLoaderBaud = 115200;    // AVD flash loader
constexpr int kRtxLoaderBaud = 230400;    // RTX flash loader
constexpr int kHupFrameBytes = 6;         // header 2, command, length 2, checksum
constexpr int kAnswerBytes = kHupFrameBytes + 1;   // an answer with its status byte
constexpr int kIdentityBytes = 77;        // the identification answer's payload
constexpr int kPacketDataBytes = 1024;    // MCU and DSP packets
constexpr int kPacketHeadBytes = 2;       // target, counter
constexpr int kMcuSizeBytes = 12;
constexpr int kDspSizeBytes = 136;
constexpr int kStartPayloadBytes = 2;
constexpr int kEndPayloadBytes = 2;
constexpr int kFlashRequestDataBytes = 2048;   // a flash-loader write request's data
constexpr int kFlashPacketBytes = 32;     // a flash-loader packet's frame, primitive and fields, and its confirmation
constexpr int kAvdLoaderChunkBytes = 1024;
constexpr int kCheckRequests = 3;         // software version, configuration, proprietary data
constexpr int kRtxEraseUnitBytes = 4096;  // one RTX erase request per 4096 image bytes
// The firmware's erase clears the chip from the firmware's start to Conf's.
constexpr qint64 kAvdFirmwareEraseBytes = avd::kColaStartAddr - avd::kFirmwareStartAddr;

// --- The unit's flash (the parts' data-sheet figures, as the unit simulator has them).
constexpr double kMcuPacketWriteMs = 6;
// A 64 KiB block erases in 150 ms and a 4 KiB sector in 40 ms; erase_ms uses blocks for whole 64
// KiB spans and sectors for the rest.
constexpr double kBlockEraseMs = 150;
constexpr qint64 kBlockBytes = 65536;
constexpr double kSectorEraseMs = 40;
constexpr qint64 kSectorBytes = 4096;
constexpr double kFlashWriteMsPerByte = 0.003;

// --- Pauses the protocol prescribes (the engine's own).
constexpr double kStartMs = 50;               // images read, port opened, country code
constexpr double kAnswerTimeoutMs = 1000;     // the prelude's first identify goes unanswered
constexpr double kPreludeSettleMs = 1000;
constexpr double kMcuRestartMs = 4000;        // between the two MCU start commands
constexpr double kBeforeDspMs = 1000;
constexpr double kRtxHandOverMs = 5000;       // port closed before the RTX stage
constexpr double kRtxBootWaitMs = 4000;
constexpr double kAfterPreloaderMs = 250;
constexpr double kBaudCodeMs = 150;
constexpr double kRtxBaudSetMs = 100;
constexpr double kAvdLoaderSizeMs = 100;
constexpr double kAvdLoaderChunkPauseMs = 100;
constexpr double kAfterSwVersionMs = 10;
constexpr double kAvdAfterLastImageMs = 4000;   // Conf last (no att): back to 19200 baud
// The unit's restart and identification after the run.
constexpr double kReadBackMs = 1000;

// --- Correction.
// The run's own pace counts once this much modelled work is done.
constexpr double kMinModelForCorrectionMs = 2000;
// The run's pace is held to 0.5..3.0 times the model, so one odd stretch cannot shrink the rest
// below half or stretch it past three times.
constexpr double kMinCorrection = 0.5;
constexpr double kMaxCorrection = 3.0;
// A stretch that takes longer than modelled is given more time, half of
// what it was given so far but at least this much: the time left then
// jumps up by a whole second or more, so the figure a person reads changes
// at that moment and then counts down again (a smaller jump could leave the
// same second standing for longer than a second).
constexpr double kOverrunShare = 0.5;
constexpr double kMinOverrunStepMs = 1000;

double line_ms(double bytes, int baud)
{
    // Example: 1024 bytes at 115200 baud is 1024 * 10 * 1000 / 115200, about 88.9 ms.
    return bytes * kBitsPerByte * kMsPerSecond / baud;
}

// One HUP exchange: the command and its answer.
double exchange_ms(int payload, int answer_payload = 1)
{
    // Two 6-byte frames plus both payloads; with payload 1 and the default answer of 1 that is 14
    // bytes, about 1.2 ms at 115200 baud.
    return line_ms(kHupFrameBytes + payload + kHupFrameBytes + answer_payload, kHupBaud);
}

// One flash-loader request and its confirmation.
double request_ms(int baud, int data = 0)
{
    // The frame, fields and confirmation are all inside kFlashPacketBytes; a write request with
    // 2048 data bytes at 230400 baud is 2080 bytes, about 90.3 ms.
    return line_ms(kFlashPacketBytes + data, baud);
}

double erase_ms(qint64 bytes)
{
    // The block count uses integer division. Example: 70000 bytes is 1 block (150 ms) plus 4464
    // bytes rounded up to 2 sectors (80 ms), 230 ms in all; 4096 bytes is one sector, 40 ms.
    return bytes / kBlockBytes * kBlockEraseMs + (bytes % kBlockBytes + kSectorBytes - 1) / kSectorBytes * kSectorEraseMs;
}

qint64 chunks(qint64 bytes, qint64 chunk)
{
    // Division rounded up: 0 bytes give 0 chunks, 1025 bytes in chunks of 1024 give 2.
    return (bytes + chunk - 1) / chunk;
}

// Flash-loader write requests for the data bytes, and their programming.
double program_ms(qint64 data, int baud)
{
    // Each request is charged a full 2048 data bytes, the last partial one too. Example: 5000
    // bytes at 115200 baud is 3 requests of about 180.6 ms plus 15 ms of writing, about 556.7 ms.
    return chunks(data, kFlashRequestDataBytes) * request_ms(baud, kFlashRequestDataBytes)
           + data * kFlashWriteMsPerByte;
}

// Collects stretches in the order the engine reports them, keeping to_percent strictly rising,
// which current_index relies on.
class Builder
{
public:
    void add(int to, double ms)
    {
        // A point at or below the last one adds its time to that stretch instead of opening a new
        // one. After a stretch ending at 7, adding 3 ms at 7 raises its model_ms by 3.
        if (!m_list.isEmpty() && m_list.last().to_percent >= to) {
            m_list.last().model_ms += ms;   // a point the divisor folded into the last
            return;
        }
        m_list.append({to, ms});
    }
    QList<Stretch> take() { return m_list; }

private:
    QList<Stretch> m_list;
};

void add_mcu_dsp(Builder &b, const RunShape &s, const StageProgress &p)
{
    // One packet is a frame, the 2-byte head, 1024 data bytes and a 7-byte answer: 1039 bytes,
    // about 90.2 ms at 115200 baud, plus 6 ms of writing.
    const double packet_ms = line_ms(kHupFrameBytes + kPacketHeadBytes + kPacketDataBytes + kAnswerBytes, kHupBaud)
                             + kMcuPacketWriteMs;
    b.add(p.mcu(StageProgress::McuStarted), exchange_ms(1));
    b.add(p.mcu(StageProgress::McuRestarted), kMcuRestartMs);
    b.add(p.mcu(StageProgress::McuSizeSent), exchange_ms(1));
    b.add(p.mcu(StageProgress::McuImageFrom), exchange_ms(kMcuSizeBytes));
    // The last partial packet counts as a full one: a 100000-byte image is 98 packets, about 9.4
    // s.
    b.add(p.mcu(StageProgress::McuImageSent), chunks(s.mcu_bytes, kPacketDataBytes) * packet_ms);
    b.add(p.mcu(StageProgress::McuDone), exchange_ms(kEndPayloadBytes));
    // The DSP start stretch also carries the 1000 ms pause before DSP.
    b.add(p.dsp(StageProgress::DspStarted), kBeforeDspMs + exchange_ms(kStartPayloadBytes));
    b.add(p.dsp(StageProgress::DspSizeSent), exchange_ms(kDspSizeBytes));
    b.add(p.dsp(StageProgress::DspImageSent), chunks(s.dsp_bytes, kPacketDataBytes) * packet_ms);
    b.add(p.dsp_done(), exchange_ms(kEndPayloadBytes));
}

// RTX points sit on the 51..100 half already, so they are added as they stand, without the
// divisor.
void add_rtx(Builder &b, const RunShape &s)
{
    // Closing the port, the boot-mode exchange and the boot wait together come to about 9 s before
    // the RTX answers its first step.
    b.add(StageProgress::RtxBootMode, kRtxHandOverMs + exchange_ms(1) + kRtxBootWaitMs);
    b.add(StageProgress::RtxPreloader,
          line_ms(s.rtx_preloader_bytes + kFlashPacketBytes, kBootBaud) + kAfterPreloaderMs);
    b.add(StageProgress::RtxBaudRate, line_ms(kFlashPacketBytes, kBootBaud) + kBaudCodeMs + kRtxBaudSetMs);
    b.add(StageProgress::RtxFlashLoader, line_ms(s.rtx_flashloader_bytes + kFlashPacketBytes, kRtxLoaderBaud));
    b.add(StageProgress::RtxChecked, kCheckRequests * request_ms(kRtxLoaderBaud));
    // Each 4096 image bytes costs one erase request plus one sector erase, 40 ms.
    b.add(StageProgress::RtxErased,
          chunks(s.rtx_image_bytes, kRtxEraseUnitBytes) * (request_ms(kRtxLoaderBaud) + erase_ms(kRtxEraseUnitBytes)));
    b.add(StageProgress::RtxProgrammed, program_ms(s.rtx_image_bytes, kRtxLoaderBaud));
    b.add(StageProgress::RtxVerified, request_ms(kRtxLoaderBaud));
    b.add(kEngineDone, exchange_ms(kEndPayloadBytes));
}

void add_avd_image(Builder &b, const RunShape &s, _CV_PROGRAM_TYPE_E image, bool first)
{
    // Whether att data exists decides Conf's base as well as whether att runs at all.
    const bool att = s.avd_att_bytes > 0;
    const int base = StageProgress::avd_base(image, att);
    b.add(StageProgress::avd(base, StageProgress::AvdBootMode),
          (first ? exchange_ms(1) : 0) + line_ms(1, kBootBaud));
    b.add(StageProgress::avd(base, StageProgress::AvdPreloaderStarted),
          line_ms(s.avd_preloader_bytes + kFlashPacketBytes, kBootBaud) + kAfterPreloaderMs);
    b.add(StageProgress::avd(base, StageProgress::AvdFlashloader),
          line_ms(kFlashPacketBytes, kBootBaud) + kBaudCodeMs);
    // The loader upload costs a fixed 100 ms, its bytes at 115200 baud, and 100 ms per 1024-byte
    // chunk: a 5000-byte loader adds 5 chunks, 500 ms of pauses.
    b.add(StageProgress::avd(base, StageProgress::AvdChecked),
          kAvdLoaderSizeMs + line_ms(s.avd_flashloader_bytes, kAvdLoaderBaud)
              + chunks(s.avd_flashloader_bytes, kAvdLoaderChunkBytes) * kAvdLoaderChunkPauseMs);
    // The stretch up to AvdErased carries the three check requests and the short pause after the
    // software version; the erase itself is charged to the next stretch.
    b.add(StageProgress::avd(base, StageProgress::AvdErased), kCheckRequests * request_ms(kAvdLoaderBaud) + kAfterSwVersionMs);
    double erase = 0;
    qint64 data = 0;
    // Firmware erases one fixed span with one request. Conf and att erase by their text file's
    // size in avd::kEraseUnitBytes units, one request and one sector erase each. Programming then
    // counts their data bytes.
    switch (image) {
    case CV_PROGRAM_FIRMWARE:
        erase = request_ms(kAvdLoaderBaud) + erase_ms(kAvdFirmwareEraseBytes);
        data = s.avd_firmware_bytes;
        break;
    case CV_PROGRAM_COLA:
        erase = chunks(s.avd_conf_file_bytes, avd::kEraseUnitBytes) * (request_ms(kAvdLoaderBaud) + erase_ms(kSectorBytes));
        data = s.avd_conf_bytes;
        break;
    default:
        erase = chunks(s.avd_att_file_bytes, avd::kEraseUnitBytes) * (request_ms(kAvdLoaderBaud) + erase_ms(kSectorBytes));
        data = s.avd_att_bytes;
        break;
    }
    // Programming starts once the erase is confirmed.
    b.add(StageProgress::avd(base, StageProgress::AvdProgramFrom), erase);
    // The programming plus one last request close the image.
    b.add(StageProgress::avd(base, StageProgress::AvdDone), program_ms(data, kAvdLoaderBaud) + request_ms(kAvdLoaderBaud));
}

void add_avd(Builder &b, const RunShape &s)
{
    // Firmware first, then Conf, and att only when it has data bytes, in the order the engine
    // burns them.
    add_avd_image(b, s, CV_PROGRAM_FIRMWARE, true);
    add_avd_image(b, s, CV_PROGRAM_COLA, false);
    if (s.avd_att_bytes > 0)
        add_avd_image(b, s, CV_PROGRAM_ATT, false);
    // Without att the engine waits 4000 ms after Conf; with att nothing extra is added.
    b.add(kEngineDone, (s.avd_att_bytes > 0 ? 0 : kAvdAfterLastImageMs) + exchange_ms(kEndPayloadBytes));
}

qint64 file_size(const QString &path)
{
    // An empty path counts 0; QFileInfo gives 0 for a file it cannot find, too.
    return path.isEmpty() ? 0 : QFileInfo(path).size();
}

qint64 file_data_bytes(const QString &path)
{
    // An empty path or a file that does not open counts 0 data bytes.
    if (path.isEmpty())
        return 0;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return hex_data_bytes(f.readAll());
}
}  // namespace

// Lines split on '\n'; a trailing '\r' does no harm, since only fixed offsets are read. Example:
// ":10010000…" has type 00 and adds 0x10, 16 bytes.
qint64 hex_data_bytes(const QByteArray &text)
{
    // ":LLAAAATT…": LL data bytes in a record of type TT (00: data).
    constexpr int kTypeAt = 7;
    constexpr int kCountAt = 1;
    qint64 total = 0;
    int start = 0;
    while (start < text.size()) {
        int end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        // A line must be longer than 8 characters, so the type field at 7..8 exists, and start
        // with ':'; other lines are skipped.
        if (end - start > kTypeAt + 1 && text.at(start) == ':') {
            bool ok_count = false, ok_type = false;
            const int count = text.mid(start + kCountAt, 2).toInt(&ok_count, 16);
            const int type = text.mid(start + kTypeAt, 2).toInt(&ok_type, 16);
            // Both fields must parse as hex, and only data records (type 00) count.
            if (ok_count && ok_type && type == 0)
                total += count;
        }
        // When the last line has no '\n', end is the text's size, so this steps past the end and
        // ends the loop.
        start = end + 1;
    }
    return total;
}

RunShape shape_from_package(const _st_dev_ver_info &info, bool rtx)
{
    UpgVerManage *m = UpgVerManage::get_instance();
    const QString hd = info.HdVer;
    const int role = info.BsPu;
    RunShape s;
    // The MCU stage runs when the unit's MCU version differs from the package's; an AVD difference
    // picks the radio stage, RTX or AVD by the rtx flag.
    s.mcu = info.StdMcuVer != info.McuVer;
    const bool radio = info.StdAvdVer != info.AvdVer;
    s.avd = radio && !rtx;
    s.rtx = radio && rtx;
    if (s.mcu) {
        // Files are looked up by hardware version and role; every DSP file's size is added.
        s.mcu_bytes = file_size(m->get_internal_upg_mcu_file(hd, role));
        for (const QString &dsp : m->get_internal_upg_dsp_fw_file_list(hd, role))
            s.dsp_bytes += file_size(dsp);
    }
    if (s.avd) {
        s.avd_preloader_bytes = file_size(m->get_internal_upg_avd_preloader_file(hd, role));
        s.avd_flashloader_bytes = file_size(m->get_internal_upg_avd_flashloader_file(hd, role));
        // Firmware, Conf and att count HEX data bytes. Conf and att also keep their text size,
        // which their erase is counted by.
        s.avd_firmware_bytes = file_data_bytes(m->get_internal_upg_avd_firmware_file(hd, role));
        const QString conf = m->get_internal_upg_avd_cola_file(hd, role);
        s.avd_conf_bytes = file_data_bytes(conf);
        s.avd_conf_file_bytes = file_size(conf);
        const QString att = m->get_internal_upg_avd_att_file(hd, role);
        s.avd_att_bytes = file_data_bytes(att);
        s.avd_att_file_bytes = file_size(att);
    }
    if (s.rtx) {
        s.rtx_preloader_bytes = file_size(m->get_internal_upg_rtx_preloader_file(hd, role));
        s.rtx_flashloader_bytes = file_size(m->get_internal_upg_rtx_flashloader_file(hd, role));
        // The RTX image counts HEX data bytes; its loaders count file bytes.
        s.rtx_image_bytes = file_data_bytes(m->get_internal_upg_rtx_file(hd, role));
    }
    return s;
}

QList<Stretch> model(const RunShape &shape)
{
    // With a radio stage the prelude, MCU and DSP points are halved.
    const StageProgress p(shape.avd || shape.rtx);
    Builder b;
    b.add(p.prelude(StageProgress::PreludeStart), kStartMs);
    // The prelude's first identify is one 6-byte frame at 19200 baud (about 3.1 ms) and then a
    // full 1000 ms answer timeout.
    b.add(p.prelude(StageProgress::PreludeMid), line_ms(kHupFrameBytes, kBootBaud) + kAnswerTimeoutMs);
    // The second identify gets the 77-byte identity answer, then a 1000 ms settle.
    b.add(p.prelude(StageProgress::PreludeEnd), exchange_ms(0, kIdentityBytes) + kPreludeSettleMs);
    if (shape.mcu)
        add_mcu_dsp(b, shape, p);
    if (shape.rtx)
        add_rtx(b, shape);
    else if (shape.avd)
        add_avd(b, shape);
    else
        b.add(kEngineDone, 0);
    // The read-back always closes the list, after kEngineDone.
    b.add(kReadBackDone, kReadBackMs);
    return b.take();
}

double model_total_ms(const QList<Stretch> &stretches)
{
    double total = 0;
    for (const Stretch &s : stretches)
        total += s.model_ms;
    return total;
}

RunEstimate::RunEstimate(const QList<Stretch> &stretches) : m_stretches(stretches) {}

void RunEstimate::start(qint64 now_ms)
{
    m_started = true;
    m_start_ms = now_ms;
    m_last_ms = now_ms;
    // -1 lets a first report of 0 count as progress.
    m_percent = -1;
}

void RunEstimate::progress(int percent, qint64 now_ms)
{
    // Reports before start and any percentage not above the last are ignored, so a repeat keeps
    // the time of the first report.
    if (!m_started || percent <= m_percent)
        return;
    m_percent = percent;
    m_last_ms = now_ms;
}

void RunEstimate::engine_done(qint64 now_ms)
{
    // kEngineDone (101) lies above every engine percentage, so this always moves the run into the
    // read-back stretch.
    progress(kEngineDone, now_ms);
}

// The first stretch whose end is above the last percentage; ends 0, 12, 14 give index 0 before any
// report and 2 after 12. Past the last one, the list's size.
int RunEstimate::current_index() const
{
    for (int i = 0; i < m_stretches.size(); ++i) {
        if (m_stretches[i].to_percent > m_percent)
            return i;
    }
    return m_stretches.size();
}

double RunEstimate::stretch_from(int index) const
{
    // The first stretch starts at 0; a first stretch ending at 0 then has no width.
    return index == 0 ? 0 : m_stretches[index - 1].to_percent;
}

// The part of the stretch under way that its percentages say is done.
namespace {
double done_fraction(double from, double to, int percent)
{
    // A stretch with no width, or one not yet entered, counts nothing done.
    if (to <= from || percent <= from)
        return 0;
    // Linear between the two points, at most 1: from 22 to 48 at 35 is 13 / 26 = 0.5.
    return qMin(1.0, (percent - from) / (to - from));
}
}  // namespace

double RunEstimate::correction() const
{
    const int c = current_index();
    double done = 0;
    // Finished stretches count their whole model; the current one counts its done fraction.
    for (int i = 0; i < c; ++i)
        done += m_stretches[i].model_ms;
    if (c < m_stretches.size())
        done += done_fraction(stretch_from(c), m_stretches[c].to_percent, m_percent) * m_stretches[c].model_ms;
    // Below 2 s of modelled work the run's pace is not used yet.
    if (done < kMinModelForCorrectionMs)
        return 1.0;
    // Time to the last event over the model's time for it: 6000 ms over 4000 is 1.5; 20000 over
    // 4000 would be 5 and is held at 3.
    return qBound(kMinCorrection, (m_last_ms - m_start_ms) / done, kMaxCorrection);
}

qint64 RunEstimate::remaining_ms(qint64 now_ms) const
{
    const int c = current_index();
    // Before start, or once every stretch is passed, nothing is left.
    if (!m_started || c >= m_stretches.size())
        return 0;
    const double k = correction();
    const double f = done_fraction(stretch_from(c), m_stretches[c].to_percent, m_percent);
    // A look before the last event counts as no time since.
    const double since = qMax<qint64>(0, now_ms - m_last_ms);
    // The current stretch's undone part, scaled by the run's pace.
    double expected = k * (1 - f) * m_stretches[c].model_ms;
    // Each step adds at least 1000 ms, so the loop ends even when expected is 0. Example: expected
    // 1500, since 1600: adds max(750, 1000), expected 2500, 900 left.
    while (since >= expected)
        expected += qMax(kOverrunShare * expected, kMinOverrunStepMs);
    const double current_left = expected - since;
    double ahead = 0;
    for (int i = c + 1; i < m_stretches.size(); ++i)
        ahead += m_stretches[i].model_ms;
    // Stretches still ahead are scaled by the same pace; the sum is rounded and held at 0 or more.
    return qMax<qint64>(0, qRound64(current_left + k * ahead));
}

QString format_left(qint64 ms)
{
    // Rounds up to whole seconds, so 1 ms reads "0:01"; 65000 ms reads "1:05". Minutes are not
    // capped: an hour reads "60:00".
    const qint64 seconds = (qMax<qint64>(0, ms) + 999) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

namespace {
// The replay looks at the page this often, ms.
constexpr qint64 kReplayStepMs = 10;

// A shape key and the RunShape member it names; kShapeFields drives both the writer and the
// parser, so the two read and write the same keys.
struct ShapeField
{
    const char *key;
    qint64 RunShape::*bytes;
};
const ShapeField kShapeFields[] = {
    {"mcu_bytes", &RunShape::mcu_bytes},
    {"dsp_bytes", &RunShape::dsp_bytes},
    {"avd_preloader_bytes", &RunShape::avd_preloader_bytes},
    {"avd_flashloader_bytes", &RunShape::avd_flashloader_bytes},
    {"avd_firmware_bytes", &RunShape::avd_firmware_bytes},
    {"avd_conf_bytes", &RunShape::avd_conf_bytes},
    {"avd_att_bytes", &RunShape::avd_att_bytes},
    {"avd_conf_file_bytes", &RunShape::avd_conf_file_bytes},
    {"avd_att_file_bytes", &RunShape::avd_att_file_bytes},
    {"rtx_preloader_bytes", &RunShape::rtx_preloader_bytes},
    {"rtx_flashloader_bytes", &RunShape::rtx_flashloader_bytes},
    {"rtx_image_bytes", &RunShape::rtx_image_bytes},
};
}  // namespace

ReplayFigures replay(const QList<Stretch> &stretches, const QList<Recorded> &run, qint64 end_ms,
                     const QList<double> &fractions)
{
    // Only stretches up to kEngineDone are kept; the read-back is dropped.
    QList<Stretch> engine_part;
    for (const Stretch &s : stretches) {
        if (s.to_percent <= kEngineDone)
            engine_part.append(s);
    }
    RunEstimate estimate(engine_part);
    // Recorded times count from the run's start, so the estimate starts at 0.
    estimate.start(0);
    ReplayFigures figures;
    QList<qint64> asked;
    for (double f : fractions) {
        // Each asked fraction becomes a time in ms; its error stays 0 unless that time is sampled.
        asked.append(qRound64(f * end_ms));
        figures.errors.append(0);
    }
    int next_event = 0;
    int percent = 0;
    QString shown;
    qint64 shown_since = 0;
    for (qint64 t = 0; t <= end_ms; t += kReplayStepMs) {
        // Events at or before t are fed with their own recorded times, not t.
        while (next_event < run.size() && run[next_event].ms <= t) {
            estimate.progress(run[next_event].percent, run[next_event].ms);
            percent = qMax(percent, run[next_event].percent);
            ++next_event;
        }
        const qint64 left = estimate.remaining_ms(t);
        for (int i = 0; i < asked.size(); ++i) {
            // An asked time is scored at the 10 ms step that holds it; one beyond end_ms never is.
            if (asked[i] >= t && asked[i] < t + kReplayStepMs) {
                const double truth = double(end_ms - t);
                // At end_ms nothing is really left, so the error there is 0.
                figures.errors[i] = truth > 0 ? qAbs(left - truth) / truth : 0;
            }
        }
        // The page as a person sees it: percentage and time left to the second.
        const QString page = QString::number(percent) + QLatin1Char('/') + format_left(left);
        if (page != shown) {
            // The first page, at 0, has no earlier page to close.
            if (t > 0)
                figures.longest_still_ms = qMax(figures.longest_still_ms, t - shown_since);
            shown = page;
            shown_since = t;
        }
    }
    // The last page stands until end_ms.
    figures.longest_still_ms = qMax(figures.longest_still_ms, end_ms - shown_since);
    return figures;
}

QString shape_text(const RunShape &shape)
{
    // Example output: "mcu=1 avd=0 rtx=0 mcu_bytes=100 …", the flags as 0 or 1 and then every byte
    // count.
    QStringList words{QStringLiteral("mcu=%1").arg(int(shape.mcu)), QStringLiteral("avd=%1").arg(int(shape.avd)),
                      QStringLiteral("rtx=%1").arg(int(shape.rtx))};
    for (const ShapeField &f : kShapeFields)
        words << QStringLiteral("%1=%2").arg(QLatin1String(f.key)).arg(shape.*f.bytes);
    return words.join(QLatin1Char(' '));
}

bool shape_from_text(const QString &text, RunShape *shape)
{
    // Keys not given keep their defaults; *shape is written only once every word parsed.
    RunShape s;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = word.section(QLatin1Char('='), 0, 0);
        bool ok = false;
        // A word without a number after '=' fails here and rejects the whole text.
        const qint64 value = word.section(QLatin1Char('='), 1).toLongLong(&ok);
        if (!ok)
            return false;
        bool known = true;
        // Any nonzero value sets a flag.
        if (key == QLatin1String("mcu"))
            s.mcu = value != 0;
        else if (key == QLatin1String("avd"))
            s.avd = value != 0;
        else if (key == QLatin1String("rtx"))
            s.rtx = value != 0;
        else
            known = false;
        // A byte key matches at most one entry and sets that member.
        for (const ShapeField &f : kShapeFields) {
            if (key == QLatin1String(f.key)) {
                s.*f.bytes = value;
                known = true;
            }
        }
        if (!known)
            return false;
    }
    *shape = s;
    return true;
}

}  // namespace runestimate
