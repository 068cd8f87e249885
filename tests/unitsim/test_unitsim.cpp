/*
 * Tests the unit simulator at three levels. First, parsing a unit's item string into a UnitConfig.
 * Second, feeding bytes straight to a UnitModel and reading what it would send back. Third,
 * running a UnitSimulator whose units sit behind pseudo-terminals that ProgramSide opens like a
 * serial port. The model tests check that a request is answered only when both sides agree on
 * speed and 8N1 framing, and that configured faults silence, corrupt or unplug the unit. The last
 * group runs the built command-line tool as a child process and drives it through its arguments,
 * standard input and SIGTERM.
 */
#include <QtTest>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "unit_config.h"
#include "protocol_registry.h"
#include "unit_model.h"
#include "unit_simulator.h"

namespace {

// This is the bound of every blocking wait and poll below, so a stuck simulator fails the test
// instead of blocking it.
constexpr int kHangGuardMs = 30000;  // only against a hang, never a timing check
// The identify request the program sends is 6 bytes long, and the byte counts in the unplug and
// line-statistics tests rely on that length.
const QByteArray kIdentifyRequest = QByteArray::fromHex("BBDDB10000D7");

// Parses a test's item string and aborts the whole run on failure, because every caller passes
// items it expects to be valid.
unitsim::UnitConfig unit(const std::string &items)
{
    unitsim::UnitConfig config;
    std::string error;
    if (!unitsim::parse_unit_items(items, &config, &error))
        qFatal("bad unit items %s: %s", items.c_str(), error.c_str());
    return config;
}

std::vector<uint8_t> bytes(const QByteArray &a)
{
    return std::vector<uint8_t>(a.begin(), a.end());
}

QByteArray qbytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<int>(v.size()));
}

// The expected answer frame: AA DD B1 4D 00, payload, XOR checksum.
QByteArray answer_frame(const unitsim::UnitConfig &config)
{
    // XOR runs over every header and payload byte, then the result is appended. With the 77-byte
    // payload checked in identity_payload_layout, a frame is 5 + 77 + 1 = 83 bytes, the count
    // model_unplugs_after_bytes expects.
    QByteArray frame = QByteArray::fromHex("AADDB14D00") + qbytes(config.identity.id_payload());
    char sum = 0;
    for (char c : frame)
        sum = static_cast<char>(sum ^ c);
    return frame + sum;
}

// Only the speed is set; every other field, including eight_n_one, keeps its default.
unitsim::LineSettings line(int baud)
{
    unitsim::LineSettings l;
    l.baud = baud;
    return l;
}

// The program's end of a pseudo-terminal, opened the way a serial port is.
class ProgramSide
{
public:
    explicit ProgramSide(const std::string &path)
    {
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_NONBLOCK
        // makes read return at once, which is why receive waits with poll. m_fd stays negative on
        // failure, which ok() reports.
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~ProgramSide()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    bool set_line(speed_t speed, bool eight_n_one = true)
    {
        struct termios tio;
        if (tcgetattr(m_fd, &tio) != 0)
            return false;
        // cfmakeraw turns off echo and line processing and selects 8 data bits without parity.
        // When eight_n_one is false, PARENB is then added so the simulated unit sees a
        // parity-framed line.
        cfmakeraw(&tio);
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        if (!eight_n_one)
            tio.c_cflag |= PARENB;
        return tcsetattr(m_fd, TCSANOW, &tio) == 0;
    }

    bool send(const QByteArray &data)
    {
        // A short write counts as failure, the same as an error.
        return ::write(m_fd, data.constData(), static_cast<size_t>(data.size())) == data.size();
    }

    // Reads until want bytes came or nothing more arrives within idle_ms.
    QByteArray receive(int want, int idle_ms)
    {
        QByteArray got;
        // Each pass reads whatever is waiting, up to 256 bytes, so got can end up longer than want
        // if more arrives in one read. A poll timeout, an error or end of file ends the loop with
        // what was collected.
        while (got.size() < want) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, idle_ms) <= 0)
                break;
            char buf[256];
            const ssize_t n = ::read(m_fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<int>(n));
        }
        return got;
    }

private:
    int m_fd = -1;
};

int frames_in(unitsim::UnitSimulator &sim, int index)
{
    // Counts the frames the unit logged under 0xB1, read through with_unit rather than by touching
    // the model directly.
    return sim.with_unit(index, [](unitsim::UnitModel &u) { return static_cast<int>(u.frames_in(0xB1).size()); });
}

