#pragma once
// Starts the local update server for a test and collects its request log.
#include <QProcess>
#include <QStringList>
#include <QtTest>

class ServerProcess
{
public:
    ~ServerProcess() { stop(); }

    // Starts the server with the given options; returns its port (0 on failure).
    quint16 start(const QStringList &options)
    {
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start(QStringLiteral(BREVANT_BUILD_DIR "/brevantse-updateserver"),
                     QStringList{"--port", "0"} + options);
        if (!m_proc.waitForStarted(30000))
            return 0;
        // Hang-guard only: the server prints its port at once.
        while (!m_out.contains("\n") || !portLine().size()) {
            if (!m_proc.waitForReadyRead(30000))
                return 0;
            m_out += m_proc.readAllStandardOutput();
        }
        return quint16(portLine().mid(5).toUInt());
    }

    quint16 tlsPort()
    {
        for (const QByteArray &l : lines())
            if (l.startsWith("TLSPORT "))
                return quint16(l.mid(8).toUInt());
        return 0;
    }

    // Every request line printed so far ("REQUEST ..." / "REFUSED ...").
    QList<QByteArray> requests()
    {
        m_proc.waitForReadyRead(50);
        m_out += m_proc.readAllStandardOutput();
        QList<QByteArray> r;
        for (const QByteArray &l : lines())
            if (l.startsWith("REQUEST ") || l.startsWith("REFUSED "))
                r << l;
        return r;
    }

    // Request paths in order, e.g. "GET /files/Upgrade_pack.zip".
    QStringList calls()
    {
        QStringList r;
        for (const QByteArray &l : requests()) {
            const QList<QByteArray> parts = l.split(' ');
            if (parts[0] == "REQUEST")
                r << QString::fromUtf8(parts[1] + " " + parts[2]);
            else
                r << QString::fromUtf8(l);
        }
        return r;
    }

    void stop()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(30000);
        }
    }

private:
    QList<QByteArray> lines() const { return m_out.split('\n'); }
    QByteArray portLine() const
    {
        for (const QByteArray &l : lines())
            if (l.startsWith("PORT "))
                return l;
        return QByteArray();
    }

    QProcess m_proc;
    QByteArray m_out;
};
