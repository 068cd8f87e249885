/*
 * Runs one update check on its own QThread, whose run() makes one blocking chain of calls. It
 * fetches a sign key by GET, posts a signed version check, and posts for a download address with
 * the returned package code and version. It then takes the archive and upgrade-directory locks,
 * and either finds the archive already in place or downloads it to a temporary file, unpacks it
 * and renames it into place. Each request waits in a nested event loop with time limits and
 * polling of m_abort. m_postStage tells which POST a reply answers, and each run emits
 * signal_on_download_result at most once through _report.
 */
#include "net/mynetwork.h"

#include "app/appdir.h"
#include "app/settingkeys.h"
#include "app/settingmanage.h"
#include "net/archivelock.h"
#include "net/requestsign.h"
#include "package/myzip.h"
#include "package/upgradedirlock.h"
#include "package/upgvermanage.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {
// Server API.
const char kPathSignKey[] = "/api/v1/sign/getSignKey";
const char kPathCheckUpgrade[] = "/api/v1/upgrade/checkUpgrade";
const char kPathDownloadUrl[] = "/api/v1/upgrade/getDownloadUrl";
const char kContentTypeUtf8Json[] = "application/json;charset=utf-8";
const char kHeaderContentType[] = "Content-Type";
const char kContentTypeJson[] = "application/json";
const char kHeaderDeviceSn[] = "DEVICE-SN";
// Only the sign-key reply checks this; another code leaves the current key in use.
constexpr int kCodeOk = 200;

const char kDefaultSignKey[] = "tzhyozhlk-wutz-nxi";
const char kInitialDownDir[] = "E:/work/test/";
const char kInitialFileName[] = "QT_IPC_v0.0.0.1.zip";
const char kUpgradeDir[] = "/Upgrade/";
// QTemporaryFile replaces the trailing XXXXXX with random characters, so the part file sits beside
// the archive under a unique name.
const char kPartSuffix[] = ".part-XXXXXX";

constexpr int kDefaultRequestTimeoutMs = 15000;
// A configured request timeout is clamped to this; zero or a negative value falls back to 15 s.
constexpr int kMaxRequestTimeoutMs = 10 * 60 * 1000;
// Caps a whole download however steadily data arrives; the idle limit alone would never end a slow
// trickle.
constexpr int kDownloadTotalLimitMs = 30 * 60 * 1000;
// Another client busy with the same archive finishes its download and
// unpack within this.
constexpr int kArchiveLockWaitMs = kDownloadTotalLimitMs + 60 * 1000;
// How often a waiting run looks at its abort flag.
constexpr int kAbortPollMs = 50;
// An API reply is a small JSON object; a larger one is refused unread.
constexpr qint64 kMaxReplyBytes = 1024 * 1024;
// What the log keeps of a reply.
constexpr int kMaxLoggedReplyBytes = 2048;
// Largest archive downloaded (a real package is tens of MiB). A settings key
// may lower it, never raise it.
constexpr qint64 kMaxDownloadBytes = 256ll * 1024 * 1024;

struct KindInfo
{
    const char *packageCode;
    const char *archiveName;
};
// Indexed by m_kind. Kinds 0 and 2 share one archive name, which is why ArchiveLock keeps their
// downloads apart.
const KindInfo kKinds[] = {
    {"K3720", "Upgrade_pack.zip"},
    {"K3720-2.4G", "Upgrade_pack_2.4G.zip"},
    {"K3720-Rtx", "Upgrade_pack.zip"},
};

// Only 0, 1 and 2 index kKinds.
bool valid_kind(int kind) { return kind >= 0 && kind < int(sizeof kKinds / sizeof kKinds[0]); }

QVariant setting(const char *key)
{
    return SettingManage::get_instance()->settings_get(QLatin1String(key));
}

// Deletes the reply as soon as its request function leaves; run() starts no event loop of its own
// that could serve deleteLater.
struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const { delete reply; }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// A reply for the log: at most a bounded prefix, with the full size when cut.
QByteArray log_prefix(const QByteArray &body)
{
    // A 5000-byte body is logged as its first 2048 bytes followed by "... (5000 bytes)".
    if (body.size() <= kMaxLoggedReplyBytes)
        return body;
    return body.left(kMaxLoggedReplyBytes) + "... (" + QByteArray::number(body.size()) + " bytes)";
}

