#pragma once
#include <QByteArray>
#include <QMap>
#include <QVector>
#include <cstdint>

// Builds Intel-HEX / SPIHEX text for the tests: data records with a type 4
// record whenever the upper address word changes, LF line ends.
namespace imagetext {

inline uint8_t patternByte(uint32_t addr)
{
    return static_cast<uint8_t>((addr * 7u) ^ (addr >> 8) ^ (addr >> 16));
}

inline QByteArray pattern(uint32_t addr, int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>(patternByte(addr + static_cast<uint32_t>(i)));
    return out;
}

inline QByteArray record(uint8_t type, uint16_t addr, const QByteArray &data)
{
    QByteArray bytes;
    bytes.append(static_cast<char>(data.size()));
    bytes.append(static_cast<char>(addr >> 8));
    bytes.append(static_cast<char>(addr & 0xFF));
    bytes.append(static_cast<char>(type));
    bytes.append(data);
    unsigned int sum = 0;
    for (char c : bytes)
        sum += static_cast<uint8_t>(c);
    bytes.append(static_cast<char>((0x100u - (sum & 0xFFu)) & 0xFFu));
    return ":" + bytes.toHex().toUpper() + "\n";
}

inline QByteArray extLinear(uint16_t upper)
{
    QByteArray d;
    d.append(static_cast<char>(upper >> 8));
    d.append(static_cast<char>(upper & 0xFF));
    return record(4, 0, d);
}

inline QByteArray endOfFile()
{
    return record(1, 0, QByteArray());
}

struct Chunk {
    uint32_t addr;
    int size;
};

// Data records of recLen bytes (the last one of a chunk may be shorter), the
// content being pattern(addr). alwaysExt: a type 4 record before the first
// data record even for the upper word 0.
class Writer
{
public:
    explicit Writer(bool alwaysExt = true) : m_haveUpper(!alwaysExt) {}

    Writer &data(uint32_t addr, const QByteArray &bytes)
    {
        const auto upper = static_cast<uint16_t>(addr >> 16);
        if (!m_haveUpper || upper != m_upper)
            m_text += extLinear(upper);
        m_haveUpper = true;
        m_upper = upper;
        m_text += record(0, static_cast<uint16_t>(addr & 0xFFFF), bytes);
        for (int i = 0; i < bytes.size(); ++i)
            m_flash[addr + static_cast<uint32_t>(i)] = static_cast<uint8_t>(bytes[i]);
        return *this;
    }
    Writer &chunk(uint32_t addr, int size, int recLen = 16)
    {
        for (int off = 0; off < size; off += recLen)
            data(addr + static_cast<uint32_t>(off), pattern(addr + static_cast<uint32_t>(off), qMin(recLen, size - off)));
        return *this;
    }
    Writer &raw(const QByteArray &text)
    {
        m_text += text;
        return *this;
    }
    QByteArray text() const { return m_text + endOfFile(); }
    QByteArray textWithoutEnd() const { return m_text; }

    // Flash content after programming: written bytes, 0xFF elsewhere.
    QByteArray flash(uint32_t addr, uint32_t len) const
    {
        QByteArray out(static_cast<int>(len), '\xFF');
        for (uint32_t i = 0; i < len; ++i) {
            auto it = m_flash.constFind(addr + i);
            if (it != m_flash.constEnd())
                out[static_cast<int>(i)] = static_cast<char>(it.value());
        }
        return out;
    }

private:
    QByteArray m_text;
    bool m_haveUpper;
    uint16_t m_upper = 0;
    QMap<uint32_t, uint8_t> m_flash;
};

} // namespace imagetext
