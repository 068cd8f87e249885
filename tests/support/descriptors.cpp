/*
 * Counts entries of /proc/self/fd whose link target equals the canonical form of path; without
 * that directory nothing is listed and the count is 0.
 */
#include "descriptors.h"

#include <QDir>
#include <QFileInfo>

namespace testsupport {

int openDescriptors(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    const QDir fds("/proc/self/fd");
    for (const QString &fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            ++n;
    }
    return n;
}

}  // namespace testsupport
