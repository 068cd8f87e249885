/*
 * Reads one upgrade image file whole after checking that it names a non-empty regular file, and
 * returns a read-only copy. Engines of the process that read the same path with identical bytes
 * share that copy. A process-wide table, guarded by a mutex, maps each path to a weak pointer to
 * its last copy, so a copy lives only while some UpgImage holds it.
 */
#include "upgrade/upgimages.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <mutex>

namespace {
// The last copy read of each path, while an engine still holds it.
struct ShareTable
{
    std::mutex lock;
    QHash<QString, std::weak_ptr<const UpgImageData>> images;
};

ShareTable &share_table()
{
    static ShareTable t;
    return t;
}

std::shared_ptr<const UpgImageData> shared_copy(const QString &path, const QByteArray &bytes)
{
    ShareTable &t = share_table();
    std::lock_guard<std::mutex> guard(t.lock);
    // Entries whose copies no engine holds any more are dropped on every call, so the table does
    // not keep paths no run uses.
    for (auto it = t.images.begin(); it != t.images.end();) {
        if (it.value().expired())
            it = t.images.erase(it);
        else
            ++it;
    }
    std::shared_ptr<const UpgImageData> known = t.images.value(path).lock();
    // The same path with the same bytes reuses the copy, and with it its sound bits. Changed
    // content gets a fresh copy that replaces the entry, while earlier holders keep the old one.
    if (known && known->bytes == bytes)
        return known;
    auto data = std::make_shared<UpgImageData>();
    data->bytes = bytes;
    t.images.insert(path, data);
    return data;
}
} // namespace

const QByteArray &UpgImage::bytes() const
{
    static const QByteArray none;
    return data ? data->bytes : none;
}

bool upg_read_image(const QString &path, UpgImage *out, QString *why)
{
    const QFileInfo info(path);
    // A lookup that matched no file names the directory itself.
    if (path.isEmpty() || !info.exists() || info.isDir()) {
        *why = QStringLiteral("upgrade file missing:");
        return false;
    }
    if (!info.isFile() || info.size() == 0) {
        *why = QStringLiteral("upgrade file empty or not a file:");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("upgrade file not readable:");
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *why = QStringLiteral("upgrade file not readable:");
        return false;
    }
    // Emptied between the look and the read.
    if (bytes.isEmpty()) {
        *why = QStringLiteral("upgrade file empty or not a file:");
        return false;
    }
    out->path = path;
    out->data = shared_copy(path, bytes);
    return true;
}
