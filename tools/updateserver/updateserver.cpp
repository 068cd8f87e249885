/*
 * Runs a local HTTP update server: plain connections arrive through incomingConnection, TLS ones
 * through TlsServer once the handshake ends, and both go through _serve and _on_data. _on_data
 * keeps partial bytes on the socket until _parse has a whole request, then hands it to _dispatch.
 * _dispatch logs the request, applies the fault mode, routes by path, checks the device serial and
 * the MD5 signature, and answers through _answer or _answer_json. Every reply closes the
 * connection. The archive is read once in start, and all behaviour comes from the ServerOptions
 * that parse_options fills from the command line.
 */
#include "updateserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>
#include <cstdio>

namespace {
// Paths are compared after the query string is cut off, and they must match exactly.
const char kPathSignKey[] = "/api/v1/sign/getSignKey";
const char kPathCheck[] = "/api/v1/upgrade/checkUpgrade";
const char kPathAddress[] = "/api/v1/upgrade/getDownloadUrl";
const char kFilesPrefix[] = "/files/";
// A header block that passes 64 KiB without its blank line, or a Content-Length above 1 MiB, makes
// _parse refuse the request.
constexpr int kMaxHeaderBytes = 64 * 1024;
constexpr int kMaxBodyBytes = 1024 * 1024;

enum HttpStatus {
    HttpOk = 200,
    HttpBadRequest = 400,
    HttpForbidden = 403,
    HttpNotFound = 404,
    HttpServerError = 500,
};

// Any status outside the four named cases, 500 included, gets the reason "Internal Server Error".
const char *reason(int status)
{
    switch (status) {
    case HttpOk: return "OK";
    case HttpBadRequest: return "Bad Request";
    case HttpForbidden: return "Forbidden";
    case HttpNotFound: return "Not Found";
    default: return "Internal Server Error";
    }
}

// Flushes after each line so that a test reading standard output sees every request as it is
// handled.
void out(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray json_string(const QString &s)
{
    QByteArray r = "\"";
    for (const QChar c : s) {
        const ushort u = c.unicode();
        if (u == '"' || u == '\\') {
            r += '\\';
            r += char(u);
        } else if (u == '\n') {
            r += "\\n";
        } else if (u == '\r') {
            r += "\\r";
        } else if (u == '\t') {
            r += "\\t";
        } else if (u < 0x20) {
            r += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
        } else {
            r += QString(c).toUtf8();
        }
    }
    return r + "\"";
}

// Compact JSON with object keys in ascending order: the server's own
// rendering of what the client signs (whitespace plays no part).
QByteArray canonical(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        QStringList keys = o.keys();
        // Keys are sorted by UTF-16 code unit and case-sensitively, so "B" comes before "a".
        keys.sort(Qt::CaseSensitive);
        QByteArray r = "{";
        for (int i = 0; i < keys.size(); ++i)
            r += (i ? "," : "") + json_string(keys[i]) + ":" + canonical(o.value(keys[i]));
        return r + "}";
    }
    case QJsonValue::Array: {
        const QJsonArray a = v.toArray();
        QByteArray r = "[";
        for (int i = 0; i < a.size(); ++i)
            r += (i ? "," : "") + canonical(a.at(i));
        return r + "]";
    }
    case QJsonValue::String: return json_string(v.toString());
    case QJsonValue::Bool: return v.toBool() ? "true" : "false";
    // A whole-number double below 2^53 in magnitude is written as an integer, so 7.0 gives "7".
    // Any other number is written with 17 significant digits.
    case QJsonValue::Double: {
        const double d = v.toDouble();
        if (std::floor(d) == d && std::fabs(d) < 9007199254740992.0)
            return QByteArray::number(qint64(d));
        return QByteArray::number(d, 'g', 17);
    }
    // Null and undefined values both render as null.
    default: return "null";
    }
}