QString tool_path()
{
    // BREVANT_BUILD_DIR is a string macro joined to the literal at compile time, so the tool is
    // run from the build tree.
    return QStringLiteral(BREVANT_BUILD_DIR "/brevantse-unitsim");
}

} // namespace

class TestUnitSim : public QObject
{
    Q_OBJECT

private slots:
    void spec_parsing_data()
    {
        QTest::addColumn<QString>("items");
        QTest::addColumn<bool>("ok");
        QTest::newRow("defaults") << "" << true;
        QTest::newRow("all keys") << "type=k3720-PU,mcu=v1,hd=H2,avd=v3,sn=hex:0102030405060708090a0b,role=1,rtx=1,baud=19200" << true;
        QTest::newRow("faults") << "fault=silent,fault=bad-checksum,unplug-after=12" << true;
        QTest::newRow("handler option") << "country=0x12" << true;
        // mcu gets 17 characters for its 16-byte field, sn gets 12 for 11 bytes, and role 256 does
        // not fit the single byte it occupies in the payload.
        QTest::newRow("text too long") << "mcu=12345678901234567" << false;
        QTest::newRow("sn too long") << "sn=123456789012" << false;
        QTest::newRow("sn bad hex") << "sn=hex:zz" << false;
        QTest::newRow("role out of range") << "role=256" << false;
        QTest::newRow("no value") << "type" << false;
        QTest::newRow("unknown fault") << "fault=melt" << false;
    }

    void spec_parsing()
    {
        QFETCH(QString, items);
        QFETCH(bool, ok);
        unitsim::UnitConfig config;
        std::string error;
        QCOMPARE(unitsim::parse_unit_items(items.toStdString(), &config, &error), ok);
        // The error text must be set exactly when parsing fails and stay empty when it succeeds.
        QCOMPARE(error.empty(), ok);
    }

    void identity_payload_layout()
    {
        // hd is exactly 16 characters, so its field has no padding, unlike the shorter fields
        // checked below.
        const unitsim::UnitConfig c = unit("type=k3720-PU,mcu=v1.2,hd=H0123456789ABCDE,avd=v3,sn=hex:0102030405060708090a0b,role=1,rtx=9");
        const QByteArray p = qbytes(c.identity.id_payload());
        // The layout is four 16-byte text fields at 0, 16, 32 and 48, the 11-byte serial at 64,
        // then role at 75 and rtx at 76, for 77 bytes.
        QCOMPARE(p.size(), 77);
        QCOMPARE(p.mid(0, 16), QByteArray("k3720-PU").leftJustified(16, '\0'));
        QCOMPARE(p.mid(16, 16), QByteArray("v1.2").leftJustified(16, '\0'));
        QCOMPARE(p.mid(32, 16), QByteArray("H0123456789ABCDE"));
        QCOMPARE(p.mid(48, 16), QByteArray("v3").leftJustified(16, '\0'));
        QCOMPARE(p.mid(64, 11), QByteArray::fromHex("0102030405060708090a0b"));
        QCOMPARE(int(p.at(75)), 1);
        QCOMPARE(int(p.at(76)), 9);
    }

    void model_answers_by_line_speed_data()
    {
        QTest::addColumn<QString>("items");
        QTest::addColumn<int>("baud");
        QTest::addColumn<bool>("framed");   // 8N1 on the program's side
        QTest::addColumn<QString>("expect"); // "answer", "none", "corrupt"
        QTest::newRow("115200 answers") << "" << 115200 << true << "answer";
        QTest::newRow("19200 is garbage") << "" << 19200 << true << "none";
        QTest::newRow("parity is garbage") << "" << 115200 << false << "none";
        QTest::newRow("unit at 19200") << "baud=19200" << 19200 << true << "answer";
        QTest::newRow("silent") << "fault=silent" << 115200 << true << "none";
        QTest::newRow("bad checksum") << "fault=bad-checksum" << 115200 << true << "corrupt";
    }

