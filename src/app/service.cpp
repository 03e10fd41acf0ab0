#include "app/service.h"

#include "app/appmodules.h"
#include "app/singleinstance.h"
#include "comm/commmodule.h"
#include "common/errorkit.h"
#include "config/programfolder.h"
#include "exchange/export.h"
#include "import/importmodule.h"
#include "readiness/readinesscheck.h"
#include "workflow/consolesink.h"
#include "workflow/headlesshost.h"
#include "workflow/workflowcontroller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

namespace {

int g_signalFds[2] = {-1, -1};

// Only the number crosses into the event loop; everything else happens there.
void onSignal(int signal) {
    const char c = static_cast<char>(signal);
    [[maybe_unused]] const auto n = ::write(g_signalFds[0], &c, 1);
}

class ServiceRunner {
public:
    ServiceRunner(const StartupOptions& options, ConsoleMessageSink& console)
        : m_options(options), m_console(console), m_modules(withAutoMode(options), console),
          m_host(m_modules, console), m_controller(m_modules, m_host) {
        m_idle.setInterval(50);
        QObject::connect(&m_idle, &QTimer::timeout, [this] { whenIdle(); });
    }

    int run();

private:
    static StartupOptions withAutoMode(StartupOptions o) {
        // The service is the automatic mode: signing what the bureau signed needs nobody's answer.
        o.autoMode = true;
        return o;
    }
    bool busy() {
        return m_host.SessionRunning() || m_controller.backgroundWorkRunning() ||
               m_modules.readiness().running();
    }
    void watchSignals();
    void onSignalNumber(int signal);
    void whenIdle();
    void reload();
    int runOnce();
    void summary(const SessionStats& s);
    void afterConfiguration();

