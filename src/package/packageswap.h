#pragma once
#include <QString>
#include <functional>

// Moves an unpacked package into place as one step. Every top-level entry
// of newDir replaces the entry of the same name in targetDir: the old one is
// first moved aside into asideDir, then the new one moved in. If any move
// fails, the moves already made are undone in reverse order, so targetDir
// holds either the whole old or the whole new package, never a mix. The
// caller removes asideDir (with the old entries) afterwards. All three
// directories must be on one file system (renames).
//
// rename: the move used for every step (tests inject failures); empty means
// QDir::rename.
using PackageRename = std::function<bool(const QString &from, const QString &to)>;
bool package_swap_in(const QString &newDir, const QString &targetDir, const QString &asideDir,
                     const PackageRename &rename = PackageRename());
