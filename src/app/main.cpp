// quorvel: the operator's program.
#include "app/appmodules.h"
#include "app/commandline.h"
#include "app/service.h"
#include "app/singleinstance.h"
#include "app/startupsink.h"
#include "ui/mainform.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connected socket pair: the signal handler writes to the first end and a notifier on the second
// end wakes the event loop. Both stay -1 until socketpair succeeds.
int g_signalFds[2] = {-1, -1};

// Runs inside the signal handler, so it only writes one byte with write(), which may be called
// there; everything else happens later in the event loop.
void onTerminate(int) {
    const char one = 1;
    [[maybe_unused]] const auto n = ::write(g_signalFds[0], &one, 1);
}

// SIGTERM and SIGINT close the main window the ordinary way, so the end sequence runs.
void closeOnTermination(QWidget* window) {
    // If the pair cannot be made, no handler is installed and SIGTERM and SIGINT keep their
    // default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) return;
    // The notifier is parented to the window, so it goes away with the window.
    auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, window);
    // The byte is read back so the notifier does not fire again. close() returns false when the
    // window refuses, for example while a record is being edited; the program then keeps running.
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char c = 0;
        [[maybe_unused]] const auto n = ::read(g_signalFds[1], &c, 1);
        // An open question or wizard has an event loop of its own: quitting ends it too.
        if (window->close()) QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls cut short by the signal resume instead of failing.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace

// Order: parse the arguments, answer help or a bad switch pair, claim the single-instance lock,
// then run either the service or the window with its event loop.
int main(int argc, char* argv[]) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // argv[0] is skipped, so the parser sees only the switches.
    const qv::StartupOptions options = qv::ParseCommandLine(args);
    // Help is answered before any lock is taken, so it works while another copy is running.
    if (options.help) {
        const QByteArray text = qv::HelpText().replace(QStringLiteral("\r\n"), QStringLiteral("\n")).toUtf8();
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        return 0;
    }

    // -once only has a meaning for the service loop, so alone it ends with the usage code.
    if (options.once && !options.service) {
        std::fputs("quorvel: -once goes with -service (quorvel -service -once)\n", stderr);
        return qv::kServiceUsage;
    }

    // Lives to the very end: its lock keeps other copies away until the table is closed (and packed).
    qv::SingleInstance instance(qv::SingleInstance::defaultName(), options.service
                                                                       ? qv::SingleInstance::Kind::Service
                                                                       : qv::SingleInstance::Kind::Window);
    // The command from -cmd: goes along with the claim, so a second copy can hand it to the
    // running one.
    const auto role = instance.claim(options.externalCommand);
    // The running copy takes over; this copy ends with 0.
    if (role == qv::SingleInstance::Role::Second) return 0;
    if (role == qv::SingleInstance::Role::Refused) {
        // The message names which kind of copy holds the table and its process id.
        const QString holder = instance.holderKind() == qv::SingleInstance::Kind::Service
                                   ? QStringLiteral("копия, запущенная как служба")
                                   : QStringLiteral("копия с окном");
        std::fprintf(stderr, "quorvel: %s\n",
                     QStringLiteral("таблицу записей уже держит %1 (процесс %2); эта копия не запускается")
                         .arg(holder)
                         .arg(instance.holderPid())
                         .toUtf8()
                         .constData());
        return 1;
    }
    // Another copy exists but did not reply through the channel; this copy ends with 1.
    if (role == qv::SingleInstance::Role::Unanswered) {
        std::fprintf(stderr, "quorvel: another copy is running but does not answer: %s\n",
                     instance.errorString().toUtf8().constData());
        return 1;
    }
    // The service path returns before a QApplication is built here; it is told whether this copy
    // is the first.
    if (options.service)
        return qv::RunService(options, instance, role == qv::SingleInstance::Role::First, argc, argv);

    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("quorvel"));
    // Without the hand-over channel the program still works; only a second copy cannot find it.
    if (role == qv::SingleInstance::Role::Failed || !instance.listen())
        std::fprintf(stderr, "quorvel: single-instance channel unavailable: %s\n",
                     instance.errorString().toUtf8().constData());

    // The sink is declared outside the block, so it outlives the modules and the window that use
    // it.
    qv::BufferedMessageSink messages;
    {
        // The window's constructor runs the modules' start-up steps, so the modules must exist
        // first and stay alive until the window is gone.
        qv::AppModules modules(options, messages);
        auto window = std::make_unique<qv::TMainForm>(modules);
        QObject::connect(&instance, &qv::SingleInstance::restoreRequested, window.get(),
                         &qv::TMainForm::restoreFromSecondCopy);
        QObject::connect(&instance, &qv::SingleInstance::externalCommandReceived, window.get(),
                         &qv::TMainForm::runExternalCommand);
        closeOnTermination(window.get());
        // Runs after the window is built, when the configuration has been loaded.
        modules.LoadSchemasFromEnvironment();
        window->showMaximized();
        app.exec();
        // The window lets go of the modules before they end.
        window.reset();
        // Releases the configuration file and the modules; the instance lock is released only when
        // main returns.
        modules.End();
    }
    return 0;
}
