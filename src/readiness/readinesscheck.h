#pragma once
// The readiness check: whether the signature and communication components, the GOST engine and
// libssl are in place and new enough, whether the client certificate can be used, and whether the
// bureau's service answers over the secure channel. The outcome is four lamps (a state and a hint
// each, shown later by the status bar) and lines in the message panel.
#include "common/messages.h"
#include "readiness/componentitems.h"

#include <QString>

#include <array>
#include <functional>

namespace qv {

class TCommModule;
class TSignerModule;

enum class LampState { NotChecked, Ready, Warning, Failed };

struct Lamp {
    LampState state = LampState::NotChecked;
    QString hint;
};

// The configuration the check reads.
struct ReadinessSettings {
    bool checkModulesAtStartUp = true;
    bool disableCryptoProvCheck = true;
    bool debugMode = false;
    QString clientCertIssuer; // the chosen client certificate's issuer
    QString clientStoreName;  // and its store
    QString clientCertPath;   // store name + "\" + common name
};

// What the main window lends the check. Every hook may be empty.
struct ReadinessHooks {
    std::function<void()> repaintLamps;             // default: let pending events be processed
    std::function<void()> resetRightsUi;            // rights-dependent user interface to its default
    std::function<void()> checkRights;              // the rights check, without messages
    std::function<void()> askProxyPassword;         // the proxy password question, when due; its answer
                                                    // must reach the facade before it connects
    std::function<void(const QString&)> warningBox; // a warning the operator confirms
    std::function<void(bool busy)> busyCursor;
};

// What a readiness check looks at.
enum class ReadinessScope {
    Everything = 0,
    Communication = 1,           // the communication component
    CommunicationConnection = 2, // that and the connection to the bureau
    Signature = 3,               // the signature component
    SignatureCertificate = 4,    // that and the client certificate
};

class ReadinessCheck {
public:
    static constexpr const char* kSignerRequired = "1.0.3.10";
    static constexpr const char* kCommRequired = "1.0.10.1";

    ReadinessCheck(TComponentItems& items, TCommModule& comm, TSignerModule& signer, IMessageSink& messages);

    void setSettings(const ReadinessSettings& settings) { m_settings = settings; }
    void setHooks(ReadinessHooks hooks) { m_hooks = std::move(hooks); }

    // A call while a check runs returns at once.
    void RunReadinessCheck(ReadinessScope scope);
    // The scope by its number (0 to 4, as ReadinessScope).

    // Lamps 1 to 4: communication component, connection, signature component, client certificate.
    const Lamp& lamp(int number) const { return m_lamps.at(number - 1); }

    bool running() const { return m_running; }
    bool certificatePassed() const { return m_certificatePassed; }
    void setCertificatePassed(bool passed) { m_certificatePassed = passed; }
    bool databaseReady() const { return m_databaseReady; }
    void setDatabaseReady(bool ready) { m_databaseReady = ready; }

    // The 40-step rule: how far `version` is below `required` (SchemaVersionNumber difference).
    static qint64 versionGap(const QString& required, const QString& version);

private:
    void set(int number, LampState state, const QString& hint);
    void hint(int number, const QString& hint) { m_lamps.at(number - 1).hint = hint; }
    void repaint();
    void message(const QString& text, MessageKind kind) { m_messages.AddMessage(text, kind); }
    void signaturePart(ReadinessScope scope);
    void certificateStep();
    void communicationPart(ReadinessScope scope);
    void connectionStep();
    bool providerVersionOk(const QString& version) const;

    TComponentItems& m_items;
    TCommModule& m_comm;
    TSignerModule& m_signer;
    IMessageSink& m_messages;
    ReadinessSettings m_settings;
    ReadinessHooks m_hooks;
    std::array<Lamp, 4> m_lamps;
    bool m_running = false;
    bool m_certificatePassed = false;
    bool m_databaseReady = false;
};

} // namespace qv