// Removes the six ASCII whitespace characters everywhere, inside string values too. A body string
// "x y" therefore takes part in the hash as "xy".
QByteArray without_whitespace(const QByteArray &s)
{
    QByteArray r;
    for (const char c : s) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            r += c;
    }
    return r;
}
} // namespace

// A second listener on its own port. Each connection gets a QSslSocket carrying the owner's
// certificate and key, and it is served only once the handshake has finished.
class UpdateServer::TlsServer : public QTcpServer
{
public:
    explicit TlsServer(UpdateServer *owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    void incomingConnection(qintptr handle) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_owner->m_cert);
        socket->setPrivateKey(m_owner->m_key);
        // The tls flag passed here lets _dispatch refuse API calls on this port unless tlsApi is
        // set.
        connect(socket, &QSslSocket::encrypted, m_owner, [this, socket] { m_owner->_serve(socket, true); });
        connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
                [](const QList<QSslError> &) {});
        // The socket is deleted once it disconnects, whether the peer closed it or _answer did.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    UpdateServer *m_owner;
};

// With no --verify-key, signatures are checked with the same key the sign-key call hands out.
UpdateServer::UpdateServer(const ServerOptions &options, QObject *parent)
    : QTcpServer(parent), m_opt(options)
{
    if (m_opt.verifyKey.isEmpty())
        m_opt.verifyKey = m_opt.handedKey;
}

// Returns 0 when there is no TLS listener, and main prints TLSPORT only when it is non-zero.
quint16 UpdateServer::tls_port() const { return m_tls ? m_tls->serverPort() : 0; }

// The archive is read whole into memory first, then the plain listener opens on loopback. TLS is
// set up only when a certificate path is given. Each failure returns false with the reason in
// *error.
bool UpdateServer::start(QString *error)
{
    if (!m_opt.archivePath.isEmpty()) {
        QFile f(m_opt.archivePath);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read archive ") + m_opt.archivePath;
            return false;
        }
        m_archive = f.readAll();
    }
    // Port 0 lets the system choose a free port, which serverPort then reports.
    if (!listen(QHostAddress::LocalHost, m_opt.port)) {
        *error = errorString();
        return false;
    }
    if (m_opt.tlsCertPath.isEmpty())
        return true;
    QFile cert(m_opt.tlsCertPath), key(m_opt.tlsKeyPath);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read TLS certificate or key");
        return false;
    }
    m_cert = QSslCertificate(&cert, QSsl::Pem);
    // The key is read as RSA in PEM form; a key of another type comes out null and start fails.
    m_key = QSslKey(&key, QSsl::Rsa, QSsl::Pem);
    if (m_cert.isNull() || m_key.isNull()) {
        *error = QStringLiteral("invalid TLS certificate or key");
        return false;
    }
    m_tls = new TlsServer(this);
    // The TLS port is always chosen by the system.
    if (!m_tls->listen(QHostAddress::LocalHost, 0)) {
        *error = m_tls->errorString();
        return false;
    }
    return true;
}

void UpdateServer::incomingConnection(qintptr handle)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    _serve(socket, false);
}

// Bytes already waiting when this is called are read at once instead of waiting for another
// readyRead.
void UpdateServer::_serve(QTcpSocket *socket, bool tls)
{
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, tls] { _on_data(socket, tls); });
    if (socket->bytesAvailable() > 0)
        _on_data(socket, tls);
}

void UpdateServer::_on_data(QTcpSocket *socket, bool tls)
{
    // Bytes of an unfinished request are kept in the socket's "buffer" property between calls.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    Request request;
    bool complete = false;
    // A malformed or oversized request gets 400, and _answer then closes the connection.
    if (!_parse(buffer, request, complete)) {
        _answer(socket, HttpBadRequest, "{\"code\":400,\"msg\":\"bad request\"}");
        return;
    }
    socket->setProperty("buffer", buffer);
    if (!complete)
        return;
    // Only one request is served per connection; later bytes on it are ignored.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    _dispatch(socket, request, tls);
}