// A parsed reply object for the log, bounded like the reply text.
void log_object(const char *label, const QJsonObject &obj)
{
    // Serialized only to measure; a small object is logged in its own debug form.
    const QByteArray text = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    if (text.size() <= kMaxLoggedReplyBytes)
        qDebug() << label << obj;
    else
        qDebug() << label << log_prefix(text);
}

// Content-Length of a reply, -1 when absent.
qint64 announced_length(QNetworkReply *reply)
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A missing header gives -1, which never exceeds a limit, so only the buffered bytes are
    // checked then.
    return length.isValid() ? length.toLongLong() : -1;
}

// Aborts the reply as soon as it announces or buffers more than maxBytes;
// *tooLarge tells the handler why it ended.
void limit_reply(QNetworkReply *reply, qint64 maxBytes, bool *tooLarge)
{
    // The flag makes abort run once. The abort ends the reply with an error, so callers test
    // tooLarge first to log the right cause.
    auto check = [reply, maxBytes, tooLarge] {
        if (*tooLarge)
            return;
        if (announced_length(reply) > maxBytes || reply->bytesAvailable() > maxBytes) {
            *tooLarge = true;
            reply->abort();
        }
    };
    // The reply is the context object, so both connections end with it.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, check);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, check);
}

// Reads a finished reply up to maxBytes; false when it holds more.
bool read_limited(QNetworkReply *reply, qint64 maxBytes, QByteArray *body)
{
    *body = reply->read(maxBytes + 1);
    // Reading one byte past the limit makes an over-long body show: with the 1 MiB limit,
    // 1,048,577 bytes read means too large.
    return body->size() <= maxBytes;
}

QString error_name(QNetworkReply::NetworkError code)
{
    const QMetaEnum e = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    const char *name = e.valueToKey(code);
    // A code missing from the enum is shown as its number.
    return name ? QString::fromLatin1(name) : QString::number(int(code));
}
} // namespace

MyNetwork *MyNetwork::s_instance = nullptr;
std::mutex MyNetwork::s_instanceMutex;

// Created lazily with no parent under the mutex, so concurrent first calls share one instance.
MyNetwork *MyNetwork::get_instance()
{
    std::lock_guard<std::mutex> locker(s_instanceMutex);
    if (!s_instance)
        s_instance = new MyNetwork(nullptr);
    return s_instance;
}

// The destructor aborts and joins a running check before the pointer is cleared.
void MyNetwork::destroy_instance()
{
    std::lock_guard<std::mutex> locker(s_instanceMutex);
    if (s_instance) {
        qDebug() << "delete";
        delete s_instance;
        s_instance = nullptr;
    }
}

MyNetwork::MyNetwork(QObject *parent)
    : QThread(parent), m_downDir(QLatin1String(kInitialDownDir)),
      m_downFileName(QLatin1String(kInitialFileName)), m_signKey(default_sign_key())
{
    // Replaces the initial directory with <appdir>/Upgrade/; the file name is set per kind before
    // any download.
    m_downDir = app_dir_path() + kUpgradeDir;
    qDebug() << "SSL build:" << QSslSocket::sslLibraryBuildVersionNumber()
             << QSslSocket::sslLibraryBuildVersionString()
             << "runtime:" << QSslSocket::sslLibraryVersionNumber()
             << QSslSocket::sslLibraryVersionString()
             << "supportsSsl:" << (QSslSocket::supportsSsl() ? "true" : "false");
}

// Every request of a run has a time limit, so a running client always ends;
// one that is destroyed is aborted first, so this wait stays short.
MyNetwork::~MyNetwork()
{
    // The abort makes _wait_reply quit within 50 ms, so wait() returns once the current step
    // unwinds.
    abort();
    wait();
    // QThread::wait() joins through Qt's own primitives; this acquire pairs
    // with the end of run() in C++ terms, so the thread checker sees it too.
    (void)m_run_done.load(std::memory_order_acquire);
}

void MyNetwork::abort() { m_abort = true; }

// Never blocks on a live run: it joins only a thread that has already ended, then the acquire load
// makes that run's writes visible.
void MyNetwork::join_finished_run()
{
    if (isRunning())
        return;
    wait();
    (void)m_run_done.load(std::memory_order_acquire);
}

QString MyNetwork::default_sign_key() { return QLatin1String(kDefaultSignKey); }

