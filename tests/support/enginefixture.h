#pragma once
// Helpers of the upgrade-engine tests: a package tree under a temporary
// application directory, deterministic image contents, and the shared test
// helpers (log capture, simulated unit, signal recorder, descriptor count)
// under the names these tests use.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "support/descriptors.h"
#include "support/enginerecorder.h"
#include "support/logcapture.h"
#include "support/simunit.h"

namespace enginetest {

using testsupport::EngineRecorder;
using testsupport::LogCapture;
using testsupport::openDescriptors;
using testsupport::SimUnit;

// Deterministic image contents.
QByteArray pattern(int size, int seed);

// Upgrade/Upgrade_pack/<role dir>/<hd>/MCU under a temporary application
// directory that BREVANT_APP_DIR points to.
class Package
{
public:
    explicit Package(const QString &hd = "H001", int role = 0);
    QString mcuDir() const { return m_mcu; }
    QString write(const QString &name, const QByteArray &content) const;
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QString m_mcu;
};

}  // namespace enginetest
