/*
 * Tests the Communication hub singleton against pseudo-terminal units. A session is added for a
 * port and a named FIFO, write() sends a frame, and whatever comes back (answers, answer
 * time-outs, port errors) is read from the FIFO as records holding a port name, a kind, a command
 * and a payload. Reads poll with time-out 0 and pump this thread's events between polls, because
 * sessions that live here only act when events are processed. The hub outlives each test, so every
 * test removes its sessions itself or through SessionGuard. Several tests also check the lines the
 * hub logs.
 */
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cstring>
#include <memory>

#include "pty_fixture.h"
#include "transport/communication.h"
#include "transport/mythread.h"
#include "transport/uartsession.h"
#include "unit_responder.h"

namespace {
// Only bounds waits, so a hub that never answers fails the test instead of hanging it; nothing
// measures it.
constexpr int kHangGuardMs = 10000;
// Answer time-out for tests that wait for a time-out record; silentUnitGivesOneTimeoutRecord then
// waits four times this long to show that no second record follows.
constexpr int kAnswerTimeoutMs = 250;
constexpr int kRecordBufferBytes = 1024;
constexpr int kPollSleepMs = 5;

// Bytes a unit would send for cmd and payload, packed with Hup::hup_pack. The payload is copied
// because hup_pack takes a writable pointer, and only the n bytes it reports are returned.
QByteArray unit_frame(char cmd, const QByteArray &payload)
{
    Hup unit(false);
    auto out = std::make_unique<packegebuf>();
    QByteArray copy = payload;
    const int n = unit.hup_pack(cmd, copy.data(), static_cast<unsigned short>(copy.size()), out.get());
    return QByteArray(out->buf, n);
}

Communication *hub()
{
    return Communication::get_instance();
}

// The next record of a session (or of a FIFO handle), polling with time-out 0
// the way the program's callers do. Empty when the hang guard runs out.
template <typename Source>
QByteArray next_record(Source source, int guard_ms = kHangGuardMs)
{
    char buf[kRecordBufferBytes];
    QDeadlineTimer deadline(guard_ms);
    while (!deadline.hasExpired()) {
        // With time-out 0 the read returns at once: 0 when nothing is queued.
        const int n = hub()->read(buf, sizeof(buf), 0, source);
        if (n > 0)
            return QByteArray(buf, n);
        // Pumping events lets sessions living on this thread read the terminal and fire their
        // answer timers; without it a single-threaded test would never see a record.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::msleep(kPollSleepMs);
    }
    return QByteArray();
}

// The first non-zero result of a polled read (0 when the hang guard runs out).
template <typename Read>
int first_result(Read read)
{
    // Unlike next_record, a negative result ends the wait at once, so a test can assert the -1 of
    // a refused read.
    QDeadlineTimer deadline(kHangGuardMs);
    for (;;) {
        const int n = read();
        if (n != 0 || deadline.hasExpired())
            return n;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::msleep(kPollSleepMs);
    }
}

st_comm_record parse(const QByteArray &record)
{
    // kind starts at -1 so that, if the parser leaves it unset (for example on the empty record an
    // expired guard gives), the record cannot pass for kind 0, the kind an answer carries in
    // answerBecomesRecord.
    st_comm_record out;
    out.kind = -1;
    comm_record_parse(record.constData(), record.size(), out);
    return out;
}

QString fifo_for(const QString &port)
{
    // For example "/dev/pts/3" gives "FiFo/dev/pts/3", one FIFO per port.
    return QStringLiteral("FiFo") + port;
}

// Deletes the hub session when a test ends early.
struct SessionGuard {
    void *session;
    ~SessionGuard()
    {
        if (session != nullptr)
            hub()->del_session(session);
    }
};

// Worker of the threaded test: its own session, a few exchanges, then removal.
struct WorkerArgs {
    QString port;
    QString fifo;
    // port, fifo and exchanges are set before the thread starts. answers and failed are atomic
    // because the test thread reads them while the worker runs.
    int exchanges = 0;
    std::atomic<int> answers{0};
    std::atomic<bool> failed{false};
};

void exchange_worker(void *p)
{
    auto *args = static_cast<WorkerArgs *>(p);
    void *session = hub()->add_session(args->port, args->fifo, true);
    if (session == nullptr) {
        args->failed.store(true);
        return;
    }
    hub()->set_debug_msg(false, false, session);
    // Command bytes 0x40, 0x41 and so on, one per exchange, let each answer be matched to its
    // request; once failed is set, no further exchange starts.
    for (int i = 0; i < args->exchanges && !args->failed.load(); ++i) {
        if (hub()->write(char(0x40 + i), nullptr, 0, session, 5000) <= 0) {
            args->failed.store(true);
            break;
        }
        bool answered = false;
        while (!answered) {
            const QByteArray record = next_record(session);
            const st_comm_record r = parse(record);
            // An empty record means the guard ran out; a time-out or port-error record also counts
            // as failure.
            if (record.isEmpty() || r.kind != CommRecordMessage) {
                args->failed.store(true);
                break;
            }
            // The shared FIFO carries the other worker's records as well.
            if (r.com_name == args->port && r.cmd == char(0x40 + i))
                answered = true;
        }
        if (answered)
            args->answers.fetch_add(1);
    }
    hub()->del_session(session);
}

struct CrossThreadArgs {
    QString port;
    std::atomic<int> stage{0}; // 1 added, 2 answered, 3 removed
    // Written by the worker before stage becomes 2, and read by the test only after the thread has
    // finished.
    QByteArray record;
};

void cross_thread_worker(void *p)
{
    auto *args = static_cast<CrossThreadArgs *>(p);
    // The multithread form, called away from the hub's thread; the session lives on the test
    // thread, which keeps its events flowing.
    void *session = hub()->add_session_multithread(args->port, fifo_for(args->port), true);
    if (session == nullptr)
        return;
    args->stage.store(1);
    if (hub()->write(char(0x21), nullptr, 0, session, 5000) > 0) {
        char buf[kRecordBufferBytes];
        QDeadlineTimer deadline(kHangGuardMs);
        while (!deadline.hasExpired()) {
            const int n = hub()->read(buf, sizeof(buf), 0, session);
            if (n > 0) {
                args->record = QByteArray(buf, n);
                args->stage.store(2);
                break;
            }
            QThread::msleep(kPollSleepMs);
        }
    }
    hub()->del_session(session);
    // Set only after del_session returns, so stage 3 means the removal was requested.
    args->stage.store(3);
}

class Deleter : public QObject
{
    Q_OBJECT
public slots:
    // Deletes the session from inside its own message signal. deleteDuringParseIsDeferred sends
    // two frames in one write, so the session is still parsing when this runs.
    void on_msg(char, char *, int, void *session) { hub()->del_session(session); }
};
} // namespace