void MyNetwork::init(QString sn, int kind)
{
    // kind must index kKinds; _run checks it before any use.
    m_sn = sn;
    m_kind = kind;
}

void MyNetwork::setDownFilePath(QString path) { m_downDir = path; }
QString MyNetwork::getDownFilePath() { return m_downDir; }
QString MyNetwork::getDownFileName() { return m_downFileName; }
qint64 MyNetwork::getCurrentTimestamp() { return QDateTime::currentMSecsSinceEpoch(); }
QString MyNetwork::checkMd5(QString s) { return requestsign::md5_hex(s); }
QJsonObject MyNetwork::josnToDictionaryJosn(QJsonObject obj) { return requestsign::sorted_object(obj); }

void MyNetwork::removeEmptyKeys(QJsonObject &obj)
{
    for (auto it = obj.begin(); it != obj.end();) {
        // Only string members that are empty are removed; null or other types stay. erase returns
        // the next position, so no member is skipped.
        qDebug() << "值：" << it.value();
        if (it.value().isString() && it.value().toString().isEmpty())
            it = obj.erase(it);
        else
            ++it;
    }
}

QString MyNetwork::getHostName()
{
    // The net setting picks one of kKeyHosts; an index out of range gives an empty host, which
    // checkVersion treats as a failure.
    const int net = setting(kKeyNet).toInt();
    if (net < 0 || net >= int(sizeof kKeyHosts / sizeof kKeyHosts[0]))
        return QString();
    return setting(kKeyHosts[net]).toString();
}

// Precondition: m_kind is valid, which _run checks before _run_check.
QString MyNetwork::_package_code() const { return QLatin1String(kKinds[m_kind].packageCode); }
QString MyNetwork::_archive_name() const { return QLatin1String(kKinds[m_kind].archiveName); }
QString MyNetwork::_archive_path() const { return m_downDir + m_downFileName; }

int MyNetwork::_request_timeout_ms() const
{
    // A setting of 0 gives 15000; a setting of 900000 gives 600000.
    const int ms = setting(kKeyRequestTimeoutMs).toInt();
    if (ms <= 0)
        return kDefaultRequestTimeoutMs;
    return qMin(ms, kMaxRequestTimeoutMs);
}

void MyNetwork::_report(int code)
{
    // exchange lets only the first result of a run through; a later _fail in the same run still
    // sets m_error but emits nothing.
    if (m_reported.exchange(true))
        return;
    emit signal_on_download_result(code);
}

QString MyNetwork::failure_text() const
{
    // Locked because failure_text() may be called from another thread while run() writes the text.
    std::lock_guard<std::mutex> guard(m_failureLock);
    return m_failureText;
}

void MyNetwork::_note_failure(const QString &text)
{
    std::lock_guard<std::mutex> guard(m_failureLock);
    m_failureText = text;
}

void MyNetwork::_fail(int code)
{
    // m_error stays set after the run, so a later run() of the same object returns at the check
    // below without emitting a result.
    m_error = true;
    _report(code);
}

void MyNetwork::run()
{
    _run();
    // The release store pairs with the acquire loads in the destructor and join_finished_run.
    m_run_done.store(true, std::memory_order_release);
}

void MyNetwork::_run()
{
    // Per-run state is reset before anything can report.
    m_reported = false;
    m_postStage = StageCheck;
    _note_failure(QString());
    // In local-upgrade mode nothing is fetched and the package counts as ready at once.
    if (setting(kKeyLocalUpgrade).toInt() == 1) {
        _report(ResultReady);
        return;
    }
    if (m_error || m_done)
        return;
    if (m_abort) {
        _fail(ResultFailed);
        return;
    }
    // An invalid kind ends the run here with no signal.
    if (!valid_kind(m_kind))
        return;
    // The manager lives on run()'s stack, so it belongs to this thread; m_manager points to it
    // only while the chain below runs.
    QNetworkAccessManager manager;
    m_manager = &manager;
    _run_check();
    m_manager = nullptr;
    // Catches any path of the chain that returned without a result, so the caller still hears one.
    if (!m_reported) {
        qDebug() << "update check ended without a result";
        _fail(ResultFailed);
    }
}

// Starts the chain with versionValue 0; every later request runs inside this call.
void MyNetwork::_run_check() { checkVersion(_package_code(), 0); }

