#include "cli/cmd_engine.h"

#include <QStringList>
#include <cstdio>

#include "app/appdir.h"
#include "cli/clilog.h"
#include "discovery/devtype.h"

namespace cli_engine {

namespace {
// C0 controls, DEL and the C1 controls (some terminals act on those too).
bool is_control(QChar c)
{
    const ushort u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

QString escaped(const QString &text, bool keepTabs)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (is_control(c) && !(keepTabs && c == QLatin1Char('\t')))
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
}  // namespace

QString printable(const QString &text)
{
    return escaped(text, false);
}

QString printable_line(const QString &line)
{
    return escaped(line, true);
}

void out_line(const QString &line)
{
    const QByteArray text = (printable_line(line) + '\n').toLocal8Bit();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), cli_out());
    std::fflush(cli_out());
}

void err_line(const QString &line)
{
    const QByteArray text = (printable_line(line) + '\n').toLocal8Bit();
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
    const QStringList fields{
        printable(QString::fromLocal8Bit(dev_field_text(info.ComName))),
        printable(QString::fromLatin1(dev_field_text(info.DevType))),
        printable(QString::fromLatin1(dev_field_text(info.McuVer))),
        printable(QString::fromLatin1(dev_field_text(info.HdVer))),
        printable(QString::fromLatin1(dev_field_text(info.AvdVer))),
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
        out_line(QStringLiteral("read-back-versions	") + printable(back.mcu)
                 + (hid ? QString() : QLatin1Char('	') + printable(back.avd)));
    }
    if (back.verified)
        return true;
    if (back.answered && expected.mcu.isEmpty()) {
        err_line(QStringLiteral("no package version to compare with; the device reports ") + back.mcu);
        return true;
    }
    err_line(back.message);
    *failedStep = back.message;
    return false;
}

}  // namespace cli_engine