// Returns false only for malformed or oversized input. It returns true with complete left false
// while more bytes are needed. Example: the blank line starts at offset 100 and Content-Length is
// 20, so 124 bytes are needed and the body is bytes 104 to 123. Bytes after the body are ignored,
// and a missing Content-Length counts as 0.
bool UpdateServer::_parse(QByteArray &buffer, Request &request, bool &complete)
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return buffer.size() <= kMaxHeaderBytes;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    // The request line is split on single spaces and needs a method and a target; anything after
    // the target is ignored.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() < 2)
        return false;
    request.method = first[0];
    request.path = first[1];
    // Lines with no colon, or with the colon first, are skipped. trimmed() drops the carriage
    // return before each newline. If a header repeats, its last value wins.
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    bool ok = true;
    const int length = request.headers.value("content-length", "0").toInt(&ok);
    if (!ok || length < 0 || length > kMaxBodyBytes)
        return false;
    if (buffer.size() - (headerEnd + 4) < length)
        return true;
    request.body = buffer.mid(headerEnd + 4, length);
    complete = true;
    return true;
}

// Logs the path without its query and the device-sn header. The body is logged as compact JSON
// when it parses and as raw bytes otherwise.
void UpdateServer::_log(const QByteArray &what, const Request &request) const
{
    const QJsonDocument doc = QJsonDocument::fromJson(request.body);
    out(what + " " + request.method + " " + request.path.left(request.path.indexOf('?') < 0
                                                                   ? request.path.size()
                                                                   : request.path.indexOf('?'))
        + " sn=" + request.headers.value("device-sn")
        + " body=" + (doc.isNull() ? request.body : doc.toJson(QJsonDocument::Compact)));
}

