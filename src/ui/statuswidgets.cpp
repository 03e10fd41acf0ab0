/*
 * Draws the coloured lamp pictures for the status bar and turns a left click on a label into a
 * clicked signal. A readiness lamp passes that click on as checkRequested with its own number.
 * setLamp keeps the lamp's picture, tips and stored state in step.
 */
#include "ui/statuswidgets.h"

#include <QMouseEvent>
#include <QPainter>

namespace qv {

namespace {
QPixmap lampPixmap(LampState state) {
    QPixmap p(16, 16);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // States other than Ready, Warning and Failed, NotChecked included, fall through to grey.
    QColor c = state == LampState::Ready     ? QColor(0, 170, 0)
               : state == LampState::Warning ? QColor(230, 170, 0)
               : state == LampState::Failed  ? QColor(210, 20, 20)
                                             : QColor(160, 160, 160);
    g.setBrush(c);
    g.setPen(c.darker());
    g.drawEllipse(2, 2, 12, 12);
    return p;
}
} // namespace

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    // Other buttons get QLabel's own handling, so only a left press emits clicked.
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    event->accept();
    Q_EMIT clicked();
}

ReadinessLamp::ReadinessLamp(int number, QWidget* parent) : ClickableLabel(parent), m_number(number) {
    setObjectName(QStringLiteral("LampImage%1").arg(number));
    setFixedSize(16, 16);
    setLamp({});
    connect(this, &ClickableLabel::clicked, this, [this] { Q_EMIT checkRequested(m_number); });
}

void ReadinessLamp::setLamp(const Lamp& lamp) {
    m_state = lamp.state;
    setPixmap(lampPixmap(lamp.state));
    setToolTip(lamp.hint);
    setStatusTip(lamp.hint);
}

} // namespace qv
