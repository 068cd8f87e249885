#pragma once
// Descriptors this process holds open, for the tests that check a port or a
// lock file is closed again (Linux: /proc/self/fd; elsewhere always 0).
#include <QString>

namespace testsupport {

// Number of this process's descriptors open on path.
int openDescriptors(const QString &path);

}  // namespace testsupport
