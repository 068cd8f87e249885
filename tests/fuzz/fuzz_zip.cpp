// The zip entry check on whatever archive the server or a technician hands
// over: read in memory, every bounds check holds without overflow, every
// entry read lies inside the archive, and an archive judged safe names no
// entry that leaves the target.
#include "fuzz_common.h"
#include "package/zipentries.h"

#include <QBuffer>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QList<ZipEntryInfo> entries;
    QString why;
    if (!zip_read_entries(buffer, entries, &why)) {
        FUZZ_CHECK(!why.isEmpty());
        return 0;
    }
    // Every entry read starts with a whole local header inside the archive.
    for (const ZipEntryInfo &e : entries)
        FUZZ_CHECK(e.localHeaderOffset >= 0 && e.localHeaderOffset <= bytes.size() - 30);
    const bool safe = zip_entries_are_safe(entries, &why);
    for (const ZipEntryInfo &e : entries) {
        if (!safe)
            break;
        FUZZ_CHECK(!e.symlink);
        FUZZ_CHECK(zip_entry_name_is_safe(e.name));
        for (const QString &other : e.otherNames)
            FUZZ_CHECK(zip_entry_name_is_safe(other));
    }
    return 0;
}
