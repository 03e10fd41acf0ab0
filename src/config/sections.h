#pragma once
// Section names of the configuration file, shared by the load and the settings dialog's writes.
#include <QString>

namespace qv::config::section {
inline const QString kLocalDB = QStringLiteral("LocalDB");
inline const QString kImport = QStringLiteral("Import");
inline const QString kExport = QStringLiteral("Export");
inline const QString kNetConnect = QStringLiteral("NetConnect");
inline const QString kCommon = QStringLiteral("Common");
inline const QString kOrganization = QStringLiteral("Organization");
inline const QString kCertificates = QStringLiteral("Certificates");
} // namespace qv::config::section
