#pragma once
// Who calls the service and what that caller may do.
#include <QByteArray>
#include <QString>

namespace qv::bureau {

struct Rights {
    bool registered = false;
    bool append = false;
    bool change = false;
    bool sign = false;
    bool certManagement = false;
    bool reportQueries = false;
    bool bureauAdmin = false;
    bool bureauSupervisor = false;
    bool fullCHQueries = false;
    bool operator==(const Rights&) const = default;
};

// "all", "none" (not registered), or a comma list of Append, Change, Sign, CertManagement,
// ReportQueries, BureauAdmin, BureauSupervisor, FullCHQueries (case-insensitive); any list but "none"
// means registered. Throws std::invalid_argument for an unknown word.
Rights parseRights(const QString& list);
QString rightsText(const Rights& rights);

// Every caller over plain HTTP, where no certificate tells callers apart.
inline constexpr const char* kPlainCaller = "plain";

struct Caller {
    QString id;              // certificate thumbprint, or kPlainCaller without TLS
    QString certificateText; // what TestClientCertificate shows
    Rights rights;
};

} // namespace qv::bureau
