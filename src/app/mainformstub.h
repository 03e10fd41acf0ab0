#pragma once
// The main window as far as it exists today: caption, status bar version, session timer, the queued
// start-up steps and the external commands of a second copy. The full window replaces it.
#include "app/appmodules.h"

#include <QLabel>
#include <QMainWindow>
#include <QTimer>

namespace qv {

class TMainFormStub : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainFormStub(TAppModules& modules, QWidget* parent = nullptr);

    // From a second copy, on the GUI thread.
    void restoreFromSecondCopy();
    void runExternalCommand(int command);

    int sessionTimerInterval() const { return m_sessionTimer.interval(); }
    bool sessionTimerActive() const { return m_sessionTimer.isActive(); }
    QString statusVersion() const { return m_version->text(); }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void startupCheck();
    void firstStartRequest();
    void querySlot();

    TAppModules& m_modules;
    QTimer m_sessionTimer;
    QLabel* m_version;
    bool m_firstActivation = true;
};

} // namespace qv
