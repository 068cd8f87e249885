/*
 * Splits the two byte streams of a serial transcript into events. ToUnit walks the program's
 * stream with one cursor: it reads HUP frames until a start frame naming kRadioTarget switches it
 * to chip mode. There m_boot steps through the boot-ROM and preloader commands and their two
 * images, then flash-loader packets, until a HUP header, or a size command after a CRC request,
 * turns it back. walk_from_unit derives from the sent events the boot answers the chip owes, then
 * matches the unit's stream against HUP frames, those answers in order, announce bytes and
 * confirmation packets. walk_to_unit must therefore run first.
 */
#include "serialwalk.h"

#include "wire_flashloader.h"
#include "wire_hup.h"

namespace serialwalk {

namespace fl = wire::flashloader;
namespace hup = wire::hup;

namespace {
constexpr uint8_t kHupStart = 0xA1;
constexpr uint8_t kRadioTarget = 0x36;   // AVD boot mode / RTX hand-over
// Speed of every boot-ROM command and of the preloader image; the rate command then sets m_rate
// for the later steps.
constexpr int kBootBaud = 19200;
constexpr size_t kBootCommandBytes = 3;  // 0x01 and the preloader size

// Suffix for every error message, so each failure names its offset.
QString at(size_t offset)
{
    return QStringLiteral(" at byte %1").arg(offset);
}

// The program's stream: a cursor over the line.
class ToUnit
{
public:
    ToUnit(const Line &line, QList<Event> *events) : m_line(line), m_events(events) {}

    // Dispatches on m_chip until the stream is used up; the first failing step stops the walk,
    // leaving the events found so far in *events.
    bool run(QString *error)
    {
        while (m_pos < m_line.bytes.size()) {
            const bool ok = m_chip ? chip(error) : frame(error);
            if (!ok)
                return false;
        }
        return true;
    }

private:
    const uint8_t *here() const { return m_line.bytes.data() + m_pos; }
    size_t left() const { return m_line.bytes.size() - m_pos; }
    // bauds holds one entry per byte, so this is the speed of the byte under the cursor.
    int baud() const { return m_line.bauds[m_pos]; }

    // Offset and speed are taken before the cursor moves, so both name the event's first byte.
    void add(Event::Kind kind, uint8_t cmd, wire::Bytes bytes, size_t size)
    {
        m_events->append(Event{kind, baud(), cmd, std::move(bytes), m_pos});
        m_pos += size;
    }

    bool frame(QString *error)
    {
        hup::Frame f;
        size_t size = 0;
        std::string why;
        if (!hup::read_frame_at(here(), left(), hup::Side::Program, &f, &size, &why)) {
            *error = QStringLiteral("no program HUP frame") + at(m_pos) + ": " + QString::fromStdString(why);
            return false;
        }
        // Only a start frame whose payload is exactly the one byte kRadioTarget hands the line to
        // the chip; any other frame, including one read between two images, leaves chip mode.
        // m_boot resets, so the next chip step expects a preloader size again.
        m_chip = f.cmd == kHupStart && f.payload == wire::Bytes{kRadioTarget};
        m_boot = 0;
        add(Event::HupFrame, f.cmd, f.payload, size);
        return true;
    }

    // Leaves *error untouched on success, which the cut-off checks in case 5 and rate rely on.
    bool expect_baud(int wanted, const char *what, QString *error) const
    {
        if (baud() == wanted)
            return true;
        *error = QStringLiteral("%1 sent at %2 baud, the chip listens at %3").arg(what).arg(baud()).arg(wanted) + at(m_pos);
        return false;
    }

