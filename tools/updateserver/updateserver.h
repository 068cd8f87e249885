#pragma once
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// A local stand-in for the update server: the sign-key, version-check and
// download-address calls and the archive download, over HTTP on 127.0.0.1.
// It checks every request signature and the device serial header with its
// own code and can be told to misbehave.
struct ServerOptions
{
    enum Mode { Normal, NoPackage, Garbage, Fail, Hang, NoFileUrl, DownloadFail };
    Mode mode = Normal;
    quint16 port = 0;
    QString archivePath;     // served at /files/<name>
    QString handedKey = QStringLiteral("local-sign-key");
    QString verifyKey;       // empty: the handed key
    QString offeredCode;     // packageCode in the version reply; empty: the requested one
    int versionValue = 7;
    QString expectSn;        // empty: any non-empty serial
    QString fileUrl;         // download address handed out; empty: this server's archive
    int delayMs = 0;         // before every answer
    qint64 maxSkewMs = 10 * 60 * 1000;
    // TLS listener for the download only (a second port); empty: plain HTTP.
    QString tlsCertPath;
    QString tlsKeyPath;
    bool tlsApi = false;     // the TLS listener answers the API calls as well
    int padReplyBytes = 0;   // API replies carry a "pad" member of this many bytes
    bool noLength = false;   // the archive is sent without Content-Length
};

class UpdateServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit UpdateServer(const ServerOptions &options, QObject *parent = nullptr);
    bool start(QString *error);
    quint16 tls_port() const;

protected:
    void incomingConnection(qintptr handle) override;

private:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };
    class TlsServer;

    void _serve(QTcpSocket *socket, bool tls);
    void _on_data(QTcpSocket *socket, bool tls);
    static bool _parse(QByteArray &buffer, Request &request, bool &complete);
    void _dispatch(QTcpSocket *socket, const Request &request, bool tls);
    void _answer(QTcpSocket *socket, int status, const QByteArray &body,
                 const QByteArray &type = "application/json", bool withLength = true);
    // An API reply, padded as told.
    void _answer_json(QTcpSocket *socket, QJsonObject reply);
    bool _signature_ok(const QJsonObject &request, QString *why) const;
    QByteArray _file_url(const Request &request) const;
    void _log(const QByteArray &what, const Request &request) const;

    ServerOptions m_opt;
    QByteArray m_archive;
    QTcpServer *m_tls = nullptr;
    QSslCertificate m_cert;
    QSslKey m_key;
};

bool parse_options(const QStringList &args, ServerOptions &options, QString *error);
