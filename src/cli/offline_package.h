#pragma once
// update --package / upgrade --package: a package archive from a file instead
// of the update server, for sites without network access.
#include <QString>

namespace cli_engine {

// Unpacks archive into the download directory (Upgrade/ of the application
// directory) the way a downloaded package is unpacked: the same entry checks
// before anything is written, the same staging and all-or-nothing swap, the
// directory held shared as an update client holds it. False with *error set
// when the file is missing or does not unpack; the directory is then as it
// was.
bool install_offline_package(const QString &archive, QString *error);

}  // namespace cli_engine
