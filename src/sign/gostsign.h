#pragma once
// Signing and verifying bytes with a key of the GOST engine, signatures in CryptoAPI byte order.
#include "sign/ossl.h"

#include <QByteArray>
#include <QString>

namespace qv::sign {

// How a key algorithm is signed: the provider data the Windows program chose for it and the
// engine's digest that goes with it.
struct KeyAlgorithm {
    const char* keyOid;
    const char* providerName;
    int providerType;
    unsigned hashAlgorithm; // CryptoAPI ALG_ID
    const char* digestName; // OpenSSL digest
};

// By the certificate's public key OID; any other OID gets the RSA/SHA-1 entry.
const KeyAlgorithm& keyAlgorithmFor(const QString& keyOid);

// The digest that belongs to a key: GOST R 34.11-94 for GOST R 34.10-2001, Streebog-256/512 for
// GOST R 34.10-2012, SHA-1 for RSA. Throws EQrtError for other keys.
const EVP_MD* digestForKey(const EVP_PKEY* key);
const EVP_MD* digestByName(const char* name);

// Throws EQrtError with OpenSSL's text.
QByteArray signCryptoApi(EVP_PKEY* key, const EVP_MD* md, QByteArrayView data);

// 1 valid, 0 not valid, -1 the check could not be made (OpenSSL's text in `error`).
int verifyCryptoApi(EVP_PKEY* key, const EVP_MD* md, QByteArrayView data, QByteArrayView signature,
                    QString* error = nullptr);

} // namespace qv::sign
