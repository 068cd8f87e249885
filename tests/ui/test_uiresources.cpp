// Resources built into the program: the compiled translation files and the
// pictures with their @2x twins. The program runs at device pixel ratio 2
// here, so the picture helpers must hand out the @2x renderings.
#include <QtTest>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>

#include <memory>

#include "ui/settingsfiledialog.h"
#include "ui/uipixmap.h"

namespace {
const QString kZh = QStringLiteral("qnote_zh_CN_CV");
const QString kEn = QStringLiteral("qnote_EN_CV");
const QString kRu = QStringLiteral("qnote_RUS_CV");

// Joins the compile-time source directory macro with a fixed relative path, so kEn becomes
// ".../../../resources/translations/qnote_EN_CV.ts", the text file behind the compiled
// ":/tr/qnote_EN_CV.qm".
QString ts_source_path(const QString &name)
{
    return QStringLiteral(BREVANT_TEST_SOURCE_DIR "/../../resources/translations/") + name + QStringLiteral(".ts");
}

// One message read from a .ts file: the context it belongs to and its untranslated source text.
struct TsMessage {
    QString context;
    QString source;
};

// Context and source of every message of a .ts file.
QList<TsMessage> ts_messages(const QString &path)
{
    // Stays empty when the file cannot be opened; chineseCoversEveryText treats an empty list as a
    // failure, so a wrong path cannot pass unnoticed.
    QList<TsMessage> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    QXmlStreamReader xml(&f);
    QString context;
    // Only start elements matter: each "name" element replaces the current context, and each
    // "source" element is recorded under whichever context was read last, so a context's name must
    // come before its messages.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("name"))
            context = xml.readElementText();
        else if (xml.name() == QLatin1String("source"))
            out.append({context, xml.readElementText()});
    }
    return out;
}

QString tr_in(const QTranslator &t, const char *context, const QString &source)
{
    // QTranslator::translate takes a C string, so the source goes through UTF-8 to keep the
    // Chinese texts intact; a missing entry comes back as an empty string, which the data rows
    // write as "".
    return t.translate(context, source.toUtf8().constData());
}
} // namespace

class TestUiResources : public QObject
{
    Q_OBJECT

private slots:
    void lookups_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected"); // empty: no entry, the source shows

        // Row names drop the six-character "qnote_" prefix and add the context and source, e.g.
        // "EN_CV DevCardDialog 重试".
        auto row = [](const QString &file, const char *context, const char *source, const char *expected) {
            const QString name = file.mid(6) + QLatin1Char(' ') + QLatin1String(context) + QLatin1Char(' ')
                + QString::fromUtf8(source);
            QTest::newRow(name.toUtf8().constData()) << file << QString::fromLatin1(context)
                                                     << QString::fromUtf8(source) << QString::fromUtf8(expected);
        };
        // Brand names in every file, the Chinese one included.
        for (const QString &f : {kZh, kEn, kRu}) {
            row(f, "DevCardDialog", "Dialog", "Brevant SE");
            row(f, "DevCardDialog", "BrevantSE", "Brevant SE");
            row(f, "MainWindow", "MainWindow", "Brevant SE");
            row(f, "MainWindow", "BrevantSE", "Brevant SE");
            row(f, "NoticeDialog", "Dialog", "Brevant SE");
            row(f, "SettingsFileDialog", "Dialog", "BrevantSE");
            // Notices the cards never raise stay Chinese everywhere.
            row(f, "NoticeDialog", "检测到您未成功安装驱动，请重试。", "");
            row(f, "NoticeDialog", "知道了", "");
            row(f, "NoticeDialog", "当前Mic电量不足，请先充电！", "");
        }
        row(kZh, "DevCardDialog", "正常检查更新...", "正在检查更新...");
        row(kZh, "DevCardDialog", "重试", "重试");
        row(kZh, "DevCardDialog", "EN", "EN");
        row(kZh, "NoticeDialog", "是", "是");
        row(kZh, "SettingsFileDialog", "取消", "取消");
        row(kZh, "NoticeDialog", "确认退出升级？", "确认退出升级？");
        row(kZh, "DevCardDialog", "此硬件版本暂无可用固件", "此硬件版本暂无可用固件");