// Waits on this thread's events until the reply finishes or its time limit
// passes (then it is aborted and finishes with an error). A download restarts
// the limit whenever data arrives and is also capped as a whole.
bool MyNetwork::_wait_reply(QNetworkReply *reply, int timeoutMs, bool restartOnProgress)
{
    // A reply that has already finished needs no event loop.
    if (reply->isFinished())
        return true;
    QEventLoop loop;
    QTimer idle;
    QTimer total;
    QTimer abortPoll;
    idle.setSingleShot(true);
    total.setSingleShot(true);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // m_abort is set from another thread without waking this loop, so it is polled.
    connect(&abortPoll, &QTimer::timeout, &loop, [this, &loop] {
        if (m_abort)
            loop.quit();
    });
    abortPoll.start(kAbortPollMs);
    connect(&idle, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&total, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Each progress signal restarts the idle limit: with a 15 s limit and data every 10 s, only
    // the 30-minute total ends the download.
    if (restartOnProgress) {
        connect(reply, &QNetworkReply::downloadProgress, &idle,
                [&idle, timeoutMs](qint64, qint64) { idle.start(timeoutMs); });
        total.start(kDownloadTotalLimitMs);
    }
    idle.start(timeoutMs);
    // An abort already set skips the loop, and the reply is aborted below.
    if (!m_abort)
        loop.exec();
    // Callers read the outcome from reply->error() and their own flags; an aborted reply finishes
    // with an error.
    if (reply->isFinished() && !m_abort)
        return true;
    if (m_abort)
        qDebug() << "update check aborted:" << reply->url().toString();
    else
        qDebug() << "request timed out:" << reply->url().toString();
    reply->abort();
    return false;
}

void MyNetwork::getSignKey()
{
    // A failed fetch only logs, so m_signKey keeps its previous value (the default at first) and
    // the check goes on.
    getRequest(getHostName() + kPathSignKey, QJsonObject(), QLatin1String(kHeaderContentType),
               QByteArray(kContentTypeJson));
}

void MyNetwork::getRequest(QString url, QJsonObject params, QString headerName, QByteArray headerValue)
{
    const QString full =
        url + QLatin1Char('?') + QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Indented));
    QNetworkRequest request{QUrl(full)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kContentTypeUtf8Json));
    request.setRawHeader(headerName.toUtf8(), headerValue);
    ReplyPtr reply(m_manager->get(request));
    bool tooLarge = false;
    limit_reply(reply.get(), kMaxReplyBytes, &tooLarge);
    _wait_reply(reply.get(), _request_timeout_ms(), false);
    // Tested before the error, because the size abort also sets an error.
    if (tooLarge) {
        qDebug() << "get err: reply larger than" << kMaxReplyBytes << "bytes";
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qDebug("get err:%d,%s", int(reply->error()), qUtf8Printable(reply->errorString()));
        return;
    }
    receiveGetReply(reply.get());
}

void MyNetwork::receiveGetReply(QNetworkReply *reply)
{
    QByteArray body;
    if (!read_limited(reply, kMaxReplyBytes, &body)) {
        qDebug() << "get err: reply larger than" << kMaxReplyBytes << "bytes";
        return;
    }
    qDebug() << "receiveGetReply:" << log_prefix(body);
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isNull()) {
        qDebug() << "数据解析有误1";
        return;
    }
    const QJsonObject obj = doc.object();
    log_object("   jsonObject:", obj);
    if (obj.value(QLatin1String("code")).toInt() != kCodeOk) {
        qDebug() << "code err!";
        return;
    }
    const QString data = obj.value(QLatin1String("data")).toString();
    if (data.isEmpty()) {
        qDebug() << "data is NULL!";
        return;
    }
    // The POSTs that follow sign with this key.
    m_signKey = data;
    qDebug("Get SignKey:%s", m_signKey.toUtf8().left(kMaxLoggedReplyBytes).constData());
}

// Builds { timestamp, body, sign } for a package request.
static QJsonObject signed_request(const QString &key, const QString &packageCode, int versionValue,
                                  const QString &sn)
{
    // The signature covers the key, the timestamp and this body; signing_object is built only for
    // the log.
    const QJsonObject body{{QStringLiteral("packageCode"), packageCode},
                           {QStringLiteral("versionValue"), versionValue}};
    const qint64 timestamp = MyNetwork::getCurrentTimestamp();
    const QJsonObject signing = requestsign::signing_object(body);
    const QString sign = requestsign::signature(key, timestamp, body);
    const QJsonObject request{{QStringLiteral("timestamp"), timestamp},
                              {QStringLiteral("body"), body},
                              {QStringLiteral("sign"), sign}};
    log_object("bodyJsonOk: ", signing);
    log_object("sendJson: ", request);
    qDebug() << "m_sn: " << sn;
    return request;
}