// The pad member is added before serialising, so padReplyBytes 3 adds "pad":"xxx".
void UpdateServer::_answer_json(QTcpSocket *socket, QJsonObject reply)
{
    if (m_opt.padReplyBytes > 0)
        reply.insert("pad", QString(m_opt.padReplyBytes, QLatin1Char('x')));
    _answer(socket, HttpOk, QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

// Every answer closes the connection. With withLength false, only the close marks the end of the
// body. With delayMs set, the write happens on a timer, and the QPointer guard skips it if the
// socket was deleted in the meantime.
void UpdateServer::_answer(QTcpSocket *socket, int status, const QByteArray &body, const QByteArray &type,
                           bool withLength)
{
    QPointer<QTcpSocket> guard(socket);
    auto send = [guard, status, body, type, withLength] {
        if (!guard)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reason(status) + "\r\n";
        head += "Content-Type: " + type + "\r\n";
        if (withLength)
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        guard->write(head + body);
        guard->disconnectFromHost();
    };
    if (m_opt.delayMs > 0)
        QTimer::singleShot(m_opt.delayMs, this, send);
    else
        send();
}

// The request needs a numeric millisecond timestamp within maxSkewMs of now in either direction,
// an object body and a string sign. The expected sign is the lower-case hex MD5 of key, stamp,
// canonical body and key, with whitespace removed. Example: key "k", stamp 1000 and body
// {"b":1,"a":"x y"} hash k1000{"a":"xy","b":1}k. An empty body hashes as {"body":""}.
bool UpdateServer::_signature_ok(const QJsonObject &req, QString *why) const
{
    const QJsonValue ts = req.value("timestamp");
    const QJsonValue body = req.value("body");
    const QJsonValue sign = req.value("sign");
    if (!ts.isDouble() || !body.isObject() || !sign.isString()) {
        *why = QStringLiteral("request lacks timestamp, body or sign");
        return false;
    }
    const qint64 stamp = qint64(ts.toDouble());
    if (qAbs(QDateTime::currentMSecsSinceEpoch() - stamp) > m_opt.maxSkewMs) {
        *why = QStringLiteral("stale timestamp");
        return false;
    }
    const QJsonObject bodyObj = body.toObject();
    const QByteArray bodyText = bodyObj.isEmpty() ? QByteArray("{\"body\":\"\"}") : canonical(bodyObj);
    const QByteArray key = m_opt.verifyKey.toUtf8();
    const QByteArray expected = QCryptographicHash::hash(
        without_whitespace(key + QByteArray::number(stamp) + bodyText + key), QCryptographicHash::Md5).toHex();
    // The comparison is case-sensitive, so an upper-case hex sign is refused.
    if (sign.toString().toLatin1() != expected) {
        *why = QStringLiteral("wrong signature");
        return false;
    }
    return true;
}

// The --file-url option wins. Otherwise the address is /files/ plus the archive's file name, on
// the TLS port when a TLS listener exists and on the plain port when it does not.
QByteArray UpdateServer::_file_url(const Request &request) const
{
    Q_UNUSED(request)
    if (!m_opt.fileUrl.isEmpty())
        return m_opt.fileUrl.toUtf8();
    const QByteArray name = QFileInfo(m_opt.archivePath).fileName().toUtf8();
    if (m_tls)
        return "https://127.0.0.1:" + QByteArray::number(m_tls->serverPort()) + kFilesPrefix + name;
    return "http://127.0.0.1:" + QByteArray::number(serverPort()) + kFilesPrefix + name;
}

// Hang applies before anything else, downloads included. Downloads are handled before the Fail and
// Garbage modes, so those two modes affect only API calls.
void UpdateServer::_dispatch(QTcpSocket *socket, const Request &request, bool tls)
{
    _log("REQUEST", request);
    if (m_opt.mode == ServerOptions::Hang)
        return; // never answers; the connection stays open
    const QByteArray path = request.path.left(request.path.indexOf('?') < 0 ? request.path.size()
                                                                            : request.path.indexOf('?'));
    if (path.startsWith(kFilesPrefix)) {
        // sizeof counts the terminating NUL, hence the -1 to get the length of the prefix.
        const bool known = path.mid(int(sizeof kFilesPrefix) - 1)
            == QFileInfo(m_opt.archivePath).fileName().toUtf8();
        if (m_opt.mode == ServerOptions::DownloadFail || !known || m_archive.isEmpty() || request.method != "GET")
            _answer(socket, HttpNotFound, "not found", "text/plain");
        else
            _answer(socket, HttpOk, m_archive, "application/zip", !m_opt.noLength);
        return;
    }
    // Without --tls-api, the TLS listener serves only the archive.
    if (tls && !m_opt.tlsApi) {
        _answer(socket, HttpNotFound, "not found", "text/plain");
        return;
    }
    if (m_opt.mode == ServerOptions::Fail) {
        _answer(socket, HttpServerError, "{\"code\":500,\"msg\":\"failure\"}");
        return;
    }
    if (m_opt.mode == ServerOptions::Garbage) {
        _answer(socket, HttpOk, "<html>this is not json", "text/html");
        return;
    }
    // The sign-key call needs neither a serial nor a signature.
    if (path == kPathSignKey && request.method == "GET") {
        _answer_json(socket, QJsonObject{{"code", 200}, {"data", m_opt.handedKey}, {"msg", "ok"}});
        return;
    }
    if ((path != kPathCheck && path != kPathAddress) || request.method != "POST") {
        _answer(socket, HttpNotFound, "{\"code\":404,\"msg\":\"no such call\"}");
        return;
    }
    const QByteArray sn = request.headers.value("device-sn");
    // The DEVICE-SN header must be non-empty, and when expectSn is set it must match exactly.
    if (sn.isEmpty() || (!m_opt.expectSn.isEmpty() && sn != m_opt.expectSn.toUtf8())) {
        out("REFUSED device serial");
        _answer(socket, HttpBadRequest, "{\"code\":400,\"msg\":\"bad DEVICE-SN\"}");
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(request.body);
    QString why;
    if (!doc.isObject() || !_signature_ok(doc.object(), &why)) {
        out("REFUSED " + (doc.isObject() ? why.toUtf8() : QByteArray("body is not JSON")));
        _answer(socket, HttpForbidden, "{\"code\":403,\"msg\":\"signature refused\"}");
        return;
    }
    const QJsonObject body = doc.object().value("body").toObject();
    // NoPackage answers only after the serial and signature checks pass, so a bad signature still
    // gets 403.
    if (m_opt.mode == ServerOptions::NoPackage) {
        _answer(socket, HttpOk, "{\"code\":200,\"data\":null,\"msg\":\"no package\"}");
        return;
    }
    QJsonObject data;
    // The check reply echoes the requested packageCode unless one is configured. fileUrl is
    // present as null, except in NoFileUrl mode, where the key is left out.
    if (path == kPathCheck) {
        data.insert("packageCode", m_opt.offeredCode.isEmpty() ? body.value("packageCode").toString()
                                                               : m_opt.offeredCode);
        data.insert("versionValue", m_opt.versionValue);
        if (m_opt.mode != ServerOptions::NoFileUrl)
            data.insert("fileUrl", QJsonValue::Null);
    } else {
        data.insert("fileUrl", QString::fromUtf8(_file_url(request)));
    }
    _answer_json(socket, QJsonObject{{"code", 200}, {"data", data}, {"msg", "ok"}});
}

// Scanning starts at 1 to skip the program name. The two flags take no value, and every other
// option consumes the next argument. A repeated option overrides the earlier one.
bool parse_options(const QStringList &args, ServerOptions &o, QString *error)
{
    static const QHash<QString, ServerOptions::Mode> modes = {
        {"normal", ServerOptions::Normal},     {"no-package", ServerOptions::NoPackage},
        {"garbage", ServerOptions::Garbage},   {"fail", ServerOptions::Fail},
        {"hang", ServerOptions::Hang},         {"no-file-url", ServerOptions::NoFileUrl},
        {"download-fail", ServerOptions::DownloadFail},
    };
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "--tls-api" || a == "--no-length") {
            (a == "--tls-api" ? o.tlsApi : o.noLength) = true;
            continue;
        }
        // This check runs before the name is looked at, so an unknown option given last reports a
        // missing value.
        const bool hasValue = i + 1 < args.size();
        const QString value = hasValue ? args[i + 1] : QString();
        bool ok = true;
        if (!hasValue) {
            *error = QStringLiteral("missing value for ") + a;
            return false;
        }
        // toUShort fails for non-numbers and for values above 65535, which then report a bad
        // value.
        if (a == "--port")
            o.port = quint16(value.toUShort(&ok));
        else if (a == "--package")
            o.archivePath = value;
        else if (a == "--mode") {
            // An unknown mode name is rejected even though value() has already stored Normal.
            ok = modes.contains(value);
            o.mode = modes.value(value);
        } else if (a == "--key")
            o.handedKey = value;
        else if (a == "--verify-key")
            o.verifyKey = value;
        else if (a == "--offer-code")
            o.offeredCode = value;
        else if (a == "--version-value")
            o.versionValue = value.toInt(&ok);
        else if (a == "--expect-sn")
            o.expectSn = value;
        else if (a == "--file-url")
            o.fileUrl = value;
        else if (a == "--delay-ms")
            o.delayMs = value.toInt(&ok);
        else if (a == "--tls-cert")
            o.tlsCertPath = value;
        else if (a == "--tls-key")
            o.tlsKeyPath = value;
        else if (a == "--pad-reply")
            o.padReplyBytes = value.toInt(&ok);
        else {
            *error = QStringLiteral("unknown option ") + a;
            return false;
        }
        if (!ok) {
            *error = QStringLiteral("bad value for ") + a + ": " + value;
            return false;
        }
        // Skips the value just consumed.
        ++i;
    }
    return true;
}