        row(kEn, "DevCardDialog", "重试", "Retry");
        row(kEn, "DevCardDialog", "升级固件版本为", "New version: ");
        row(kEn, "DevCardDialog", "此硬件版本暂无可用固件", "No firmware for this hardware");
        row(kEn, "NoticeDialog", "确认退出升级？", "Quit the update?");
        row(kEn, "NoticeDialog", "是", "Yes");
        row(kEn, "DevCardDialog", "EN", "RU");
        row(kEn, "MainWindow", "EN", "RU");
        row(kEn, "DevCardDialog", "正常检查更新...", "Checking for updates...");
        row(kEn, "DevCardDialog", "固件版本：", "Current version：");
        row(kEn, "DevCardDialog", "当前固件版本", "Current version ");
        row(kEn, "DevCardDialog", "*温馨提示：升级过程请勿插拔或操作设备，否则可能导致升级失败.",
            "*Tips: Do not unplug or operate the headset while updating. it may cause the update to fail.");
        row(kEn, "MainWindow", "请连接设备", "Please connect the headset");
        row(kEn, "MainWindow", "正在退出", "Exiting");
        row(kEn, "NoticeDialog", "是否需要升级？", "Do you want to update?");
        row(kEn, "NoticeDialog", "确认", "Yes");
        row(kEn, "NoticeDialog", "取消", "Cancel");
        row(kEn, "NoticeDialog", "升级失败！是否重新升级？", "Update failed! Retry?");
        row(kEn, "NoticeDialog", "否", "No");
        // The English file has no entry for this cancel text, so the source shows.
        row(kEn, "SettingsFileDialog", "取消", "");

