#pragma once
// The clickable parts of the status bar: the version label (it opens the about window) and the four
// readiness lamps (a click re-runs the lamp's part of the readiness check).
#include "readiness/readinesscheck.h"

#include <QLabel>

namespace qv {

// A label that reports a left click.
class ClickableLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// A readiness lamp: its picture, tooltip and status tip show one lamp of the readiness model.
class ReadinessLamp : public ClickableLabel {
    Q_OBJECT
public:
    explicit ReadinessLamp(int number, QWidget* parent = nullptr);
    int number() const { return m_number; }
    void setLamp(const Lamp& lamp);
    LampState state() const { return m_state; }

Q_SIGNALS:
    void checkRequested(int number);

private:
    int m_number;
    LampState m_state = LampState::NotChecked;
};

} // namespace qv