    void model_answers_by_line_speed()
    {
        QFETCH(QString, items);
        QFETCH(int, baud);
        QFETCH(bool, framed);
        QFETCH(QString, expect);
        const unitsim::UnitConfig config = unit(items.toStdString());
        unitsim::UnitModel model(config);
        unitsim::install_protocols(model);
        unitsim::LineSettings l = line(baud);
        // With false the unit sees a parity-framed line, which is the mismatch in the "parity is
        // garbage" row.
        l.eight_n_one = framed;
        // Split over two reads: the unit keeps its parser state between them.
        model.receive(bytes(kIdentifyRequest.left(2)), l);
        model.receive(bytes(kIdentifyRequest.mid(2)), l);
        const QByteArray out = qbytes(model.take_output());
        const QByteArray good = answer_frame(config);
        if (expect == "answer")
            QCOMPARE(out, good);
        else if (expect == "none")
            QVERIFY(out.isEmpty());
        else {
            // bad-checksum keeps the length and every byte but the last, and that last byte must
            // differ from the correct XOR.
            QCOMPARE(out.size(), good.size());
            QCOMPARE(out.left(good.size() - 1), good.left(good.size() - 1));
            QVERIFY(out.back() != good.back());
        }
        const auto seen = model.frames_in(0xB1);
        QCOMPARE(int(seen.size()), 1);
        QCOMPARE(seen.front().baud, baud);
        // Each request is logged once whatever happened to it. accepted is false only for the
        // speed and parity mismatches; the silent unit accepts the frame and simply sends nothing.
        QCOMPARE(seen.front().accepted, expect != "none" || items == "fault=silent");
    }

    void model_unplugs_after_bytes()
    {
        unitsim::UnitModel model(unit("unplug-after=9"));
        unitsim::install_protocols(model);
        // The first request (6 bytes) is answered; the unit drops off at byte 9.
        model.receive(bytes(kIdentifyRequest + kIdentifyRequest), line(115200));
        QCOMPARE(qbytes(model.take_output()).size(), 83);
        QVERIFY(model.unplug_requested());
        // Once unplug is requested, later input yields no output and no newly logged frame.
        model.receive(bytes(kIdentifyRequest), line(115200));
        QVERIFY(model.take_output().empty());
        QCOMPARE(int(model.frames_in(0xB1).size()), 1);
    }

    void pty_unit_answers_only_at_115200()
    {
        unitsim::UnitSimulator sim;
        std::string error;
        const unitsim::UnitConfig config = unit("type=k3720pro-PU,role=1,rtx=1");
        QCOMPARE(sim.add_unit(config, &error), 0);
        QVERIFY2(sim.start(&error), error.c_str());
        ProgramSide port(sim.device_path(0));
        QVERIFY(port.ok());

        // This first request is sent at 19200 and must not be answered. Waiting until it is logged
        // makes sure it was consumed before the speed changes.
        QVERIFY(port.set_line(B19200));
        QVERIFY(port.send(kIdentifyRequest));
        QVERIFY(sim.wait_for(0, [](const unitsim::UnitModel &u) { return u.frames_in(0xB1).size() == 1; }, kHangGuardMs));

        QVERIFY(port.set_line(B115200));
        QVERIFY(port.send(kIdentifyRequest));
        const QByteArray expected = answer_frame(config);
        // Whatever arrives is the answer to the second request only.
        QCOMPARE(port.receive(expected.size(), kHangGuardMs), expected);

        // Both requests are logged in order with the speed the program set, and only the second is
        // accepted.
        const auto seen = sim.with_unit(0, [](unitsim::UnitModel &u) { return u.frames_in(0xB1); });
        QCOMPARE(int(seen.size()), 2);
        QCOMPARE(seen[0].baud, 19200);
        QVERIFY(!seen[0].accepted);
        QCOMPARE(seen[1].baud, 115200);
        QVERIFY(seen[1].accepted);
        sim.stop();
    }