class TestCommunication : public QObject
{
    Q_OBJECT
private slots:
    void answerBecomesRecord()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        void *session = hub()->add_session(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        SessionGuard guard{session};
        QCOMPARE(hub()->get_com_name(session), unit.path());

        // An empty payload makes a frame of six bytes, which write() reports.
        QCOMPARE(hub()->write(char(0x01), nullptr, 0, session, 2000), 6);
        QByteArray sent;
        // Accumulated, because the six bytes may arrive over several reads.
        QTRY_VERIFY_WITH_TIMEOUT((sent += unit.drain()).size() >= 6, kHangGuardMs);
        QCOMPARE(sent, QByteArray::fromHex("BBDD01000067"));
        QVERIFY(unit.send(unit_frame(0x01, QByteArray::fromHex("1020"))));

        const QByteArray record = next_record(session);
        // Record layout: the port name zero-padded to 64 bytes, an int32 kind at offset 64, the
        // command byte at 68, an int32 payload length at 69 and the payload from 73. A 2-byte
        // payload therefore makes 75 bytes.
        QCOMPARE(record.size(), 75);
        const QByteArray name = unit.path().toUtf8();
        QCOMPARE(QByteArray(record.constData(), name.size()), name);
        QCOMPARE(record.mid(name.size(), 64 - name.size()), QByteArray(64 - name.size(), '\0'));
        int32_t kind = -1;
        int32_t len = -1;
        std::memcpy(&kind, record.constData() + 64, 4);
        std::memcpy(&len, record.constData() + 69, 4);
        QCOMPARE(kind, int32_t(0));
        QCOMPARE(int(record.at(68)), 0x01);
        QCOMPARE(len, int32_t(2));
        QCOMPARE(record.mid(73), QByteArray::fromHex("1020"));
        // Nothing else: the answer stopped the timer.
        QVERIFY(next_record(session, 2500).isEmpty());
    }

    void silentUnitGivesOneTimeoutRecord()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        void *session = hub()->add_session(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        SessionGuard guard{session};
        // No answer comes, so after kAnswerTimeoutMs a time-out record is queued. It has no
        // payload, and its command is 0, not the 0xB1 that was written.
        QCOMPARE(hub()->write(char(0xB1), nullptr, 0, session, kAnswerTimeoutMs), 6);
        const QByteArray record = next_record(session);
        QCOMPARE(record.size(), COMM_RECORD_HEADER_SIZE);
        const st_comm_record r = parse(record);
        QCOMPARE(r.com_name, unit.path());
        QCOMPARE(r.kind, int32_t(CommRecordTimeout));
        QCOMPARE(int(r.cmd), 0);
        QVERIFY(r.payload.isEmpty());
        // Four time-outs without a further record show the timer fired once.
        QVERIFY(next_record(session, 4 * kAnswerTimeoutMs).isEmpty());
    }

