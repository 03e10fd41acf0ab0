#pragma once
// The operator's hand: answers the question boxes and input dialogs the window opens by clicking their
// real buttons, as a person would. A box whose button does not react (a disabled window) is closed after
// a while and counted, so that a test sees it instead of hanging.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

namespace qv::test {

// Text typed into a named line edit of `form` as a whole (key clicks know no Cyrillic letters), over what
// it held.
inline void typeInto(QWidget& form, const char* field, const QString& text) {
    auto* e = form.findChild<QLineEdit*>(QLatin1String(field));
    if (!e) {
        ADD_FAILURE() << "no field " << field;
        return;
    }
    e->setFocus();
    e->selectAll();
    e->insert(text);
}

class OperatorClicks {
public:
    // `answer` gives the caption of the button to click for a box's text ("Да", "Нет", "OK"...), or
    // "Esc" for the Escape key (then OK when the box is still there).
    explicit OperatorClicks(std::function<QString(const QString& text)> answer)
        : m_answer(std::move(answer)) {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
        m_timer.start();
    }

    // The texts of the boxes and the captions of the input dialogs, in order.
    QStringList seen;
    // Boxes that did not take the click and were closed by force.
    int refused = 0;
    // What is typed into an input dialog before its OK button is clicked.
    QString typed;

private:
    void look() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        if (dialog != m_current) {
            m_current = dialog;
            m_since.start();
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                seen << box->text();
            else
                seen << dialog->windowTitle();
            if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
                auto* line = input->findChild<QLineEdit*>();
                if (line) line->setText(typed);
            }
        }
        if (m_since.elapsed() > 1500) {
            ++refused;
            dialog->reject();
            return;
        }
        QString want = qobject_cast<QMessageBox*>(dialog) ? m_answer(seen.last()) : QStringLiteral("OK");
        if (want == QLatin1String("Esc")) {
            // The operator presses Escape on the box, then its OK button when the box is still there.
            if (m_escaped != dialog) {
                m_escaped = dialog;
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(dialog, &press);
                return;
            }
            want = QStringLiteral("OK");
        }
        for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
            if (b->text().remove(QLatin1Char('&')) == want) {
                QTest::mouseClick(b, Qt::LeftButton);
                return;
            }
    }

    std::function<QString(const QString&)> m_answer;
    QTimer m_timer;
    QPointer<QDialog> m_current;
    QPointer<QDialog> m_escaped;
    QElapsedTimer m_since;
};

} // namespace qv::test
