/*
 * Exercises UartSession against a pseudo-terminal unit (PtyUnit) that plays the serial device.
 * Each test builds a Rig. Its start() opens and initialises a session on the unit's path, then
 * connects the session's message, answer-timeout and error signals to an EventSink that records
 * them in arrival order. Tests either write through the session and read what reached the unit, or
 * send frames packed on the unit's side and check what the sink received and how the answer timer
 * behaved. The last test checks that deleting a MyThread waits for its function to finish.
 */
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>
#include <atomic>
#include <memory>

#include "pty_fixture.h"
#include "transport/hup.h"
#include "transport/mythread.h"
#include "transport/uartsession.h"

namespace {
// Upper bound for every wait, so that a broken session fails the test instead of hanging it; the
// waits normally end far sooner.
constexpr int kHangGuardMs = 10000;
// Answer timeout passed to write() in the timeout tests: short, so a timeout comes quickly, and
// the tests then wait multiples of it to show the timer does not fire again.
constexpr int kAnswerTimeoutMs = 250;

// Shared by Rig::start and the init tests so that both initialise with the same configuration.
UartCfgStruct standard_cfg()
{
    return UartCfgStruct{115200, 8, 0, 1, 0, 3};
}

// A unit's answer frame (AA DD header).
QByteArray unit_frame(char cmd, const QByteArray &payload)
{
    // The false flag gives the unit's side of the protocol, the same one UnitResponder uses to
    // answer the program.
    Hup unit(false);
    auto out = std::make_unique<packegebuf>();
    // hup_pack takes a non-const pointer, so the payload is packed from a local copy rather than
    // from the caller's bytes.
    QByteArray copy = payload;
    // n is the packed frame's length, and only that many bytes of out->buf are returned.
    const int n = unit.hup_pack(cmd, copy.data(), static_cast<unsigned short>(copy.size()), out.get());
    return QByteArray(out->buf, n);
}

// session keeps the void* the signal passed, so a test can check it is the emitting UartSession.
struct Msg {
    char cmd;
    QByteArray payload;
    void *session;
};

// Records the session's events in arrival order, copying payloads.
class EventSink : public QObject
{
    Q_OBJECT
public:
    QList<Msg> msgs;
    QStringList order; // "msg", "timeout", "err"
    QList<void *> timeoutSessions;
    // When set, the first message asks the session to delete itself later, which tests deletion
    // requested from inside a message slot.
    bool deleteOnFirstMsg = false;
public slots:
    void on_msg(char cmd, char *payload, int len, void *session)
    {
        msgs.append(Msg{cmd, QByteArray(payload, len), session});
        order << "msg";
        // Only the first message triggers it, so a second message from the same chunk shows
        // parsing went on before the deletion.
        if (deleteOnFirstMsg && msgs.size() == 1)
            static_cast<UartSession *>(session)->delete_self_later();
    }
    void on_timeout(void *session)
    {
        timeoutSessions << session;
        order << "timeout";
    }
    void on_err(void *) { order << "err"; }
};

struct Rig {
    PtyUnit unit;
    std::unique_ptr<UartSession> session;
    EventSink sink;

    // Returns false when the pty is not open or init() is not 0. The signals are connected after
    // init, so anything emitted during init never reaches the sink.
    bool start()
    {
        if (!unit.ok())
            return false;
        session.reset(new UartSession(unit.path(), true));
        UartCfgStruct cfg = standard_cfg();
        if (session->init(cfg) != 0)
            return false;
        QObject::connect(session.get(), SIGNAL(uartsession_signal_on_msg(char,char*,int,void*)), &sink,
                         SLOT(on_msg(char,char*,int,void*)));
        QObject::connect(session.get(), SIGNAL(uartsession_signal_ask_timeout(void*)), &sink,
                         SLOT(on_timeout(void*)));
        QObject::connect(session.get(), SIGNAL(uartsession_signal_on_err(void*)), &sink, SLOT(on_err(void*)));
        return true;
    }
    // Lets the session read what the unit sent.
    bool consumed()
    {
        // Waits until the unit has no bytes left pending toward the program, meaning the session's
        // port has read them all; false after kHangGuardMs.
        return QTest::qWaitFor([&] { return unit.pendingToProgram() == 0; }, kHangGuardMs);
    }
};

// started lets the test know the function is running before the thread is deleted; done is atomic
// because the worker writes it and the test thread reads it.
struct WorkerJob {
    QSemaphore started;
    std::atomic<bool> done{false};
};

void slow_job(void *arg)
{
    auto *job = static_cast<WorkerJob *>(arg);
    job->started.release();
    // Long enough that done would still be false at the check if MyThread's destructor did not
    // wait.
    QThread::msleep(100);
    job->done.store(true);
}
} // namespace

