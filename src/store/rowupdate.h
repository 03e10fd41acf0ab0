#pragma once
// Transactions of the record table as the workflow steps use them: one row's writes together, a new
// row with its contents, and the rows of a step sharing commits.
#include "common/errorkit.h"
#include "store/recordtable.h"

#include <QElapsedTimer>
#include <QTimer>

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

} // namespace qv
