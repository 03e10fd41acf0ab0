#pragma once
// The stored XSD schemas ("schemas.adt" in the data folder, an SQLite file): added by the operator or
// downloaded by the session, asked for by name and version when records and forms are built.
#include "common/errorkit.h"
#include "common/messages.h"
#include "schema/schemasource.h"
#include "store/schematable.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace qv {

class TXMLNode;

// A dotted version as a number: 1.2.3 -> 1 020 300, 2 -> 2 000 000; parts that are no number count 0,
// parts after the fourth are ignored, and a result beyond 32 bits gives 0.
qint32 SchemaVersionNumber(const QString& version);

// A stored XSD as the Windows-1251 bytes the schema code reads. The document's own byte-order mark or
// XML declaration says how its bytes are read; without either it is Windows-1251, as the bureau's
// schemas are. Throws EQrtError for an encoding Qt cannot read, bytes that are not valid in the
// declared encoding, or characters that Windows-1251 cannot hold.
QByteArray SchemaTextAsCp1251(const QByteArray& stored);

// One input-form template offered by a stored schema.
struct TemplateInfo {
    QString caption;      // at most 80 characters
    QString fullName;     // at most 255
    QString scope;        // at most 80
    QString templateName; // at most 80
    QString schemaName;   // at most 80
    QString version;      // at most 20
    qint32 versionNumber = 0;
};

class TSchemaRepository : public ISchemaSource, public QuietErrors {
public:
    static QString tableFileName() { return QStringLiteral("schemas.adt"); }

    TSchemaRepository();
    ~TSchemaRepository() override;
    TSchemaRepository(const TSchemaRepository&) = delete;
    TSchemaRepository& operator=(const TSchemaRepository&) = delete;

    void Configure(const QString& dataFolder, const QString& defaultSchemaName,
                   const QString& mainSchemaPath = QString());
    // The table password of the deployed tables. SQLite keeps no table encryption, so it is only held
    // for the day the store moves to an engine that does.
    void setTablePassword(const QString& password) { m_password = password; }
    QString mainSchemaPath() const { return m_mainSchemaPath; }
    QString tablePath() const;

    bool Connect();
    bool OpenTable();
    bool CreateTable();
    bool Close();
    bool isOpen() const { return m_open; }

    // `error` receives the failure's message. The bytes are kept as given; every reader gets them
    // through SchemaTextAsCp1251.
    bool AddSchema(const QByteArray& xsd, QString& error);
    bool SchemaExists(const QString& name, const QString& version);
    QString LatestVersion(const QString& name) override;
    bool GetSchemaText(const QString& name, const QString& version, QByteArray& text) override;
    QString DefaultSchemaName() const override { return m_defaultSchema; }

    // The cursor of the schema browser.
    QList<SchemaRow> Rows();
    bool SetCurrent(qint64 id);
    qint64 currentId() const { return m_currentId; }
    bool DeleteCurrent();
    // Windows-1251 bytes, whatever the schema's own encoding.
    QByteArray CurrentSchemaText();

    bool ListSchemaNames(QStringList& list);
    QDateTime LastChange() const { return m_lastChange; }
    // Every direct element declaration of every stored schema whose name ends with `suffix` (or with
    // the suffix and one more character). A failure ends the walk quietly.
    void EnumerateTemplates(const std::function<void(const TemplateInfo&)>& callback, const QString& suffix);

    // The search for a named element declaration inside a template, following named complex types.
    static const TXMLNode* FindTemplateDeclaration(const TXMLNode* node, const QString& wanted,
                                                   const TXMLNode* schemaRoot, const QString& prefix);

private:
    void ensureOpen() const;
    void closeConnection();
    QList<SchemaRow> readRows();
    void touch() { m_lastChange = QDateTime::currentDateTime(); }

    SchemaTable m_table;
    QString m_dataFolder;
    QString m_defaultSchema = QStringLiteral("IQRT_QV");
    QString m_mainSchemaPath;
    QString m_password;
    bool m_open = false;
    qint64 m_currentId = -1;
    QDateTime m_lastChange;
};

struct SchemaRepositorySettings {
    QString dataFolder; // LocalDB/DataFolder
    QString defaultSchemaName = QStringLiteral("IQRT_QV");
    QString mainSchemaPath; // LocalDB/MainSchema
    QString tablePassword;
    bool quietErrors = true; // the opposite of Common/DebugMode
};

// The start of the program: configure, connect and open the table (creating it). A failure is one
// error line on the sink: "Ошибка при инициализации базы данных модуля хранилища схем XML" or
// "Ошибка при загрузке таблицы хранилища схем XML" (after the failure's text and " - " when raised).
bool OpenSchemaRepository(TSchemaRepository& repository, const SchemaRepositorySettings& settings,
                          IMessageSink& sink);

} // namespace qv
