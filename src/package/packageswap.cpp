/*
 * Carries out the crash-safe package swap and its recovery. package_swap_in removes the
 * finished-package marks, syncs the staged tree and writes a plan journal into asideDir. It then
 * renames each top-level entry aside and in, and writes a done mark last; on failure it renames
 * back, newest move first. package_swap_recover reads the same journal after a stop. A done mark
 * means the swap finished; otherwise entries are renamed back in reverse plan order.
 * package_tree_make_writable prepares a tree so it can be replaced or removed.
 */
#include "package/packageswap.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QVector>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <io.h>
#endif

namespace {
// The swap's own files in asideDir; a package entry of the same name is refused.
const char kPlanName[] = ".swap-plan";
const char kDoneName[] = ".swap-done";
// Appended to an entry name in targetDir: entry "app" has the mark "app.zip".
const char kMarkSuffix[] = ".zip";

struct Move {
    QString from;
    QString to;
};

// QFileInfo::exists follows links, so a dangling symlink reports false. isSymLink still counts it,
// and a swap never renames over a link it missed.
bool exists_or_link(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// An empty std::function falls back to a plain rename, which fails across file systems instead of
// copying.
PackageRename or_default(const PackageRename &rename)
{
    if (rename)
        return rename;
    return [](const QString &from, const QString &to) { return QDir().rename(from, to); };
}

// Pushes a file's (or on Unix a directory's) data to the disk, so that a
// rename that a crash keeps never points at data the crash lost.
bool sync_path(const QString &path, bool isDir)
{
#if defined(Q_OS_UNIX)
    // O_DIRECTORY makes the open fail if the path is not a directory. A directory's fsync makes
    // the renames inside it durable.
    const int fd = ::open(QFile::encodeName(path).constData(), (isDir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
#else
    if (isDir)
        return true; // directories are not synced on their own there
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
#if defined(Q_OS_WIN)
    return ::_commit(file.handle()) == 0;
#else
    return file.flush();
#endif
#endif
}

// Symlinks are skipped because opening one would sync its target, which may lie outside the tree.
// The root is synced last. Any failure makes the result false but does not stop the walk.
bool sync_tree(const QString &root)
{
    bool ok = true;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        if (!sync_path(info.filePath(), info.isDir()))
            ok = false;
    }
    return sync_path(root, true) && ok;
}

bool write_synced(const QString &path, const QByteArray &data)
{
    QSaveFile file(path); // commit() flushes, syncs and renames into place
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    // On a failed commit the file at path is left as it was, so a reader never finds a
    // half-written plan.
    return file.commit();
}

struct Plan {
    QString newDir;
    QString targetDir;
    QStringList entries;
};

// Writes one item per line: newDir, then targetDir, then the entries, with a closing newline.
// Example: "/s/new\n/t\na\nb\n".
QByteArray plan_text(const Plan &plan)
{
    QStringList lines{plan.newDir, plan.targetDir};
    lines += plan.entries;
    return lines.join(QLatin1Char('\n')).toUtf8() + '\n';
}

bool read_plan(const QString &asideDir, Plan &plan)
{
    QFile file(asideDir + QLatin1Char('/') + QLatin1String(kPlanName));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Drops the empty string that the closing newline leaves after split. A plan with no entries
    // still reads as valid, because only the two directory lines are required.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() < 2)
        return false;
    plan.newDir = lines.takeFirst();
    plan.targetDir = lines.takeFirst();
    plan.entries = lines;
    return !plan.newDir.isEmpty() && !plan.targetDir.isEmpty();
}

bool is_journal_name(const QString &name)
{
    return name == QLatin1String(kPlanName) || name == QLatin1String(kDoneName);
}
} // namespace

// A plan or done mark alone means nothing is left to restore. Any other name is an old entry.
bool package_swap_keeps_old_entries(const QString &asideDir)
{
    const QStringList names =
        QDir(asideDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (!is_journal_name(name))
            return true;
    }
    return false;
}

bool package_swap_in(const QString &newDir, const QString &targetDir, const QString &asideDir,
                     const PackageRename &rename, const PackageSwapStop &stopAfter)
{
    const PackageRename move = or_default(rename);
    // Each crash() call advances step, whether or not a move was made. With entries a and b the
    // steps are 1 marks, 2 sync, 3 plan, 4/5 for a, 6/7 for b, and 8 for the done mark.
    int step = 0;
    // True when the test seam stops the swap here, as a crash would.
    const auto crash = [&stopAfter, &step] { return stopAfter && stopAfter(++step); };

    if (!QDir().mkpath(asideDir)) {
        qDebug() << "cannot create directory for the replaced package:" << asideDir;
        return false;
    }
    Plan plan;
    // Absolute paths keep the plan usable by a recovery started from another working directory.
    plan.newDir = QDir(newDir).absolutePath();
    plan.targetDir = QDir(targetDir).absolutePath();
    plan.entries = QDir(newDir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &entry : qAsConst(plan.entries)) {
        // A newline would split one entry into two plan lines. A journal name would collide with
        // the plan or done file in asideDir.
        if (is_journal_name(entry) || entry.contains(QLatin1Char('\n'))) {
            qDebug() << "package entry name not accepted:" << entry;
            return false;
        }
    }

    // 1. No finished-package mark may stand beside a tree being swapped.
    for (const QString &entry : qAsConst(plan.entries)) {
        const QString mark = plan.targetDir + QLatin1Char('/') + entry + QLatin1String(kMarkSuffix);
        if (QFileInfo::exists(mark) && !QFile::remove(mark)) {
            qDebug() << "cannot remove the mark of the package being replaced:" << mark;
            return false;
        }
    }
    if (crash())
        return false;
    // 2. The staged files reach the disk before any rename makes them the package.
    if (!sync_tree(newDir)) {
        qDebug() << "cannot sync the unpacked package:" << newDir;
        return false;
    }
    if (crash())
        return false;
    // 3. The plan tells a later start what to move back.
    if (!write_synced(asideDir + QLatin1Char('/') + QLatin1String(kPlanName), plan_text(plan))) {
        qDebug() << "cannot write the swap plan into" << asideDir;
        return false;
    }
    if (crash())
        return false;

    // 4. The moves.
    QVector<Move> done;
    bool ok = true;
    for (const QString &entry : qAsConst(plan.entries)) {
        const QString incoming = plan.newDir + QLatin1Char('/') + entry;
        const QString placed = plan.targetDir + QLatin1Char('/') + entry;
        const QString aside = asideDir + QLatin1Char('/') + entry;
        // An entry new to the package has nothing to move aside, so only the move in is recorded.
        if (exists_or_link(placed)) {
            if (!move(placed, aside)) {
                qDebug() << "cannot move the old package entry aside:" << placed;
                ok = false;
                break;
            }
            done.append({placed, aside});
        }
        // A simulated crash returns with no undo, leaving the plan for package_swap_recover to
        // find.
        if (crash())
            return false;
        if (!move(incoming, placed)) {
            qDebug() << "cannot move unpacked entry into place:" << placed;
            ok = false;
            break;
        }
        done.append({incoming, placed});
        if (crash())
            return false;
    }
    if (ok) {
        // These directory syncs ignore failure; only the done mark's write decides the result.
        sync_path(plan.targetDir, true);
        sync_path(asideDir, true);
        // 5. From here on a start keeps the new package.
        if (write_synced(asideDir + QLatin1Char('/') + QLatin1String(kDoneName), QByteArray())) {
            // When the test seam stops at the done-mark step, the result is false even though the
            // new package is complete. Recovery then reports Finished.
            return !crash();
        }
        qDebug() << "cannot mark the swap finished in" << asideDir;
    }
    // Undo, newest move first: the new entries go back, the old ones return.
    bool undone = true;
    // Undoing the move in before the move aside frees each target name before its old entry
    // returns. Every failed undo is logged, and the loop goes on with the remaining moves.
    for (int i = done.size() - 1; i >= 0; --i) {
        if (!move(done[i].to, done[i].from)) {
            qDebug() << "cannot undo the move of" << done[i].from << "- old entry kept in" << asideDir;
            undone = false;
        }
    }
    // After any failed undo the plan stays, so a later package_swap_recover can retry from it.
    if (undone)
        QFile::remove(asideDir + QLatin1Char('/') + QLatin1String(kPlanName));
    return false;
}

EM_PACKAGE_RECOVERY_t package_swap_recover(const QString &asideDir, const PackageRename &rename)
{
    const QString planPath = asideDir + QLatin1Char('/') + QLatin1String(kPlanName);
    const QString donePath = asideDir + QLatin1Char('/') + QLatin1String(kDoneName);
    // The done mark is checked before the plan, so a finished swap is never rolled back even
    // though its plan is still there.
    if (QFileInfo::exists(donePath)) {
        qDebug() << "package swap had finished; old entries may go:" << asideDir;
        return PackageRecoveryFinished;
    }
    Plan plan;
    if (!read_plan(asideDir, plan)) {
        // With no readable plan, nothing says where entries belong, so any old entry keeps
        // asideDir.
        if (package_swap_keeps_old_entries(asideDir)) {
            qDebug() << "entries without a swap plan kept in" << asideDir;
            return PackageRecoveryKept;
        }
        return PackageRecoveryNone;
    }
    const PackageRename move = or_default(rename);
    // As at the start of a swap: whatever comes back, no mark may call it finished.
    for (const QString &entry : qAsConst(plan.entries))
        QFile::remove(plan.targetDir + QLatin1Char('/') + entry + QLatin1String(kMarkSuffix));
    bool ok = true;
    // Entries are walked in reverse plan order. Example: a crash after b was moved aside leaves
    // the new a in the target, and the old a and old b in asideDir. b goes back from aside, then
    // the new a returns to newDir and the old a takes its place.
    for (int i = plan.entries.size() - 1; i >= 0; --i) {
        const QString &entry = plan.entries.at(i);
        const QString incoming = plan.newDir + QLatin1Char('/') + entry;
        const QString placed = plan.targetDir + QLatin1Char('/') + entry;
        const QString aside = asideDir + QLatin1Char('/') + entry;
        // Each move is one rename: an entry gone from newDir is the one in
        // the target now.
        if (!exists_or_link(incoming) && exists_or_link(placed)) {
            // newDir is created again in case it was removed after the crash.
            if (!QDir().mkpath(plan.newDir) || !move(placed, incoming)) {
                qDebug() << "cannot take the new entry back out of the package:" << placed;
                ok = false;
                continue;
            }
        }
        if (exists_or_link(aside)) {
            // A name still taken in the target is a failure, not an overwrite, so no entry is
            // lost.
            if (exists_or_link(placed) || !move(aside, placed)) {
                qDebug() << "cannot move the old entry back:" << aside;
                ok = false;
            }
        }
    }
    // On Kept the plan stays too, so a later start tries again. Removing asideDir is left to the
    // caller.
    if (!ok || package_swap_keeps_old_entries(asideDir)) {
        qDebug() << "unfinished package swap could not be rolled back; kept:" << asideDir;
        return PackageRecoveryKept;
    }
    sync_path(plan.targetDir, true);
    QFile::remove(planPath);
    qDebug() << "unfinished package swap rolled back:" << plan.targetDir;
    return PackageRecoveryRolledBack;
}

void package_tree_make_writable(const QString &dir)
{
    // Both the Owner and User flags are added, since Qt treats them separately. Existing
    // permission bits are kept.
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    const QFileInfo root(dir);
    // A symlinked root is skipped, so the walk never changes permissions outside the tree.
    if (!root.isDir() || root.isSymLink())
        return;
    QFile::setPermissions(dir, QFile::permissions(dir) | owner);
    // Parents first: a read-only directory's children can only be listed
    // once it is readable again.
    QDirIterator it(dir, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Only directories are changed; files keep their permissions. setPermissions failures are
        // ignored.
        QFile::setPermissions(path, QFile::permissions(path) | owner);
    }
}
