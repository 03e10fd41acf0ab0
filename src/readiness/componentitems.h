#pragma once
// The registry of the pieces the program depends on but does not contain: the two component
// libraries, the GOST engine module of OpenSSL (the "GOST provider") and libssl (its "TLS module"),
// with the program itself first and the current record schema as an informational entry.
#include <QList>
#include <QString>

#include <functional>

namespace qv {

class ISchemaSource;

class TComponentItem {
public:
    QString Name;
    QString Version;
    QString Provider;
    QString Filename;
    QString Description;

    void Assign(const TComponentItem& other) {
        Name = other.Name;
        Version = other.Version;
        Provider = other.Provider;
        Filename = other.Filename;
        Description = other.Description;
    }
};

class TComponentItems {
public:
    // How the GOST engine module and libssl are found and described; the default looks at the
    // installed OpenSSL. An entry with an empty Filename counts as not installed.
    using ProviderProbe = std::function<void(TComponentItem& provider, TComponentItem& tlsModule)>;

    explicit TComponentItems(ISchemaSource* schemas = nullptr);

    void setSchemaSource(ISchemaSource* schemas) { m_schemas = schemas; }
    void setProviderProbe(ProviderProbe probe) { m_probe = std::move(probe); }

    // Rebuilds the entries: program, communicator, signer, record schema, GOST provider, TLS module.
    // Never throws.
    void Refresh();

    int Count() const { return int(m_items.size()); }
    const TComponentItem& Item(int index) const { return m_items.at(index); }
    const QList<TComponentItem>& Items() const { return m_items; }

    // The remembered entries (an empty item before the first Refresh).
    const TComponentItem& Program() const { return at(m_program); }
    const TComponentItem& Communicator() const { return at(m_comm); }
    const TComponentItem& Signer() const { return at(m_signer); }
    const TComponentItem& Schema() const { return at(m_schema); }
    const TComponentItem& CryptoProvider() const { return at(m_provider); }
    const TComponentItem& TlsModule() const { return at(m_tls); }

    static QString programVersion();
    // The entry of a file that is missing or cannot be described.
    static TComponentItem missing(const QString& name);

private:
    const TComponentItem& at(int index) const;
    int add(const TComponentItem& item);

    ISchemaSource* m_schemas = nullptr;
    ProviderProbe m_probe;
    QList<TComponentItem> m_items;
    int m_program = -1, m_comm = -1, m_signer = -1, m_schema = -1, m_provider = -1, m_tls = -1;
};

} // namespace qv