        row(kRu, "DevCardDialog", "当前已是最新版本", "Текущая версия является\nпоследней.");
        row(kRu, "DevCardDialog", "检测到有新固件版本", "Доступна новая версия\nвстроенного ПО.");
        row(kRu, "DevCardDialog", "升级固件版本为", "Обновление встроенного ПО до ");
        row(kRu, "DevCardDialog", "固件版本：", "Версия встроенного ПО: ");
        row(kRu, "DevCardDialog", "当前固件版本", "Версия встроенного ПО: ");
        row(kRu, "DevCardDialog", "此硬件版本暂无可用固件", "Нет ПО для этой\nверсии оборудования.");
        row(kRu, "DevCardDialog", "重试", "Повторить попытку");
        row(kRu, "DevCardDialog", "EN", "CN");
        row(kRu, "DevCardDialog", "主耳机", "Мастер-гарнитура");
        row(kRu, "MainWindow", "点击了解更多", "Подробнее");
        row(kRu, "NoticeDialog", "确认", "OK");
        row(kRu, "NoticeDialog", "取消", "Отмена");
        // The Russian file has no entry for the update-failed notice.
        row(kRu, "NoticeDialog", "升级失败！是否重新升级？", "");
        row(kRu, "NoticeDialog", "确认退出升级？", "Прервать обновление?");
        row(kRu, "NoticeDialog", "是", "Да");
        row(kRu, "NoticeDialog", "否", "Нет");
    }

    void lookups()
    {
        QFETCH(QString, file);
        QFETCH(QString, context);
        QFETCH(QString, source);
        QFETCH(QString, expected);
        QTranslator t;
        // A load failure fails the row, rather than letting every lookup return an empty string.
        QVERIFY(t.load(QStringLiteral(":/tr/") + file + QStringLiteral(".qm")));
        // Contexts are plain ASCII class names, so Latin-1 bytes match what the translator stores.
        QCOMPARE(tr_in(t, context.toLatin1().constData(), source), expected);
    }

    // Every text that English or Russian translate has its Chinese entry,
    // which is the text itself apart from the brand names and one wording fix.
    void chineseCoversEveryText()
    {
        QTranslator zh;
        QVERIFY(zh.load(QStringLiteral(":/tr/") + kZh + QStringLiteral(".qm")));
        // The sources whose Chinese translation differs from the source; for these only the
        // presence of an entry is checked.
        const QSet<QString> renamed = {QStringLiteral("Dialog"), QStringLiteral("MainWindow"),
                                       QStringLiteral("BrevantSE"), QString::fromUtf8("正常检查更新...")};
        int checked = 0;
        // All three source files are read, the Chinese one included, and each of their messages is
        // looked up in the Chinese translator.
        for (const QString &file : {kEn, kRu, kZh}) {
            const QList<TsMessage> messages = ts_messages(ts_source_path(file));
            QVERIFY2(!messages.isEmpty(), qPrintable(file));
            for (const TsMessage &m : messages) {
                const QString got = tr_in(zh, m.context.toLatin1().constData(), m.source);
                QVERIFY2(!got.isEmpty(), qPrintable(m.context + QLatin1Char('/') + m.source));
                if (!renamed.contains(m.source))
                    QCOMPARE(got, m.source);
                ++checked;
            }
        }
        // A floor on the total, so a file whose parse stops early still fails the test.
        QVERIFY(checked > 60);
    }

    // The editor's title is the source text "Dialog" of its own context.
    void settingsEditorTitle_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("Chinese") << kZh;
        QTest::newRow("English") << kEn;
        QTest::newRow("Russian") << kRu;
    }

    void settingsEditorTitle()
    {
        QFETCH(QString, file);
        QTemporaryDir appDir;
        QVERIFY(appDir.isValid());
        // The dialogs built below see an empty temporary directory as the program's directory; the
        // variable is unset at the end.
        qputenv("BREVANT_APP_DIR", appDir.path().toLocal8Bit());
        {
            // Built before any translator is installed, so the title is the untranslated source.
            SettingsFileDialog plain;
            QCOMPARE(plain.windowTitle(), QStringLiteral("Dialog"));
        }
        QTranslator t;
        QVERIFY(t.load(QStringLiteral(":/tr/") + file + QStringLiteral(".qm")));
        // Installed before the second dialog is built, so its title is looked up in the chosen
        // file; all three give "BrevantSE", matching the SettingsFileDialog row in lookups_data.
        QVERIFY(QCoreApplication::installTranslator(&t));
        {
            SettingsFileDialog d;
            QCOMPARE(d.windowTitle(), QStringLiteral("BrevantSE"));
        }
        QVERIFY(QCoreApplication::removeTranslator(&t));
        qunsetenv("BREVANT_APP_DIR");
    }

    void pictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::newRow("master headset") << "MainEarphones.png" << QSize(220, 220);
        QTest::newRow("slave headset") << "FromHeadphones.png" << QSize(220, 220);
        QTest::newRow("upgrade failed") << "UpgFail.png" << QSize(60, 60);
        QTest::newRow("upgrade done") << "UpgOk.png" << QSize(80, 80);
        QTest::newRow("network failure") << "NetFail.png" << QSize(80, 80);
        QTest::newRow("program icon") << "AppIcon.png" << QSize(256, 256);
        // Two buttons times three states give six rows, e.g. "close_hover.png" at 32 by 32.
        for (const char *button : {"close", "min"}) {
            for (const char *state : {"", "_hover", "_pressed"}) {
                const QString name = QLatin1String(button) + QLatin1String(state) + QStringLiteral(".png");
                QTest::newRow(name.toLatin1().constData()) << name << QSize(32, 32);
            }
        }
    }

    void pictures()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        const QString path = QStringLiteral(":/pic/") + name;
        QString twice = path;
        twice.insert(twice.size() - 4, QStringLiteral("@2x"));

        const QImage one(path);
        const QImage two(twice);
        QCOMPARE(one.size(), size);
        QCOMPARE(two.size(), size * 2);
        QVERIFY(one.hasAlphaChannel());
        // Drawn, not empty: the middle row holds some opaque pixels.
        int opaque = 0;
        // Only the middle row of the @2x picture is scanned; for UpgOk that is row 80 of 160.
        for (int x = 0; x < two.width(); ++x)
            opaque += qAlpha(two.pixel(x, two.height() / 2)) == 255 ? 1 : 0;
        QVERIFY(opaque > 0);

        // The ratio of 2 comes from QT_SCALE_FACTOR, set in main before the application exists.
        QCOMPARE(qApp->devicePixelRatio(), 2.0);
        const QPixmap pm = ui_pixmap(name, size);
        QVERIFY(!pm.isNull());
        QCOMPARE(pm.devicePixelRatio(), 2.0);
        QCOMPARE(pm.size(), size * 2);
        // Both sides are converted to one pixel format first, so the comparison looks at the
        // pixels and not at how each image happens to store them.
        QCOMPARE(pm.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 two.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        QVERIFY(!ui_icon(name).isNull());
    }

    void unknownPicture()
    {
        // A name with no resource behind it gives a null pixmap rather than an empty picture of
        // the asked size.
        QVERIFY(ui_pixmap(QStringLiteral("NoSuchPicture.png"), QSize(60, 60)).isNull());
    }
};

int main(int argc, char **argv)
{
    // A high-density screen, as on the Retina Macs the program runs on.
    qputenv("QT_SCALE_FACTOR", "2");
    // Application attributes only take effect when set before the QApplication exists; this one
    // lets pixmaps carry the screen's ratio of 2.
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // Constructed only after the scale variable and the attribute are in place, since both are
    // read when the application starts.
    QApplication app(argc, argv);
    TestUiResources test;
    // The exit code is qExec's result, zero only when every test slot passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_uiresources.moc"
