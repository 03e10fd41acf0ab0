#pragma once
// Progress and cancellation of a long batch (preparation, signing, export, import, the session). The
// progress window implements it; batches call Step after each unit of work and stop when Cancelled
// turns true. Step is also where the window lets pending events run, so that Escape can cancel.
#include <QString>

namespace qv {

class IProgress {
public:
    virtual ~IProgress() = default;
    // A batch of `total` units begins (0 when the count is not known).
    virtual void Begin(const QString& title, int total) = 0;
    // `done` units are finished; `text` says what is being worked on.
    virtual void Step(int done, const QString& text) = 0;
    // The operator asked to stop; the batch ends before its next unit.
    virtual bool Cancelled() const = 0;
    virtual void End() = 0;
};

// For batches run without a window.
class NullProgress final : public IProgress {
public:
    void Begin(const QString&, int) override {}
    void Step(int, const QString&) override {}
    bool Cancelled() const override { return false; }
    void End() override {}
};

} // namespace qv
