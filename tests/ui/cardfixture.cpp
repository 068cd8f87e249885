#include "cardfixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include "app/settingmanage.h"
#include "package/upgvermanage.h"
#include "ui/noticedialog.h"

namespace cardtest {
namespace {
// How often and how long an armed answer looks for the notice dialog.
constexpr int kAnswerPollMs = 20;
constexpr int kAnswerGuardPolls = 1500;

QByteArray pattern(int size, int seed)
{
    QByteArray b(size, 0);
    quint32 x = 0x9E3779B9u * quint32(seed + 1);
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = char(x >> 24);
    }
    return b;
}

void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

// Intel HEX of one block: 16-byte records, an extended linear address record
// per 64 KiB, the end record.
QByteArray hex_image(quint32 address, const QByteArray &data)
{
    auto record = [](quint8 type, quint16 addr, const QByteArray &bytes) {
        QByteArray raw;
        raw.append(char(bytes.size()));
        raw.append(char(addr >> 8));
        raw.append(char(addr));
        raw.append(char(type));
        raw.append(bytes);
        quint8 sum = 0;
        for (char c : raw)
            sum = quint8(sum + quint8(c));
        raw.append(char(quint8(0x100 - sum)));
        return ":" + raw.toHex().toUpper() + "\n";
    };
    QByteArray out;
    quint32 upper = 0xFFFFFFFFu;
    for (int off = 0; off < data.size(); off += 16) {
        const quint32 a = address + quint32(off);
        if ((a >> 16) != upper) {
            upper = a >> 16;
            QByteArray ext;
            ext.append(char(upper >> 8));
            ext.append(char(upper));
            out += record(4, 0, ext);
        }
        out += record(0, quint16(a), data.mid(off, 16));
    }
    return out + record(1, 0, QByteArray());
}

void write_role(const QString &pack, const QString &roleDir, const QString &hd, int seed)
{
    const QString base = pack + "/" + roleDir + "/" + hd;
    write_file(base + "/MCU/app.bin", pattern(6000, seed));
    write_file(base + "/MCU/dsp_0x00200000.dat", pattern(3000, seed + 1));
    write_file(base + "/AVD/pre_loader.bin", pattern(700, seed + 2));
    write_file(base + "/AVD/flash_loader.bin", pattern(1500, seed + 3));
    write_file(base + "/AVD/DA.spihex", hex_image(0, pattern(0x1000, seed + 4)));
    write_file(base + "/AVD/Conf.spihex", hex_image(0x001F0000, pattern(3000, seed + 5)));
}
} // namespace

AppDir::AppDir()
{
    qputenv("BREVANT_APP_DIR", m_dir.path().toLocal8Bit());
    SettingManage::destroy_instance();
    UpgVerManage::destroy_instance();
}

AppDir::~AppDir()
{
    SettingManage::destroy_instance();
    UpgVerManage::destroy_instance();
}

void AppDir::settings(quint16 serverPort, const QString &extra) const
{
    SettingManage::destroy_instance();
    SettingManage::write_encoded_settings(
        QString("[Config]\nNet=0\nTestNet=http://127.0.0.1:%1\nRequestTimeoutMs=5000\n%2").arg(serverPort).arg(extra));
}

void write_headset_package(const QString &root, const QString &hd, const Versions &v)
{
    const QString pack = root + "/Upgrade_pack";
    write_file(pack + "/K3720_upg.ini", QString("[upgrade]\nlist=%1\n[%1]\nBS_MCU_APP=%2\nBS_AVD_APP=%3\n"
                                                "PU_MCU_APP=%4\nPU_AVD_APP=%5\n")
                                            .arg(hd, v.bsMcu, v.bsAvd, v.puMcu, v.puAvd)
                                            .toUtf8());
    write_role(pack, "MASTER_HEADSET", hd, 10);
    write_role(pack, "SLAVE_HEADSET", hd, 20);
}

void write_hid_package(const QString &root, const QString &hd, const QString &mcuVer)
{
    const QString pack = root + "/Upgrade_pack_2.4G";
    write_file(pack + "/K3720_upg.ini",
               QString("[upgrade]\nlist=%1\n[%1]\nBS_MCU_APP=%2\nPU_MCU_APP=%2\n").arg(hd, mcuVer).toUtf8());
    write_file(pack + "/_img_controller_.bin", pattern(0x8000 + 3000, 30));
}

_st_DevCardDialog_Cfg unit_cfg(const QString &port, int role, const QString &mcu, const QString &avd,
                               const QString &hd, int rtx, int msFunc)
{
    _st_DevCardDialog_Cfg cfg;
    cfg.MsFunc = msFunc;
    cfg.BsPu = role;
    cfg.RtxDev = rtx;
    cfg.ComName = port;
    cfg.McuVer = mcu;
    cfg.AvdVer = avd;
    cfg.HdVer = hd;
    cfg.SN = "3030303030303030303031";
    return cfg;
}

bool click(QWidget *w, const char *name)
{
    auto *b = w->findChild<QPushButton *>(QLatin1String(name));
    if (!b || !b->isVisible() || !b->isEnabled())
        return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

void answer_notice(const char *button)
{
    auto *timer = new QTimer;
    auto polls = std::make_shared<int>(0);
    const QString name = QLatin1String(button);
    QObject::connect(timer, &QTimer::timeout, [timer, polls, name] {
        NoticeDialog *notice = nullptr;
        for (QWidget *w : QApplication::allWidgets()) {
            auto *candidate = qobject_cast<NoticeDialog *>(w);
            if (candidate && candidate->isVisible())
                notice = candidate;
        }
        if (notice) {
            auto *b = notice->findChild<QPushButton *>(name);
            // Stopped first: a deferred delete may wait for the dialog's own
            // loop to end, and the answer is for this dialog only.
            timer->stop();
            timer->deleteLater();
            if (b && b->isVisible())
                QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
        if (++*polls > kAnswerGuardPolls) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(kAnswerPollMs);
}

int page(QWidget *card)
{
    auto *stack = card->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
    return stack ? stack->currentIndex() : -1;
}

QString text_of(QWidget *w, const char *name)
{
    if (auto *l = w->findChild<QLabel *>(QLatin1String(name)))
        return l->text();
    if (auto *b = w->findChild<QPushButton *>(QLatin1String(name)))
        return b->text();
    return QString();
}

} // namespace cardtest
