// The Base64 settings file beside the program: whatever it holds, the store
// decodes it or falls back to its defaults, serves reads, and writes back
// only what it read; Base64 validation agrees with Qt's strict decoder.
#include "fuzz_common.h"
#include "app/filecodebase64.h"
#include "app/settingmanage.h"

#include <QFile>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    fuzz::app_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // First byte: odd - the rest is the file as it lies on disk; even - the
    // rest is INI text, encoded as the program writes it (reaches the INI
    // reader far more often than random Base64 would).
    QByteArray text(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    if ((data[0] & 1) == 0)
        text = text.toBase64();
    const QByteArray compact = FileCodeBase64::without_white_space(text);
    const bool valid = FileCodeBase64::is_valid_base64(text);
    if (valid) {
        // What is accepted decodes without error.
        const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
        FUZZ_CHECK(decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok);
    }

    const QString path = SettingManage::encoded_file_path();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile f(path);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    SettingManage *store = SettingManage::get_instance();
    for (const char *key : {"Config/Net", "Config/TestNet", "Config/LocalUpgrade", "Config/Language",
                            "Config/MS_Func", "Config/CountryCode", "Version/V"})
        (void)store->settings_get(QLatin1String(key)).toString();
    FUZZ_CHECK(SettingManage::isInited() == valid);
    SettingManage::destroy_instance();
    // A file that could not be read is left as it was.
    if (!valid) {
        QFile f(path);
        FUZZ_CHECK(f.open(QIODevice::ReadOnly));
        FUZZ_CHECK(f.readAll() == text);
    }
    return 0;
}
