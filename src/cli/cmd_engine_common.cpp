#include "cli/cmd_engine.h"

#include <QMap>
#include <QStringList>
#include <cstdio>

#include "app/appdir.h"
#include "cli/clilog.h"
#include "discovery/devtype.h"

namespace cli_engine {

void out_line(const QString &line)
{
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

bool parse_options(const QStringList &args, Options *opts, QString *error)
{
    for (int i = 0; i < args.size(); ++i) {
        QString name = args.at(i);
        QString value;
        bool inline_value = false;
        const int eq = name.indexOf('=');
        if (name.startsWith("--") && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            inline_value = true;
        }
        if (opts->flags.contains(name) && !inline_value) {
            opts->set_flags << name;
            continue;
        }
        if (!opts->valued.contains(name)) {
            *error = "unknown argument: " + args.at(i);
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                *error = name + " needs a value";
                return false;
            }
            value = args.at(++i);
        }
        opts->values[name] = value;
    }
    return true;
}

bool parse_rounds(const Options &opts, int *rounds, QString *error)
{
    *rounds = kDefaultRounds;
    if (!opts.values.contains("--rounds"))
        return true;
    bool ok = false;
    *rounds = opts.values["--rounds"].toInt(&ok);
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

}  // namespace cli_engine
