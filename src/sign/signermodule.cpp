/*
 * Drives the signer component loaded at run time. TSignerModule loads the library once and creates
 * two certificate objects (client and bureau), a writer and a reader through the component's
 * factories, holding them in handles whose deleter calls Release. Certificate opening goes through
 * openIn, which skips reopening when the cached serial and issuer match. LoadDocument must come
 * before the signature searches, and a client certificate must be open before the probe, purpose,
 * trust and date checks. Each public operation throws EQrtError inside a lambda passed to quietly
 * with false, and failed objects are reset so the next call creates fresh ones.
 */
#include "sign/signermodule.h"

#include "common/errors.h"
#include "sign/certstore.h"
#include "sign/componentloader.h"
#include "sign/signercomponent.h"

#include <QLibrary>

namespace qv {

using namespace sign;
using namespace signer;

namespace {

// Appends the component's result code to a message; for example, code 5 gives "
// (QRTSignerResultEnum: 5)".
QString codeSuffix(int code) {
    return QStringLiteral(" (QRTSignerResultEnum: ") + QString::number(code) + QLatin1Char(')');
}

// Points into the QString's own zero-terminated UTF-16 buffer, so the result is usable only while
// that string lives unchanged.
const char16_t* wide(const QString& s) {
    return reinterpret_cast<const char16_t*>(s.utf16());
}

} // namespace

// Objects come from the component's factories, so the deleter hands them back through Release
// rather than deleting them.
template <typename T> void TSignerModule::Releaser<T>::operator()(T* p) const {
    if (p) p->Release();
}

TSignerModule::TSignerModule() = default;

// Closes and releases every component object; the loaded component itself is kept.
TSignerModule::~TSignerModule() {
    Release();
}

// Returns at once once the component is loaded; on failure, loadComponent's text reaches `error`
// only when a pointer is given.
bool TSignerModule::LoadComponent(QString* error) {
    if (m_component) return true;
    QString failure;
    m_component = loadComponent<QrtSignerComponent>(kSignerLibraryName, kSignerEntryPoint, kSignerInterfaceId,
                                                    m_info, failure);
    if (!m_component && error) *error = failure;
    return m_component != nullptr;
}

// Loads on demand and throws EQrtError carrying the loader's text when that fails.
const QrtSignerComponent& TSignerModule::component() {
    QString error;
    if (!LoadComponent(&error)) throw EQrtError(QStringLiteral("Компонент QRT Signer не загружен: ") + error);
    return *m_component;
}

// Both identity caches are cleared, so the next open reaches the component even for the same
// serial and issuer, now with the new store settings; open objects are not closed here.
void TSignerModule::Configure(bool bureauStoreLocal, const QString& bureauStoreName,
                              const QString& clientIssuer, const QByteArray& clientSerial,
                              const QString& clientStoreName, bool clientStoreLocal) {
    m_bureauStoreLocal = bureauStoreLocal;
    m_bureauStoreName = bureauStoreName;
    m_clientIssuer = clientIssuer;
    m_clientSerial = clientSerial;
    m_clientStoreName = clientStoreName;
    m_clientStoreLocal = clientStoreLocal;
    m_clientIdentity = {};
    m_bureauIdentity = {};
}

// Creates only the objects still missing. If the component cannot be loaded or any factory returns
// null, Release closes and drops all four objects before the error is rethrown.
bool TSignerModule::CreateObjects() {
    return quietly(false, [&] {
        try {
            const QrtSignerComponent& c = component();
            if (!m_clientCert) m_clientCert.reset(c.createCertificate());
            if (!m_bureauCert) m_bureauCert.reset(c.createCertificate());
            if (!m_writer) m_writer.reset(c.createWriter());
            if (!m_reader) m_reader.reset(c.createReader());
            if (!m_clientCert || !m_bureauCert || !m_writer || !m_reader)
                throw EQrtError(QStringLiteral("Не удалось создать объекты компонента QRT Signer"));
        } catch (...) {
            Release();
            throw;
        }
        return true;
    });
}

// Close runs before reset, because reset hands the object back through Release; clearing the cache
// forces the next openIn to open again.
void TSignerModule::releaseCertificate(CertPtr& object, Identity* cache) {
    if (object) object->Close();
    object.reset();
    if (cache) *cache = {};
}

// The shortcut compares only serial and issuer, not the store arguments. m_openCount grows before
// Open, so failed attempts count too. The cache is set only after a successful Open.
void TSignerModule::openIn(CertPtr& object, Identity& cache, bool storeLocal, const QString& storeName,
                           const QByteArray& serial, const QString& issuer) {
    if (cache.valid && object && cache.serial == serial && cache.issuer == issuer) return;
    try {
        if (!object) object.reset(component().createCertificate());
        if (!object) throw EQrtError(QStringLiteral("Не удалось создать объекты компонента QRT Signer"));
        ++m_openCount;
        const int rc =
            object->Open(storeLocal, wide(storeName), wide(issuer),
                         reinterpret_cast<const std::uint8_t*>(serial.constData()), size_t(serial.size()));
        if (rc != QRT_OK)
            throw EQrtError(QStringLiteral("Ошибка при открытии сертификата, Local Store: ") +
                            (storeLocal ? QStringLiteral("-1") : QStringLiteral("0")) +
                            QStringLiteral(", SN: ") + hexWithColons(serial) + QStringLiteral(", Issuer: ") +
                            issuer + codeSuffix(rc));
        cache = {true, serial, issuer};
    } catch (const EQrtError& e) {
        // Only an EQrtError's text is kept; on any failure, the object is closed and released and
        // its cache cleared before rethrowing.
        m_lastOpenError = e.message();
        releaseCertificate(object, &cache);
        throw;
    } catch (...) {
        releaseCertificate(object, &cache);
        throw;
    }
}

// Exceptions derived from std::exception are replaced by one general message; the detailed
// EQrtError text from openIn remains in m_lastOpenError.
bool TSignerModule::OpenBureauCertificate(const QByteArray& serial, const QString& issuer) {
    return quietly(false, [&] {
        try {
            openIn(m_bureauCert, m_bureauIdentity, m_bureauStoreLocal, m_bureauStoreName, serial, issuer);
        } catch (const std::exception&) {
            throw EQrtError(QStringLiteral("Ошибка при открытии сертификата БКИ"));
        }
        return true;
    });
}

// Opens the given serial and issuer in the client object, replacing whatever client certificate
// was open before.
bool TSignerModule::OpenClientCertificate(const QByteArray& serial, const QString& issuer) {
    return quietly(false, [&] {
        try {
            openIn(m_clientCert, m_clientIdentity, m_clientStoreLocal, m_clientStoreName, serial, issuer);
        } catch (const std::exception&) {
            throw EQrtError(QStringLiteral("Ошибка при открытии сертификата клиента"));
        }
        return true;
    });
}

// Uses the serial and issuer given to Configure; if they are already open, nothing is reopened.
bool TSignerModule::TestLoadClientCertificate() {
    return quietly(false, [&] {
        try {
            openIn(m_clientCert, m_clientIdentity, m_clientStoreLocal, m_clientStoreName, m_clientSerial,
                   m_clientIssuer);
        } catch (const std::exception&) {
            throw EQrtError(QStringLiteral("Не удалось выполнить пробную загрузку сертификата"));
        }
        return true;
    });
}

namespace {

// A null object gives the `missing` message; any non-OK code gives the `failure` message, without
// the code itself.
template <typename Call>
void clientTest(signer::IQRTCertificate* cert, const char16_t* missing, const char16_t* failure, Call call) {
    if (!cert) throw EQrtError(QString::fromUtf16(missing));
    if (call(cert) != QRT_OK) throw EQrtError(QString::fromUtf16(failure));
}

} // namespace

bool TSignerModule::ProbePrivateKey() {
    return quietly(false, [&] {
        clientTest(m_clientCert.get(),
                   u"Сертификат клиента не загружен для пробного запроса секретного ключа",
                   u"Ошибка пробного запроса секретного ключа для сертификата",
                   [](IQRTCertificate* c) { return c->ProbePrivateKey(); });
        return true;
    });
}

bool TSignerModule::CheckPurposes() {
    return quietly(false, [&] {
        clientTest(m_clientCert.get(), u"Сертификат клиента не загружен для проверки назначений сертификата",
                   u"Ошибка проверки назначений сертификата клиента",
                   [](IQRTCertificate* c) { return c->CheckPurposes(); });
        return true;
    });
}

// trusted is reset first, so it stays false on every failure, a missing certificate included.
bool TSignerModule::CheckTrust(bool& trusted) {
    trusted = false;
    return quietly(false, [&] {
        clientTest(m_clientCert.get(), u"Сертификат не загружен для проверки на доверие",
                   u"Ошибка проверки доверия сертификату",
                   [&](IQRTCertificate* c) { return c->CheckTrust(&trusted); });
        return true;
    });
}

// Both outputs are written only after the component succeeds; its seconds since the epoch become
// UTC date-times.
bool TSignerModule::ReadDates(QDateTime& validFrom, QDateTime& validTo) {
    return quietly(false, [&] {
        std::int64_t from = 0;
        std::int64_t to = 0;
        clientTest(m_clientCert.get(), u"Сертификат не загружен для чтения даты",
                   u"Ошибка при чтении даты сертификата",
                   [&](IQRTCertificate* c) { return c->ReadDates(&from, &to); });
        validFrom = QDateTime::fromSecsSinceEpoch(from, Qt::UTC);
        validTo = QDateTime::fromSecsSinceEpoch(to, Qt::UTC);
        return true;
    });
}

bool TSignerModule::DigestData(QByteArray& data) {
    // The input is moved out, so `data` is empty after any failure and holds the writer's product
    // only on success.
    const QByteArray input = std::exchange(data, QByteArray());
    return quietly(false, [&] {
        try {
            if (!m_writer) m_writer.reset(component().createWriter());
            if (!m_writer)
                throw EQrtError(QStringLiteral("Не удалось создать объекты компонента QRT Signer"));
            int rc = m_writer->LoadData(reinterpret_cast<const std::uint8_t*>(input.constData()),
                                        size_t(input.size()));
            if (rc != QRT_OK)
                throw EQrtError(QStringLiteral("Ошибка при загрузке подписываемых данных") + codeSuffix(rc));
            const std::uint8_t* out = nullptr;
            size_t length = 0;
            rc = m_writer->Produce(&out, &length);
            if (rc != QRT_OK)
                throw EQrtError(QStringLiteral("Ошибка при создании подписанного документа") +
                                codeSuffix(rc));
            // Copied at once, because the product stays valid only until the next call on the
            // writer.
            data = QByteArray(reinterpret_cast<const char*>(out), qsizetype(length));
        } catch (...) {
            // A failed writer is dropped without Close, and the next call creates a new one.
            m_writer.reset();
            throw;
        }
        return true;
    });
}

bool TSignerModule::LoadDocument(const QByteArray& document) {
    return quietly(false, [&] {
        try {
            if (!m_reader) m_reader.reset(component().createReader());
            if (!m_reader)
                throw EQrtError(QStringLiteral("Не удалось создать объекты компонента QRT Signer"));
            // The component is given the text up to its terminating zero.
            const qsizetype zero = document.indexOf('\0');
            // Example: "abc\0def" reaches the component as its first 3 bytes.
            const qsizetype length = zero < 0 ? document.size() : zero;
            const int rc = m_reader->LoadDocument(reinterpret_cast<const std::uint8_t*>(document.constData()),
                                                  size_t(length));
            if (rc != QRT_OK)
                throw EQrtError(QStringLiteral("Ошибка при вызове метода анализа Текстового Документа") +
                                codeSuffix(rc));
        } catch (...) {
            m_reader.reset();
            throw;
        }
        return true;
    });
}

bool TSignerModule::ClearDocument() {
    return quietly(false, [&] {
        // With no reader there is nothing to close and the call succeeds; a reader whose Close
        // fails is dropped as well.
        if (m_reader && m_reader->Close() != QRT_OK) {
            m_reader.reset();
            throw EQrtError(QStringLiteral("Не удалось освободить буфер для анализа Текстового документа"));
        }
        return true;
    });
}

QRTSignatureInfo TSignerModule::describe(int index) {
    // raw starts zeroed, so a null signerId becomes an empty QString. The identifier is copied at
    // once because its pointer is valid only until the reader loads or closes.
    QrtSignatureInfoRaw raw{};
    const int rc = m_reader->Describe(index, &raw);
    if (rc != QRT_OK)
        throw EQrtError(QStringLiteral("Ошибка при вызове метода анализа Текстового Документа") +
                        codeSuffix(rc));
    QRTSignatureInfo info;
    info.signerId = raw.signerId ? QString::fromUtf16(raw.signerId) : QString();
    info.hasExtraData = raw.hasExtraData != 0;
    // Each pair of ranges fills one TextRange, in the fixed order of range(i).
    for (int i = 0; i < QRTSignatureInfo::kRangeCount; ++i)
        info.range(i) = {raw.ranges[2 * i], raw.ranges[2 * i + 1]};
    return info;
}

// Searches from the last block reported when `last` is set, otherwise from the first, comparing
// identifiers case-insensitively. Any exception drops the reader, while a plain miss returns false
// and keeps it.
bool TSignerModule::findSignature(const QString& id, bool last, QRTSignatureInfo& info) {
    if (!m_reader)
        throw EQrtError(QStringLiteral("Текстовый документ для анализа информации о подписи не загружен"));
    std::int32_t n = 0;
    try {
        const int rc = m_reader->Count(&n);
        if (rc != QRT_OK)
            throw EQrtError(QStringLiteral("Ошибка при вызове метода анализа Текстового Документа") +
                            codeSuffix(rc));
        for (int k = 0; k < n; ++k) {
            QRTSignatureInfo candidate = describe(last ? n - 1 - k : k);
            if (candidate.signerId.compare(id, Qt::CaseInsensitive) == 0) {
                info = candidate;
                return true;
            }
        }
    } catch (...) {
        m_reader.reset();
        throw;
    }
    return false;
}

bool TSignerModule::FindBureauSignature(QRTSignatureInfo& info) {
    return quietly(false, [&] {
        // Takes the last block the reader reports with the bureau identifier.
        if (!findSignature(kBureauSignerId, true, info))
            throw EQrtError(QStringLiteral("Подпись с идентификатором БКИ не найдена"));
        return true;
    });
}

bool TSignerModule::FindClientSignature(QRTSignatureInfo& info) {
    return quietly(false, [&] {
        // Takes the first block the reader reports with the client identifier.
        if (!findSignature(kClientSignerId, false, info))
            throw EQrtError(QStringLiteral("Подпись с идентификатором клиента не найдена"));
        return true;
    });
}

bool TSignerModule::ShowCertificateDialog(bool storeLocal, const QString& storeName, const QByteArray& serial,
                                          const QString& issuer) {
    return quietly(false, [&] {
        // An object of its own: the client certificate object and its identity stay as they were.
        CertPtr shown;
        Identity identity;
        try {
            openIn(shown, identity, storeLocal, storeName, serial, issuer);
        } catch (const std::exception&) {
            throw EQrtError(QStringLiteral("Ошибка загрузки сертификата для отображения диалога"));
        }
        const int rc = shown->ShowDialog();
        shown->Close();
        if (rc != QRT_OK) throw EQrtError(QStringLiteral("Ошибка при показе сертификата") + codeSuffix(rc));
        return true;
    });
}

bool TSignerModule::ListStores(bool localMachine, QList<StoreEntry>& list) {
    return quietly(false, [&] {
        // Appends to `list` without clearing it; an empty localized name falls back to the store's
        // system name.
        for (const QString& name : storeNames(locationOf(localMachine))) {
            const QString localized = localizedStoreName(name);
            list.append({localized.isEmpty() ? name : localized, name, localMachine});
        }
        return true;
    });
}

bool TSignerModule::ListCertificates(bool storeLocal, const QString& storeName, QList<TCertData>& list) {
    return quietly(false, [&] {
        std::vector<StoredCertificate> certs;
        try {
            // Any store read error is replaced by one general message; certificates are listed in
            // OID name form and appended to `list`.
            certs = readStore(locationOf(storeLocal), storeName);
        } catch (const EQrtError&) {
            throw EQrtError(QStringLiteral("Can not open system store"));
        }
        for (const auto& c : certs) {
            TCertData d = certData(c, NameForm::Oid, false);
            d.storeName = storeName;
            d.storeLocal = storeLocal;
            list.append(d);
        }
        return true;
    });
}

bool TSignerModule::FindCertificate(bool storeLocal, const QString& storeName, bool oidForm,
                                    const QByteArray& serial, const QString& issuer, TCertData& data) {
    return quietly(false, [&] {
        std::vector<StoredCertificate> certs;
        try {
            certs = readStore(locationOf(storeLocal), storeName);
        } catch (const EQrtError&) {
            throw EQrtError(QStringLiteral("Can not open system store"));
        }
        for (const auto& c : certs) {
            // The issuer must equal the OID-form rendering exactly (case-sensitive) and the serial
            // bytes must match; the first such certificate wins.
            if (renderName(X509_get_issuer_name(c.cert.get()), NameForm::Oid) != issuer ||
                serialBytes(c.cert.get()) != serial)
                continue;
            // oidForm chooses only how names appear in `data`, not how the issuer is matched.
            data = certData(c, oidForm ? NameForm::Oid : NameForm::X500, true);
            data.storeName = storeName;
            data.storeLocal = storeLocal;
            return true;
        }
        // Reached only when no certificate in the store matched.
        throw EQrtError(QStringLiteral("Не удалось найти сертификат в хранилище сертификатов"));
    });
}

// Closes each open object before dropping it and clears both identity caches; the component stays
// loaded, so CreateObjects can start again without reloading.
void TSignerModule::Release() {
    releaseCertificate(m_clientCert, &m_clientIdentity);
    releaseCertificate(m_bureauCert, &m_bureauIdentity);
    if (m_writer) m_writer->Close();
    m_writer.reset();
    if (m_reader) m_reader->Close();
    m_reader.reset();
}

} // namespace qv
