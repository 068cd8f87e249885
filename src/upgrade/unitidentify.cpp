/*
 * Identifies a unit and fills a _st_dev_probe_info, either over a serial port or over HID. On the
 * serial path read_identity sends the identify command up to twice and keeps the first answer
 * whose command matches; identify_unit checks its length, copies the port name and payload, and
 * classifies the device type. On the HID path the device is found by fixed vendor and product ids,
 * asked once within answerMs and closed again before its answer's fields are copied from fixed
 * offsets.
 */
#include "upgrade/unitidentify.h"

#include <QByteArray>
#include <cstring>
#include <memory>

#include "discovery/devtype.h"
#include "hid/cv_util_hid.h"
#include "hid/hid_report.h"
#include "transport/hup.h"
#include "upgrade/upgchannel.h"
#include "upgrade/upgport.h"
#include "upgrade/upglog.h"

namespace {
// Units that were busy (or had bytes of an earlier session pending) get a
// second chance.
constexpr int kIdentifyAttempts = 2;

// Opens the port, asks the unit to identify itself (0xB1) and closes the
// port again; payload receives the answer's payload.
bool read_identity(const QString &port, QByteArray *payload)
{
    UpgPort line(port);
    if (!line.open())
        return false;
    bool ok = false;
    // A failed send ends the attempts; a timeout or a wrong command tries again.
    for (int attempt = 0; attempt < kIdentifyAttempts && !ok; ++attempt) {
        if (!line.send_frame(static_cast<char>(UpgChannel::CmdIdentify), nullptr, 0))
            break;
        char cmd = 0;
        char answer[UpgChannel::kAnswerBufBytes] = {};
        unsigned short len = 0;
        if (!line.recv_frame(&cmd, answer, UpgChannel::kAnswerBufBytes, &len, UpgChannel::kAnswerTimeoutMs))
            continue;
        if (static_cast<uint8_t>(cmd) != UpgChannel::CmdIdentify) {
            qDebug() << "[" << port << "]" << "get wrong cmd:" << upg_hex(static_cast<uint8_t>(cmd)).constData();
            continue;
        }
        *payload = QByteArray(answer, qMin<int>(len, UpgChannel::kAnswerBufBytes));
        ok = true;
    }
    return ok;
}
}  // namespace

bool identify_unit(const QString &port, _st_dev_probe_info *info, QString *error)
{
    QString dummy;
    // Without an error pointer, messages go to a local and are dropped.
    QString &err = error ? *error : dummy;
    if (!info) {
        err = "no record";
        return false;
    }
    QByteArray payload;
    if (!read_identity(port, &payload)) {
        err = "no answer from the unit on " + port;
        return false;
    }
    if (payload.size() < DEV_ID_PAYLOAD_SIZE) {
        err = QString("short identification answer (%1 bytes)").arg(payload.size());
        return false;
    }
    // The record is zeroed only after the answer passed its checks; earlier failures leave it
    // untouched.
    std::memset(info, 0, sizeof(*info));
    // At most DEV_COMNAME_SIZE - 1 bytes are copied, so the zeroed last byte ends the name.
    const QByteArray name = port.toLocal8Bit().left(DEV_COMNAME_SIZE - 1);
    std::memcpy(info->ComName, name.constData(), static_cast<size_t>(name.size()));
    std::memcpy(info->DevType, payload.constData(), DEV_ID_PAYLOAD_SIZE);
    if (!dev_type_classify(*info)) {
        err = "unknown device type " + QString::fromLatin1(dev_field_text(info->DevType));
        return false;
    }
    return true;
}

bool identify_hid_device(_st_dev_probe_info *info, int answerMs)
{
    if (!info)
        return false;
    cv_util_hid hid;
    if (hid.cv_hid_init() != 0 || hid.cv_hid_probe(kHidAppVendorId, kHidAppProductId) != 0)
        return false;
    if (hid.cv_hid_open() != 0)
        return false;
    // Hup carries a 64 KiB frame buffer: kept off the caller's stack.
    auto hup = std::make_unique<Hup>(true);
    uint8_t request[kHidReportSize] = {};
    uint8_t answer[kHidReportSize] = {};
    const int len = hid_report_pack(*hup, HID_CMD_IDENTIFY, nullptr, 0, request, kHidReportSize);
    bool ok = false;
    if (len > 0 && hid.cv_hid_write(request, len) >= 0) {
        hid_report_prime(answer, kHidReportSize);
        const int n = hid.cv_hid_read_timeout(answer, kHidReportSize, answerMs);
        ok = n > 0 && hid_report_is_answer(answer, n, HID_CMD_IDENTIFY);
    }
    // The device is closed on success and on failure, before the record is touched.
    hid.cv_hid_close();
    if (!ok)
        return false;
    std::memset(info, 0, sizeof(*info));
    std::memcpy(info->ComName, kHidPortName, sizeof(kHidPortName));
    std::memcpy(info->McuVer, answer + HID_OFF_MCU_VER, DEV_TEXT_SIZE);
    std::memcpy(info->HdVer, answer + HID_OFF_HD_VER, DEV_TEXT_SIZE);
    std::memcpy(info->SN, answer + HID_OFF_SN, DEV_SN_SIZE);
    const uint8_t role = answer[HID_OFF_ROLE];
    // Any role byte other than base or portable becomes DevRoleOther.
    info->BsPu = role == DevRoleBase ? DevRoleBase : role == DevRolePortable ? DevRolePortable : DevRoleOther;
    return true;
}
