/*
 * Carries out the RTX radio stage over a hub session on the unit's port: a HUP start command, the
 * boot ROM download of the preloader at 19200 baud, a baud-rate switch, the flash loader download,
 * loader checks, erase, write and CRC verify. DeviceUpgradeRtxFirmware opens the session, runs the
 * steps in order through the channel, then always sends the end command and deletes the session.
 * All reads go through rtx_poll, which takes one record from the session or sleeps in the event
 * dispatcher. The bare-byte boot steps look for one byte in a record's payload, the flash-loader
 * steps collect confirmation packets. The image is walked twice, once for the erase addresses,
 * once writing and gathering the CRCs the verify step compares.
 */
#include "upgrade/rtxstage.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDebug>

#include "transport/checksum.h"
#include "transport/communication.h"
#include "transport/tracelog.h"
#include "transport/uartsession.h"
#include "upgrade/stageprogress.h"

// RTX radio stage (rtxstage.h). The run's pre-flight check read the three
// files of this stage; the stage sends those copies.

namespace {
const char kModulePath[] = "../K3720_Headset_Upgrade/User/App/upgradedev";
// Prefix of the session's second name, which is built from the port name.
const char kFifoPrefix[] = "FiFo";

// Boot-ROM and preloader commands and answers (bare bytes).
enum RtxBootByte : uint8_t {
    BootPreloaderSize = 0x01,
    BootPreloaderStart = 0x01,
    BootPreloaderStarted = 0x02,
    BootBaudCheck = 0x03,
    BootBaudChecked = 0x04,
    BootAck = 0x06,
    BootEndOfDownload = 0x06,
};

constexpr int kBootBaudRate = 19200;
constexpr unsigned int kFlashLoaderBaudRate = 230400;
// The baud code byte is sent this many times in a row.
constexpr int kBaudCodeRepeats = 3;

constexpr int kHupAnswerTimeoutMs = 5000;   // hub answer timer of the 0xA1 and 0xA4 commands
// Answer limits, counted in polls of kIdlePollMs: kept as deadlines of that
// length.
constexpr int kBootRomAnswerPolls = 3000;
// 5000 polls of 1 ms: a 5 s deadline for each flash-loader confirmation.
constexpr unsigned int kConfirmPolls = 5000;
constexpr int kBootWaitMs = 4000;
constexpr int kAfterPreloaderMs = 250;
constexpr int kAfterBaudCodeMs = 150;
constexpr int kAfterBaudSetMs = 100;
constexpr int kIdlePollMs = 1;
// Longest sleep in the event dispatcher before a stop request is looked at.
constexpr int kStopCheckMs = 50;
// Zero-length writes allowed in one rtx_write_raw call; they are counted over the whole call, not
// only in a row.
constexpr int kMaxZeroWrites = 10;

// Read buffer sizes for one session record: small for HUP answers, larger for boot-byte and
// flash-loader waits.
constexpr int kHupAnswerRecordBytes = 100;
constexpr int kConfirmRecordBytes = 2060;

struct BaudCode {
    unsigned int rate;
    uint8_t code;
};
constexpr BaudCode kBaudCodes[] = {
    {9600, 0x05},   {19200, 0x06},  {57600, 0x07},  {115200, 0x08},
    {230400, 0x09}, {460800, 0x0A}, {921600, 0x0B}, {1843200, 0x0C},
};

// Looks up the code byte the preloader takes for a rate, e.g. 230400 gives 0x09; an unlisted rate
// returns false and leaves code unchanged.
bool baud_code(unsigned int rate, uint8_t *code)
{
    for (const BaudCode &c : kBaudCodes) {
        if (c.rate == rate) {
            *code = c.code;
            return true;
        }
    }
    return false;
}

Communication *hub()
{
    return Communication::get_instance();
}

uint8_t xor_of(const QByteArray &bytes)
{
    // 8-bit XOR of all bytes, starting at 0, compared with the byte the module answers after an
    // image.
    return checksum::xor8(0, reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<size_t>(bytes.size()));
}
} // namespace

#define RTX_TRACE(message) BREVANT_TRACE(kModulePath, (message))

// Keeps references to the channel and the image set, so both must outlive the stage; the port name
// is taken once here.
RtxStage::RtxStage(UpgChannel &line, const UpgImageSet &images)
    : m_line(line), m_images(images), m_com_name(line.port_name())
{
}

