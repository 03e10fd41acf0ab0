#pragma once
// Small pieces the preparation, signing and session steps share (internal to the logic library).
#include "common/errors.h"
#include "store/datamodule.h"

namespace qv::logic {

[[noreturn]] inline void raise(const QString& message) { throw EQrtError(message); }

// Runs a module call that reports failure either by returning false or by raising; both become
// `failure`. A cancel passes through untouched.
template <typename F> void must(F&& call, const QString& failure) {
    bool ok = false;
    try {
        ok = call();
    } catch (const EUserCancel&) {
        throw;
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) raise(failure);
}

// One transaction around the writes of the current row; dropped unless committed.
class RowUpdate {
public:
    RowUpdate(TDataModule1& table, const QString& failure) : m_table(table), m_failure(failure) {
        must([&] { return m_table.BeginRowUpdate(); }, m_failure);
    }
    ~RowUpdate() {
        if (!m_done) m_table.RollbackRowUpdate();
    }
    void commit() {
        m_done = true;
        must([&] { return m_table.CommitRowUpdate(); }, m_failure);
    }
    RowUpdate(const RowUpdate&) = delete;
    RowUpdate& operator=(const RowUpdate&) = delete;

private:
    TDataModule1& m_table;
    QString m_failure;
    bool m_done = false;
};

} // namespace qv::logic
