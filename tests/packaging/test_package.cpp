// The Debian package, checked without installing it: its files, its declared
// dependencies, its maintainer scripts, the menu entry and the udev rule; then
// the unpacked programs run from a temporary root with a temporary home.
#include <QtTest>

#include <QImage>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>

namespace {
// Compared by control() with the Package field of the built package; the value comes from the
// macro.
const char kPackageName[] = BREVANT_PACKAGE_NAME;
// Paths are relative to the package root, without the leading "./" that dpkg-deb -c prints.
// fileList strips that prefix before comparing, and rootPath joins these paths to the unpacked
// tree.
const char kProgram[] = "usr/bin/BrevantSE_Headset_Upgrade";
const char kTool[] = "usr/bin/brevantse-upgrade";
const char kDesktopFile[] = "usr/share/applications/brevantse-headset-upgrade.desktop";
const char kUdevRule[] = "usr/lib/udev/rules.d/70-brevantse-headset.rules";
// programKeepsItsFilesPerUser expects the first start to copy this installed file, byte for byte,
// to kSettingsRel under the user data directory.
const char kDefaultSettings[] = "usr/share/brevantse-headset-upgrade/settings/azM3NDAuaW5p";
// Relative to HOME. It lies under .local/share, the XDG default data location when XDG_DATA_HOME
// is unset, which homeEnv ensures.
const char kUserDataRel[] = ".local/share/BrevantSE_Headset_Upgrade";
// Relative to kUserDataRel; it has the same tail as the installed kDefaultSettings path.
const char kSettingsRel[] = "settings/azM3NDAuaW5p";
// runProgramOnce takes this text in the log as the sign that the program has started.
const char kBannerMark[] = "app build  time is ";
// The key remove_stale_segment attaches to; under any other key it would find no segment and
// remove nothing.
const char kSharedMemoryKey[] = "K3720_Upgrade_Key";
// 120000 ms is two minutes. Each wait gets this limit separately, so one call to run can block for
// up to three such waits.
constexpr int kHangGuardMs = 120000; // only against hangs
// udev applies TAG+="uaccess" in 73-seat-late.rules; the rule must come first.
constexpr int kSeatLateRuleNumber = 73;

// The outcome of one process. exitCode stays -1 when the process did not start, did not finish in
// time or crashed, so every caller comparing it with 0 fails in those cases.
struct RunResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end; stdout and stderr are read only after it has finished. By default the
// child inherits the test's own environment.
RunResult run(const QString &program, const QStringList &args,
              const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
              const QString &workDir = QString())
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    RunResult r;
    // On a failed start or a timeout the process is killed and reaped, and err names the program
    // so the failing QVERIFY2 shows which run hung.
    if (!p.waitForStarted(kHangGuardMs) || !p.waitForFinished(kHangGuardMs)) {
        p.kill();
        p.waitForFinished(kHangGuardMs);
        r.err = "did not run to its end: " + program.toLocal8Bit();
        return r;
    }
    // A crashed process still reports some exitCode, so it is mapped to -1 and can never pass as a
    // success.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// A missing or unreadable file gives the same empty result as an empty file;
// maintainerScriptsTellUdev relies on a record file that was never written reading as no calls.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncates any existing file, and returns true only when every byte was written.
bool write_file(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Package names of a Depends field, alternatives included, versions dropped.
QStringList depends_names(const QString &field)
{
    QStringList names;
    // SkipEmptyParts drops the empty groups left by doubled or trailing commas.
    for (const QString &group : field.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        for (QString alt : group.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            alt = alt.trimmed();
            // Keeps the text up to the first space. Example: "libc6 (>= 2.34), a | b" splits into
            // "libc6 (>= 2.34)" and " a | b". The first is trimmed, its space at index 5 gives
            // "libc6", and "a" and "b" have no space, so they are kept whole.
            names << alt.left(alt.indexOf(QLatin1Char(' ')) < 0 ? alt.size() : alt.indexOf(QLatin1Char(' ')));
        }
    }
    return names;
}

// One KEY[{attr}] OP "value" item of a udev rule.
struct UdevItem
{
    // A run of the letters A to Z only.
    QString key;
    // The text between the braces; it is empty when the item has no braces. The item's value is
    // not kept, because the checks need only the key, the attribute and the operator.
    QString attr;
    // One of the operators in ops.
    QString op;
};

// Reads the items of one rule line; false with a reason when the line is not
// a comma-separated list of such items.
bool read_udev_items(const QString &line, QList<UdevItem> &items, QString &why)
{
    // The first operator that matches a prefix wins, so "=" must come last. If "=" came first,
    // KERNEL=="x" would read "=" as the operator and then fail with "value of KERNEL not quoted".
    static const QStringList ops{"==", "!=", "+=", "-=", ":=", "="};
    // The cursor is shared with skipBlanks through the lambda's reference capture.
    int i = 0;
    const int n = line.size();
    const auto skipBlanks = [&] {
        while (i < n && line.at(i).isSpace())
            ++i;
    };
    for (;;) {
        skipBlanks();
        UdevItem item;
        // A lowercase letter, digit or punctuation mark at the cursor leaves the key empty.
        while (i < n && line.at(i) >= QLatin1Char('A') && line.at(i) <= QLatin1Char('Z'))
            item.key += line.at(i++);
        if (item.key.isEmpty()) {
            // Columns are reported 1-based. A trailing comma lands here: in KERNEL=="x", the comma
            // is the last of 12 characters, and the next pass finds no key at column 13.
            why = QStringLiteral("no key at column %1").arg(i + 1);
            return false;
        }
        if (i < n && line.at(i) == QLatin1Char('{')) {
            // Searches from the opening brace. "ATTRS{}" yields an empty attr, which
            // udev_rule_problems then flags for the keys that need one.
            const int close = line.indexOf(QLatin1Char('}'), i);
            if (close < 0) {
                why = QStringLiteral("unclosed {");
                return false;
            }
            item.attr = line.mid(i + 1, close - i - 1);
            i = close + 1;
        }
        skipBlanks();
        for (const QString &op : ops) {
            // Near the end of the line midRef returns fewer characters, so the comparison simply
            // fails.
            if (line.midRef(i, op.size()) == op) {
                item.op = op;
                i += op.size();
                break;
            }
        }
        if (item.op.isEmpty()) {
            why = QStringLiteral("no operator after %1").arg(item.key);
            return false;
        }
        skipBlanks();
        if (i >= n || line.at(i) != QLatin1Char('"')) {
            why = QStringLiteral("value of %1 not quoted").arg(item.key);
            return false;
        }
        // The value ends at the next double quote; its text is neither kept nor checked.
        const int close = line.indexOf(QLatin1Char('"'), i + 1);
        if (close < 0) {
            why = QStringLiteral("unclosed quote");
            return false;
        }
        i = close + 1;
        items << item;
        skipBlanks();
        // The line ended right after an item's value, so every item was read.
        if (i >= n)
            return true;
        // Anything other than a comma after a value is refused, so two items written without a
        // comma fail here.
        if (line.at(i) != QLatin1Char(',')) {
            why = QStringLiteral("expected a comma at column %1").arg(i + 1);
            return false;
        }
        ++i;
    }
}

// A parse check of a udev rules file for systems whose udevadm has no
// "verify": every rule line a list of items with known keys, match operators
// only on match keys, assignment operators only on assignment keys, an
// attribute where the key needs one, and at least one match and one
// assignment per rule.
QStringList udev_rule_problems(const QString &text)
{
    // A key found in none of matchOnly, assignOnly and both is reported as unknown. Keys in both
    // accept either kind of operator.
    static const QStringList matchOnly{"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS", "DRIVER",
                                       "DRIVERS", "ATTRS", "TAGS", "CONST", "PROGRAM", "RESULT", "TEST"};
    static const QStringList assignOnly{"OWNER", "GROUP", "MODE", "RUN", "LABEL", "GOTO", "IMPORT", "OPTIONS",
                                        "SECLABEL"};
    static const QStringList both{"NAME", "SYMLINK", "ATTR", "SYSCTL", "ENV", "TAG"};
    // Keys that must carry {attribute}. Braces on any other key are accepted without a check.
    static const QStringList withAttr{"ATTR", "ATTRS", "SYSCTL", "ENV", "SECLABEL", "CONST"};
    QStringList problems;
    int lineNo = 0;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        ++lineNo;
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        QList<UdevItem> items;
        QString why;
        // A line that does not parse gets exactly one problem, and its key checks are skipped.
        if (!read_udev_items(line, items, why)) {
            problems << QStringLiteral("line %1: %2").arg(lineNo).arg(why);
            continue;
        }
        int matches = 0;
        int assignments = 0;
        for (const UdevItem &item : items) {
            // Only == and != count as matches; +=, -=, := and = all count as assignments.
            const bool isMatch = item.op == QLatin1String("==") || item.op == QLatin1String("!=");
            // The else-if chain reports at most one key problem per item. For example,
            // SUBSYSTEM="hidraw" gives "cannot be assigned", and in the "assigned match key" row
            // the line then also lacks a match.
            if (!matchOnly.contains(item.key) && !assignOnly.contains(item.key) && !both.contains(item.key))
                problems << QStringLiteral("line %1: unknown key %2").arg(lineNo).arg(item.key);
            else if (isMatch && assignOnly.contains(item.key))
                problems << QStringLiteral("line %1: %2 cannot be matched").arg(lineNo).arg(item.key);
            else if (!isMatch && matchOnly.contains(item.key))
                problems << QStringLiteral("line %1: %2 cannot be assigned").arg(lineNo).arg(item.key);
            // Checked independently of the operator checks, so one item can produce two problems.
            if (withAttr.contains(item.key) && item.attr.isEmpty())
                problems << QStringLiteral("line %1: %2 needs {attribute}").arg(lineNo).arg(item.key);
            if (isMatch)
                ++matches;
            else
                ++assignments;
        }
        // In the "no assignment" row two matches and zero assignments trigger this.
        if (matches == 0 || assignments == 0)
            problems << QStringLiteral("line %1: a rule needs a match and an assignment").arg(lineNo);
    }
    return problems;
}

bool udevadm_can_verify()
{
    // Exits 0 only when udevadm exists and knows "verify". A missing udevadm makes run return -1,
    // and udevRule then relies on the parse check alone.
    return run(QStringLiteral("udevadm"), {QStringLiteral("verify"), QStringLiteral("--help")}).exitCode == 0;
}

// The segment outlives its processes; with nobody attached, attach + detach
// removes it, so the next start need not wait for a still heartbeat.
void remove_stale_segment()
{
    // If attach fails, no segment exists and there is nothing to remove.
    QSharedMemory shm(QString::fromLatin1(kSharedMemoryKey));
    if (shm.attach())
        shm.detach();
}
} // namespace