int RtxStage::DeviceUpgradeRtxFirmware()
{
    m_rtx_session = hub()->add_session(m_com_name, QString::fromLatin1(kFifoPrefix) + m_com_name, true);
    if (!m_rtx_session) {
        RTX_TRACE(QStringLiteral("Can not open Com:") + m_com_name);
        return -1;
    }
    const bool ok = rtx_run_steps();
    // The end command goes out whether the steps succeeded or not, while the session still exists;
    // the session is deleted only after it.
    finish_upgrade();
    hub()->del_session(m_rtx_session);
    m_rtx_session = nullptr;
    return ok ? 0 : -1;
}

bool RtxStage::rtx_run_steps()
{
    using P = StageProgress;
    // Steps are listed in the order they talk to the module; each entry gives its failure text,
    // progress mark and whether a failure turns on the session's debug output.
    return m_line.run_steps(
        {
            {[this] { return enter_bootmode(); }, "enter_bootmode failed", P::RtxBootMode, false},
            {[this] { return download_preloader(); }, "download_preloader failed", P::RtxPreloader, false},
            {[this] { return change_baudrate(kFlashLoaderBaudRate); }, "change_baudrate failed", P::RtxBaudRate,
             false},
            // A loader that did not start: the line's traffic is shown from now on.
            {[this] { return download_flashloader(); }, "download_flashloader failed", P::RtxFlashLoader, true},
            {[this] { return check_flash_loader(); }, "check_flash_loader failed", P::RtxChecked, false},
            {[this] { return upgrade_rtx_erase_sectors(); }, "upgrade_rtx_erase_sectors failed", P::RtxErased, false},
            {[this] { return program_firmware(EM_RTX_WRITE_EVENT); }, "program_firmware failed", P::RtxProgrammed,
             false},
            {[this] { return verify_firmware_flash(); }, "verify_firmware_flash failed", P::RtxVerified, false},
        },
        [this](const UpgChannel::StageStep &step) {
            // Logs the failed step's text; only the flash loader step also turns on debug messages
            // for the session.
            trace_line(kModulePath, __LINE__, "DeviceUpgradeRtxFirmware", QString::fromLatin1(step.failure));
            if (step.dump_on_failure)
                hub()->set_debug_msg(true, true, m_rtx_session);
        });
}

// --- hub session helpers ---------------------------------------------------

QDeadlineTimer RtxStage::rtx_poll_deadline(unsigned int polls)
{
    // One poll is kIdlePollMs, so 3000 polls make a 3 s deadline.
    return QDeadlineTimer(static_cast<qint64>(polls) * kIdlePollMs);
}

RtxStage::RtxPoll RtxStage::rtx_poll(char *buf, int size, st_comm_record *rec, const QDeadlineTimer &deadline)
{
    // A stop request ends any wait as a failure before anything is read.
    if (stop_requested())
        return RtxPoll::Failed;
    const int n = hub()->read(buf, size, 0, m_rtx_session);
    if (n > 0 && comm_record_parse(buf, n, *rec)) {
        if (rec->kind == CommRecordMessage)
            return RtxPoll::Message;
        return RtxPoll::Failed;                  // port error or answer time-out
    }
    // With nothing read, sleep until an event; a nonzero read that did not parse only pumps events
    // for 1 ms before the caller polls again.
    if (n == 0)
        rtx_wait_event(deadline);
    else
        m_line.pump_events(kIdlePollMs);   // a record too large for this wait, passed over
    return RtxPoll::Nothing;
}

void RtxStage::rtx_wait_event(const QDeadlineTimer &deadline)
{
    // Every record of the session is written by the session's own signals,
    // on this thread, while its events are processed: sleep in the event
    // dispatcher until one of them fires (bytes from the port, the answer
    // timer, a port error), the deadline passes or a stop-check interval
    // ends. No tick while the unit is busy.
    m_line.count_idle_sleep();
    // The sleep is bounded to 1..50 ms: 400 ms left gives 50, an expired deadline still gives 1,
    // so a stop request is seen within 50 ms.
    uartsession_wait_for_event({static_cast<UartSession *>(m_rtx_session)},
                               static_cast<int>(qBound<qint64>(kIdlePollMs, deadline.remainingTime(), kStopCheckMs)));
}

bool RtxStage::rtx_write_raw(const char *data, int len)
{
    QByteArray copy(data, len);
    int done = 0;
    int zero_writes = 0;
    while (done < len) {
        // Writes may be partial; each pass resends the rest from where the last write stopped, and
        // a negative result fails at once.
        const int n = hub()->write(copy.data() + done, len - done, m_rtx_session, 0);
        if (n < 0)
            return false;
        if (n == 0) {
            // A zero write pumps events for 1 ms before the next try, until kMaxZeroWrites is
            // reached or a stop is requested.
            if (++zero_writes >= kMaxZeroWrites || stop_requested())
                return false;
            m_line.pump_events(kIdlePollMs);
            continue;
        }
        done += n;
    }
    return true;
}