    const StartupOptions& m_options;
    ConsoleMessageSink& m_console;
    AppModules m_modules;
    HeadlessHost m_host;
    WorkflowController m_controller;
    QTimer m_idle;
    bool m_reloadDue = false;
};

void ServiceRunner::watchSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) {
        m_console.AddMessage(QStringLiteral("Не удалось подготовить приём сигналов: служба завершится только "
                                            "принудительно"),
                             MessageKind::Error);
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [this] {
        char c = 0;
        if (::read(g_signalFds[1], &c, 1) == 1) onSignalNumber(c);
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int s : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(s, &sa, nullptr);
    // A journal or a pipe that goes away must not end the service in the middle of a step.
    ::signal(SIGPIPE, SIG_IGN);
}

void ServiceRunner::onSignalNumber(int signal) {
    if (signal == SIGHUP) {
        m_reloadDue = true;
    } else if (!m_host.stopRequested()) {
        m_console.AddMessage(
            QStringLiteral("Получен сигнал завершения (%1): текущий шаг будет закончен, "
                           "затем служба остановится")
                .arg(signal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM")),
            MessageKind::Notice);
        m_host.requestStop();
        m_controller.StopSessionTimer();
    }
    // The work in flight may be deep inside a session: what the signal asks waits for its end.
    if (!m_idle.isActive()) m_idle.start();
}

void ServiceRunner::whenIdle() {
    // A round looks at the stop request itself, and quitting outside the loop would cut short the event
    // loops its calls run later.
    if (m_options.once) {
        m_idle.stop();
        return;
    }
    if (busy()) return;
    m_idle.stop();
    if (m_host.stopRequested()) {
        QCoreApplication::quit();
        return;
    }
    if (m_reloadDue) reload();
}

void ServiceRunner::reload() {
    m_reloadDue = false;
    if (m_options.once) return; // the round reads the configuration once
    if (!m_modules.ReloadConfiguration()) return;
    afterConfiguration();
    m_console.AddMessage(QStringLiteral("Конфигурация перечитана: %1, сеанс связи каждые %2 мин.")
                             .arg(m_modules.configFileName())
                             .arg(m_modules.config().sessionTimerIntervalMs / 60000.0),
                         MessageKind::Info);
}

void ServiceRunner::afterConfiguration() {
    m_console.setSecrets({m_modules.config().proxyPassword});
    // The log is all an administrator of the service sees: a failed call to the bureau carries its reason
    // there (the session handles raised failures as it does quiet ones).
    m_modules.comm().setQuietErrors(false);
}

void ServiceRunner::summary(const SessionStats& s) {
    m_console.AddMessage(
        QStringLiteral("Итог сеанса: sent=%1 notSent=%2 accepted=%3 unprocessed=%4 signedSent=%5 "
                       "ready=%6 faults=%7 queries=%8 reports=%9 messages=%10 errors=%11")
            .arg(s.sent)
            .arg(s.notSent)
            .arg(s.accepted)
            .arg(s.unprocessed)
            .arg(s.signedSent)
            .arg(s.ready)
            .arg(s.faults)
            .arg(s.queries)
            .arg(s.reports)
            .arg(s.messages)
            .arg(m_console.errors()),
        MessageKind::Report);
}

int ServiceRunner::runOnce() {
    // A signal that came during start-up is taken now.
    QCoreApplication::processEvents();
    auto& importer = m_modules.importer();
    // The round imports by itself; the watcher and its timer are for a service that stays.
    importer.Stop();
    if (m_modules.config().autoSearchInImportFolder && !m_host.stopRequested()) {
        try {
            // A file still being written is taken once it stayed the same from one look to the next: the
            // first look notes the waiting files, the second one, a timer interval later, imports them.
            if (importer.ImportFolder(importer.importFolder(), true)) {
                QElapsedTimer settle;
                settle.start();
                while (settle.elapsed() < importer.timerInterval() && !m_host.stopRequested()) {
                    QCoreApplication::processEvents();
                    QThread::msleep(20);
                }
                if (!m_host.stopRequested()) importer.ImportFolder(importer.importFolder(), true);
            }
        } catch (const std::exception& e) {
            m_console.AddMessage(errorText(e) + QStringLiteral(" - Ошибка обработки файлов импорта"),
                                 MessageKind::Error);
        }
    }
    bool ran = false;
    if (!m_host.stopRequested()) {
        m_controller.RunSession();
        ran = true;
    }
    const SessionStats stats = ran ? m_controller.lastSessionStats() : SessionStats();
    const bool failed = m_console.errors() > 0 || stats.notSent > 0 || stats.faults > 0;
    summary(stats);
    return failed ? kServiceFailed : kServiceOk;
}

int ServiceRunner::run() {
    // A configuration the service would quietly make up is a mistake of the one who set it up.
    NullMessageSink quiet;
    const QString configName = programfolder::configFile(programfolder::path(), m_options.configFile, quiet);
    if (!QFileInfo(configName).isFile()) {
        m_console.AddMessage(QStringLiteral("Файл конфигурации не найден: ") + configName,
                             MessageKind::Error);
        return kServiceUsage;
    }

    // From here on a termination signal waits for the step in flight, start-up included.
    watchSignals();

    MainWindowHooks hooks;
    hooks.setSessionTimerInterval = [this](int ms) { m_controller.SetSessionTimerInterval(ms); };
    if (!m_options.once) hooks.startAutoMode = [this] { m_controller.StartAutoMode(); };
    m_modules.InitializeMainWindow(hooks);
    if (!m_modules.configurationLoaded() || !m_modules.recordTableOpen()) {
        m_console.AddMessage(QStringLiteral("Служба не запущена: конфигурация не загружена или таблица "
                                            "записей не открыта"),
                             MessageKind::Error);
        m_controller.StopSessionTimer();
        m_modules.End();
        return kServiceUsage;
    }
    m_modules.LoadSchemasFromEnvironment();
    afterConfiguration();

    ImportHost importHost;
    importHost.busy = [this] {
        return m_host.SessionRunning() || m_controller.batchRunning() || m_modules.exporter().busy() ||
               m_modules.readiness().running();
    };
    importHost.applicationEnding = [this] { return m_host.stopRequested(); };
    importHost.sessionTick = [this] {
        if (!m_options.once && m_controller.sessionTimerOn() && !m_host.stopRequested())
            m_controller.SessionTimerTick();
    };
    m_modules.importer().setHost(importHost);

    int code = kServiceOk;
    if (m_options.once) {
        code = runOnce();
    } else {
        m_console.AddMessage(
            QStringLiteral("Служба запущена: программная папка %1, файл конфигурации %2, сеанс связи каждые "
                           "%3 мин., папка импорта %4")
                .arg(m_modules.programFolder(), m_modules.configFileName())
                .arg(m_modules.config().sessionTimerIntervalMs / 60000.0)
                .arg(m_modules.config().autoSearchInImportFolder ? m_modules.importer().importFolder()
                                                                 : QStringLiteral("не просматривается")),
            MessageKind::Info);
        // What is waiting goes out at once; the timer takes it from there.
        QTimer::singleShot(0, &m_controller, [this] {
            if (!m_host.stopRequested()) m_controller.SessionTimerTick();
        });
        QCoreApplication::exec();
        m_console.AddMessage(QStringLiteral("Служба остановлена"), MessageKind::Info);
    }
    m_controller.StopSessionTimer();
    m_modules.importer().setHost({});
    m_modules.importer().Stop();
    m_modules.End();
    return code;
}

} // namespace

int RunService(const StartupOptions& options, SingleInstance& instance, bool claimed, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("quorvel"));
    ConsoleMessageSink console;
    // Without the channel the service still runs; only a copy started beside it is not told why it waits.
    if (!claimed || !instance.listen())
        console.AddMessage(QStringLiteral("Канал единственной копии недоступен: ") + instance.errorString(),
                           MessageKind::Notice);
    ServiceRunner runner(options, console);
    return runner.run();
}

} // namespace qv
