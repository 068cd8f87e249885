/*
 * Turns a unit's identification record into text: its serial number, printable or in hex, and a
 * history record's unit fields.
 */
#include "discovery/devprobeinfo.h"

#include <QByteArray>

#include "history/upgradehistory.h"

QString dev_serial_text(const char *sn, int len)
{
    int n = 0;
    // Stops at the first NUL or at len, so an unterminated field is never read past its end.
    while (n < len && sn[n] != '\0')
        ++n;
    for (int i = 0; i < n; ++i) {
        // One byte outside printable ASCII hex-encodes all len bytes, NULs included: 11 bytes give
        // "hex:" plus 22 digits.
        if (sn[i] < 0x20 || sn[i] > 0x7E)
            return QStringLiteral("hex:") + QString::fromLatin1(QByteArray(sn, len).toHex());
    }
    return QString::fromLatin1(sn, n);
}

QString dev_serial_text(const _st_dev_probe_info &info)
{
    return dev_serial_text(info.SN, DEV_SN_SIZE);
}

namespace {
template <int N> QString field_text(const char (&field)[N])
{
    return QString::fromLatin1(dev_field_text(field));
}
} // namespace

UpgradeRecord history_unit_record(const _st_dev_probe_info &info)
{
    UpgradeRecord r;
    // Only the port name is decoded as local 8-bit text.
    r.port = QString::fromLocal8Bit(info.ComName, dev_field_len(info.ComName));
    r.device_type = field_text(info.DevType);
    r.serial = dev_serial_text(info);
    r.role = info.BsPu;
    r.rtx = info.RtxDev;
    r.mcu_before = field_text(info.McuVer);
    r.avd_before = field_text(info.AvdVer);
    r.hw = field_text(info.HdVer);
    return r;
}
