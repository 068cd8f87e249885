// The long programs are dealt out over shards (tests/support/testshard.h):
// each CTest entry runs every n-th row. Nothing else would notice a row that
// no shard runs, or one that every shard runs (a program whose init() lost
// BREVANT_SHARD_ROW, a registration whose shard variable does not parse).
// This test asks CTest for the entries as registered, runs each sharded
// program in its listing mode (rows are listed, not run) once per entry and
// once whole, and checks that the shards together list every row once.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QtTest>

#include "support/testshard.h"

namespace {
constexpr int kListGuardMs = 300000;   // hang guard only: a listing runs no row

struct Entry {
    QString name;
    QStringList command;
    QString workdir;
    QStringList environment;
};

QJsonValue property(const QJsonObject &test, const QString &name)
{
    for (const QJsonValue &p : test.value("properties").toArray()) {
        if (p.toObject().value("name").toString() == name)
            return p.toObject().value("value");
    }
    return QJsonValue();
}

// The sharded entries of this build, by program.
QMap<QString, QList<Entry>> sharded_entries(QString *error)
{
    QProcess ctest;
    ctest.setWorkingDirectory(QStringLiteral(BREVANT_BUILD_DIR));
    ctest.start(QStringLiteral(BREVANT_CTEST), {QStringLiteral("--show-only=json-v1")});
    QMap<QString, QList<Entry>> out;
    if (!ctest.waitForFinished(kListGuardMs) || ctest.exitCode() != 0) {
        *error = QStringLiteral("ctest --show-only failed: ") + ctest.readAllStandardError();
        return out;
    }
    const QJsonArray tests = QJsonDocument::fromJson(ctest.readAllStandardOutput()).object().value("tests").toArray();
    for (const QJsonValue &t : tests) {
        const QJsonObject test = t.toObject();
        const QJsonValue env = property(test, QStringLiteral("ENVIRONMENT"));
        const QJsonValue dir = property(test, QStringLiteral("WORKING_DIRECTORY"));
        Entry e{test.value("name").toString(), {}, dir.toString(), {}};
        for (const QJsonValue &c : test.value("command").toArray())
            e.command << c.toString();
        for (const QJsonValue &v : env.toArray())
            e.environment << v.toString();
        if (!e.command.isEmpty() && !e.environment.filter(QRegularExpression("^BREVANT_TEST_SHARD=")).isEmpty())
            out[e.command.first()].append(e);
    }
    return out;
}

// Runs an entry's program listing its rows; shard empty: as a whole.
QStringList listed_rows(const Entry &e, bool whole, QString *error)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &item : e.environment)
        env.insert(item.section('=', 0, 0), item.section('=', 1));
    if (whole)
        env.remove(QStringLiteral("BREVANT_TEST_SHARD"));
    env.insert(QStringLiteral("BREVANT_TEST_SHARD_LIST"), QStringLiteral("1"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(e.workdir);
    p.start(e.command.first(), e.command.mid(1));
    QStringList rows;
    if (!p.waitForFinished(kListGuardMs)) {
        p.kill();
        p.waitForFinished(kListGuardMs);
        *error = e.name + ": the listing did not end";
        return rows;
    }
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        if (line.startsWith(testshard::kListedRow))
            rows << QString::fromUtf8(line.mid(int(sizeof(testshard::kListedRow))));
    }
    if (p.exitCode() != 0)
        *error = e.name + ": the listing failed: " + p.readAllStandardError();
    return rows;
}
}  // namespace

class TestShards : public QObject
{
    Q_OBJECT

private slots:
    void everyRowOnce_data()
    {
        QTest::addColumn<QString>("program");
        QString error;
        m_entries = sharded_entries(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(!m_entries.isEmpty(), "no sharded test programs registered");
        for (const QString &program : m_entries.keys())
            QTest::newRow(qPrintable(QFileInfo(program).fileName())) << program;
    }

    void everyRowOnce()
    {
        QFETCH(QString, program);
        const QList<Entry> entries = m_entries.value(program);
        QString error;
        QStringList whole = listed_rows(entries.first(), true, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(!whole.isEmpty(), "the program lists no rows (does its init() call BREVANT_SHARD_ROW?)");
        QStringList dealt;
        for (const Entry &e : entries) {
            const QStringList rows = listed_rows(e, false, &error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY2(!rows.isEmpty(), qPrintable(e.name + " runs no row"));
            dealt << rows;
        }
        whole.sort();
        dealt.sort();
        QCOMPARE(dealt, whole);
    }

private:
    QMap<QString, QList<Entry>> m_entries;
};

QTEST_GUILESS_MAIN(TestShards)
#include "test_shards.moc"
