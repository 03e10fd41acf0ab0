/*
 * ProgramCopy starts the QV_QUORVEL_EXE program with a given environment and arguments and owns
 * that process. Standard output and standard error are drained into growing buffers on every read,
 * so earlier text stays available. waitForOut and waitForErr poll those buffers until the text
 * shows up often enough. finish waits for the exit and returns an Outcome. Copying is deleted, so
 * a single object ever owns the process and kills it.
 */
#pragma once
// One copy of the program started by a test; killed when the object goes.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>

namespace test {

struct Outcome {
    int code = -1; // -1: killed, crashed or still running
    QString out, err;
};

class ProgramCopy {
public:
    ProgramCopy(const QProcessEnvironment& env, const QStringList& args) {
        m_process.setProcessEnvironment(env);
        // start does not block. If the start fails, the state becomes NotRunning, and waits then
        // end at once.
        m_process.start(QStringLiteral(QV_QUORVEL_EXE), args);
    }
    ~ProgramCopy() {
        // A copy still running when the object goes is killed and given up to 5 s to be reaped.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    // Wait until standard output (or error) holds `text` `times` times.
    bool waitForOut(const QString& text, int ms = 30000, int times = 1) {
        return waitFor([this] { return out(); }, text, ms, times);
    }
    bool waitForErr(const QString& text, int ms = 15000) {
        return waitFor([this] { return err(); }, text, ms, 1);
    }
    Outcome finish(int ms = 120000) {
        Outcome o;
        // Only a normal exit sets the code. A timeout or a crash leaves -1, and a timeout leaves
        // the child running.
        if (m_process.waitForFinished(ms) && m_process.exitStatus() == QProcess::NormalExit)
            o.code = m_process.exitCode();
        o.out = out();
        o.err = err();
        return o;
    }
    QString out() {
        // QProcess hands each byte out once, so everything read so far is kept in m_out.
        m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_out;
    }
    QString err() {
        m_err += QString::fromUtf8(m_process.readAllStandardError());
        return m_err;
    }
    QProcess& process() { return m_process; }

private:
    template <typename Read> bool waitFor(Read read, const QString& text, int ms, int times) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The count covers the whole buffer: times = 2 needs two occurrences since start.
        while (read().count(text) < times) {
            // One last read after the deadline or the exit picks up output written just before the
            // end.
            if (std::chrono::steady_clock::now() > deadline || m_process.state() == QProcess::NotRunning)
                return read().count(text) >= times;
            // Returns as soon as data arrives, otherwise after 50 ms, so the loop checks the time
            // often.
            m_process.waitForReadyRead(50);
        }
        return true;
    }

    QProcess m_process;
    QString m_out, m_err;
};

} // namespace test
