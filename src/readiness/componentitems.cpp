/*
 * Builds the component list shown to the operator: the program itself, the communicator and signer
 * libraries, the current record schema, and the GOST provider and TLS library. Refresh clears the
 * list, appends each entry in a fixed order and keeps its index, so callers can look entries up
 * through at(). A library is described by the descriptor its own entry function returns. A
 * component that cannot be found or described is stored as a placeholder with version 0.0.0.0. The
 * OpenSSL probe is held as a function, and whatever it leaves without a file also becomes a
 * placeholder.
 */
#include "readiness/componentitems.h"

#include "comm/commcomponent.h"
#include "schema/schemasource.h"
#include "sign/componentloader.h"
#include "sign/gostengine.h"
#include "sign/signercomponent.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>

#include <dlfcn.h>

namespace qv {

namespace {

// A component library is described by its own entry function. One that has no such function, or
// reports another interface, is not the component (where the registry once passed over a runtime
// loader registered in the component's place).
template <typename Descriptor, typename Entry>
TComponentItem describeLibrary(const char* fileName, const char* entryPoint, const char* interfaceId,
                               const QString& missingName) {
    // An empty path means the library file was not found, so the placeholder is returned without
    // loading anything.
    const QString file = sign::findComponentFile(QString::fromLatin1(fileName));
    if (file.isEmpty()) return TComponentItems::missing(missingName);
    QLibrary lib(file);
    // A null pointer from resolve, because the library did not load or lacks the entry point,
    // leaves the descriptor null, and the check below rejects it.
    auto entry = reinterpret_cast<Entry>(lib.resolve(entryPoint));
    const Descriptor* d = entry ? entry() : nullptr;
    // The descriptor is accepted only when structSize covers the whole Descriptor read below and
    // the interface id matches exactly; a smaller structure would make the field reads go past its
    // end.
    if (!d || d->structSize < sizeof(Descriptor) || qstrcmp(d->interfaceId, interfaceId) != 0)
        return TComponentItems::missing(missingName);
    TComponentItem item;
    item.Name = QString::fromUtf8(d->name);
    item.Version = QString::fromUtf8(d->version);
    item.Description = QString::fromUtf8(d->description);
    item.Provider = QString::fromUtf8(d->provider);
    item.Filename = file;
    return item;
}

// Asks the dynamic linker which loaded object holds SSL_new, so the path is that of the libssl
// actually in use; returns an empty string when the lookup fails.
QString libsslFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&SSL_new), &info) == 0 || !info.dli_fname) return {};
    const QString file = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalFilePath();
    // canonicalFilePath is empty for a file that does not exist, and the exists check then yields
    // an empty string too.
    return QFileInfo::exists(file) ? file : QString();
}

// The engine has no version of its own to report: it is built for, and loaded into, the OpenSSL in
// use, so both entries carry that version.
void probeOpenSsl(TComponentItem& provider, TComponentItem& tls) {
    const QString version = QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION_STRING));
    const QString engine = sign::gostEngineModuleFile();
    // An empty engine path leaves provider untouched, so Refresh records the missing placeholder
    // for it.
    if (!engine.isEmpty()) {
        provider.Name = QStringLiteral("GOST engine (OpenSSL)");
        provider.Version = version;
        provider.Description =
            QStringLiteral("Модуль ГОСТ Р 34.10/34.11 для OpenSSL: ключи, подписи, хеши, шифры TLS");
        provider.Provider = QStringLiteral("OpenSSL gost-engine");
        provider.Filename = engine;
    }
    const QString ssl = libsslFile();
    if (!ssl.isEmpty()) {
        tls.Name = QStringLiteral("OpenSSL TLS (libssl)");
        tls.Version = version;
        tls.Description = QStringLiteral("Защищённый канал TLS 1.2 с шифрами ГОСТ через модуль GOST");
        tls.Provider = QStringLiteral("OpenSSL");
        tls.Filename = ssl;
    }
}

} // namespace

