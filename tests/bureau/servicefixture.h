/*
 * Launches the service executable as a child process with a data folder, `--port 0`,
 * `--exit-with-parent` and any extra arguments. It then learns the port from the first line the
 * service writes to standard output, and builds loopback base URLs from that port. The constructor
 * calls start() and throws when no port was read, so a constructed object always has a port.
 * stop() runs from the destructor and may also be called earlier; start() may be called again
 * after it. The free helpers shorten UTF-8 literals and base64 encoding for service tests.
 */
#pragma once
// Starts bureau-service as a child process on a free loopback port and talks to it.
#include "bureau/testclient.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

// Short spellings the service tests share: SOAP parameters, UTF-8 literals and base64 values.
using Params = QList<QPair<QString, QString>>;
inline QString S(const char* s) {
    return QString::fromUtf8(s);
}
inline QString b64(const QByteArray& b) {
    return qv::bureau::SoapTestClient::b64(b);
}

class ServiceProcess {
public:
    // `data`: the data folder; the service is started with --port 0 and the extra arguments.
    ServiceProcess(const QString& data, const QStringList& extra) : m_data(data), m_extra(extra) {
        start();
        if (m_port <= 0) throw std::runtime_error("bureau-service did not start");
    }
    ~ServiceProcess() { stop(); }

    void start() {
        m_proc = std::make_unique<QProcess>();
        m_proc->setProcessChannelMode(QProcess::SeparateChannels);
        QStringList args{QStringLiteral("--data"), m_data, QStringLiteral("--port"), QStringLiteral("0"),
                         QStringLiteral("--exit-with-parent")};
        args += m_extra;
        m_proc->start(QStringLiteral(QV_BUREAU_SERVICE_EXE), args);
        QByteArray out;
        m_proc->setReadChannel(QProcess::StandardOutput);
        // Collects output until it holds a newline; the loop also ends when 30 s pass with no new
        // output or the process exits.
        while (!out.contains('\n') && m_proc->waitForReadyRead(30000))
            out += m_proc->readAllStandardOutput();
        const QByteArray prefix("listening on 127.0.0.1:");
        const qsizetype at = out.indexOf(prefix);
        m_port = at < 0 ? 0 : out.mid(at + prefix.size()).trimmed().toInt();
        if (m_port <= 0) {
            // Gives a failing process time to exit so its standard error can go into the failure
            // message.
            m_proc->waitForFinished(2000);
            ADD_FAILURE() << "service did not start: " << out.constData()
                          << m_proc->readAllStandardError().constData();
        }
    }
    void stop() {
        if (!m_proc) return;
        // Asks the process to end, and kills it only if it is still running after 5 s.
        m_proc->terminate();
        if (!m_proc->waitForFinished(5000)) m_proc->kill();
        m_proc->waitForFinished(2000);
        m_proc.reset();
    }
    bool running() const { return m_proc && m_proc->state() == QProcess::Running; }
    int port() const { return m_port; }
    QString base(bool tls = false) const {
        return (tls ? QStringLiteral("https://127.0.0.1:") : QStringLiteral("http://127.0.0.1:")) +
               QString::number(m_port);
    }
    QString data() const { return m_data; }

private:
    QString m_data;
    QStringList m_extra;
    std::unique_ptr<QProcess> m_proc;
    int m_port = 0;
};