void MyNetwork::checkVersion(QString packageCode, int versionValue)
{
    const QString host = getHostName();
    // Without a host no request is made and the run fails.
    if (host.isEmpty()) {
        qDebug() << "no update server address for Config/Net" << setting(kKeyNet).toInt();
        _fail(ResultFailed);
        return;
    }
    getSignKey();
    // The stage tells receivePostReply that a reply without fileUrl is the version answer.
    m_postStage = StageCheck;
    PostRequest(host + kPathCheckUpgrade, signed_request(m_signKey, packageCode, versionValue, m_sn),
                kHeaderContentType, kContentTypeJson, kHeaderDeviceSn, m_sn.toUtf8());
}

void MyNetwork::getDownloadAddr(QString packageCode, int versionValue)
{
    // From here on, a reply without fileUrl is a failure in _take_version.
    m_postStage = StageAddress;
    PostRequest(getHostName() + kPathDownloadUrl,
                signed_request(m_signKey, packageCode, versionValue, m_sn), kHeaderContentType,
                kContentTypeJson, kHeaderDeviceSn, m_sn.toUtf8());
}

void MyNetwork::PostRequest(QString url, QJsonObject obj, QByteArray name1, QByteArray value1,
                            QByteArray name2, QByteArray value2)
{
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kContentTypeUtf8Json));
    request.setRawHeader(name1, value1);
    request.setRawHeader(name2, value2);
    ReplyPtr reply(m_manager->post(request, QJsonDocument(obj).toJson(QJsonDocument::Compact)));
    bool tooLarge = false;
    limit_reply(reply.get(), kMaxReplyBytes, &tooLarge);
    _wait_reply(reply.get(), _request_timeout_ms(), false);
    // Checked before the error, since the size abort also ends the reply with an error.
    if (tooLarge) {
        qDebug() << "post err: reply larger than" << kMaxReplyBytes << "bytes";
        _fail(ResultFailed);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qDebug("post err:%d,%s", int(reply->error()), qUtf8Printable(reply->errorString()));
        // Kept for failure_text(), so the reason can be shown beyond the log.
        _note_failure(QStringLiteral("the update server did not answer: ") + reply->errorString());
        _fail(ResultFailed);
        return;
    }
    receivePostReply(reply.get());
}

void MyNetwork::receivePostReply(QNetworkReply *reply)
{
    QByteArray body;
    if (!read_limited(reply, kMaxReplyBytes, &body)) {
        qDebug() << "post err: reply larger than" << kMaxReplyBytes << "bytes";
        _fail(ResultFailed);
        return;
    }
    qDebug() << "receivePostReply:" << log_prefix(body);
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject()) {
        qDebug() << "数据解析有误1";
        _fail(ResultFailed);
        return;
    }
    const QJsonValue data = doc.object().value(QLatin1String("data"));
    if (!data.isObject()) {
        qDebug() << "err! data is not an object";
        // A data member that is not an object gives its own result code, distinct from
        // ResultFailed.
        _fail(ResultNoPackage);
        return;
    }
    const QJsonObject dataObj = data.toObject();
    // A reply without the member counts as a download-address reply too.
    if (!dataObj.value(QLatin1String("fileUrl")).isNull())
        _take_download_address(dataObj);
    else
        _take_version(dataObj);
}

void MyNetwork::_take_version(const QJsonObject &data)
{
    // An address reply that carried no fileUrl is refused here instead of starting another round
    // of requests.
    if (m_postStage == StageAddress) {
        qDebug() << "download address reply without an address";
        _fail(ResultFailed);
        return;
    }
    // Spaces are stripped before the code is sent back; a missing versionValue becomes 0.
    m_packageCode = data.value(QLatin1String("packageCode")).toString().remove(QLatin1Char(' '));
    m_versionValue = data.value(QLatin1String("versionValue")).toInt(0);
    qDebug() << "getPackageCode:" << m_packageCode.left(kMaxLoggedReplyBytes);
    qDebug() << "getVersionValue:" << m_versionValue;
    // Nests a further POST on the same stack: its reply reaches _take_download_address through
    // receivePostReply.
    getDownloadAddr(m_packageCode, m_versionValue);
}