class TestUartSession : public QObject
{
    Q_OBJECT
private slots:
    void framedWriteGoesOut()
    {
        Rig rig;
        QVERIFY(rig.start());
        char payload[2] = {0x10, 0x20};
        // A 2-byte payload gives an 8-byte frame, and write() returns that frame length.
        QCOMPARE(rig.session->write(char(0x01), payload, 2, 0), 8);
        QByteArray got;
        // drain() may hand the frame over in pieces, so bytes are accumulated until all 8 have
        // arrived.
        QTRY_VERIFY_WITH_TIMEOUT((got += rig.unit.drain()).size() >= 8, kHangGuardMs);
        QCOMPARE(got, QByteArray::fromHex("BBDD010200102055"));
        QCOMPARE(*rig.session->get_comname(), rig.unit.path());
    }

    void oversizedPayloadRefused()
    {
        Rig rig;
        QVERIFY(rig.start());
        // One byte past HUP_MAX_PAYLOAD, and then a negative length, must both be refused with -1.
        // The 50 ms wait gives stray bytes time to reach the unit before the test checks that none
        // came.
        QByteArray big(HUP_MAX_PAYLOAD + 1, 'x');
        QCOMPARE(rig.session->write(char(0x01), big.data(), big.size(), kAnswerTimeoutMs), -1);
        QCOMPARE(rig.session->write(char(0x01), big.data(), -1, 0), -1);
        QTest::qWait(50);
        QVERIFY(rig.unit.drain().isEmpty());
    }

    void twoFramesInOneChunk()
    {
        Rig rig;
        QVERIFY(rig.start());
        // Arms a 2000 ms answer timer; the two frames then sent in one chunk must both be parsed
        // and emitted in order.
        QVERIFY(rig.session->write(char(0xB1), nullptr, 0, 2000) > 0);
        QVERIFY(rig.unit.send(unit_frame(0x01, QByteArray::fromHex("1020")) + unit_frame(0x02, "abc")));
        QTRY_VERIFY_WITH_TIMEOUT(rig.sink.msgs.size() >= 2, kHangGuardMs);
        QCOMPARE(rig.sink.msgs.size(), 2);
        QCOMPARE(int(rig.sink.msgs[0].cmd), 0x01);
        QCOMPARE(rig.sink.msgs[0].payload, QByteArray::fromHex("1020"));
        QCOMPARE(int(rig.sink.msgs[1].cmd), 0x02);
        QCOMPARE(rig.sink.msgs[1].payload, QByteArray("abc"));
        QCOMPARE(rig.sink.msgs[0].session, static_cast<void *>(rig.session.get()));
        // The answer stopped the timer.
        QTest::qWait(2500);
        // 2500 ms is 500 ms past the 2000 ms timeout, so a timer left running would have fired by
        // now.
        QVERIFY(rig.sink.timeoutSessions.isEmpty());
    }