bool RtxStage::rtx_write_byte(uint8_t byte)
{
    const char c = static_cast<char>(byte);
    return rtx_write_raw(&c, 1);
}

bool RtxStage::rtx_wait_raw_byte(uint8_t byte, int polls)
{
    char buf[kConfirmRecordBytes];
    st_comm_record rec;
    const QDeadlineTimer deadline = rtx_poll_deadline(static_cast<unsigned int>(polls));
    while (!deadline.hasExpired()) {
        switch (rtx_poll(buf, sizeof buf, &rec, deadline)) {
        case RtxPoll::Failed:
            return false;
        case RtxPoll::Message:
            // Only records with cmd 0 count, and the byte may sit anywhere in the payload, so
            // other bytes around it are accepted.
            if (rec.cmd == 0 && rec.payload.contains(static_cast<char>(byte)))
                return true;
            break;
        case RtxPoll::Nothing:
            break;
        }
    }
    return false;
}

// The session's own answer timer normally ends this wait with a time-out
// record; the deadline bounds it when the unit answers something else.
bool RtxStage::rtx_hup_command(uint8_t cmd, const QByteArray &payload)
{
    QByteArray copy = payload;
    // The hub gets the command, its payload and the 5 s answer time; the deadline below has the
    // same length.
    if (hub()->write(static_cast<char>(cmd), copy.data(), copy.size(), m_rtx_session, kHupAnswerTimeoutMs) < 0)
        return false;
    QDeadlineTimer deadline(kHupAnswerTimeoutMs);
    char buf[kHupAnswerRecordBytes];
    st_comm_record rec;
    while (!deadline.hasExpired()) {
        switch (rtx_poll(buf, sizeof buf, &rec, deadline)) {
        case RtxPoll::Failed:
            return false;
        case RtxPoll::Message:
            // Only an answer carrying the same command byte ends the wait; other messages are
            // passed over.
            if (static_cast<uint8_t>(rec.cmd) == cmd)
                return true;
            break;
        case RtxPoll::Nothing:
            break;
        }
    }
    RTX_TRACE(QStringLiteral("no answer to cmd 0x%1").arg(cmd, 2, 16, QLatin1Char('0')));
    return false;
}

// --- boot ROM and preloader ------------------------------------------------

int RtxStage::send_rtx_upg_start_cmd(void *session)
{
    // Only the stage's own session is accepted.
    if (session != m_rtx_session)
        return -1;
    if (!rtx_hup_command(UpgChannel::CmdUpgStart, QByteArray(1, static_cast<char>(UpgChannel::TargetAvd))))
        return -1;
    qDebug("get cmd 0xA1");
    return 0;
}

bool RtxStage::enter_bootmode()
{
    if (send_rtx_upg_start_cmd(m_rtx_session) == -1)
        return false;
    // The host switches to the boot ROM rate only after the start command was answered, then waits
    // 4 s; a stop during that wait fails the step.
    if (!hub()->set_baudrate(kBootBaudRate, m_rtx_session)) {
        RTX_TRACE(QStringLiteral("com_uart_setBaudrate failed"));
        return false;
    }
    m_line.delay_ms(kBootWaitMs);
    return !stop_requested();
}

bool RtxStage::download_preloader()
{
    // The copy the pre-flight check read, not the file as it is now.
    const QByteArray image = m_images.rtx_preloader.bytes();
    if (!m_images.rtx_preloader.present()) {
        RTX_TRACE(QStringLiteral("preloader file not exists!"));
        return false;
    }
    const uint8_t check = xor_of(image);
    RTX_TRACE(QStringLiteral("PreloaderFile size = %1").arg(image.size()));
    const uint16_t size = static_cast<uint16_t>(image.size());
    // Size command: 0x01 then the size low byte first, e.g. 1000 bytes give 01 E8 03. The ROM
    // acknowledges with 0x06, takes the image, answers with its XOR, then gets 0x06 as end of
    // download.
    const char size_cmd[] = {static_cast<char>(BootPreloaderSize), static_cast<char>(size & 0xFF),
                             static_cast<char>(size >> 8)};
    if (!rtx_write_raw(size_cmd, sizeof size_cmd) || !rtx_wait_raw_byte(BootAck, kBootRomAnswerPolls))
        return false;
    RTX_TRACE(QStringLiteral("PreloaderFile data size = %1").arg(image.size()));
    if (!rtx_write_raw(image.constData(), image.size()) || !rtx_wait_raw_byte(check, kBootRomAnswerPolls))
        return false;
    if (!rtx_write_byte(BootEndOfDownload))
        return false;
    m_line.delay_ms(kAfterPreloaderMs);
    return !stop_requested();
}

