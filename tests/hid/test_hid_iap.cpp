// The IAP job against the simulated 2.4 GHz device: a whole upgrade, the
// frames on the wire, progress and result order, failures and recovery.
#include "hid_sim.h"
#include "hid/hidapi_table.h"
#include "hid/iap.h"
#include "hid/iap_proto.h"
#include "hid/hidupgradejob.h"
#include "hid/upgradehid.h"
#include "package/upgradedirlock.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

// One recorded signal. A finish stores ok as 1 or 0 so both kinds fit in one list whose order can
// be checked.
struct Event {
    enum Kind { Progress, Finished } kind;
    int value;
};

// Collects the job's signals in emission order (direct connections: they
// come from the worker and the receive thread).
class Recorder
{
public:
    // The lambdas have no context object, so they run directly on the emitting thread (the worker
    // or the receive thread). That is why every access goes through m_mutex.
    Recorder()
    {
        UpgradeHid *u = UpgradeHid::get_instance();
        m_progress = QObject::connect(u, &UpgradeHid::signal_upg_progress, [this](int v) { add({Event::Progress, v}); });
        m_finished = QObject::connect(u, &UpgradeHid::signal_upg_finished, [this](bool ok) { add({Event::Finished, ok ? 1 : 0}); });
    }
    // Disconnecting is required because the lambdas capture this; a later Recorder would otherwise
    // share signals with a destroyed one.
    ~Recorder()
    {
        QObject::disconnect(m_progress);
        QObject::disconnect(m_finished);
    }
    // Returns a copy taken under the lock, so callers iterate a snapshot while the job may still
    // be adding events.
    QList<Event> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    QList<int> progress()
    {
        QList<int> out;
        for (const Event &e : events())
            if (e.kind == Event::Progress)
                out << e.value;
        return out;
    }
    QList<int> finished()
    {
        QList<int> out;
        for (const Event &e : events())
            if (e.kind == Event::Finished)
                out << e.value;
        return out;
    }

private:
    void add(Event e)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events << e;
    }
    std::mutex m_mutex;
    QList<Event> m_events;
    QMetaObject::Connection m_progress, m_finished;
};

// Deterministic bytes that vary both with the position and with the 256-byte block (i >> 8), so a
// page written to the wrong address would show. For example, i=0 gives 1, i=1 gives 8, and i=256
// gives (1792+13+1)&0xFF = 14.
QByteArray pattern_image(int size)
{
    QByteArray img(size, '\0');
    for (int i = 0; i < size; ++i)
        img[i] = static_cast<char>((i * 7 + (i >> 8) * 13 + 1) & 0xFF);
    return img;
}

// Direct drive of the state machine: frames sent and events raised.
QList<QByteArray> s_sent;
// iap_init receives capture_send and capture_event as plain function pointers with no context, so
// the captures live in globals. Tests that check them clear them first.
QList<int> s_events;

int capture_send(const uint8_t *frame, int len)
{
    // Returning len reports the whole frame as sent.
    s_sent << QByteArray(reinterpret_cast<const char *>(frame), len);
    return len;
}

void capture_event(int evt)
{
    s_events << evt;
}

// Builds a device answer to cmd with the given status. It is kIapAnswerLen long, or
// kIapCheckAnswerLen with crc appended when one is given, and it is sealed with its CRC. It is
// then copied into a 63-byte zeroed report, so the engine receives it at the size a real report
// has, trailing zeros included.
QByteArray answer(uint8_t cmd, uint8_t status = 0, const uint32_t *crc = nullptr)
{
    uint8_t f[kIapCheckAnswerLen] = {};
    const int len = crc ? kIapCheckAnswerLen : kIapAnswerLen;
    f[IAP_OFF_CMD] = IAP_CMD_ANSWER;
    f[IAP_OFF_ANS_CMD] = cmd;
    f[IAP_OFF_ANS_STATUS] = status;
    if (crc)
        iap_put32(f + IAP_OFF_ANS_CRC, *crc);
    iap_frame_seal(f, len);
    QByteArray report(63, '\0'); // what the receive thread passes on
    report.replace(0, len, QByteArray(reinterpret_cast<char *>(f), len));
    return report;
}

void feed(_st_iap_ctx *ctx, const QByteArray &frame)
{
    // Calls the engine's receive entry point directly, as the receive thread would.
    iap_rx_callback(ctx, reinterpret_cast<const uint8_t *>(frame.constData()), frame.size());
}

} // namespace