// probeOpenSsl is the default probe; Refresh calls m_probe only when it is set.
TComponentItems::TComponentItems(ISchemaSource* schemas) : m_schemas(schemas), m_probe(&probeOpenSsl) {}

QString TComponentItems::programVersion() {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(QV_VERSION_MAJOR)
        .arg(QV_VERSION_MINOR)
        .arg(QV_VERSION_RELEASE)
        .arg(QV_VERSION_BUILD);
}

TComponentItem TComponentItems::missing(const QString& name) {
    TComponentItem item;
    item.Name = name;
    item.Version = QStringLiteral("0.0.0.0");
    item.Description =
        QStringLiteral("Компонент не был установлен, некоторые функции программы могут быть недоступны");
    return item;
}

const TComponentItem& TComponentItems::at(int index) const {
    static const TComponentItem none;
    // An index out of range, including the -1 left for an entry never added, returns an empty
    // static item instead of failing.
    return index >= 0 && index < m_items.size() ? m_items[index] : none;
}

int TComponentItems::add(const TComponentItem& item) {
    m_items.append(item);
    // The new last position is the index that Refresh stores in the m_program, m_comm and other
    // fields.
    return int(m_items.size()) - 1;
}

void TComponentItems::Refresh() {
    m_items.clear();
    // Every index is reset to -1 first, so an entry not reached before an exception reads as
    // absent through at().
    m_program = m_comm = m_signer = m_schema = m_provider = m_tls = -1;
    try {
        TComponentItem program;
        program.Name = QStringLiteral("Quorvel");
        program.Version = programVersion();
        program.Description = QStringLiteral("Клиент источника для обмена кредитными историями с БКИ");
        program.Provider = QStringLiteral("Quorvel");
        // Without an application object, the executable path comes from the /proc/self/exe link.
        program.Filename = QCoreApplication::instance()
                               ? QCoreApplication::applicationFilePath()
                               : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        m_program = add(program);

        m_comm = add(describeLibrary<comm::QrtCommComponent, comm::QrtCommEntry>(
            comm::kCommLibraryName, comm::kCommEntryPoint, comm::kCommInterfaceId,
            QStringLiteral("Не установлен QRT Communicator (Коммуникатор)")));
        m_signer = add(describeLibrary<signer::QrtSignerComponent, signer::QrtSignerEntry>(
            signer::kSignerLibraryName, signer::kSignerEntryPoint, signer::kSignerInterfaceId,
            QStringLiteral("Не установлен QRT Signer (Тальвер)")));

        TComponentItem schema;
        schema.Name = QStringLiteral("Текущая XML схема записей");
        schema.Description = QStringLiteral("XSD схема для формирования XML записей");
        schema.Provider = QStringLiteral("БКИ");
        const QString name = m_schemas ? m_schemas->DefaultSchemaName() : QString();
        const QString version = m_schemas ? m_schemas->LatestVersion(name) : QString();
        // With no schema source, or no stored version for the default schema, both version and
        // file show "---".
        if (version.isEmpty()) {
            schema.Version = QStringLiteral("---");
            schema.Filename = QStringLiteral("---");
        } else {
            schema.Version = version;
            schema.Filename = QStringLiteral("(локальное хранилище), имя схемы: ") + name;
        }
        m_schema = add(schema);

        TComponentItem provider, tls;
        // Both items start empty; each one the probe leaves without a Filename is replaced by its
        // placeholder.
        if (m_probe) m_probe(provider, tls);
        m_provider =
            add(provider.Filename.isEmpty() ? missing(QStringLiteral("Система Крипто Про не установлена"))
                                            : provider);
        m_tls = add(tls.Filename.isEmpty() ? missing(QStringLiteral("Модуль Крипто Про TLS не установлен"))
                                           : tls);
    } catch (...) {
        // A registry that could not be completed keeps what it found.
    }
}

} // namespace qv
