#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QThread>

#include <atomic>
#include <mutex>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Update-server client of one device card: asks the server for the newest
// package of one product kind, fetches its download address, downloads the
// archive and unpacks it under <appdir>/Upgrade. Everything runs in run() on
// the worker thread; the single outcome of a run is reported once with
// signal_on_download_result: 0 package ready, 1 failure, 2 no package offered.
class MyNetwork : public QThread
{
    Q_OBJECT
public:
    enum Result { ResultReady = 0, ResultFailed = 1, ResultNoPackage = 2 };
    enum Kind { KindHeadset = 0, Kind24G = 1, KindRtx = 2 };

    explicit MyNetwork(QObject *parent = nullptr);
    ~MyNetwork() override;

    static MyNetwork *get_instance();
    static void destroy_instance();

    void init(QString sn, int kind);

    // The card clears the error flag before each start.
    void set_error_flag(bool on) { m_error = on; }
    bool error_flag() const { return m_error; }
    bool done_flag() const { return m_done; }

    // Ends a running check as soon as possible, from any thread: every wait
    // of the run (replies, the download, another client's archive) gives up
    // within a fraction of a second and the run reports a failure. Used when
    // the card that started the client goes away. Stays set.
    void abort();
    // Why the last run failed where the network said so ("the update server
    // did not answer: Connection refused"); empty for other failures, whose
    // reason is in the log. Callable from any thread.
    QString failure_text() const;
    bool aborted() const { return m_abort.load(); }
    // Joins an earlier run that has finished, before start() runs the client
    // again (what that run wrote is then visibly done, also to the thread
    // checker, which cannot see QThread's own join).
    void join_finished_run();

    void checkVersion(QString packageCode, int versionValue);
    void getSignKey();
    void getDownloadAddr(QString packageCode, int versionValue);
    void downLoad(QString url);
    // True for an http or https address with a host: the only kind downLoad fetches.
    static bool is_download_address(const QUrl &url);
    // True when an https server hands out an address that is not https:
    // the archive would travel unprotected although the server is not.
    static bool is_downgrade(const QUrl &server, const QUrl &download);

    void PostRequest(QString url, QJsonObject obj, QByteArray name1, QByteArray value1,
                     QByteArray name2, QByteArray value2);
    void getRequest(QString url, QJsonObject params, QString headerName, QByteArray headerValue);

    void receivePostReply(QNetworkReply *reply);
    void receiveGetReply(QNetworkReply *reply);
    void replyDownLoad(QNetworkReply *reply);

    QString getHostName();
    static QString checkMd5(QString s);
    static QJsonObject josnToDictionaryJosn(QJsonObject obj);
    void removeEmptyKeys(QJsonObject &obj);
    static qint64 getCurrentTimestamp();

    void setDownFilePath(QString path);
    QString getDownFilePath();
    QString getDownFileName();

    // Built-in sign key, used until the server hands out another one.
    static QString default_sign_key();

signals:
    void signal_on_download_result(int code);

protected:
    void run() override;

private:
    // Which request a POST reply answers; a download-address reply that asks
    // for yet another address ends the run instead of looping.
    enum PostStage { StageCheck, StageAddress };

    void _run();
    void _report(int code);
    void _fail(int code);
    void _run_check();
    QString _package_code() const;
    QString _archive_name() const;
    QString _archive_path() const;
    int _request_timeout_ms() const;
    qint64 _max_download_bytes() const;
    bool _wait_reply(QNetworkReply *reply, int timeoutMs, bool restartOnProgress);
    void _prepare_download_request(QNetworkRequest &request);
    void _take_download_address(const QJsonObject &data);
    void _take_version(const QJsonObject &data);
    bool _store_and_unpack(const QString &partPath);

    std::atomic<bool> m_error{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_reported{false};
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_run_done{false}; // set as run() returns
    void _note_failure(const QString &text);
    mutable std::mutex m_failureLock;
    QString m_failureText;               // under m_failureLock

    QString m_downDir;
    QString m_downFileName;
    QString m_packageCode;
    int m_versionValue = 0;
    QString m_signKey;
    QString m_sn;
    int m_kind = KindHeadset;
    PostStage m_postStage = StageCheck;
    QNetworkAccessManager *m_manager = nullptr; // lives only during run()

    static MyNetwork *s_instance;
    static std::mutex s_instanceMutex;
};
