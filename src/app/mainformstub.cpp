/*
 * Main window that owns a session timer and a status-bar version label. It gives the modules four
 * setter callbacks for the caption, the timer interval, the auto-mode start and the version text.
 * On the first show it queues the start-up check, the first-start request and any external command
 * from the options, in that order. Commands from a second copy come through runExternalCommand,
 * and the modules choose between restoring the window and querying a slot.
 */
#include "app/mainformstub.h"

#include <QCloseEvent>
#include <QLoggingCategory>
#include <QStatusBar>

Q_LOGGING_CATEGORY(lcQuorvelApp, "quorvel.app")

namespace qv {

// The hooks capture this, so the modules may use them only while the window exists.
// InitializeMainWindow runs last so that m_version already exists when setStatusVersion is called.
TMainFormStub::TMainFormStub(TAppModules& modules, QWidget* parent) : QMainWindow(parent), m_modules(modules) {
    m_version = new QLabel(this);
    statusBar()->addWidget(m_version);
    resize(1024, 720);
    MainWindowHooks hooks;
    hooks.setCaption = [this](const QString& caption) { setWindowTitle(caption); };
    hooks.setSessionTimerInterval = [this](int ms) { m_sessionTimer.setInterval(ms); };
    hooks.startAutoMode = [this] { m_sessionTimer.start(); };
    hooks.setStatusVersion = [this](const QString& text) { m_version->setText(text); };
    m_modules.InitializeMainWindow(hooks);
}

void TMainFormStub::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Later shows, such as after a restore from minimised, must not repeat the start-up steps.
    if (!m_firstActivation) return;
    m_firstActivation = false;
    // Queued, so that they run in this order once the window is on screen.
    QMetaObject::invokeMethod(this, &TMainFormStub::startupCheck, Qt::QueuedConnection);
    if (m_modules.firstStart())
        QMetaObject::invokeMethod(this, &TMainFormStub::firstStartRequest, Qt::QueuedConnection);
    // Zero means no external command was given. The number is captured by value, so the queued
    // call does not read the options again.
    if (const int command = m_modules.options().externalCommand; command != 0)
        QMetaObject::invokeMethod(this, [this, command] { runExternalCommand(command); }, Qt::QueuedConnection);
}

void TMainFormStub::closeEvent(QCloseEvent* event) {
    // Stopping the timer before the base handler runs keeps a session tick from firing while the
    // window closes.
    m_sessionTimer.stop();
    QMainWindow::closeEvent(event);
}

void TMainFormStub::startupCheck() { qCInfo(lcQuorvelApp) << "start-up check"; }

void TMainFormStub::firstStartRequest() { qCInfo(lcQuorvelApp) << "first start: operator data missing"; }

void TMainFormStub::querySlot() { qCInfo(lcQuorvelApp) << "slot query requested"; }

void TMainFormStub::restoreFromSecondCopy() {
    // showNormal runs only when minimised, so a maximised or normal window keeps its state.
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    qCInfo(lcQuorvelApp) << "restored by a second copy";
}

void TMainFormStub::runExternalCommand(int command) {
    qCInfo(lcQuorvelApp) << "external command" << command;
    // Both actions go to the dispatcher, which decides from the command number which of them runs.
    TAppModules::DispatchExternalCommand(command, {[this] { restoreFromSecondCopy(); }, [this] { querySlot(); }});
}

} // namespace qv
