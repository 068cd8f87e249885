/*
 * Writes result and error lines, checks the scan-round count, builds the 2.4 GHz image path and
 * the tab-separated line of one unit. read_back_after_run is the step after an engine's success:
 * it reads the unit back, notes that in the history record, prints what it reports and decides
 * whether the run counts.
 */
#include "cli/cmd_engine.h"

#include <QStringList>
#include <cstdio>

#include "app/appdir.h"
#include "cli/clilog.h"
#include "discovery/devtype.h"

namespace cli_engine {

void out_line(const QString &line)
{
    // Lines are encoded in the local 8-bit encoding and flushed one by one, so a reader on a pipe
    // sees each line as the run goes on.
    const QByteArray text = (line + '\n').toLocal8Bit();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), cli_out());
    std::fflush(cli_out());
}

void err_line(const QString &line)
{
    const QByteArray text = (line + '\n').toLocal8Bit();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

bool parse_rounds(const Options &opts, int *rounds, QString *error)
{
    *rounds = kDefaultRounds;
    if (!opts.has("--rounds"))
        return true;
    bool ok = false;
    *rounds = opts.value("--rounds").toInt(&ok);
    // Example: "abc" gives 0, "0" and "101" are out of range, and each of these is an error.
    if (!ok || *rounds < 1 || *rounds > kMaxRounds) {
        *error = "--rounds takes a number from 1 to 100";
        return false;
    }
    return true;
}

namespace {
constexpr char kHidImage[] = "/Upgrade/Upgrade_pack_2.4G/_img_controller_.bin";
}  // namespace

QString hid_image_path()
{
    return app_dir_path() + kHidImage;
}

QString unit_line(const _st_dev_probe_info &info)
{
    // The port name is decoded in the local encoding; the unit's own fields are decoded as
    // Latin-1.
    const QStringList fields{
        QString::fromLocal8Bit(dev_field_text(info.ComName)),
        QString::fromLatin1(dev_field_text(info.DevType)),
        QString::fromLatin1(dev_field_text(info.McuVer)),
        QString::fromLatin1(dev_field_text(info.HdVer)),
        QString::fromLatin1(dev_field_text(info.AvdVer)),
        dev_serial_text(info),
        QString::number(info.BsPu),
        QString::number(info.RtxDev),
    };
    return fields.join('\t');
}


bool read_back_after_run(const readback::Expected &expected, UpgradeRecord *record, QString *failedStep)
{
    const readback::Result back = readback::read_back(expected);
    readback::note_in_record(back, record);
    if (back.answered) {
        // The 2.4 GHz device has no AVD chip: its line carries the MCU only.
        const bool hid = expected.port == QLatin1String(kHidPortName);
        // Example: a serial unit prints "read-back-versions<TAB>1.2<TAB>3.4", while the HID device
        // prints only its MCU version.
        out_line(QStringLiteral("read-back-versions\t") + back.mcu + (hid ? QString() : QLatin1Char('\t') + back.avd));
    }
    if (back.verified)
        return true;
    // With no package MCU version to compare with, any unit that answered counts as upgraded,
    // whatever it reports.
    if (back.answered && expected.mcu.isEmpty()) {
        err_line(QStringLiteral("no package version to compare with; the device reports ") + back.mcu);
        return true;
    }
    // The reason is printed and also handed back as the failed step for the history.
    err_line(back.message);
    *failedStep = back.message;
    return false;
}

}  // namespace cli_engine