    void sharedFifoThroughThirdHandle()
    {
        PtyUnit a;
        PtyUnit b;
        QVERIFY(a.ok() && b.ok());
        const QString fifo = QStringLiteral("SharedTestFiFo");
        // A third handle on the FIFO both sessions write to; each handle on it receives every
        // record.
        const long handle = hub()->open_fifo(fifo);
        QVERIFY(handle != 0);
        void *sa = hub()->add_session(a.path(), fifo, true);
        void *sb = hub()->add_session(b.path(), fifo, true);
        QVERIFY(sa != nullptr && sb != nullptr);
        SessionGuard ga{sa};
        SessionGuard gb{sb};

        QVERIFY(a.send(unit_frame(0x11, "from a")));
        const st_comm_record first = parse(next_record(handle));
        // b sends only after a's record was read, which fixes the order the handle sees.
        QVERIFY(b.send(unit_frame(0x12, "from b")));
        const st_comm_record second = parse(next_record(handle));
        QCOMPARE(first.com_name, a.path());
        QCOMPARE(first.payload, QByteArray("from a"));
        QCOMPARE(second.com_name, b.path());
        QCOMPARE(second.payload, QByteArray("from b"));
        // Each session's own handle sees the whole stream too.
        QCOMPARE(parse(next_record(sa)).com_name, a.path());
        QCOMPARE(parse(next_record(sa)).com_name, b.path());
        QCOMPARE(hub()->close_fifo(handle), 0);
        // Once closed, the handle is unknown and reads return -1.
        QCOMPARE(hub()->read(nullptr, 0, 0, handle), -1);
    }

    void smallBufferPassesRecordOver()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        void *session = hub()->add_session(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        SessionGuard guard{session};
        QVERIFY(unit.send(unit_frame(0x05, QByteArray(40, 'x')))); // record of 113 bytes
        char small[100];
        // 113 bytes are 73 before the payload (the layout checked in answerBecomesRecord) plus 40.
        // That does not fit the 100-byte buffer, and the read returns -1.
        QCOMPARE(first_result([&] { return hub()->read(small, sizeof(small), 0, session); }), -1);
        QVERIFY(unit.send(unit_frame(0x06, "next")));
        // The refused record is not offered again: the next read yields the 0x06 record.
        const st_comm_record r = parse(next_record(session));
        QCOMPARE(int(r.cmd), 0x06);
        QCOMPARE(r.payload, QByteArray("next"));
    }