    void frameSplitOverChunks()
    {
        // The chunk dumps are wire-level lines.
        QLoggingCategory::setFilterRules(QStringLiteral("brevant.wire.debug=true"));
        Rig rig;
        QVERIFY(rig.start());
        // The port logs each chunk it read just before handing it to the
        // session, in the same call: once the log accounts for every byte
        // sent, the session has seen them all.
        rig.session->set_debug_msg(false, true);
        LogCapture log;
        // Each chunk log line ends with the chunk size, and bytesRead sums those sizes over every
        // captured line.
        const QString chunkRead = QStringLiteral("Uart %1 Ready Read: size = ").arg(rig.unit.path());
        const auto bytesRead = [&] {
            int n = 0;
            for (const QString &line : log.filter(chunkRead))
                n += line.mid(line.indexOf(chunkRead) + chunkRead.size()).toInt();
            return n;
        };
        const QByteArray frame = unit_frame(0x33, "split payload");
        // The parts are the first 2 bytes, the next 5 and the rest, so the frame arrives in three
        // separate chunks.
        const QList<QByteArray> parts = {frame.left(2), frame.mid(2, 5), frame.mid(7)};
        int sent = 0;
        for (int i = 0; i < parts.size(); ++i) {
            QVERIFY(rig.unit.send(parts[i]));
            sent += parts[i].size();
            // After each part the test waits until the session has seen exactly the bytes sent so
            // far. No message may appear after parts 0 and 1, and exactly one after the last.
            QVERIFY(QTest::qWaitFor([&] { return bytesRead() == sent; }, kHangGuardMs));
            QCOMPARE(rig.sink.msgs.size(), i == parts.size() - 1 ? 1 : 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.sink.msgs.size(), 1, kHangGuardMs);
        QCOMPARE(int(rig.sink.msgs[0].cmd), 0x33);
        QCOMPARE(rig.sink.msgs[0].payload, QByteArray("split payload"));
    }

    void silentUnitGivesOneTimeout()
    {
        Rig rig;
        QVERIFY(rig.start());
        LogCapture log;
        // The unit stays silent, so the 250 ms timer must fire.
        QVERIFY(rig.session->write(char(0xB1), nullptr, 0, kAnswerTimeoutMs) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.sink.timeoutSessions.size() >= 1, kHangGuardMs);
        // Well past several more intervals: the timer fired once and stopped.
        QTest::qWait(4 * kAnswerTimeoutMs);
        // Exactly one timeout, carrying the session pointer, even after 4 × 250 = 1000 ms more of
        // waiting.
        QCOMPARE(rig.sink.timeoutSessions.size(), 1);
        QCOMPARE(rig.sink.timeoutSessions[0], static_cast<void *>(rig.session.get()));
        // The session also logs the timeout together with the port path.
        QVERIFY(log.contains(QString::fromUtf8("串口超时:%1").arg(rig.unit.path())));
    }

    void badChecksumKeepsTimerRunning()
    {
        Rig rig;
        QVERIFY(rig.start());
        LogCapture log;
        QVERIFY(rig.session->write(char(0xB1), nullptr, 0, kAnswerTimeoutMs) > 0);
        QByteArray bad = unit_frame(0xB1, "id");
        // Flipping every bit of the last byte spoils the frame. It is rejected with no message
        // emitted, and the timer, still armed, fires.
        bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 0xFF);
        QVERIFY(rig.unit.send(bad));
        QTRY_VERIFY_WITH_TIMEOUT(rig.sink.timeoutSessions.size() >= 1, kHangGuardMs);
        QVERIFY(rig.sink.msgs.isEmpty());
        // The rejected frame is logged.
        QVERIFY(log.contains(QString::fromUtf8("错误的HUP包")));
    }