void MyNetwork::_take_download_address(const QJsonObject &data)
{
    log_object("   jsonObject1:", data);
    // The archive name depends on the kind, so the lock and the path below use that kind's file.
    m_downFileName = _archive_name();
    qDebug() << "   下载地址:" << _archive_path();
    // Waits up to 31 minutes, a whole download and unpack of another client plus a minute, and
    // stops early on abort.
    ArchiveLock lock(_archive_path(), kArchiveLockWaitMs, &m_abort);
    // Tested before owns(), since an abort also leaves the lock unowned.
    if (m_abort) {
        _fail(ResultFailed);
        return;
    }
    if (!lock.owns()) {
        qDebug() << "archive busy in another client:" << _archive_path();
        _fail(ResultFailed);
        return;
    }
    // Another run must not empty the directory while the package is looked
    // at, downloaded or swapped in; an emptying under way ends first.
    UpgradeDirLock dirLock(UpgradeDirLock::Shared, UpgradeDirLock::kSharedWaitMs, &m_abort);
    if (m_abort) {
        _fail(ResultFailed);
        return;
    }
    if (dirLock.busy()) {
        qDebug() << "download directory is being emptied by another run:" << m_downDir;
        _fail(ResultFailed);
        return;
    }
    // A swap that a crash cut short is rolled back (or finished) first; its
    // archive was removed before the swap began, so it is fetched again.
    MyZip::recover_unfinished(UpgVerManage::get_instance()->get_upg_file_path());
    // An archive is only ever renamed into place after it unpacked completely,
    // and taken away before its tree is touched again.
    if (QFileInfo::exists(_archive_path())) {
        // An archive under its final name was unpacked completely, so it counts as a ready package
        // and nothing is fetched.
        m_done = true;
        _report(ResultReady);
        return;
    }
    // A missing or non-string fileUrl becomes an empty string, which downLoad refuses.
    downLoad(data.value(QLatin1String("fileUrl")).toString());
}

void MyNetwork::_prepare_download_request(QNetworkRequest &request)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::SecureProtocols);
    // A setting of 1 turns peer verification off and logs a warning; any other value verifies the
    // peer.
    if (setting(kKeyDisableTlsVerify).toInt() == 1) {
        qWarning("TLS certificate verification of the download is OFF (%s = 1)", kKeyDisableTlsVerify);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    } else {
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    }
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
}

bool MyNetwork::is_downgrade(const QUrl &server, const QUrl &download)
{
    // True only when the server is https and the download is not: an https server with an http URL
    // gives true, an http server gives false.
    return server.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && download.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
}

qint64 MyNetwork::_max_download_bytes() const
{
    const qint64 set = setting(kKeyMaxDownloadBytes).toLongLong();
    // A setting of 100 MiB gives 100 MiB, 1 GiB gives 256 MiB, and 0 or less gives 256 MiB.
    return set > 0 ? qMin(set, kMaxDownloadBytes) : kMaxDownloadBytes;
}