    // Boot-ROM and preloader commands in their order; then packets.
    bool chip(QString *error)
    {
        // m_boot counts the steps of one boot: 0 preloader size and image, 1 end of download, 2
        // start preloader, 3 rate change, 4 baud check, 5 flash-loader size and image, then
        // packets. image, single and rate each advance it by one.
        switch (m_boot) {
        case 0: {   // preloader size (or, between two images, a HUP frame)
            if (left() >= 2 && here()[0] == hup::kProgramHeader0 && here()[1] == hup::kHeader1)
                return frame(error);
            if (here()[0] != fl::kBootSize || left() < kBootCommandBytes) {
                *error = QStringLiteral("no preloader size command") + at(m_pos);
                return false;
            }
            if (!expect_baud(kBootBaud, "preloader size", error))
                return false;
            // Little-endian 16 bits: bytes 01 70 11 give m_size 0x1170 = 4464.
            m_size = wire::le16_at(here() + 1);
            add(Event::BootCommand, fl::kBootSize, wire::Bytes(here(), here() + kBootCommandBytes), kBootCommandBytes);
            return image(kBootBaud, error);
        }
        case 1:
            return single(fl::kBootAck, kBootBaud, "end of download", error);
        case 2:
            return single(fl::kBootSize, kBootBaud, "start preloader", error);
        case 3:
            return rate(error);
        case 4:
            return single(fl::kBootBaudCheck, m_rate, "baud check", error);
        case 5: {
            // left() is tested first, so a short stream finds *error still empty (provided it was
            // empty on entry) and gets the cut-off message; a failing expect_baud has already
            // written its own.
            if (left() < 2 || !expect_baud(m_rate, "flash-loader size", error)) {
                if (error->isEmpty())
                    *error = QStringLiteral("flash-loader size cut off") + at(m_pos);
                return false;
            }
            // Big-endian, unlike the preloader size: bytes 12 34 give m_size 0x1234 = 4660. The
            // event has no command byte, so cmd is 0.
            m_size = size_t(here()[0]) * 256u + here()[1];
            add(Event::BootCommand, 0, wire::Bytes(here(), here() + 2), 2);
            return image(m_rate, error);
        }
        default:
            return packet(error);
        }
    }

    // Takes the next m_size bytes as one image only if enough remain and each went at the wanted
    // speed; a speed change inside fails at that byte's offset.
    bool image(int wanted, QString *error)
    {
        if (left() < m_size) {
            *error = QStringLiteral("image of %1 bytes cut off").arg(m_size) + at(m_pos);
            return false;
        }
        for (size_t i = 0; i < m_size; ++i) {
            if (m_line.bauds[m_pos + i] != wanted) {
                *error = QStringLiteral("image byte at another speed") + at(m_pos + i);
                return false;
            }
        }
        add(Event::BootImage, 0, wire::Bytes(here(), here() + m_size), m_size);
        ++m_boot;
        return true;
    }

    bool single(uint8_t byte, int wanted, const char *what, QString *error)
    {
        // The byte is checked before its speed, so a wrong byte is reported as such even at the
        // wrong speed.
        if (here()[0] != byte) {
            *error = QStringLiteral("%1 (0x%2) expected").arg(what).arg(byte, 2, 16, QLatin1Char('0')) + at(m_pos);
            return false;
        }
        if (!expect_baud(wanted, what, error))
            return false;
        add(Event::BootCommand, byte, wire::Bytes{byte}, 1);
        ++m_boot;
        return true;
    }

    bool rate(QString *error)
    {
        if (left() < size_t(fl::kRateRepeats) || !expect_baud(kBootBaud, "rate change", error)) {
            if (error->isEmpty())
                *error = QStringLiteral("rate change cut off") + at(m_pos);
            return false;
        }
        const uint8_t code = here()[0];
        // A code rate_of_code maps to 0 fails below, so later steps never expect speed 0.
        m_rate = fl::rate_of_code(code);
        if (m_rate == 0 || here()[1] != code || here()[2] != code) {
            *error = QStringLiteral("rate code not sent three times") + at(m_pos);
            return false;
        }
        add(Event::BootCommand, code, wire::Bytes(here(), here() + fl::kRateRepeats), fl::kRateRepeats);
        ++m_boot;
        return true;
    }

    bool packet(QString *error)
    {
        // A HUP header ends the packet run; frame() also clears chip mode unless it is the start
        // frame again.
        if (left() >= 2 && here()[0] == hup::kProgramHeader0 && here()[1] == hup::kHeader1)
            return frame(error);
        // The AVD chip is back in its boot ROM after a CRC confirmation.
        if (here()[0] == fl::kBootSize && !m_events->isEmpty() && m_events->back().kind == Event::Packet
            && m_events->back().cmd == fl::kCrc) {
            // Restarting at step 0 lets the next boot's size, images and rate be read as the first
            // were.
            m_boot = 0;
            return chip(error);
        }
        // The reader gets at most one largest packet's worth of bytes, so the first result
        // concerns the packet at the cursor; anything but PacketOk fails, its result number in the
        // message.
        fl::PacketReader reader(fl::kMaxRequestPayload);
        reader.add(here(), std::min(left(), fl::kMaxRequestPayload + fl::kPacketOverhead));
        const fl::PacketReader::Result r = reader.next();
        if (r != fl::PacketReader::PacketOk) {
            *error = QStringLiteral("no sound flash-loader packet (reader result %1)").arg(int(r)) + at(m_pos);
            return false;
        }
        const wire::Bytes payload = reader.payload();
        // Checked after the packet is found, and only for its first byte, so a garbled packet is
        // reported as unsound rather than as a wrong speed.
        if (!expect_baud(m_rate, "flash-loader packet", error))
            return false;
        // The first payload byte is the primitive, kept as cmd.
        add(Event::Packet, payload[0], payload, payload.size() + fl::kPacketOverhead);
        return true;
    }