    void rawWriteGetsRawReply()
    {
        Rig rig;
        QVERIFY(rig.start());
        char probe[3] = {0x7F, 0x7F, 0x7F};
        // The overload without a command writes the bytes as given and returns 3. Replies then
        // come through as raw payloads with cmd 0, even when they look like frames.
        QCOMPARE(rig.session->write(probe, 3, 2000), 3);
        const QByteArray reply = unit_frame(0x01, "looks framed");
        QVERIFY(rig.unit.send(reply));
        QByteArray raw;
        // The reply may arrive split over several messages, so their payloads are joined until
        // they cover the whole reply.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                raw.clear();
                for (const Msg &m : rig.sink.msgs)
                    raw += m.payload;
                return raw.size() >= reply.size();
            }(),
            kHangGuardMs);
        QCOMPARE(raw, reply);
        for (const Msg &m : rig.sink.msgs)
            QCOMPARE(int(m.cmd), 0);
        QTest::qWait(2500);
        // The raw write's 2000 ms timer has not fired within 2500 ms, so the raw reply stopped it.
        QVERIFY(rig.sink.timeoutSessions.isEmpty());

        // A framed write switches back to frames.
        QVERIFY(rig.session->write(char(0x01), nullptr, 0, 0) > 0);
        rig.sink.msgs.clear();
        QVERIFY(rig.unit.send(reply));
        QTRY_COMPARE_WITH_TIMEOUT(rig.sink.msgs.size(), 1, kHangGuardMs);
        // In frame mode the same bytes yield one message holding just the inner payload.
        QCOMPARE(rig.sink.msgs[0].payload, QByteArray("looks framed"));
    }

    void initTwiceAndDeinit()
    {
        Rig rig;
        QVERIFY(rig.start());
        LogCapture log;
        UartCfgStruct cfg = standard_cfg();
        // A second init on an initialised session returns -1 and logs it.
        QCOMPARE(rig.session->init(cfg), -1);
        QVERIFY(log.contains(QStringLiteral("Already Inited")));
        rig.session->deinit();
        // A second deinit only logs; a write after deinit returns -1.
        rig.session->deinit();
        QVERIFY(log.contains(QStringLiteral("Not Inited")));
        QCOMPARE(rig.session->write(char(0x01), nullptr, 0, 0), -1);
        QVERIFY(log.contains(QStringLiteral("write err")));
        // Initialised again on the same port.
        QCOMPARE(rig.session->init(cfg), -1); // the port keeps its one-time configuration
    }

    void initFailsOnMissingPort()
    {
        LogCapture log;
        // A path that does not exist makes init return -1, and write on the uninitialised session
        // also returns -1.
        UartSession session(QStringLiteral("/nonexistent/ttyACM7"), true);
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(session.init(cfg), -1);
        QVERIFY(log.contains(QStringLiteral("Init err!")));
        QCOMPARE(session.write(char(0x01), nullptr, 0, 0), -1);
    }

    void deleteSelfLaterDuringParse()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.sink.deleteOnFirstMsg = true;
        // The Rig gives up ownership so that the session's own deferred delete is the only
        // deletion; QPointer becomes null once it happens.
        QPointer<UartSession> watch(rig.session.release());
        QVERIFY(rig.unit.send(unit_frame(0x01, "a") + unit_frame(0x02, "b")));
        // Both frames arrive in one chunk, and both messages must be recorded before the deferred
        // delete takes effect.
        QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), kHangGuardMs);
        // The chunk being parsed was finished first.
        QCOMPARE(rig.sink.msgs.size(), 2);
    }

    void writeFromAnotherThreadTimesOutOnOwnThread()
    {
        Rig rig;
        QVERIFY(rig.start());
        // Arg carries the session into the writer thread and write()'s result back out. The result
        // is read only after wait() has ended the writer.
        struct Arg {
            UartSession *session;
            int result;
        } arg{rig.session.get(), 0};
        {
            // The MyThread's scope ends before the checks, so the timeout must be delivered on the
            // session's own thread through the test's event loop.
            MyThread writer(
                [](void *p) {
                    auto *a = static_cast<Arg *>(p);
                    a->result = a->session->write(char(0xB1), nullptr, 0, kAnswerTimeoutMs);
                },
                &arg);
            QVERIFY(writer.wait(kHangGuardMs));
        }
        // 6 is the frame length for an empty payload.
        QCOMPARE(arg.result, 6);
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += rig.unit.drain()).size() >= 6, kHangGuardMs);
        QCOMPARE(got, QByteArray::fromHex("BBDDB10000D7"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.sink.timeoutSessions.size(), 1, kHangGuardMs);
        // order holds only the timeout, so no message or error was emitted.
        QCOMPARE(rig.sink.order, QStringList{"timeout"});
    }

    void unplugReportsError()
    {
        Rig rig;
        QVERIFY(rig.start());
        // The 5000 ms timer is long, so the error from closing the master comes well before any
        // timeout could.
        QVERIFY(rig.session->write(char(0xB1), nullptr, 0, 5000) > 0);
        rig.unit.closeMaster();
        // Closing the pty master must produce exactly one event, an error, and later writes return
        // -1.
        QTRY_COMPARE_WITH_TIMEOUT(rig.sink.order.size(), 1, kHangGuardMs);
        QCOMPARE(rig.sink.order, QStringList{"err"});
        QCOMPARE(rig.session->write(char(0xB1), nullptr, 0, 0), -1);
    }

    void myThreadDestructionWaitsForFunction()
    {
        WorkerJob job;
        auto *thread = new MyThread(&slow_job, &job);
        // The test waits for started before deleting, so the delete happens while slow_job is
        // still sleeping; done being true afterwards shows the delete waited.
        QVERIFY(job.started.tryAcquire(1, kHangGuardMs));
        delete thread;
        QVERIFY(job.done.load());
    }
};

QTEST_GUILESS_MAIN(TestUartSession)
#include "test_uartsession.moc"
