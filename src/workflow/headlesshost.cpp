/*
 * Stands in for the window when the program runs as a service: questions are logged to the panel
 * and answered negatively, session and batch hooks do nothing, and a stop request raises a flag
 * that both Closing and Cancelled report. The same stop request also asks the importer to stop.
 */
#include "workflow/headlesshost.h"

#include "import/importmodule.h"
#include "readiness/readinesscheck.h"
#include "workflow/workflowservices.h"

#include <QCoreApplication>

namespace qv {

void HeadlessHost::requestStop() {
    m_stop = true;
    m_services.importer().RequestStop();
}

// Error balloons are logged as errors and all other kinds as notices. YesNo answers No, OkCancel
// answers Cancel, and Ok or None answers Ok, so every confirmation the controller asks for is
// declined.
BalloonResult HeadlessHost::Ask(const QString& text, BalloonKind kind, BalloonButtons buttons) {
    m_panel.AddMessage(text, kind == BalloonKind::Error ? MessageKind::Error : MessageKind::Notice);
    switch (buttons) {
    case BalloonButtons::YesNo:
        return BalloonResult::No;
    case BalloonButtons::OkCancel:
        return BalloonResult::Cancel;
    case BalloonButtons::Ok:
    case BalloonButtons::None:
        break;
    }
    return BalloonResult::Ok;
}

bool HeadlessHost::SigningCertificateReady() {
    EnsureClientCertificate();
    return m_services.readiness().certificatePassed();
}

void HeadlessHost::EnsureClientCertificate() {
    auto& readiness = m_services.readiness();
    if (readiness.certificatePassed()) return;
    // The check runs only while the certificate has not yet passed; once it passes, later calls
    // return at once.
    readiness.RunReadinessCheck(ReadinessScope::SignatureCertificate);
    // The check writes its own reasons; the bureau's refusal will tell the rest.
    if (!readiness.certificatePassed())
        m_panel.AddMessage(
            QStringLiteral("Сертификат клиента не прошёл проверку: укажите его в файле конфигурации"),
            MessageKind::Error);
}

void HeadlessHost::ProcessEvents() {
    // The termination signals arrive through the event loop.
    QCoreApplication::processEvents();
}

} // namespace qv