    const Line &m_line;
    QList<Event> *m_events;
    size_t m_pos = 0;
    bool m_chip = false;
    // Step within the current boot; read only while m_chip is set.
    int m_boot = 0;
    // Length the last size command announced for the image that follows.
    size_t m_size = 0;
    // Speed chosen by the rate command; steps 4 onward expect it.
    int m_rate = 0;
};

// Answers the boot ROM and preloader give, in order, for one boot.
wire::Bytes boot_answers(uint8_t preloader_xor, uint8_t flashloader_xor)
{
    // Per boot: kBootAck, the preloader image's XOR, kBootReady, kBootBaudOk, then the
    // flash-loader image's XOR.
    return wire::Bytes{fl::kBootAck, preloader_xor, fl::kBootReady, fl::kBootBaudOk, flashloader_xor};
}
}  // namespace

// Events are appended after any already in *events.
bool walk_to_unit(const Line &line, QList<Event> *events, QString *error)
{
    ToUnit walker(line, events);
    return walker.run(error);
}

bool walk_from_unit(const Line &line, const QList<Event> &sent, QList<Event> *events, QString *error)
{
    // What the chip owes, in order: for every boot its announce (optional),
    // its answers with the XOR of each image sent, then one confirmation per
    // request.
    wire::Bytes owed_boot;
    // Image XORs are paired in send order: each second image closes one boot and adds its five
    // owed answers; images A and B owe ack, xor(A), ready, baud ok, xor(B). A lone last image owes
    // nothing.
    QList<uint8_t> images;
    for (const Event &e : sent) {
        if (e.kind == Event::BootImage)
            images.append(wire::xor_of(e.bytes));
        if (images.size() == 2) {
            const wire::Bytes a = boot_answers(images[0], images[1]);
            owed_boot.insert(owed_boot.end(), a.begin(), a.end());
            images.clear();
        }
    }
    // boot indexes the next owed answer, pos the cursor in the unit's stream.
    size_t boot = 0;
    size_t pos = 0;
    const wire::Bytes &b = line.bytes;
    while (pos < b.size()) {
        hup::Frame f;
        size_t size = 0;
        std::string why;
        // Tried in order: a unit HUP frame, the next owed answer, a stray ready byte, a
        // confirmation packet; the order decides when a byte could start more than one.
        if (hup::read_frame_at(b.data() + pos, b.size() - pos, hup::Side::Unit, &f, &size, &why)) {
            events->append(Event{Event::HupFrame, line.bauds[pos], f.cmd, f.payload, pos});
            pos += size;
            continue;
        }
        // Owed answers must come in order; a matching byte out of place falls through to the tests
        // below.
        if (boot < owed_boot.size() && b[pos] == owed_boot[boot]) {
            events->append(Event{Event::BootAnswer, line.bauds[pos], b[pos], wire::Bytes{b[pos]}, pos});
            ++pos;
            ++boot;
            continue;
        }
        if (b[pos] == fl::kBootReady) {   // a boot ROM announcing itself
            // When kBootReady is the next owed answer the test above has taken it; any other is an
            // announce and counts against nothing.
            events->append(Event{Event::BootAnswer, line.bauds[pos], b[pos], wire::Bytes{b[pos]}, pos});
            ++pos;
            continue;
        }
        // Bounded like the program side, with the confirmation's size limit.
        fl::PacketReader reader(fl::kMaxConfirmPayload);
        reader.add(b.data() + pos, std::min(b.size() - pos, fl::kMaxConfirmPayload + fl::kPacketOverhead));
        if (reader.next() != fl::PacketReader::PacketOk) {
            *error = QStringLiteral("byte from the unit fits no frame, boot answer or packet") + at(pos);
            return false;
        }
        events->append(Event{Event::Packet, line.bauds[pos], reader.payload()[0], reader.payload(), pos});
        pos += reader.payload().size() + fl::kPacketOverhead;
    }
    // Each owed answer must have been seen; extra announces or packets make up for none.
    if (boot != owed_boot.size()) {
        *error = QStringLiteral("%1 of %2 boot-ROM answers came").arg(boot).arg(owed_boot.size());
        return false;
    }
    return true;
}

}  // namespace serialwalk