    void payloadAndRawReads()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        void *session = hub()->add_session(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        SessionGuard guard{session};
        hub()->set_debug_msg(false, false, session);

        QVERIFY(unit.send(unit_frame(0x74, "CN")));
        char dst[16] = {};
        char cmd = 0;
        // This read form returns payload bytes only and puts the command in cmd; with len 1 only
        // 'C' of "CN" is copied.
        QCOMPARE(first_result([&] { return hub()->read(dst, 1, cmd, 0, session); }), 1); // at most len bytes
        QCOMPARE(int(cmd), 0x74);
        QCOMPARE(dst[0], 'C');

        // A time-out record is not a payload.
        QVERIFY(hub()->write(char(0xB1), nullptr, 0, session, kAnswerTimeoutMs) > 0);
        QCOMPARE(first_result([&] { return hub()->read(dst, sizeof(dst), cmd, 0, session); }), -1);

        char raw[2] = {0x55, 0x66};
        // The raw write sends the two bytes unframed and returns their count.
        QCOMPARE(hub()->write(raw, 2, session, 0), 2);
        const QByteArray reply = unit_frame(0x01, "framed-looking");
        QVERIFY(unit.send(reply));
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                char raw_dst[64];
                // read_raw returns the terminal bytes unparsed, possibly in pieces, so they are
                // appended until the whole frame is in.
                const int k = hub()->read_raw(raw_dst, sizeof(raw_dst), 0, session);
                if (k > 0)
                    got.append(raw_dst, k);
                return got.size() >= reply.size();
            }(),
            kHangGuardMs);
        QCOMPARE(got, reply);
    }

    void addSessionFailureLeavesNothing_data()
    {
        QTest::addColumn<bool>("regularFile");
        QTest::newRow("missing device") << false;
        QTest::newRow("not a terminal") << true;
    }
    void addSessionFailureLeavesNothing()
    {
        QFETCH(bool, regularFile);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // In both rows bad cannot open as a serial port: either the path does not exist or it
        // names an ordinary file.
        QString bad = dir.filePath("ttyUSB-missing");
        if (regularFile) {
            bad = dir.filePath("plain-file");
            QFile f(bad);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        PtyUnit good;
        QVERIFY(good.ok());
        void *kept = hub()->add_session(good.path(), fifo_for(good.path()), true);
        QVERIFY(kept != nullptr);
        // Started after the good session is added, so the lines checked come from the failing add
        // and the deletions.
        LogCapture log;
        QVERIFY(hub()->add_session(bad, fifo_for(bad), true) == nullptr);
        QVERIFY(log.contains(QStringLiteral("Communication Session Init failed")));
        // Deleting by the failed name logs the same line that delSessionByName shows for an
        // unknown port.
        hub()->del_session(bad);
        QVERIFY(log.contains(QStringLiteral("test deinit")));
        hub()->del_session(kept);
        // The failed session never joined the list.
        QVERIFY(log.contains(QStringLiteral(" deleted,0")));
        // kept is gone as well: a deleted handle reads back an empty name.
        QVERIFY(hub()->get_com_name(kept).isEmpty());
    }

    void unplugGivesErrorRecord()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        void *session = hub()->add_session(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        SessionGuard guard{session};
        // Leaves a 5000 ms answer timer pending when the unit goes away.
        QVERIFY(hub()->write(char(0xB1), nullptr, 0, session, 5000) > 0);
        unit.closeMaster();
        const QByteArray record = next_record(session);
        QCOMPARE(record.size(), COMM_RECORD_HEADER_SIZE);
        const st_comm_record r = parse(record);
        QCOMPARE(r.kind, int32_t(CommRecordPortError));
        QCOMPARE(r.com_name, unit.path());
        // One report, and the answer timer went with the port.
        QVERIFY(next_record(session, 1000).isEmpty());
        // A write to the dead port returns -1.
        QCOMPARE(hub()->write(char(0xB1), nullptr, 0, session, 0), -1);
    }

    void setTimeoutWithoutWrite()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        void *session = hub()->add_session(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        SessionGuard guard{session};
        // set_timeout on its own starts the answer timer: a time-out record arrives although
        // nothing went out on the wire.
        hub()->set_timeout(kAnswerTimeoutMs, session);
        const st_comm_record r = parse(next_record(session));
        QCOMPARE(r.kind, int32_t(CommRecordTimeout));
        QVERIFY(unit.drain().isEmpty());
    }

    void screenPrintIsSignalled()
    {
        QSignalSpy spy(hub(), SIGNAL(signal_on_screen_print(QString)));
        hub()->screen_print(QStringLiteral("hello"));
        // Counted straight after the call, so the signal was emitted inside screen_print.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("hello"));
    }

    void unknownSessions()
    {
        LogCapture log;
        // A null handle and the address of an int are both sessions the hub does not know: write
        // and read give -1, set_baudrate false, get_com_name an empty name. The null write also
        // logs a warning.
        QCOMPARE(hub()->write(char(0x01), nullptr, 0, nullptr, 0), -1);
        QVERIFY(log.contains(QStringLiteral("communication write bad param")));
        char buf[8];
        QCOMPARE(hub()->write(buf, 1, nullptr, 0), -1);
        int stranger = 0;
        QCOMPARE(hub()->write(char(0x01), nullptr, 0, &stranger, 0), -1);
        QCOMPARE(hub()->read(buf, sizeof(buf), 0, static_cast<void *>(&stranger)), -1);
        QCOMPARE(hub()->set_baudrate(19200, &stranger), false);
        QVERIFY(hub()->get_com_name(&stranger).isEmpty());
    }

    void delSessionByName()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        void *session = hub()->add_session(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        LogCapture log;
        // An unknown name only logs and leaves the real session in place.
        hub()->del_session(QStringLiteral("/dev/no-such-port"));
        QVERIFY(log.contains(QStringLiteral("test deinit")));
        QCOMPARE(hub()->get_com_name(session), unit.path());
        hub()->del_session(unit.path());
        QVERIFY(hub()->get_com_name(session).isEmpty());
        QVERIFY(log.contains(QStringLiteral("delete")));
    }

    void baudRateThroughHub()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        void *session = hub()->add_session(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        SessionGuard guard{session};
        // The slave end reads back 115200 right after add_session, and 19200 after set_baudrate.
        QCOMPARE(unit.baud(), speed_t(B115200));
        QVERIFY(hub()->set_baudrate(19200, session));
        QCOMPARE(unit.baud(), speed_t(B19200));
    }

    void deleteDuringParseIsDeferred()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        void *session = hub()->add_session(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        // Goes null once the session object is destroyed, which is how the test sees the deferred
        // deletion finish.
        QPointer<UartSession> watch(static_cast<UartSession *>(session));
        Deleter deleter;
        QObject::connect(watch.data(), SIGNAL(uartsession_signal_on_msg(char,char*,int,void*)), &deleter,
                         SLOT(on_msg(char,char*,int,void*)));
        LogCapture log;
        // Two frames in one write: the slot deletes the session while the first is still being
        // handled. The expected log lines show the deletion put off and then done.
        QVERIFY(unit.send(unit_frame(0x01, "a") + unit_frame(0x02, "b")));
        QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), kHangGuardMs);
        QVERIFY(log.contains(QStringLiteral("delete later")));
        QVERIFY(log.contains(QStringLiteral("deleted this")));
        QVERIFY(hub()->get_com_name(session).isEmpty());
    }

    void sessionsOnSeveralThreads()
    {
        PtyUnit a;
        PtyUnit b;
        QVERIFY(a.ok() && b.ok());
        // The responders answer on the master ends, so the workers get replies without this
        // thread's help.
        UnitResponder ra(a.masterFd(), "A");
        UnitResponder rb(b.masterFd(), "B");
        const QString fifo = QStringLiteral("ThreadsFiFo");
        const long handle = hub()->open_fifo(fifo);
        QVERIFY(handle != 0);
        constexpr int kExchanges = 5;
        WorkerArgs wa;
        wa.port = a.path();
        wa.fifo = fifo;
        wa.exchanges = kExchanges;
        WorkerArgs wb;
        wb.port = b.path();
        wb.fifo = fifo;
        wb.exchanges = kExchanges;
        QMap<QString, int> seen;
        {
            // Each worker runs exchange_worker on its own thread, with its own session on the
            // shared FIFO.
            MyThread ta(&exchange_worker, &wa);
            MyThread tb(&exchange_worker, &wb);
            // Meanwhile this thread reads the shared stream.
            QDeadlineTimer deadline(4 * kHangGuardMs);
            // Stops once five records of each port were seen, on the deadline, or as soon as a
            // worker reports failure.
            while ((seen.value(a.path()) < kExchanges || seen.value(b.path()) < kExchanges) &&
                   !deadline.hasExpired() && !wa.failed.load() && !wb.failed.load()) {
                const QByteArray record = next_record(handle, 100);
                if (!record.isEmpty())
                    ++seen[parse(record).com_name];
            }
            // Joined inside the block, so both threads are done before their results are checked.
            QVERIFY(ta.wait(kHangGuardMs));
            QVERIFY(tb.wait(kHangGuardMs));
        }
        QVERIFY(!wa.failed.load());
        QVERIFY(!wb.failed.load());
        QCOMPARE(wa.answers.load(), kExchanges);
        QCOMPARE(wb.answers.load(), kExchanges);
        // The third handle must have seen exactly five records per port, none twice.
        QCOMPARE(seen.value(a.path()), kExchanges);
        QCOMPARE(seen.value(b.path()), kExchanges);
        QCOMPARE(hub()->close_fifo(handle), 0);
    }

    void addSessionFromAnotherThread()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        UnitResponder responder(unit.masterFd(), "X");
        CrossThreadArgs args;
        args.port = unit.path();
        LogCapture log;
        {
            MyThread worker(&cross_thread_worker, &args);
            // The session lives on this (the hub object's) thread: keep events flowing.
            QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 3 * kHangGuardMs);
        }
        // Stage 3: the worker added the session, got its answer and removed the session.
        QCOMPARE(args.stage.load(), 3);
        const st_comm_record r = parse(args.record);
        QCOMPARE(r.com_name, unit.path());
        QCOMPARE(int(r.cmd), 0x21);
        // The answer comes from the responder started with the tag "X".
        QCOMPARE(r.payload, QByteArray("okX"));
        // Removed from the worker, the session is torn down here, on its own thread.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Uart Disconstruct! port:%1").arg(unit.path())),
                                 kHangGuardMs);
        // Same thread: the direct form.
        void *session = hub()->add_session_multithread(unit.path(), fifo_for(unit.path()), true);
        QVERIFY(session != nullptr);
        hub()->del_session(session);
    }
};

// QCoreApplication without a GUI; its event loop is what next_record and QTRY pump to drive the
// sessions.
QTEST_GUILESS_MAIN(TestCommunication)
#include "test_communication.moc"
