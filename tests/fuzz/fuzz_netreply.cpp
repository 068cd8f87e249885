// The update server's replies as the client takes them: the sign key (GET),
// the version check and the download address (POST, JSON) and the archive.
// A server in this process answers every request with the input's parts
// (split at the first three NUL bytes) and is the client's HTTP proxy too,
// so a download address naming any host still lands here. Each input runs
// the client once, the way a device card does; whatever the replies hold,
// the run ends with exactly one result.
#include "fuzz_common.h"
#include "app/settingmanage.h"
#include "net/mynetwork.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QUrl>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr int kParts = 4;   // sign key, version check, download address, archive

std::mutex g_lock;
QByteArray g_replies[kParts];
int g_port = 0;

int part_for(const QByteArray &target)
{
    if (target.contains("/api/v1/sign/getSignKey"))
        return 0;
    if (target.contains("/api/v1/upgrade/checkUpgrade"))
        return 1;
    if (target.contains("/api/v1/upgrade/getDownloadUrl"))
        return 2;
    return 3;
}

void serve(int client)
{
    QByteArray request;
    char buf[4096];
    int headerEnd = -1;
    while (headerEnd < 0 && request.size() < (1 << 20)) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        request.append(buf, static_cast<int>(n));
        headerEnd = request.indexOf("\r\n\r\n");
    }
    // The body of a POST is read before answering, so the client sees no reset.
    int length = 0;
    for (const QByteArray &line : request.left(headerEnd).split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toInt();
    }
    while (request.size() < headerEnd + 4 + length) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, static_cast<int>(n));
    }
    const QList<QByteArray> first = request.left(request.indexOf("\r\n")).split(' ');
    QByteArray answer;
    if (first.value(0) == "CONNECT") {
        answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        const int part = part_for(first.value(1));
        QByteArray body;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            body = g_replies[part];
        }
        answer = "HTTP/1.1 200 OK\r\nContent-Type: " + QByteArray(part == 3 ? "application/zip" : "application/json")
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    const char *p = answer.constData();
    qint64 left = answer.size();
    while (left > 0) {
        const ssize_t n = ::send(client, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        p += n;
        left -= n;
    }
}

void server_loop(int listener)
{
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        serve(client);
        ::close(client);
    }
}

void start_server()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(listener >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    FUZZ_CHECK(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(listener, 16) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0);
    g_port = ntohs(addr.sin_port);
    std::thread(server_loop, listener).detach();
}

// run() on the calling thread, the way the client's own thread runs it.
class Client : public MyNetwork
{
public:
    void run_here() { run(); }
};

} // namespace

// Debian's Qt has no frame pointers: with the fast unwinder a leak's stack
// ends at Qt's first frame, so the suppression of Qt's own JSON-parser leak
// (sanitizers/lsan.supp) could not see QJsonDocument::fromJson. The replies
// go through that parser; take whole stacks here.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::silence_logs();
    static QCoreApplication app(*argc, *argv);
    const QString dir = fuzz::app_dir();
    start_server();
    const QString server = QStringLiteral("http://127.0.0.1:%1").arg(g_port);
    SettingManage::write_encoded_settings(QStringLiteral("[Config]\nNet=0\nTestNet=%1\nRequestTimeoutMs=3000\n")
                                              .arg(server));
    SettingManage::get_instance();
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), static_cast<quint16>(g_port)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int kind = data[0] % 3;
    QByteArray rest(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    QByteArray parts[kParts];
    for (int i = 0; i < kParts - 1; ++i) {
        const int nul = rest.indexOf('\0');
        parts[i] = nul < 0 ? rest : rest.left(nul);
        rest = nul < 0 ? QByteArray() : rest.mid(nul + 1);
    }
    parts[kParts - 1] = rest;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (int i = 0; i < kParts; ++i)
            g_replies[i] = parts[i];
    }
    // A finished archive of an earlier input would end the run early.
    QDir upgrade(fuzz::app_dir() + QStringLiteral("/Upgrade"));
    upgrade.removeRecursively();

    std::atomic<int> results{0};
    std::atomic<int> code{-1};
    Client client;
    QObject::connect(&client, &MyNetwork::signal_on_download_result, [&](int c) {
        results.fetch_add(1);
        code.store(c);
    });
    client.init(QStringLiteral("SN000000001"), kind);
    client.run_here();
    FUZZ_CHECK(results.load() == 1);
    FUZZ_CHECK(code.load() >= MyNetwork::ResultReady && code.load() <= MyNetwork::ResultNoPackage);
    return 0;
}
