#include "support/enginefixture.h"

namespace enginetest {

// Reproducible bytes: a linear congruential generator seeded from seed + 1, so seed 0 does not
// start from zero, and each byte is the top byte of the state.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, 0);
    quint32 x = 0x9E3779B9u * static_cast<quint32>(seed + 1);
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<char>(x >> 24);
    }
    return b;
}

// Builds the MCU folder of a package inside a temporary directory and points BREVANT_APP_DIR at
// that directory.
Package::Package(const QString &hd, int role)
{
    // Role 0 gives the master folder; any other value gives the slave folder.
    const QString roleDir = role == 0 ? "MASTER_HEADSET" : "SLAVE_HEADSET";
    m_mcu = m_dir.path() + "/Upgrade/Upgrade_pack/" + roleDir + "/" + hd + "/MCU";
    QDir().mkpath(m_mcu);
    qputenv("BREVANT_APP_DIR", m_dir.path().toLocal8Bit());
}

QString Package::write(const QString &name, const QByteArray &content) const
{
    const QString path = m_mcu + "/" + name;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
    return path;
}

}  // namespace enginetest
