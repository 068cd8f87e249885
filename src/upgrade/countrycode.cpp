/*
 * Reads and sets the unit's country code over the command channel. The synchronous read
 * (ReadCountryCode, CountryCode) and the asynchronous one on the global thread pool both go
 * through read_country_code. It refuses while an upgrade runs, opens the port with UpgInit,
 * exchanges the get command and releases the port again. m_job_lock, m_job_running and m_job_done
 * make every reader wait until no asynchronous job is in flight. During a run, CheckCountryCode
 * compares the configured code with the unit's and sends the set command only when they differ.
 */
#include "upgrade/upgradedev.h"

#include <QRunnable>
#include <QThreadPool>

#include "app/settingkeys.h"
#include "app/settingmanage.h"
#include "upgrade/upglog.h"

namespace {
constexpr int kSetCountryCodeEnabled = 1;
constexpr int kCodeBytes = 4;
} // namespace

// Takes the setting text with or without a "0x" prefix in any case and reads the rest as hex, e.g.
// " 0x1A " gives 26; text that does not parse gives 0.
unsigned int UpgradeDev::ParseCountryCodeText(const QString &text)
{
    QString digits = text.trimmed();
    if (digits.startsWith("0x", Qt::CaseInsensitive))
        digits = digits.mid(2);
    bool ok = false;
    const unsigned int code = digits.toUInt(&ok, 16);
    return ok ? code : 0u;
}

// Builds the code little-endian from at most the first four payload bytes, e.g. bytes 34 12 give
// 0x1234. A shorter payload leaves the high bytes zero, and a len of 0 or less gives 0.
unsigned int UpgradeDev::CountryCodeFromPayload(const char *payload, int len)
{
    unsigned int code = 0;
    for (int i = 0; i < qMin(len, kCodeBytes); ++i)
        code |= static_cast<unsigned int>(static_cast<uint8_t>(payload[i])) << (8 * i);
    return code;
}

// Sends the get command and reads the answer; the answer's command byte is
// not examined (units answer it with their own code).
bool UpgradeDev::send_get_country_code(const char *who, unsigned int *code)
{
    if (!SendHupCmd(static_cast<char>(CmdGetCountryCode), nullptr, 0)) {
        qWarning() << who << "send get country code failed";
        return false;
    }
    char cmd = 0;
    char answer[kAnswerBufBytes] = {};
    unsigned short len = 0;
    // The reported length is clamped to the buffer size before decoding, so decoding never reads
    // past answer.
    if (!RecvHupCmd(&cmd, answer, kAnswerBufBytes, &len, kAnswerTimeoutMs)) {
        qWarning() << who << "send get country code recv failed";
        return false;
    }
    *code = CountryCodeFromPayload(answer, qMin<int>(len, kAnswerBufBytes));
    return true;
}

// Gives 0 both on failure and for a real code 0; ReadCountryCode is the form that tells the two
// apart.
unsigned int UpgradeDev::CountryCode()
{
    unsigned int code = 0;
    return ReadCountryCode(&code) ? code : 0u;
}

bool UpgradeDev::ReadCountryCode(unsigned int *code)
{
    // The asynchronous form shares the port object.
    wait_country_code_job();
    return read_country_code(code);
}

bool UpgradeDev::read_country_code(unsigned int *code)
{
    // A null destination is refused before the port is touched.
    if (!code)
        return false;
    if (isRunning()) {
        // The running upgrade owns the port.
        qWarning() << "CountryCode" << "upgrade running";
        return false;
    }
    join_run();
    if (!UpgInit()) {
        qWarning() << "CountryCode" << "init uart failed";
        return false;
    }
    // Failure or success, the port is closed and released again so that the
    // upgrade thread opens it on its own.
    const bool ok = send_get_country_code("CountryCode", code);
    release_port();
    return ok;
}

namespace {
// Wraps a callable so QThreadPool can run it; with QRunnable's default auto-delete the pool
// deletes the job after run returns.
class CountryCodeJob : public QRunnable
{
public:
    explicit CountryCodeJob(std::function<void()> work) : m_work(std::move(work)) {}
    void run() override { m_work(); }

private:
    std::function<void()> m_work;
};
}  // namespace

// The predicate form of wait returns at once when no job is in flight and ignores spurious
// wakeups.
void UpgradeDev::wait_country_code_job()
{
    std::unique_lock<std::mutex> lock(m_job_lock);
    m_job_done.wait(lock, [this] { return !m_job_running; });
}

// done runs on a pool thread, not on the caller's, and receives 0 when the read fails. The job
// captures this, so the engine has to stay alive until m_job_done reports the flag clear.
void UpgradeDev::CountryCode(std::function<void(unsigned int)> done)
{
    wait_country_code_job();
    {
        std::lock_guard<std::mutex> lock(m_job_lock);
        m_job_running = true;
    }
    QThreadPool::globalInstance()->start(new CountryCodeJob([this, done] {
        unsigned int code = 0;
        if (!read_country_code(&code))
            code = 0;
        if (done)
            done(code);
        // Notified under the lock: once a waiter sees the flag clear it may
        // destroy the engine.
        std::lock_guard<std::mutex> lock(m_job_lock);
        m_job_running = false;
        m_job_done.notify_all();
    }));
}

// Passes (true) without any exchange when m_rtx_dev is not set or the setting is not enabled. Only
// a setting value of exactly 1 sends the code.
bool UpgradeDev::CheckCountryCode()
{
    if (!m_rtx_dev) {
        qDebug() << "CheckCountryCode" << "not need to check country code";
        return true;
    }
    if (SettingManage::get_instance()->settings_get(kKeySetCountryCode).toInt() == kSetCountryCodeEnabled)
        return SendCountryCodeCmd();
    qDebug() << "CheckCountryCode" << "not set country code";
    return true;
}

// Sends nothing when the configured code already equals the unit's. The set command carries a
// single byte, the low byte of the configured code, e.g. 0x34 for 0x1234.
bool UpgradeDev::SendCountryCodeCmd()
{
    UPG_STEP("send country code cmd");
    const unsigned int local =
        ParseCountryCodeText(SettingManage::get_instance()->settings_get(kKeyCountryCode).toString());
    qDebug() << "SendCountryCodeCmd" << "localCountryCode:" << upg_code_text(local);
    unsigned int current = 0;
    if (!send_get_country_code("SendCountryCodeCmd", &current))
        return false;
    qInfo() << "SendCountryCodeCmd" << QString("curCountryCode:%1").arg(upg_code_text(current));
    if (local == current) {
        qInfo() << "SendCountryCodeCmd"
                << QString("localCountryCode:%1 is equal to curCountryCode:%2, not need to update")
                       .arg(upg_code_text(local), upg_code_text(current));
        return true;
    }
    char code_byte = static_cast<char>(local & 0xFF);
    if (!SendHupCmd(static_cast<char>(CmdSetCountryCode), &code_byte, 1)) {
        qWarning() << "SendCountryCodeCmd" << "send set country code failed";
        return false;
    }
    char cmd = 0;
    char answer[kAnswerBufBytes] = {};
    unsigned short len = 0;
    // The answer to the set command is only awaited: its command byte and payload are not
    // examined. Any answer received counts as success and emits the configured code.
    if (!RecvHupCmd(&cmd, answer, kAnswerBufBytes, &len, kAnswerTimeoutMs)) {
        qWarning() << "SendCountryCodeCmd" << "send set country code recv failed";
        return false;
    }
    qInfo() << "SendCountryCodeCmd" << QString("set country code:%1 success").arg(upg_code_text(local));
    emit signal_set_country_code(local);
    return true;
}