class TestHidIap : public QObject
{
    Q_OBJECT

private:
    // One temporary directory for the whole test object. Tests that reuse a file name overwrite
    // the earlier file.
    QTemporaryDir m_dir;

    // Returns the path in the local 8-bit file encoding the C entry points take, or an empty array
    // if the file could not be written in full.
    QByteArray write_image(const QString &name, const QByteArray &data)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            return QByteArray();
        return QFile::encodeName(path);
    }

    // path is taken by value and non-const because the entry points take char *. boot selects the
    // entry point used for a device already in its boot loader.
    int run_job(QByteArray path, bool boot = false)
    {
        return boot ? upgrade_hid_dev_boot(path.data()) : upgrade_hid_dev(path.data());
    }

    // Flash from 0x8000 equals the image from 0x8000, padded with 0xFF to a page.
    void verify_flash(const QByteArray &img)
    {
        // Rounds the size up to a 256-byte page. For 41260 bytes: (41260+255)&~255 = 41472, so 212
        // bytes of 0xFF are expected after the image. The 0x8000 bytes below and the 0x1000 bytes
        // above the padded end must stay erased.
        const int padded = (img.size() + 255) & ~255;
        QByteArray expect = img.mid(0x8000);
        expect.append(QByteArray(padded - img.size(), '\xFF'));
        QCOMPARE(hid_sim_flash(0x8000, static_cast<uint32_t>(expect.size())), expect);
        QCOMPARE(hid_sim_flash(0, 0x8000), QByteArray(0x8000, '\xFF'));
        QCOMPARE(hid_sim_flash(0x8000 + static_cast<uint32_t>(expect.size()), 0x1000), QByteArray(0x1000, '\xFF'));
    }

    // A successful job ends with its single finish(true), and the event just before it is progress
    // 100. Progress starts with 0 then 10 and never falls on the way to 100.
    void verify_success_order(Recorder &rec)
    {
        const QList<Event> ev = rec.events();
        QVERIFY(!ev.isEmpty());
        QCOMPARE(ev.last().kind, Event::Finished);
        QCOMPARE(rec.finished(), QList<int>{1});
        const QList<int> prog = rec.progress();
        QVERIFY(prog.size() >= 3);
        QCOMPARE(prog.first(), 0);
        QCOMPARE(prog.at(1), 10);
        QCOMPARE(prog.last(), 100);
        for (int i = 1; i < prog.size(); ++i)
            QVERIFY2(prog.at(i) >= prog.at(i - 1), "progress never falls");
        QCOMPARE(ev.at(ev.size() - 2).kind, Event::Progress);
        QCOMPARE(ev.at(ev.size() - 2).value, 100);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The simulator's table is installed explicitly here, not through the environment
        // variable.
        cv_hid_set_api(hid_sim_api());
    }

    void init()
    {
        hid_sim_reset();
        // A default delay for every test. Tests needing another delay override it after init.
        hid_sim_set_delay_ms(50);
    }

    void frame_constants()
    {
        // unlock and reboot frames are fixed; the CRC is CRC-16/CCITT-FALSE.
        uint8_t unlock[kIapShortFrameLen] = {0, 0, 0, IAP_CMD_UNLOCK};
        // Seal fills in the leading bytes and the trailing CRC around the command placed at index
        // 3.
        iap_frame_seal(unlock, sizeof(unlock));
        QCOMPARE(QByteArray(reinterpret_cast<char *>(unlock), 6), QByteArray::fromHex("A5060082 99D1"));
        uint8_t reboot[kIapShortFrameLen] = {0, 0, 0, IAP_CMD_REBOOT};
        iap_frame_seal(reboot, sizeof(reboot));
        QCOMPARE(QByteArray(reinterpret_cast<char *>(reboot), 6), QByteArray::fromHex("A5060086 1D91"));
    }

    // iap_start(offset 0x8000, length 256, base 0x8000) sends unlock at once and waits in UNLOCK.
    // Only a matching answer moves the engine on. After the erase answer it sends all five write
    // frames of the page, and one write answer then leads to CHECK. Only the answer to reboot
    // raises an event.
    void engine_sequence_ignores_foreign_frames()
    {
        s_sent.clear();
        s_events.clear();
        const QByteArray img = pattern_image(0x8000 + 256);
        _st_iap_ctx ctx;
        iap_init(&ctx, capture_send, capture_event);
        iap_set_image(&ctx, reinterpret_cast<const uint8_t *>(img.constData()), img.size());
        QCOMPARE(iap_start(&ctx, 0x8000, 256, 0x8000), 0);
        QCOMPARE(s_sent, QList<QByteArray>{QByteArray::fromHex("A506008299D1")});

        // Neither an answer to another command nor a non-answer moves it on.
        feed(&ctx, answer(IAP_CMD_ERASE));
        QByteArray notAnswer = answer(IAP_CMD_UNLOCK);
        // Keeps the answered command but replaces the answer code, so only that field makes it
        // foreign.
        notAnswer[IAP_OFF_CMD] = 0x42;
        feed(&ctx, notAnswer);
        QCOMPARE(iap_state(&ctx), int(IAP_STATE_UNLOCK));
        // A foreign frame neither moves the state nor triggers a resend.
        QCOMPARE(s_sent.size(), 1);

        feed(&ctx, answer(IAP_CMD_UNLOCK));
        QCOMPARE(iap_state(&ctx), int(IAP_STATE_ERASE));
        QCOMPARE(s_sent.last().left(8), QByteArray::fromHex("A50A008300800000"));

        s_sent.clear();
        feed(&ctx, answer(IAP_CMD_ERASE));
        QCOMPARE(iap_state(&ctx), int(IAP_STATE_WRITE));
        // Five pieces per 256-byte page: 4×53 + 44 = 256.
        QCOMPARE(s_sent.size(), 5);
        const int lens[5] = {53, 53, 53, 53, 44};
        int at = 0x8000;
        for (int i = 0; i < 5; ++i) {
            const QByteArray &f = s_sent.at(i);
            // Each frame is its data plus 13 bytes. The byte after the data is 0, and the CRC over
            // the whole frame checks.
            QCOMPARE(f.size(), lens[i] + 13);
            const uint8_t *p = reinterpret_cast<const uint8_t *>(f.constData());
            QCOMPARE(int(p[IAP_OFF_CMD]), int(IAP_CMD_WRITE));
            QCOMPARE(int(iap_get32(p + IAP_OFF_ADDR)), at);
            QCOMPARE(int(iap_get16(p + IAP_OFF_WRITE_LEN)), lens[i]);
            QCOMPARE(f.mid(IAP_OFF_WRITE_DATA, lens[i]), img.mid(at, lens[i]));
            QCOMPARE(int(p[IAP_OFF_WRITE_DATA + lens[i]]), 0);
            QVERIFY(iap_frame_crc_ok(p, f.size()));
            at += lens[i];
        }

        feed(&ctx, answer(IAP_CMD_WRITE));
        QCOMPARE(iap_state(&ctx), int(IAP_STATE_CHECK));
        QCOMPARE(s_sent.last().size(), kIapCheckFrameLen);
        // The check answer must carry the CRC32 of exactly the programmed region, here the 256
        // bytes from 0x8000.
        const uint32_t crc = iap_calculate_CRC32(reinterpret_cast<const uint8_t *>(img.constData()) + 0x8000, 256);
        feed(&ctx, answer(IAP_CMD_CHECK, 0, &crc));
        QCOMPARE(iap_state(&ctx), int(IAP_STATE_REBOOT));
        QCOMPARE(s_sent.last(), QByteArray::fromHex("A50600861D91"));
        // No event has been raised yet, even though the check has passed.
        QVERIFY(s_events.isEmpty());
        feed(&ctx, answer(IAP_CMD_REBOOT));
        QCOMPARE(iap_state(&ctx), int(IAP_STATE_IDLE));
        QCOMPARE(s_events, QList<int>{IAP_EVT_OK});
    }

    // Nothing is ever answered. Across 200 ticks, unlock goes out 4 times (the first send and
    // three resends), then one RX_TIMEOUT event is raised and the engine returns to IDLE.
    void engine_timeout_after_three_resends()
    {
        s_sent.clear();
        s_events.clear();
        const QByteArray img = pattern_image(0x9000);
        _st_iap_ctx ctx;
        iap_init(&ctx, capture_send, capture_event);
        iap_set_image(&ctx, reinterpret_cast<const uint8_t *>(img.constData()), img.size());
        QCOMPARE(iap_start(&ctx, 0x8000, 0x1000, 0x8000), 0);
        for (int tick = 0; tick < 200; ++tick)
            iap_timer_callback(&ctx);
        QCOMPARE(s_sent.size(), 4);
        for (const QByteArray &f : s_sent)
            QCOMPARE(f, QByteArray::fromHex("A506008299D1"));
        QCOMPARE(s_events, QList<int>{IAP_EVT_CMD_RX_TIMEOUT});
        QCOMPARE(iap_state(&ctx), int(IAP_STATE_IDLE));
    }

    // A nonzero status raises CMD_ERROR once, and the timer never resends the failed command.
    void engine_error_status_is_one_event()
    {
        s_sent.clear();
        s_events.clear();
        const QByteArray img = pattern_image(0x9000);
        _st_iap_ctx ctx;
        iap_init(&ctx, capture_send, capture_event);
        iap_set_image(&ctx, reinterpret_cast<const uint8_t *>(img.constData()), img.size());
        QCOMPARE(iap_start(&ctx, 0x8000, 0x1000, 0x8000), 0);
        feed(&ctx, answer(IAP_CMD_UNLOCK, 0x05));
        for (int tick = 0; tick < 200; ++tick)
            iap_timer_callback(&ctx);
        QCOMPARE(s_events, QList<int>{IAP_EVT_CMD_ERROR});
        QCOMPARE(s_sent.size(), 1);
    }

    // Rows: base 0x8100 off a sector, a length not a multiple of 0x100, a zero length, offset plus
    // length 0xA000 past the 0x9000-byte image, and a base beyond the flash. Each must be refused
    // before anything is sent.
    void engine_start_refusals_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("base");
        QTest::newRow("base not on a sector") << 0x8000 << 0x100 << 0x8100;
        QTest::newRow("length not whole pages") << 0x8000 << 0x180 << 0x8000;
        QTest::newRow("empty region") << 0x8000 << 0 << 0x8000;
        QTest::newRow("beyond the image") << 0x8000 << 0x2000 << 0x8000;
        QTest::newRow("beyond the flash") << 0 << 0x1000 << 0x200000;
    }

    void engine_start_refusals()
    {
        QFETCH(int, offset);
        QFETCH(int, length);
        QFETCH(int, base);
        s_sent.clear();
        const QByteArray img = pattern_image(0x9000);
        _st_iap_ctx ctx;
        iap_init(&ctx, capture_send, capture_event);
        iap_set_image(&ctx, reinterpret_cast<const uint8_t *>(img.constData()), img.size());
        QCOMPARE(iap_start(&ctx, uint32_t(offset), uint32_t(length), uint32_t(base)), -1);
        QVERIFY(s_sent.isEmpty());
        QCOMPARE(iap_state(&ctx), int(IAP_STATE_IDLE));
    }

    void engine_busy()
    {
        const QByteArray img = pattern_image(0x9000);
        _st_iap_ctx ctx;
        iap_init(&ctx, capture_send, capture_event);
        iap_set_image(&ctx, reinterpret_cast<const uint8_t *>(img.constData()), img.size());
        QCOMPARE(iap_start(&ctx, 0x8000, 0x1000, 0x8000), 0);
        // A second start while the first is still running is refused.
        QCOMPARE(iap_start(&ctx, 0x8000, 0x1000, 0x8000), -1);
    }

    void whole_upgrade()
    {
        // 41260 bytes, so the region from 0x8000 spans three 4096-byte sectors, hence three
        // erases.
        const QByteArray img = pattern_image(0x8000 + 2 * 4096 + 300);
        const QByteArray path = write_image("whole.bin", img);
        Recorder rec;
        QCOMPARE(run_job(path), 0);

        verify_flash(img);
        verify_success_order(rec);
        // The job leaves no handle open.
        QCOMPARE(hid_sim_open_handles(), 0);

        // The switch into the boot loader: exactly 01 BB DD 09 00 00 6F.
        const QList<QByteArray> writes = hid_sim_writes();
        QCOMPARE(writes.first(), QByteArray::fromHex("01BBDD0900006F"));
        // Every report after the first is a full 64-byte report.
        for (int i = 1; i < writes.size(); ++i)
            QCOMPARE(writes.at(i).size(), 64);

        // Order: unlock, then per sector an erase and its pages, check, reboot.
        const QList<HidSimIapFrame> frames = hid_sim_iap_frames();
        QCOMPARE(int(frames.first().cmd), int(IAP_CMD_UNLOCK));
        QCOMPARE(int(frames.last().cmd), int(IAP_CMD_REBOOT));
        QCOMPARE(int(frames.at(frames.size() - 2).cmd), int(IAP_CMD_CHECK));
        QCOMPARE(hid_sim_iap_count(IAP_CMD_ERASE), 3);
        QCOMPARE(hid_sim_iap_count(IAP_CMD_CHECK), 1);
        QCOMPARE(hid_sim_iap_count(IAP_CMD_REBOOT), 1);

        // (41260+255)/256 − 128 = 162 − 128 = 34 pages, so 170 write frames are expected.
        const int pages = (img.size() + 255) / 256 - 0x8000 / 256;
        QList<HidSimIapFrame> writesOnly;
        for (const HidSimIapFrame &f : frames)
            if (f.cmd == IAP_CMD_WRITE)
                writesOnly << f;
        QCOMPARE(writesOnly.size(), pages * 5);
        const int lens[5] = {53, 53, 53, 53, 44};
        uint32_t addr = 0x8000;
        for (int i = 0; i < writesOnly.size(); ++i) {
            const HidSimIapFrame &f = writesOnly.at(i);
            QCOMPARE(int(f.data_len), lens[i % 5]);
            QCOMPARE(f.addr, addr);
            QCOMPARE(f.frame_len, lens[i % 5] + 13);
            // Full pieces lose their spare byte and CRC in the 63-byte report.
            QCOMPARE(f.arrived, lens[i % 5] == 53 ? 63 : 57);
            addr += f.data_len;
        }
    }

    void boot_loader_entry()
    {
        // The device starts in its boot loader. The job succeeds without emitting any progress
        // signal.
        hid_sim_set_mode(HidSimMode::Boot);
        const QByteArray img = pattern_image(0x8000 + 4096);
        Recorder rec;
        QCOMPARE(run_job(write_image("boot.bin", img), true), 0);
        verify_flash(img);
        QCOMPARE(rec.finished(), QList<int>{1});
        QVERIFY(rec.progress().isEmpty());
    }

    // erases is the expected number of erase frames. An unanswered erase gives 4, matching one
    // send plus three resends. An unanswered unlock gives 0.
    void failure_then_success_data()
    {
        QTest::addColumn<int>("noAnswer");
        QTest::addColumn<int>("errorCmd");
        QTest::addColumn<bool>("badCrc");
        QTest::addColumn<bool>("neverBoot");
        QTest::addColumn<int>("erases");   // -1: not checked
        QTest::newRow("erase never answered") << int(IAP_CMD_ERASE) << -1 << false << false << 4;
        QTest::newRow("unlock never answered") << int(IAP_CMD_UNLOCK) << -1 << false << false << 0;
        QTest::newRow("page never answered") << int(IAP_CMD_WRITE) << -1 << false << false << 1;
        QTest::newRow("erase error status") << -1 << int(IAP_CMD_ERASE) << false << false << 1;
        QTest::newRow("write error status") << -1 << int(IAP_CMD_WRITE) << false << false << 1;
        QTest::newRow("check error status") << -1 << int(IAP_CMD_CHECK) << false << false << -1;
        QTest::newRow("crc mismatch") << -1 << -1 << true << false << -1;
        QTest::newRow("boot loader never appears") << -1 << -1 << false << true << 0;
    }

    void failure_then_success()
    {
        QFETCH(int, noAnswer);
        QFETCH(int, errorCmd);
        QFETCH(bool, badCrc);
        QFETCH(bool, neverBoot);
        QFETCH(int, erases);
        HidSimFaults faults;
        faults.no_answer_cmd = noAnswer;
        faults.error_status_cmd = errorCmd;
        faults.bad_crc = badCrc;
        faults.never_boot = neverBoot;
        hid_sim_set_faults(faults);

        const QByteArray img = pattern_image(0x8000 + 4096 + 17);
        const QByteArray path = write_image("fail.bin", img);
        {
            Recorder rec;
            // Only the case where the boot loader never appears makes the call return -1. Other
            // failures return 0 and are reported through finish(false).
            QCOMPARE(run_job(path), neverBoot ? -1 : 0);
            QCOMPARE(rec.finished(), QList<int>{0});
            QCOMPARE(rec.events().last().kind, Event::Finished);
            QVERIFY(!rec.progress().contains(100));
            // No reboot frame is ever sent after a failure.
            QCOMPARE(hid_sim_iap_count(IAP_CMD_REBOOT), 0);
            if (erases >= 0)
                QCOMPARE(hid_sim_iap_count(IAP_CMD_ERASE), erases);
            QCOMPARE(hid_sim_open_handles(), 0);
        }

        // Same process, device as the failure left it: a second job succeeds.
        hid_sim_set_faults(HidSimFaults());
        if (neverBoot)
            hid_sim_set_mode(HidSimMode::App);
        Recorder rec;
        QCOMPARE(run_job(path), 0);
        verify_flash(img);
        verify_success_order(rec);
    }

    void unplug_then_plug_back_data()
    {
        QTest::addColumn<int>("at");   // write frame the device drops off at: 1, 0 half-way, -1 the last
        QTest::newRow("first write frame") << 1;
        QTest::newRow("middle write frame") << 0;
        QTest::newRow("last write frame") << -1;
    }

    // Unplugged while programming and plugged back in, still in its boot
    // loader with the application half written, the device is brought
    // current by the next job.
    void unplug_then_plug_back()
    {
        QFETCH(int, at);
        // From 0x8000 the image covers four pages, so a whole job sends 20 write frames at five
        // per page.
        const QByteArray img = pattern_image(0x8000 + 3 * 256 + 17);
        const QByteArray path = write_image("unplug.bin", img);
        int total = 0;   // write frames of a whole job
        {
            Recorder rec;
            QCOMPARE(run_job(path), 0);
            QCOMPARE(rec.finished(), QList<int>{1});
            // The first, unfaulted job counts how many write frames a whole job sends.
            total = hid_sim_iap_count(IAP_CMD_WRITE);
        }
        QVERIFY(total >= 3);
        hid_sim_reset();
        hid_sim_set_delay_ms(50);
        HidSimFaults faults;
        // Maps the row to a frame number. 1 stays 1, 0 gives total/2 (10 for 20 frames), and -1
        // gives total.
        faults.unplug_at_write = at > 0 ? at : (at == 0 ? total / 2 : total);
        hid_sim_set_faults(faults);
        {
            Recorder rec;
            // The return value isn't checked. Only the single failed finish, the absent device and
            // the released handles are.
            run_job(path);
            QCOMPARE(rec.finished(), QList<int>{0});
            QCOMPARE(hid_sim_mode(), HidSimMode::Absent);
            QCOMPARE(hid_sim_open_handles(), 0);
        }

        hid_sim_set_faults(HidSimFaults());
        // Plugged back in, still in its boot loader. The application-mode entry point must cope
        // with that.
        hid_sim_set_mode(HidSimMode::Boot);
        Recorder rec;
        QCOMPARE(run_job(path), 0);
        verify_flash(img);
        verify_success_order(rec);
    }

    // read_img_file returns the number of bytes read. Oversize and empty files both give 0.
    void image_size_limits_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("result");
        QTest::newRow("largest") << kHidImageMaxSize << kHidImageMaxSize;
        QTest::newRow("one byte more") << kHidImageMaxSize + 1 << 0;
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("small") << 10 << 10;
    }

    void image_size_limits()
    {
        QFETCH(int, size);
        QFETCH(int, result);
        QByteArray path = write_image("size.bin", QByteArray(size, '\x11'));
        QCOMPARE(read_img_file(path.data()), result);
    }

    void missing_image_file()
    {
        QByteArray path = QFile::encodeName(m_dir.filePath("nope.bin"));
        QCOMPARE(read_img_file(path.data()), 0);
    }

    // 0x8000 bytes leave nothing beyond 0x8000 to program. Each row must be refused with no HID
    // write and the device left in App.
    void refused_images_send_nothing_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("exactly 0x8000") << 0x8000;
        QTest::newRow("tiny") << 100;
        QTest::newRow("too large") << kHidImageMaxSize + 1;
    }

    void refused_images_send_nothing()
    {
        QFETCH(int, size);
        const QByteArray path = write_image("refused.bin", QByteArray(size, '\x22'));
        Recorder rec;
        QCOMPARE(run_job(path), -1);
        QCOMPARE(rec.finished(), QList<int>{0});
        QCOMPARE(rec.events().last().kind, Event::Finished);
        QVERIFY(hid_sim_writes().isEmpty());
        QCOMPARE(hid_sim_mode(), HidSimMode::App);
    }

    // A job started while another runs is refused, and whoever started it
    // still gets its one result; the running job ends with its own.
    void refused_second_job_reports_once_data()
    {
        QTest::addColumn<bool>("boot");
        QTest::newRow("application-mode job") << false;
        QTest::newRow("boot-loader job") << true;
    }

    void refused_second_job_reports_once()
    {
        QFETCH(bool, boot);
        HidSimFaults faults;
        // The check then goes unanswered, so the first job stays busy for its check retries.
        faults.no_answer_cmd = IAP_CMD_CHECK; // keeps the first job busy for its check retries
        hid_sim_set_faults(faults);
        const QByteArray img = pattern_image(0x8000 + 4096);
        const QByteArray first = write_image("first.bin", img);
        const QByteArray second = write_image("second.bin", img);
        Recorder rec;
        // Starts at 1 so that a job that never stored its result fails the comparison with 0.
        std::atomic<int> firstResult{1};
        // run_job blocks, so the first job runs on its own thread.
        std::thread worker([&] { firstResult.store(run_job(first)); });
        // Waits until the first job has sent its check, so it is certainly running when the second
        // starts.
        QTRY_VERIFY_WITH_TIMEOUT(hid_sim_iap_count(IAP_CMD_CHECK) >= 1, 60000);
        QCOMPARE(run_job(second, boot), -1);
        // The refused job has already emitted its own finish(false) when it returns.
        QCOMPARE(rec.finished(), QList<int>{0});
        worker.join();
        QCOMPARE(firstResult.load(), 0);
        // The first job returns 0 yet finishes false after its check retries, giving two failures
        // in all.
        QCOMPARE(rec.finished(), (QList<int>{0, 0}));
        QCOMPARE(hid_sim_open_handles(), 0);
    }

    void largest_image_region()
    {
        // The largest image programs up to 0x1FC000 and stays inside the flash.
        const QByteArray img = pattern_image(kHidImageMaxSize);
        Recorder rec;
        QCOMPARE(run_job(write_image("largest.bin", img)), 0);
        verify_success_order(rec);
        // Only the programmed region, 0x8000 up to kHidImageMaxSize, is compared.
        QCOMPARE(hid_sim_flash(0x8000, kHidImageMaxSize - 0x8000), img.mid(0x8000));
    }

    // While the job of a card or of update runs, no other run (the program's
    // start, a command-line update) empties the download directory.
    void job_keeps_the_download_directory()
    {
        // Points the application directory at the temporary directory, where Upgrade and its lock
        // file live.
        qputenv("BREVANT_APP_DIR", QFile::encodeName(m_dir.path()));
        const QString upgrade = m_dir.filePath("Upgrade");
        const QString lock = m_dir.filePath("Upgrade.lock");
        hid_sim_set_delay_ms(1000);   // the job runs for seconds
        const QByteArray path = write_image("job.bin", pattern_image(0x8000 + 256));
        Recorder rec;
        QVERIFY(hid_upgrade_job_start(QFile::decodeName(path)));
        // Polls until an exclusive lock on the directory can't be taken (the job holds it) or the
        // job has ended. The probe lock is a temporary, released at once if it did get the lock.
        const bool held = QTest::qWaitFor([&] {
            return !UpgradeDirLock(UpgradeDirLock::Exclusive, 0, nullptr, lock).owns() || !hid_upgrade_job_running();
        }, 30000);
        // Both observations are taken before the job is released. The variable is unset before the
        // QVERIFYs, since a failing check returns early and would otherwise leave it set for later
        // tests.
        const bool cleared = upgrade_dir_clear(upgrade, lock);
        const bool running = hid_upgrade_job_running();
        hid_upgrade_job_release();
        qunsetenv("BREVANT_APP_DIR");
        QVERIFY(held);
        QVERIFY(running);
        QVERIFY(!cleared);
        QCOMPARE(rec.finished(), QList<int>{1});
        // Once the job is finished and released, clearing succeeds.
        QVERIFY(upgrade_dir_clear(upgrade, lock));
    }
};

// Runs without a GUI application object.
QTEST_GUILESS_MAIN(TestHidIap)
#include "test_hid_iap.moc"