// QtTest runs the private slots in declaration order, initTestCase first. Only initTestCase sets
// m_deb, m_root and m_control, and every later test reads the trees it unpacked.
class TestPackage : public QObject
{
    Q_OBJECT

private:
    QString m_deb;
    // Removed together with the test object, and both unpacked trees with it.
    QTemporaryDir m_work;
    QString m_root;    // the package's files
    QString m_control; // its control files and maintainer scripts

    // rel must not begin with a slash.
    QString rootPath(const char *rel) const { return m_root + QLatin1Char('/') + QLatin1String(rel); }

    // HOME points at a temporary directory. XDG_DATA_HOME is dropped so the data location falls
    // back to HOME/.local/share, and BREVANT_APP_DIR is dropped so an inherited value cannot reach
    // the child. The offscreen platform lets a GUI program start without a display.
    QProcessEnvironment homeEnv(const QString &home) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("BREVANT_APP_DIR"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // Starts the unpacked program, waits until its banner is in the log of
    // the per-user location, then ends it the way a desktop session does.
    void runProgramOnce(const QString &home, const QString &workDir)
    {
        // Done before every start, including the second start in programKeepsItsFilesPerUser.
        remove_stale_segment();
        const QString log = home + QLatin1Char('/') + QLatin1String(kUserDataRel) + QStringLiteral("/debuglog.txt");
        QFile::remove(log); // the banner seen next is this run's
        QProcess p;
        p.setProcessEnvironment(homeEnv(home));
        p.setWorkingDirectory(workDir);
        p.start(rootPath(kProgram), QStringList());
        // A failing QVERIFY returns only from this helper, so callers check
        // QTest::currentTestFailed afterwards.
        QVERIFY(p.waitForStarted(kHangGuardMs));
        QElapsedTimer guard;
        guard.start();
        // Polls every 50 ms until the banner appears, the process exits, or 120 s pass. qWait
        // keeps the event loop running while it waits.
        while (!read_file(log).contains(kBannerMark) && p.state() == QProcess::Running
               && guard.elapsed() < kHangGuardMs)
            QTest::qWait(50);
        // Read once more after the loop, so success depends on the banner and not on which
        // condition ended the loop.
        const bool up = read_file(log).contains(kBannerMark);
        // On Unix, terminate sends SIGTERM. The program must then exit by itself, because death by
        // the signal reports CrashExit and fails the comparison below.
        p.terminate();
        if (!p.waitForFinished(kHangGuardMs)) {
            p.kill();
            p.waitForFinished(kHangGuardMs);
        }
        // The checks come after termination, so a failed run does not leave the program running.
        QVERIFY2(up, p.readAllStandardError().constData());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        const QDir build(QString::fromLatin1(BREVANT_BUILD_DIR));
        // Exactly one matching file must exist, otherwise the package under test would be
        // ambiguous.
        const QStringList debs = build.entryList({QString::fromLatin1(BREVANT_PACKAGE_FILE_GLOB)}, QDir::Files);
        QVERIFY2(debs.size() == 1, qPrintable(QStringLiteral("packages found: ") + debs.join(QLatin1Char(' '))));
        m_deb = build.absoluteFilePath(debs.first());
        m_root = m_work.filePath(QStringLiteral("root"));
        m_control = m_work.filePath(QStringLiteral("control"));
        // -x extracts the file tree into root, and -e extracts the control area (control file and
        // maintainer scripts) into control.
        RunResult r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_deb, m_root});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), m_deb, m_control});
        QVERIFY2(r.exitCode == 0, r.err.constData());
    }

    void cleanupTestCase() { remove_stale_segment(); }

    // Exactly the product's files, owned by root: no simulator, test server
    // or test program.
    void fileList()
    {
        // The listing follows tar's verbose form: mode, owner/group, size, date, time, then the
        // path as its last field.
        const RunResult r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), m_deb});
        QCOMPARE(r.exitCode, 0);
        QMap<QString, QString> files; // path -> mode
        for (const QString &line : QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            QVERIFY2(f.size() >= 6, qPrintable(line));
            // Every entry, directories included, must be owned by root/root.
            QCOMPARE(f.at(1), QStringLiteral("root/root"));
            // Only directories and regular files may appear; a symlink or any other entry type
            // fails.
            QVERIFY2(f.first().startsWith(QLatin1Char('d')) || f.first().startsWith(QLatin1Char('-')),
                     qPrintable(line));
            // Only regular files enter the map; directories are checked for owner and type only.
            if (f.first().startsWith(QLatin1Char('-')))
                files.insert(f.last().mid(2), f.first()); // "./usr/..." -> "usr/..."
        }
        const QMap<QString, QString> expected{
            {QString::fromLatin1(kProgram), QStringLiteral("-rwxr-xr-x")},
            {QString::fromLatin1(kTool), QStringLiteral("-rwxr-xr-x")},
            {QString::fromLatin1(kDesktopFile), QStringLiteral("-rw-r--r--")},
            {QStringLiteral("usr/share/icons/hicolor/scalable/apps/brevantse-headset-upgrade.svg"),
             QStringLiteral("-rw-r--r--")},
            {QStringLiteral("usr/share/icons/hicolor/256x256/apps/brevantse-headset-upgrade.png"),
             QStringLiteral("-rw-r--r--")},
            {QStringLiteral("usr/share/icons/hicolor/512x512/apps/brevantse-headset-upgrade.png"),
             QStringLiteral("-rw-r--r--")},
            {QString::fromLatin1(kUdevRule), QStringLiteral("-rw-r--r--")},
            {QString::fromLatin1(kDefaultSettings), QStringLiteral("-rw-r--r--")},
        };
        // Map equality fails on an extra file, a missing file or a different mode.
        QCOMPARE(files, expected);
    }

    void icons_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("side");
        QTest::newRow("256") << QStringLiteral("usr/share/icons/hicolor/256x256/apps/brevantse-headset-upgrade.png")
                             << 256;
        QTest::newRow("512") << QStringLiteral("usr/share/icons/hicolor/512x512/apps/brevantse-headset-upgrade.png")
                             << 512;
    }
    void icons()
    {
        QFETCH(QString, path);
        QFETCH(int, side);
        // A missing or unreadable image loads as a null image of size 0x0 and fails the
        // comparison.
        const QImage image(m_root + QLatin1Char('/') + path);
        QCOMPARE(image.size(), QSize(side, side));
        // Repeated for each row; this only confirms that the SVG file contains "<svg".
        QVERIFY(read_file(rootPath("usr/share/icons/hicolor/scalable/apps/brevantse-headset-upgrade.svg"))
                    .contains("<svg"));
    }

    void control()
    {
        // The host's architecture; the package must be built for the machine running the test.
        const RunResult arch = run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")});
        QCOMPARE(arch.exitCode, 0);
        // Runs dpkg-deb -f once per field and ignores its exit code. A failed run yields empty
        // output, which then fails the comparison or isEmpty check.
        const auto field = [this](const char *name) {
            return QString::fromUtf8(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_deb, QLatin1String(name)})
                                         .out)
                .trimmed();
        };
        QCOMPARE(field("Package"), QString::fromLatin1(kPackageName));
        QCOMPARE(field("Architecture"), QString::fromUtf8(arch.out).trimmed());
        QVERIFY(!field("Version").isEmpty());
        QVERIFY(!field("Maintainer").isEmpty());
        QVERIFY(!field("Description").isEmpty());
    }

    void dependencies_data()
    {
        QTest::addColumn<QString>("name");
        // One row per name, so a failure reports the exact dependency that is missing.
        for (const char *name : {"libqt5core5a", "libqt5gui5", "libqt5widgets5", "libqt5network5", "libqt5serialport5",
                                 "libhidapi-hidraw0", "libc6", "libstdc++6", "unzip", "fonts-wqy-microhei"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void dependencies()
    {
        QFETCH(QString, name);
        const RunResult r = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_deb, QStringLiteral("Depends")});
        QCOMPARE(r.exitCode, 0);
        const QString depends = QString::fromUtf8(r.out);
        // depends_names keeps alternatives, so a name that appears only as one alternative also
        // passes.
        QVERIFY2(depends_names(depends).contains(name), qPrintable(depends));
    }

    void maintainerScriptsAreWellFormed_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("postinst") << QStringLiteral("postinst");
        QTest::newRow("postrm") << QStringLiteral("postrm");
    }
    void maintainerScriptsAreWellFormed()
    {
        QFETCH(QString, script);
        const QString path = m_control + QLatin1Char('/') + script;
        QVERIFY(QFileInfo(path).isFile());
        // The owner's execute bit is required.
        QVERIFY(QFileInfo(path).permissions() & QFileDevice::ExeOwner);
        // The first line must be exactly "#!/bin/sh".
        QVERIFY(read_file(path).startsWith("#!/bin/sh\n"));
        // sh -n parses the script without running any command in it.
        const RunResult r = run(QStringLiteral("/bin/sh"), {QStringLiteral("-n"), path});
        QVERIFY2(r.exitCode == 0, r.err.constData());
    }

    // The scripts against a stand-in udevadm that records its calls: reload
    // and re-apply on install and removal, never fail the package operation
    // (no udev daemon in a container), and keep quiet without udevadm.
    void maintainerScriptsTellUdev_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("udevadmExit"); // -1: no udevadm at all
        QTest::addColumn<QStringList>("calls");
        // Both calls are expected in this order; the recorded list is compared element by element.
        const QStringList reload{QStringLiteral("control --reload-rules"),
                                 QStringLiteral("trigger --subsystem-match=hidraw --action=change")};
        QTest::newRow("install") << "postinst" << "configure" << 0 << reload;
        // The stub exits 1, yet the same two calls are expected and the script must still exit 0.
        QTest::newRow("install, udev not running") << "postinst" << "configure" << 1 << reload;
        QTest::newRow("install, no udevadm") << "postinst" << "configure" << -1 << QStringList();
        QTest::newRow("failed install undone") << "postinst" << "abort-upgrade" << 0 << QStringList();
        QTest::newRow("remove") << "postrm" << "remove" << 0 << reload;
        QTest::newRow("purge, udev not running") << "postrm" << "purge" << 1 << reload;
        QTest::newRow("upgrade") << "postrm" << "upgrade" << 0 << QStringList();
    }
    void maintainerScriptsTellUdev()
    {
        QFETCH(QString, script);
        QFETCH(QString, action);
        QFETCH(int, udevadmExit);
        QFETCH(QStringList, calls);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QString record = bin.filePath(QStringLiteral("calls"));
        // The stub appends one line of its arguments per call to the record file, then exits with
        // udevadmExit.
        if (udevadmExit >= 0) {
            const QString stub = bin.filePath(QStringLiteral("udevadm"));
            QVERIFY(write_file(stub, QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\nexit %2\n")
                                         .arg(record)
                                         .arg(udevadmExit)
                                         .toLocal8Bit()));
            // Owner read, write and execute, so the shell can run the stub it finds through PATH.
            QVERIFY(QFile::setPermissions(stub, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                    | QFileDevice::ExeOwner));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // PATH holds only the temporary directory, so udevadm is either the stub or absent. The
        // script itself is started through the absolute /bin/sh.
        env.insert(QStringLiteral("PATH"), bin.path());
        const RunResult r = run(QStringLiteral("/bin/sh"), {m_control + QLatin1Char('/') + script, action}, env);
        QVERIFY2(r.exitCode == 0, r.err.constData());
        // Without any call the record file never exists, read_file returns empty, and the split
        // yields an empty list.
        QCOMPARE(QString::fromUtf8(read_file(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts), calls);
    }

    void desktopFile()
    {
        const QString path = rootPath(kDesktopFile);
        const RunResult r = run(QStringLiteral("desktop-file-validate"), {path});
        QVERIFY2(r.exitCode == 0, (r.out + r.err).constData());
        // desktop-file-validate exits 0 despite hints and prints them on stdout, so an empty
        // stdout is required as well.
        QVERIFY2(r.out.trimmed().isEmpty(), r.out.constData()); // not even a hint
        const QString text = QString::fromUtf8(read_file(path));
        // Exec names the program without a path, so it is found through PATH; hence the check on
        // usr/bin below.
        QVERIFY(text.contains(QStringLiteral("\nExec=BrevantSE_Headset_Upgrade\n")));
        // A theme icon name equal to the basename of the icon files listed in fileList.
        QVERIFY(text.contains(QStringLiteral("\nIcon=brevantse-headset-upgrade\n")));
        QVERIFY(QFileInfo(rootPath(kProgram)).isExecutable());
    }

    // The rule parser itself: it must refuse what udev would.
    void udevParseCheck_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<bool>("accepted");
        // An accepted row must yield no problem, and a rejected row at least one.
        QTest::newRow("sound") << "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"3547\", TAG+=\"uaccess\"" << true;
        QTest::newRow("comment and blank") << "# x\n\nKERNEL==\"hidraw*\", MODE=\"0660\"" << true;
        QTest::newRow("unquoted") << "SUBSYSTEM==hidraw, TAG+=\"uaccess\"" << false;
        QTest::newRow("unknown key") << "SUBSYSTEMZ==\"hidraw\", TAG+=\"uaccess\"" << false;
        QTest::newRow("assigned match key") << "SUBSYSTEM=\"hidraw\", TAG+=\"uaccess\"" << false;
        QTest::newRow("matched assign key") << "SUBSYSTEM==\"hidraw\", MODE==\"0666\"" << false;
        QTest::newRow("no assignment") << "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"3547\"" << false;
        // This parses, and only the missing {attribute} on ATTRS rejects it.
        QTest::newRow("attribute missing") << "SUBSYSTEM==\"hidraw\", ATTRS==\"3547\", TAG+=\"uaccess\"" << false;
        // The value opened before hidraw closes at the quote after TAG+=. The cursor then stands
        // on 'u' instead of a comma, so the line is refused.
        QTest::newRow("unclosed") << "SUBSYSTEM==\"hidraw, TAG+=\"uaccess\"" << false;
    }
    void udevParseCheck()
    {
        QFETCH(QString, rule);
        QFETCH(bool, accepted);
        const QStringList problems = udev_rule_problems(rule);
        QVERIFY2(problems.isEmpty() == accepted, qPrintable(problems.join(QLatin1Char('\n'))));
    }

    void udevRule()
    {
        const QString path = rootPath(kUdevRule);
        // udevadm verify runs only where it is supported; the parse check below always runs.
        if (udevadm_can_verify()) {
            const RunResult r = run(QStringLiteral("udevadm"), {QStringLiteral("verify"), path});
            QVERIFY2(r.exitCode == 0, (r.out + r.err).constData());
        }
        const QString text = QString::fromUtf8(read_file(path));
        const QStringList problems = udev_rule_problems(text);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        // Example: "70-brevantse-headset.rules" gives "70", and 70 < 73, so the uaccess tag is set
        // before that seat rule acts on it.
        QVERIFY(QFileInfo(path).fileName().left(2).toInt() < kSeatLateRuleNumber);
        // Both faces of the 2.4 GHz device: application mode and boot loader.
        for (const auto &ids : {std::make_pair("3547", "0305"), std::make_pair("9999", "8888")}) {
            // Matched as exact text, so spacing, item order and TAG+= must appear in the file
            // exactly like this.
            const QString rule = QStringLiteral("SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"%1\", "
                                                "ATTRS{idProduct}==\"%2\", TAG+=\"uaccess\"")
                                     .arg(QLatin1String(ids.first), QLatin1String(ids.second));
            QVERIFY2(text.contains(rule), qPrintable(rule));
        }
    }

    void toolHelp()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // The tool runs with a temporary HOME that also serves as its working directory.
        const RunResult r = run(rootPath(kTool), {QStringLiteral("--help")}, homeEnv(home.path()), home.path());
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.startsWith("usage: brevantse-upgrade"), r.out.constData());
    }

    // Installed, the program keeps its files in the user's data location:
    // the first start copies the installed settings there, a later start
    // keeps the user's edit, and nothing lands beside the program or in the
    // working directory.
    void programKeepsItsFilesPerUser()
    {
        // home becomes HOME; cwd is the working directory and must stay empty.
        QTemporaryDir home;
        QTemporaryDir cwd;
        QVERIFY(home.isValid() && cwd.isValid());
        const QString data = home.path() + QLatin1Char('/') + QLatin1String(kUserDataRel);
        const QString settings = data + QLatin1Char('/') + QLatin1String(kSettingsRel);

        runProgramOnce(home.path(), cwd.path());
        // Stops here because runProgramOnce's failed checks returned only from that helper.
        if (QTest::currentTestFailed())
            return;
        // The first start must produce a byte-for-byte copy of the installed default settings.
        QCOMPARE(read_file(settings), read_file(rootPath(kDefaultSettings)));
        QVERIFY(!read_file(settings).isEmpty());
        // Working copies gone.
        QCOMPARE(QDir(data + QStringLiteral("/settings")).entryList({QStringLiteral("tmp*")}, QDir::Files | QDir::Hidden),
                 QStringList());
        // Nobody but the user reads the log (serial numbers, the signing key)
        // or the settings, or looks into the directory.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        // The directory, the settings and the log must exist with no group or other bits. For
        // example, 0700 and 0600 pass while 0644 fails.
        for (const QString &path : {data, settings, data + QStringLiteral("/debuglog.txt")}) {
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
            QVERIFY2((QFileInfo(path).permissions() & others) == QFileDevice::Permissions(), qPrintable(path));
        }
        QCOMPARE(QDir(cwd.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        // The unpacked usr/bin must still hold only the two programs after a run, so nothing was
        // written beside the program.
        QStringList bin = QDir(rootPath("usr/bin")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        bin.sort();
        QCOMPARE(bin, (QStringList{QStringLiteral("BrevantSE_Headset_Upgrade"), QStringLiteral("brevantse-upgrade")}));

        // The edit is stored with toBase64 and decoded again at the read below.
        const QByteArray edited = QByteArray("[Config]\nLanguage=2\nLocalUpgrade=1\n").toBase64();
        QVERIFY(write_file(settings, edited));
        // A second start with the same HOME, which now holds the user's edited settings.
        runProgramOnce(home.path(), cwd.path());
        if (QTest::currentTestFailed())
            return;
        const QByteArray kept = QByteArray::fromBase64(read_file(settings));
        QVERIFY2(kept.contains("Language=2") && kept.contains("LocalUpgrade=1"), kept.constData());
        // The edited text has no ShowComName key, so its absence shows the second start neither
        // replaced the file nor extended it with that key.
        QVERIFY(!kept.contains("ShowComName"));
    }
};

// Creates a QCoreApplication and runs every private slot of TestPackage.
QTEST_GUILESS_MAIN(TestPackage)
#include "test_package.moc"
