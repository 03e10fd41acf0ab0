#pragma once
// The window while a batch command runs over marked records: locked, the record view cleared; given back on
// every way out, an exception or an early return included. One scope for every batch command.
#include "common/errorkit.h"
#include "ui/mainform.h"

namespace qv {

class TMainForm::BatchScope {
public:
    BatchScope(TMainForm& w, bool batch) : m_w(w), m_on(batch) {
        if (!m_on) return;
        m_w.m_batchRunning = true;
        m_w.m_sessionCancel = false;
        m_w.setLocked(true);
        m_w.ClearRecordView();
    }
    ~BatchScope() {
        if (!m_on) return;
        m_w.m_batchRunning = false;
        m_w.setLocked(false);
        bestEffort([&] { m_w.ShowFocusedRecord(true); });
    }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

private:
    TMainForm& m_w;
    bool m_on;
};

} // namespace qv
