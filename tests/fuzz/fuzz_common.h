#pragma once
// Helpers shared by the fuzz targets.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// The parsers log every refusal; at tens of thousands of inputs a second
// that output would be the run. Messages are dropped.
inline void quiet_handler(QtMsgType, const QMessageLogContext &, const QString &) {}

inline void silence_logs()
{
    qInstallMessageHandler(quiet_handler);
}

// A broken promise of the code under test: reported as a crash with a reason.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

// Reads the input front to back.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    size_t left() const { return m_size - m_pos; }
    uint8_t byte()
    {
        return m_pos < m_size ? m_data[m_pos++] : 0;
    }
    uint16_t u16()
    {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }
    // Up to n bytes (fewer at the end).
    QByteArray bytes(size_t n)
    {
        const size_t take = n < left() ? n : left();
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), static_cast<int>(take));
        m_pos += take;
        return out;
    }
    QByteArray rest() { return bytes(left()); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A private application directory (BREVANT_APP_DIR) under TMPDIR, made once.
inline QString app_dir()
{
    static QString dir = [] {
        QByteArray tmpl = QDir::tempPath().toLocal8Bit() + "/brevant-fuzz-XXXXXX";
        const char *made = mkdtemp(tmpl.data());
        const QString path = made ? QString::fromLocal8Bit(made) : QDir::tempPath();
        qputenv("BREVANT_APP_DIR", QFile::encodeName(path));
        return path;
    }();
    return dir;
}

} // namespace fuzz