bool MyNetwork::is_download_address(const QUrl &url)
{
    // The address comes from the server's reply: only a web address is
    // fetched, never a local file (file:///dev/zero would never end) or
    // another scheme Qt happens to support.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

void MyNetwork::downLoad(QString url)
{
    qDebug() << "tftpUrl：" << url.left(kMaxLoggedReplyBytes);
    if (!is_download_address(QUrl(url))) {
        qDebug() << "File downloaded failed: not an http(s) address" << url.left(kMaxLoggedReplyBytes);
        _fail(ResultFailed);
        return;
    }
    if (is_downgrade(QUrl(getHostName()), QUrl(url))) {
        qDebug() << "File downloaded failed: an https server handed out a plain http address"
                 << url.left(kMaxLoggedReplyBytes);
        _fail(ResultFailed);
        return;
    }
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(m_downDir)) {
        qDebug() << "File downloaded failed" << m_downDir;
        _fail(ResultFailed);
        return;
    }
    // Written under a temporary name: only a complete, unpacked archive ever
    // carries the final name that later runs take for a finished package.
    QTemporaryFile part(_archive_path() + kPartSuffix);
    // QTemporaryFile removes the part file when it goes out of scope, so every failure return
    // below discards it.
    if (!part.open()) {
        qDebug() << "File downloaded failed" << part.errorString();
        _fail(ResultFailed);
        return;
    }
    QNetworkRequest request{QUrl(url)};
    _prepare_download_request(request);
    ReplyPtr reply(m_manager->get(request));
    const qint64 maxBytes = _max_download_bytes();
    bool writeFailed = false;
    bool tooLarge = false;
    qint64 written = 0;
    // Refused on the announced length before a byte is written, and on the
    // bytes themselves when the length was not announced or was wrong.
    connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&reply, &tooLarge, maxBytes] {
        if (!tooLarge && announced_length(reply.get()) > maxBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    connect(reply.get(), &QNetworkReply::readyRead, reply.get(),
            [&part, &reply, &writeFailed, &tooLarge, &written, maxBytes] {
        if (writeFailed || tooLarge)
            return;
        // Reads one byte more than the room left, so an excess shows: with a limit of 100 and 95
        // written, up to 6 bytes are read, and 6 makes 101.
        const QByteArray chunk = reply->read(maxBytes - written + 1);
        if (written + chunk.size() > maxBytes) {
            tooLarge = true;
            reply->abort();
        } else if (part.write(chunk) != chunk.size()) {
            writeFailed = true;
            reply->abort();
        } else {
            written += chunk.size();
        }
    });
    _wait_reply(reply.get(), _request_timeout_ms(), true);
    // The flag covers aborts in either handler; the announced length is checked again whatever the
    // reply's error state.
    if (tooLarge || announced_length(reply.get()) > maxBytes) {
        qDebug() << "File downloaded failed: larger than" << maxBytes << "bytes";
        _fail(ResultFailed);
        return;
    }
    // Bytes that arrived without a readyRead being handled are still buffered in the reply.
    const QByteArray rest = reply->read(maxBytes - written + 1);
    if (written + rest.size() > maxBytes) {
        qDebug() << "File downloaded failed: larger than" << maxBytes << "bytes";
        _fail(ResultFailed);
        return;
    }
    // flush pushes the data to the file before it is closed and unpacked.
    if (writeFailed || part.write(rest) != rest.size() || !part.flush()) {
        qDebug() << "File downloaded failed" << part.errorString();
        _fail(ResultFailed);
        return;
    }
    // replyDownLoad reports its own failure, so the return below only stops.
    replyDownLoad(reply.get());
    if (m_error)
        return;
    // Closing keeps the file on disk under its temporary name for unpacking.
    part.close();
    if (!_store_and_unpack(part.fileName())) {
        _fail(ResultFailed);
        return;
    }
    // The file now has the archive's name; auto-remove is turned off so the temporary object does
    // not try to remove it on leaving.
    part.setAutoRemove(false);
    m_done = true;
    // The version manager reads the newly unpacked package before the result is announced.
    UpgVerManage::get_instance()->reload();
    _report(ResultReady);
}

void MyNetwork::replyDownLoad(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "Error: " << error_name(reply->error()) << ":" << reply->errorString();
        _note_failure(QStringLiteral("the package download failed: ") + reply->errorString());
        _fail(ResultFailed);
        return;
    }
    // A status outside 200–299 that arrived without a network error fails too; the check applies
    // only to http and https.
    if (reply->url().scheme().startsWith(QLatin1String("http")) && (status < 200 || status > 299)) {
        qDebug() << "Error: HTTP status" << status;
        _fail(ResultFailed);
        return;
    }
    qDebug() << "File downloaded successfully.";
}

// Unpacks the downloaded file; on success it takes the archive's final name.
// On failure the caller drops the file, so the next check downloads again.
bool MyNetwork::_store_and_unpack(const QString &partPath)
{
    MyZip zip;
    // The unpack stops when the run is aborted.
    zip.set_abort_flag(&m_abort);
    // Unpacked from the part file first, so the final archive name only ever appears after a
    // complete unpack.
    if (!zip.decompressFile(partPath, UpgVerManage::get_instance()->get_upg_file_path())) {
        qDebug() << "package did not unpack; discarded:" << _archive_path();
        return false;
    }
    // QFile::rename does not overwrite, so any file already under the archive name is removed
    // first.
    QFile::remove(_archive_path());
    if (!QFile::rename(partPath, _archive_path())) {
        qDebug() << "cannot store the archive as" << _archive_path();
        return false;
    }
    return true;
}
