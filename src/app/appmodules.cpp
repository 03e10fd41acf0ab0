#include "app/appmodules.h"

#include "app/config/programfolder.h"
#include "common/errors.h"

namespace qv {

namespace {
QString messageOf(const std::exception& e) {
    const auto* q = dynamic_cast<const EQrtError*>(&e);
    return q ? q->message() : QString::fromUtf8(e.what());
}
} // namespace

TAppModules::TAppModules(StartupOptions options, IMessageSink& messages)
    : m_options(std::move(options)), m_messages(messages), m_programFolder(programfolder::path()) {
    m_targets.messages = &m_messages;
    // The long-lived modules join here as they are built, in this order: record table, schema
    // repository, communication facade, signer facade, import, export, images; then the component
    // registry, the two record XML modules, the text document module, the workflow logic and the
    // CryptoAPI signer.
}

TAppModules::~TAppModules() { End(); }

void TAppModules::InitializeMainWindow(const MainWindowHooks& hooks) {
    m_programFolder = programfolder::path();
    try {
        programfolder::createFolders(m_programFolder);
    } catch (const std::exception& e) {
        m_messages.AddMessage(messageOf(e) + QStringLiteral(" - Не удалось создать системную папку для программы"),
                              MessageKind::Error);
    }

    m_targets.setMainCaption = hooks.setCaption;
    m_targets.setSessionTimerInterval = hooks.setSessionTimerInterval;
    m_configFileName = programfolder::configFile(m_programFolder, m_options.configFile, m_messages);
    try {
        m_configFile = std::make_unique<TIniFile>(m_configFileName);
        LoadConfiguration();
    } catch (const std::exception& e) {
        m_messages.AddMessage(messageOf(e) + QStringLiteral(" - Не удалось загрузить конфигурацию, файл: ") +
                                  m_configFileName,
                              MessageKind::Error);
    }

    if (m_options.autoMode) {
        m_messages.AddMessage(QStringLiteral("Включен режим АВТОМАТИЧЕСКОЙ ОБРАБОТКИ"), MessageKind::Info);
        if (hooks.startAutoMode) hooks.startAutoMode();
    }
    if (hooks.setStatusVersion) hooks.setStatusVersion(VersionText());
}

void TAppModules::LoadConfiguration() {
    if (!m_configFile) m_configFile = std::make_unique<TIniFile>(m_configFileName);
    m_config = qv::LoadConfiguration(*m_configFile, m_programFolder, m_targets);
    m_proxyPassword.reset();
}

bool TAppModules::ReloadConfiguration() {
    try {
        LoadConfiguration();
        return true;
    } catch (const std::exception& e) {
        m_messages.AddMessage(messageOf(e) + QStringLiteral(" - Ошибка при настройке модулей"), MessageKind::Error);
        return false;
    }
}

bool TAppModules::firstStart() const {
    return m_config.operatorInfo.operatorName.isEmpty() || m_config.operatorInfo.organizationName.isEmpty();
}

bool TAppModules::DispatchExternalCommand(int command, const ExternalCommandHooks& hooks) {
    if (command != kCommandQuerySlotRestore && command != kCommandQuerySlotSysRestore) return false;
    if (hooks.restore) hooks.restore();
    if (hooks.querySlot) hooks.querySlot();
    return true;
}

void TAppModules::End() {
    if (m_ended) return;
    m_ended = true;
    // The configuration file object goes first; the modules follow in the fixed order as they are added.
    m_configFile.reset();
    m_targets = ConfigTargets{};
}

} // namespace qv