    // Paced or not, the unit answers the same bytes, and the line statistics
    // count every byte at the speed the program set; a frame at the wrong
    // speed is lost on a paced line too.
    void line_stats_count_bytes_at_the_speed_in_force_data()
    {
        QTest::addColumn<bool>("paced");
        QTest::addColumn<bool>("wrong_speed_first");
        QTest::newRow("unpaced") << false << false;
        QTest::newRow("paced") << true << false;
        QTest::newRow("paced, one frame at 19200 first") << true << true;
    }
    void line_stats_count_bytes_at_the_speed_in_force()
    {
        QFETCH(bool, paced);
        QFETCH(bool, wrong_speed_first);
        unitsim::UnitSimulator sim;
        std::string error;
        const unitsim::UnitConfig config = unit("type=k3720-BS,sn=BS000000001");
        QCOMPARE(sim.add_unit(config, &error), 0);
        sim.set_paced(paced);
        QVERIFY2(sim.start(&error), error.c_str());
        ProgramSide port(sim.device_path(0));
        QVERIFY(port.ok());
        double expected_seconds = 0;
        if (wrong_speed_first) {
            QVERIFY(port.set_line(B19200));
            QVERIFY(port.send(kIdentifyRequest));
            QVERIFY(sim.wait_for(0, [](const unitsim::UnitModel &u) { return u.frames_in(0xB1).size() == 1; },
                                 kHangGuardMs));
            // 8N1 takes ten bit times per byte (start, 8 data, stop), so 6 bytes at 19200 add 60 /
            // 19200 = 0.003125 s.
            expected_seconds += kIdentifyRequest.size() * 10.0 / 19200;
        }
        QVERIFY(port.set_line(B115200));
        QVERIFY(port.send(kIdentifyRequest));
        const QByteArray expected = answer_frame(config);
        QCOMPARE(port.receive(expected.size(), kHangGuardMs), expected);
        // Request and answer at 115200 add (6 + 83) * 10 / 115200 ≈ 0.0077257 s to any 19200 share
        // above.
        expected_seconds += (kIdentifyRequest.size() + expected.size()) * 10.0 / 115200;

        const unitsim::LineStats stats = sim.line_stats(0);
        // The garbled request still counts as bytes in, giving 12 with the 19200 frame first and 6
        // without. Bytes out are only the one answer.
        QCOMPARE(stats.bytes_in, long(kIdentifyRequest.size() * (wrong_speed_first ? 2 : 1)));
        QCOMPARE(stats.bytes_out, long(expected.size()));
        // The tolerance covers only floating-point rounding, so line time must follow from byte
        // counts and speed, paced or not, rather than from a clock.
        QVERIFY2(qAbs(stats.line_seconds - expected_seconds) < 1e-9, qPrintable(QString::number(stats.line_seconds)));
        QCOMPARE(stats.chip_seconds, 0.0);
        QCOMPARE(frames_in(sim, 0), wrong_speed_first ? 2 : 1);
        sim.stop();
    }

    void two_units_are_independent()
    {
        unitsim::UnitSimulator sim;
        std::string error;
        const unitsim::UnitConfig a = unit("type=k3720-BS,sn=AAAAAAAAAAA");
        const unitsim::UnitConfig b = unit("type=k3720-PU,sn=BBBBBBBBBBB");
        QCOMPARE(sim.add_unit(a, &error), 0);
        QCOMPARE(sim.add_unit(b, &error), 1);
        QVERIFY(sim.device_path(0) != sim.device_path(1));
        QVERIFY(sim.start(&error));
        ProgramSide pa(sim.device_path(0)), pb(sim.device_path(1));
        QVERIFY(pa.ok() && pb.ok() && pa.set_line(B115200) && pb.set_line(B115200));
        // B is written before A but A is read first, so each answer must come from its own unit's
        // terminal whatever the order.
        QVERIFY(pb.send(kIdentifyRequest));
        QVERIFY(pa.send(kIdentifyRequest));
        QCOMPARE(pa.receive(answer_frame(a).size(), kHangGuardMs), answer_frame(a));
        QCOMPARE(pb.receive(answer_frame(b).size(), kHangGuardMs), answer_frame(b));
    }

    void unplug_removes_the_device()
    {
        unitsim::UnitSimulator sim;
        std::string error;
        // Unit 0 unplugs itself through its fault, while unit 1 has none and is unplugged through
        // the simulator below, covering both ways a device disappears.
        QCOMPARE(sim.add_unit(unit("unplug-after=6"), &error), 0);
        QCOMPARE(sim.add_unit(unit(""), &error), 1);
        QVERIFY(sim.start(&error));
        const QString first = QString::fromStdString(sim.device_path(0));
        const QString second = QString::fromStdString(sim.device_path(1));
        QVERIFY(QFileInfo::exists(first));
        {
            ProgramSide port(sim.device_path(0));
            QVERIFY(port.ok() && port.set_line(B115200));
            QVERIFY(port.send(kIdentifyRequest));
            QVERIFY(sim.wait_for(0, [](const unitsim::UnitModel &u) { return u.unplug_requested(); }, kHangGuardMs));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!sim.is_plugged(0), kHangGuardMs);
        // Unplugging removes the terminal's path from the file system, not only the unit's state.
        QVERIFY(!QFileInfo::exists(first));
        sim.unplug(1);
        QTRY_VERIFY_WITH_TIMEOUT(!sim.is_plugged(1), kHangGuardMs);
        QVERIFY(!QFileInfo::exists(second));
        QCOMPARE(frames_in(sim, 0), 0);  // dropped off before the request was complete
    }

