#pragma once
// Transactions of the record table as the workflow steps use them: one row's writes together, a new
// row with its contents, and the rows of a step sharing commits.
#include "common/errorkit.h"
#include "store/recordtable.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace qv {

// One transaction around the writes of the current row; dropped unless committed. `failure` is the
// message of a begin or commit that fails.
class RowUpdate {
public:
    RowUpdate(TDataModule1& table, const QString& failure) : m_table(table), m_failure(failure) {
        must([&] { return m_table.BeginRowUpdate(); }, m_failure);
    }
    // A new row, current from now on, whose contents join it: the row and everything written until
    // commit() reach the table together or not at all (also in an empty table).
    RowUpdate(TDataModule1& table, const NewRow& row, const QString& failure)
        : m_table(table), m_failure(failure) {
        must([&] { return m_table.BeginAppend(row); }, m_failure);
    }
    ~RowUpdate() {
        if (!m_done) m_table.RollbackRowUpdate();
    }
    // `failure` replaces the message of a failed commit when given.
    void commit(const QString& failure = QString()) {
        m_done = true;
        must([&] { return m_table.CommitRowUpdate(); }, failure.isEmpty() ? m_failure : failure);
    }
    RowUpdate(const RowUpdate&) = delete;
    RowUpdate& operator=(const RowUpdate&) = delete;

private:
    TDataModule1& m_table;
    QString m_failure;
    bool m_done = false;
};

// The row writes of a step shared by one commit every `periodMs` instead of one commit each: a crash
// leaves every row of the open batch before its step, which the next session repeats. flush() makes
// what the batch holds durable now; call it before anything the bureau could act on (a send) depends
// on what only the batch holds. The batch commits at the end, also when the step fails.
// A batch holds the table's write lock, so it is also committed by a timer when its time is up in the
// middle of a bureau call (the calls keep the event loop running): another copy of the program then
// waits at most about `periodMs`, never a whole slow call.
class RowBatch {
public:
    explicit RowBatch(TDataModule1& table, int periodMs = 250) : m_table(table), m_periodMs(periodMs) {
        m_timer.setSingleShot(true);
        m_timer.callOnTimeout([this] { commitBetweenRows(); });
    }
    ~RowBatch() {
        m_timer.stop();
        if (m_table.inBatch()) m_table.CommitBatch();
    }
    // Before each record: the batch is opened, or committed and opened again once its time is up.
    void tick() {
        if (m_table.inBatch() && m_clock.elapsed() < m_periodMs) return;
        flush();
    }
    void flush() {
        release();
        must([&] { return m_table.BeginBatch(); }, QStringLiteral("Не удалось сохранить изменения в записи"));
        m_clock.start();
        m_timer.start(m_periodMs);
    }
    // Commits and holds no batch until the next tick or flush.
    void release() {
        m_timer.stop();
        if (m_table.inBatch())
            must([&] { return m_table.CommitBatch(); },
                 QStringLiteral("Не удалось сохранить изменения в записи"));
    }
    RowBatch(const RowBatch&) = delete;
    RowBatch& operator=(const RowBatch&) = delete;

private:
    // Only between row updates: a row's writes are never split over two commits. A failed commit
    // keeps the batch open; the next tick or flush reports it.
    void commitBetweenRows() {
        if (!m_table.inBatch()) return;
        if (m_table.inRowUpdate()) {
            m_timer.start(10);
            return;
        }
        // Nothing may leave a timer's slot; the rows of the batch are before their step again.
        bestEffort([&] { m_table.CommitBatch(); });
    }

    TDataModule1& m_table;
    int m_periodMs;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

// Records written one after another that share commits: each record's rows and journal entries go in
// between two beforeRecord() calls (as row updates, which a failure drops alone), and a group of records
// reaches the table together or not at all. A group holds the table's write lock from its begin to the
// end of its commit, so it is closed before a record when that record and the commit would likely take
// it past `budgetMs`. Between two groups the lock stays free for `gapMs`: a waiting copy of the program
// retries at intervals of up to some tens of milliseconds and would hardly ever find a lock that is taken
// again at once, so that it could wait for the whole file; with the gap it waits about a group's time.
// A record is never split over two commits. A group not committed is dropped whole when the object goes.
class CommitGroup {
public:
    explicit CommitGroup(TDataModule1& table, int budgetMs = 250, int gapMs = 25)
        : m_table(table), m_budgetMs(budgetMs), m_gapMs(gapMs), m_commitEstimateMs(budgetMs / 5.0) {}
    ~CommitGroup() { m_table.RollbackBatch(); }
    // Before each record: commits the open group when its time would run out (true then), and opens a
    // group when none is open.
    bool beforeRecord() {
        bool committed = false;
        if (m_table.inBatch()) {
            const double recordMs = double(m_lastRecord.nsecsElapsed()) / 1e6;
            m_recordEstimateMs = m_records == 1 ? recordMs : 0.75 * m_recordEstimateMs + 0.25 * recordMs;
            m_slowestMs = std::max(m_slowestMs * 0.9, recordMs);
            // A slow record amid fast ones counts fully: it may come again.
            const double next = std::max(2 * m_recordEstimateMs, m_slowestMs);
            if (double(m_held.nsecsElapsed()) / 1e6 + next + m_commitEstimateMs > m_budgetMs) {
                commit();
                committed = true;
            }
        }
        if (!m_table.inBatch()) {
            if (committed && m_gapMs > 0) QThread::msleep(unsigned(m_gapMs));
            m_held.start();
            must([&] { return m_table.BeginBatch(); },
                 QStringLiteral("Не удалось сохранить изменения в записи"));
            m_records = 0;
        }
        ++m_records;
        m_lastRecord.start();
        return committed;
    }
    // Commits the open group, if any.
    void commit() {
        if (!m_table.inBatch()) return;
        QElapsedTimer t;
        t.start();
        must([&] { return m_table.CommitBatch(); },
             QStringLiteral("Не удалось сохранить изменения в записи"));
        const double commitMs = double(t.nsecsElapsed()) / 1e6;
        m_commitEstimateMs = std::max(commitMs, 0.5 * m_commitEstimateMs + 0.5 * commitMs);
        m_longestHoldMs = std::max(m_longestHoldMs, double(m_held.nsecsElapsed()) / 1e6);
        ++m_groups;
    }
    bool open() const { return m_table.inBatch(); }
    int groups() const { return m_groups; }
    // From the begin of a group to the end of its commit, the longest so far.
    double longestHoldMs() const { return m_longestHoldMs; }
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;

private:
    TDataModule1& m_table;
    int m_budgetMs;
    int m_gapMs;
    double m_commitEstimateMs;
    double m_recordEstimateMs = 0, m_slowestMs = 0, m_longestHoldMs = 0;
    int m_records = 0, m_groups = 0;
    QElapsedTimer m_held, m_lastRecord;
};

} // namespace qv
