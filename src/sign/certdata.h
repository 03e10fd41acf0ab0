#pragma once
// A certificate as the settings dialog, the certificate card and the settings records show it.
#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace qv {

struct TCertData {
    QDateTime validFrom;
    QDateTime validTo;
    QString displayName;
    QString subject;
    QString issuer;
    QString storeName;
    bool storeLocal = false;
    QString publicKeyAlgorithm; // OID
    QByteArray serialNumber;    // most significant byte first
    QByteArray publicKey;
    QString certPath; // store name + "\" + common name, as the settings keep it
};

} // namespace qv