    // The same unit plugged back in after an unplug, its fault switched off:
    // a new terminal, and it answers as before.
    void plugged_back_unit_answers_again()
    {
        unitsim::UnitSimulator sim;
        std::string error;
        const unitsim::UnitConfig config = unit("type=k3720-BS,sn=BS000000001,unplug-after=6");
        QCOMPARE(sim.add_unit(config, &error), 0);
        QVERIFY(sim.start(&error));
        QVERIFY(!sim.plug_back(0, &error));   // still plugged
        {
            ProgramSide port(sim.device_path(0));
            QVERIFY(port.ok() && port.set_line(B115200));
            QVERIFY(port.send(kIdentifyRequest));
            QVERIFY(sim.wait_for(0, [](const unitsim::UnitModel &u) { return u.unplug_requested(); }, kHangGuardMs));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!sim.is_plugged(0), kHangGuardMs);
        // Faults are cleared before plug_back, so the unit returns without its unplug-after=6
        // limit.
        sim.clear_faults(0);
        QVERIFY2(sim.plug_back(0, &error), error.c_str());
        QVERIFY(sim.is_plugged(0));
        // device_path(0) is read again after plug_back, since the unit now has a new terminal.
        QVERIFY(QFileInfo::exists(QString::fromStdString(sim.device_path(0))));
        ProgramSide port(sim.device_path(0));
        QVERIFY(port.ok() && port.set_line(B115200));
        QVERIFY(port.send(kIdentifyRequest));
        QCOMPARE(port.receive(answer_frame(config).size(), kHangGuardMs), answer_frame(config));
        // The request cut short by the unplug is not counted, so only the one sent after plugging
        // back is.
        QCOMPARE(frames_in(sim, 0), 1);
    }

