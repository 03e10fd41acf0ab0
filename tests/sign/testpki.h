#pragma once
// One GOST PKI per test binary, made by the project's script in a temporary folder and installed
// into temporary store locations; the environment points the program at them.
#include "sign/ossl.h"

#include <QByteArray>
#include <QString>

namespace qv::test {

struct PkiFiles {
    QString folder;
    QString file(const QString& name) const { return folder + QLatin1Char('/') + name; }
    QByteArray der(const QString& name) const; // <name>.cer
    sign::X509Ptr cert(const QString& name) const;
    sign::EvpPkeyPtr key(const QString& name) const; // <name>.key
};

// The installed PKI (algorithm gost2012_256): ROOT <- ca, TRUST <- bureau, MY <- client with key.
const PkiFiles& pki();
// A PKI of another key algorithm, made on first use and not installed.
const PkiFiles& pkiFor(const QString& algorithm);

QString userStores();
QString machineStores();

} // namespace qv::test
