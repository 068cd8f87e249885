#pragma once
#include <QString>
#include <functional>

// Moves an unpacked package into place as one step. Every top-level entry
// of newDir replaces the entry of the same name in targetDir: the old one is
// first moved aside into asideDir, then the new one moved in. If any move
// fails, the moves already made are undone in reverse order, so targetDir
// holds either the whole old or the whole new package, never a mix. All
// three directories must be on one file system (renames).
//
// Survives a crash at any point, together with package_swap_recover():
// 1. the finished-package mark of each entry (the archive <entry>.zip in
//    targetDir) is removed first, so no reader takes a tree in the middle of
//    a swap for a finished package;
// 2. the staged files are synced to disk;
// 3. a plan (newDir, targetDir, the entries) is written into asideDir;
// 4. the moves, two per entry (aside, in);
// 5. a done mark is written into asideDir.
// The caller removes asideDir once the swap returned true. After a failed
// undo asideDir keeps the only copy of old entries: it must not be removed
// then (package_swap_keeps_old_entries tells).
//
// rename: the move used for every step (tests inject failures); empty means
// QDir::rename. stopAfter: a seam for tests that simulates a crash: called
// after each step above (each move counts as one) with its 1-based number;
// when it returns true the swap stops there as if the process had died, with
// no undo and no cleanup.
using PackageRename = std::function<bool(const QString &from, const QString &to)>;
using PackageSwapStop = std::function<bool(int step)>;
// Gives the owner write access to dir and every directory below it: an
// archive whose directories unpack read-only must still be replaceable and
// removable, or every swap would leave a copy behind.
void package_tree_make_writable(const QString &dir);

bool package_swap_in(const QString &newDir, const QString &targetDir, const QString &asideDir,
                     const PackageRename &rename = PackageRename(),
                     const PackageSwapStop &stopAfter = PackageSwapStop());

enum EM_PACKAGE_RECOVERY_t {
    PackageRecoveryNone = 0,       // no plan: no move was ever made
    PackageRecoveryFinished = 1,   // the swap had ended; the old entries may go
    PackageRecoveryRolledBack = 2, // the old entries are back in the target
    PackageRecoveryKept = 3,       // a move back failed: asideDir must stay
};

// Brings the target of a swap that stopped (a crash, a failed undo) back to
// one whole package, from the plan in asideDir: an unfinished swap is rolled
// back (new entries back into their newDir, old ones back into the target),
// a finished one is left as it is. The caller makes sure no process is still
// swapping with this asideDir.
EM_PACKAGE_RECOVERY_t package_swap_recover(const QString &asideDir,
                                           const PackageRename &rename = PackageRename());

// True while asideDir holds an entry moved out of the target (anything but
// the swap's own plan and done marks).
bool package_swap_keeps_old_entries(const QString &asideDir);