    void program_prints_paths_and_stops_on_sigterm()
    {
        const QString paths_file = QDir::temp().filePath("unitsim-paths.txt");
        // Removing a leftover file first keeps the wait below from succeeding on an earlier run's
        // paths.
        QFile::remove(paths_file);
        QProcess sim;
        sim.start(tool_path(), {"--unit", "type=k3720-BS", "--unit", "type=k3720-PU,role=1", "--paths-file", paths_file});
        QVERIFY(sim.waitForStarted(kHangGuardMs));
        // The paths go to stdout first, then to the file.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(paths_file).size() > 0, kHangGuardMs);
        QFile f(paths_file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The file holds one path per line in unit order; removeAll drops the empty entry left by
        // a trailing newline.
        QStringList paths = QString::fromLocal8Bit(f.readAll()).split('\n');
        paths.removeAll(QString());
        QCOMPARE(paths.size(), 2);

        // paths.at(1) belongs to the second unit, the role=1 one, whose answer frame is built from
        // the same items below.
        ProgramSide port(paths.at(1).toStdString());
        QVERIFY(port.ok() && port.set_line(B115200));
        QVERIFY(port.send(kIdentifyRequest));
        const QByteArray expected = answer_frame(unit("type=k3720-PU,role=1"));
        QCOMPARE(port.receive(expected.size(), kHangGuardMs), expected);

        sim.terminate();  // SIGTERM
        QVERIFY(sim.waitForFinished(kHangGuardMs));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
        // After SIGTERM the first unit's terminal path is gone too, though only the second was
        // used.
        QVERIFY(!QFileInfo::exists(paths.at(0)));
    }

    // --control and --link-dir: the unit is unplugged and plugged back while
    // the simulator runs, its link names it on each terminal and only while
    // it is plugged in, and the end of standard input stops the program.
    void program_control_plugs_units_behind_their_link()
    {
        QTemporaryDir links(QStringLiteral("/tmp/bvl-XXXXXX"));
        QVERIFY(links.isValid());
        const QString link = links.path() + "/unit0";
        const QString items = "type=k3720-BS,sn=BS000000001";
        QProcess sim;
        sim.start(tool_path(), {"--control", "--link-dir", links.path(), "--unit", items});
        QVERIFY(sim.waitForStarted(kHangGuardMs));
        // Writes the command, if any, as one line and returns the next reply line trimmed. An
        // empty command only reads, which picks up the line printed at start-up. If no full line
        // arrives within the guard, it returns an empty string so the comparisons fail rather than
        // hang.
        const auto answer = [&sim](const QByteArray &command) {
            if (!command.isEmpty())
                sim.write(command + '\n');
            while (!sim.canReadLine()) {
                if (!sim.waitForReadyRead(kHangGuardMs))
                    return QString();
            }
            return QString::fromLocal8Bit(sim.readLine()).trimmed();
        };
        // The start-up line carries the terminal path after ": ", and section keeps that part.
        const QString first = answer(QByteArray()).section(": ", 1);
        QVERIFY(first.startsWith("/dev/"));
        QCOMPARE(QFileInfo(link).symLinkTarget(), first);
        const QByteArray expected = answer_frame(unit(items.toStdString()));
        {
            ProgramSide port(link.toStdString());
            QVERIFY(port.ok() && port.set_line(B115200));
            QVERIFY(port.send(kIdentifyRequest));
            QCOMPARE(port.receive(expected.size(), kHangGuardMs), expected);
        }
        QCOMPARE(answer("unplug 0"), QString("unplugged 0"));
        // exists follows the link, so both checks are needed: no reachable target and no dangling
        // link left behind.
        QVERIFY(!QFileInfo::exists(link));
        QVERIFY(!QFileInfo(link).isSymLink());
        const QString plugged = answer("plug 0");
        // The plug reply names the link's new target, and the link must already point there when
        // the reply arrives.
        QCOMPARE(plugged, QString("plugged 0: ") + QFileInfo(link).symLinkTarget());
        {
            ProgramSide port(link.toStdString());
            QVERIFY(port.ok() && port.set_line(B115200));
            QVERIFY(port.send(kIdentifyRequest));
            QCOMPARE(port.receive(expected.size(), kHangGuardMs), expected);
        }
        // Plugging an already plugged unit and an unknown command both get an error line, and the
        // program keeps reading commands.
        QVERIFY(answer("plug 0").startsWith("error "));
        QVERIFY(answer("spin 0").startsWith("error "));
        // End of standard input ends the program in --control mode, and the link must be gone
        // afterwards.
        sim.closeWriteChannel();
        QVERIFY(sim.waitForFinished(kHangGuardMs));
        QCOMPARE(sim.exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    void program_stops_on_stdin_eof_only_when_asked()
    {
        QProcess sim;
        // An empty --unit item string gives a unit with all defaults.
        sim.start(tool_path(), {"--unit", "", "--exit-on-stdin-eof"});
        QVERIFY(sim.waitForStarted(kHangGuardMs));
        QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), kHangGuardMs);
        // The first stdout line names unit 0's terminal; reading it before closing stdin shows the
        // program is serving.
        QVERIFY(sim.readLine().startsWith("unit 0: /dev/"));
        sim.closeWriteChannel();
        QVERIFY(sim.waitForFinished(kHangGuardMs));
        QCOMPARE(sim.exitCode(), 0);

        QProcess stays;
        stays.start(tool_path(), {"--unit", ""});
        QVERIFY(stays.waitForStarted(kHangGuardMs));
        QTRY_VERIFY_WITH_TIMEOUT(stays.canReadLine(), kHangGuardMs);
        stays.closeWriteChannel();
        // Still serving: its device answers after stdin closed.
        const QString path = QString::fromLocal8Bit(stays.readLine()).section(": ", 1).trimmed();
        ProgramSide port(path.toStdString());
        QVERIFY(port.ok() && port.set_line(B115200));
        QVERIFY(port.send(kIdentifyRequest));
        QCOMPARE(port.receive(answer_frame(unit("")).size(), kHangGuardMs), answer_frame(unit("")));
        QCOMPARE(stays.state(), QProcess::Running);
        stays.terminate();
        QVERIFY(stays.waitForFinished(kHangGuardMs));
        QCOMPARE(stays.exitCode(), 0);
    }

    void program_usage_and_bad_arguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: brevantse-unitsim";
        QTest::newRow("no unit") << QStringList{} << 2 << "no --unit";
        // A non-numeric role must be rejected, and the message must name the key.
        QTest::newRow("bad items") << QStringList{"--unit", "role=x"} << 2 << "role";
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << "unknown";
    }

    void program_usage_and_bad_arguments()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, text);
        QProcess sim;
        sim.start(tool_path(), args);
        QVERIFY(sim.waitForFinished(kHangGuardMs));
        QCOMPARE(sim.exitCode(), code);
        // The text may come on either stream, so both are searched together.
        QVERIFY(QString::fromLocal8Bit(sim.readAllStandardOutput() + sim.readAllStandardError()).contains(text));
    }
};

QTEST_GUILESS_MAIN(TestUnitSim)
#include "test_unitsim.moc"