bool RtxStage::change_baudrate(unsigned int rate)
{
    // The preloader must answer 0x01 with 0x02 before it is sent a baud code.
    if (!rtx_write_byte(BootPreloaderStart) || !rtx_wait_raw_byte(BootPreloaderStarted, kBootRomAnswerPolls))
        return false;
    uint8_t code = 0;
    if (!baud_code(rate, &code)) {
        RTX_TRACE(QStringLiteral("unsupported baudrate %1").arg(rate));
        return false;
    }
    // The code goes out three times at the old rate, e.g. 09 09 09 for 230400; the host switches
    // 150 ms later, then 0x03 must be answered by 0x04 at the new rate.
    const char codes[kBaudCodeRepeats] = {static_cast<char>(code), static_cast<char>(code),
                                          static_cast<char>(code)};
    if (!rtx_write_raw(codes, kBaudCodeRepeats))
        return false;
    m_line.delay_ms(kAfterBaudCodeMs);
    if (!hub()->set_baudrate(static_cast<int>(rate), m_rtx_session))
        return false;
    m_line.delay_ms(kAfterBaudSetMs);
    return rtx_write_byte(BootBaudCheck) && rtx_wait_raw_byte(BootBaudChecked, kBootRomAnswerPolls);
}

bool RtxStage::download_flashloader()
{
    if (!m_images.rtx_flashloader.present()) {
        RTX_TRACE(QStringLiteral("flash loader file not exists!"));
        return false;
    }
    const qint64 file_size = m_images.rtx_flashloader.size();
    RTX_TRACE(QStringLiteral("FlashloaderFile size = %1").arg(file_size));
    const uint16_t size = static_cast<uint16_t>(file_size);
    // Unlike the preloader, the size has no command byte and goes high byte first, e.g. 0x1234
    // bytes give 12 34, and no answer is awaited before the image.
    const char size_cmd[] = {static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
    if (!rtx_write_raw(size_cmd, sizeof size_cmd))
        return false;
    const QByteArray image = m_images.rtx_flashloader.bytes();
    const uint8_t check = xor_of(image);
    RTX_TRACE(QStringLiteral("FlashloaderFile data size = %1").arg(image.size()));
    // Success is the module answering with the image's XOR byte.
    return rtx_write_raw(image.constData(), image.size()) && rtx_wait_raw_byte(check, kBootRomAnswerPolls);
}

// --- flash loader ----------------------------------------------------------

bool RtxStage::send_flash_loader_packet(st_rtx_send_packet *p)
{
    QString error;
    const QByteArray wire = flashloader::pack(p, &error);
    // An empty result means the packet could not be built; the error text is logged instead.
    if (wire.isEmpty()) {
        RTX_TRACE(error);
        return false;
    }
    return rtx_write_raw(wire.constData(), wire.size());
}

bool RtxStage::flash_loader_msg_unpack(char *buf, unsigned int len, st_rtx_recv_packet *p)
{
    return flashloader::unpack(buf, len, p);
}

bool RtxStage::wait_rtx_cfm(unsigned char primitive, unsigned int polls, st_rtx_recv_packet &p)
{
    // Collects payloads of cmd 0 records until a whole packet is there; another primitive fails
    // the wait, an incomplete packet keeps it going until the deadline.
    flashloader::ConfirmCollector collector(primitive);
    char buf[kConfirmRecordBytes];
    st_comm_record rec;
    const QDeadlineTimer deadline = rtx_poll_deadline(polls);
    while (!deadline.hasExpired()) {
        switch (rtx_poll(buf, sizeof buf, &rec, deadline)) {
        case RtxPoll::Failed:
            return false;
        case RtxPoll::Nothing:
            break;
        case RtxPoll::Message:
            if (rec.cmd != 0)
                break;
            switch (collector.append(rec.payload.constData(), rec.payload.size(), &p)) {
            case flashloader::ConfirmCollector::Matched:
                return true;
            case flashloader::ConfirmCollector::WrongPrimitive:
                RTX_TRACE(QStringLiteral("wait_rtx_cfm unpack err"));
                return false;
            case flashloader::ConfirmCollector::Incomplete:
                break;
            }
            break;
        }
    }
    RTX_TRACE(QStringLiteral("wait_rtx_cfm : TimeOut"));
    return false;
}

bool RtxStage::rtx_request(st_rtx_send_packet &request, unsigned char confirm, st_rtx_recv_packet &cfm)
{
    return send_flash_loader_packet(&request) && wait_rtx_cfm(confirm, kConfirmPolls, cfm);
}

bool RtxStage::check_flash_loader()
{
    // Three requests in a row: software version, write configuration, proprietary data; each needs
    // its own confirmation primitive, and their contents are not examined here.
    flashloader::fillReadSwVersion(&m_rtx_request);
    if (!send_flash_loader_packet(&m_rtx_request))
        return false;
    if (!wait_rtx_cfm(flashloader::ReadSwVersionCfm, kConfirmPolls, m_rtx_confirm)) {
        RTX_TRACE(QStringLiteral("wait_rtx_cfm err"));
        return false;
    }
    flashloader::fillWriteConfig(&m_rtx_request);
    if (!rtx_request(m_rtx_request, flashloader::WriteConfigCfm, m_rtx_confirm))
        return false;
    flashloader::fillReadProprietaryData(&m_rtx_request);
    return rtx_request(m_rtx_request, flashloader::ReadProprietaryDataCfm, m_rtx_confirm);
}

bool RtxStage::program_firmware(EM_RTX_RW_EVENT_t mode)
{
    // Each walk starts from a reset state; in write mode every closed request is sent and must be
    // confirmed with WriteCfm, in calc mode no exchange is set.
    m_rtx_walk.reset(mode);
    if (mode == EM_RTX_WRITE_EVENT) {
        m_rtx_walk.setExchange([this](st_rtx_send_packet &request, st_rtx_recv_packet &cfm) {
            return rtx_request(request, flashloader::WriteCfm, cfm);
        });
    } else {
        m_rtx_walk.setExchange(nullptr);
    }
    // The copy the pre-flight check read, not the file as it is now.
    QBuffer file;
    // The walk reads the image from memory through a QBuffer, so it sees the copy held in the
    // image set.
    file.setData(m_images.rtx_image.bytes());
    if (!m_images.rtx_image.present() || !file.open(QIODevice::ReadOnly)) {
        RTX_TRACE(QStringLiteral("spihex file not exists!"));
        return false;
    }
    return m_rtx_walk.walkFile(&file);
}

bool RtxStage::upgrade_rtx_erase_sectors()
{
    // A calc walk fills the region table the erase addresses come from; the later write walk
    // resets and rebuilds it.
    if (!program_firmware(EM_RTX_CALC_EVENT))
        return false;
    const QVector<uint32_t> addresses = m_rtx_walk.eraseAddresses();
    for (uint32_t address : addresses) {
        // One erase request per 4 KiB address; besides the EraseCfm primitive, the confirmation's
        // status must report success.
        flashloader::fillErase(&m_rtx_request, address, flashloader::kEraseCountSectors);
        if (!rtx_request(m_rtx_request, flashloader::EraseCfm, m_rtx_confirm))
            return false;
        if (!flashloader::confirmStatusOk(m_rtx_confirm, flashloader::kEraseCfmStatusIndex)) {
            RTX_TRACE(QStringLiteral("erase refused at 0x%1").arg(address, 8, 16, QLatin1Char('0')));
            return false;
        }
    }
    return true;
}

bool RtxStage::verify_firmware_flash()
{
    for (int i = 0; i < m_rtx_walk.regionCount(); ++i) {
        const st_rtx_region &region = m_rtx_walk.region(i);
        // The module's CRC over each region's [start, end) must equal the one the write walk
        // gathered over the confirmed data.
        flashloader::fillCrc(&m_rtx_request, region.start, region.end - region.start);
        uint32_t crc = 0;
        if (!rtx_request(m_rtx_request, flashloader::CrcCfm, m_rtx_confirm) ||
            !flashloader::confirmCrc(m_rtx_confirm, &crc) || crc != region.crc)
            return false;
    }
    // A table without regions was never written (the walk refuses such images).
    return m_rtx_walk.regionCount() > 0;
}

void RtxStage::finish_upgrade()
{
    // End command with target byte TargetMcu and a zero; its answer is only logged and does not
    // change the stage's result.
    const char payload[] = {static_cast<char>(UpgChannel::TargetMcu), 0x00};
    if (rtx_hup_command(UpgChannel::CmdUpgEnd, QByteArray(payload, sizeof payload)))
        qDebug("get cmd 0xA4");
}
