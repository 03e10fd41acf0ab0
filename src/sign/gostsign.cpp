/*
 * Ties key algorithms to digests and signs or verifies through OpenSSL's digest-sign interface.
 * keyAlgorithmFor gives the provider details for a public key OID, digestForKey picks the digest
 * from the key type after the GOST engine is loaded, and signCryptoApi and verifyCryptoApi hash
 * and sign or check in one pass. Signature bytes are converted with toCryptoApiOrder when written
 * and with fromCryptoApiOrder before checking.
 */
#include "sign/gostsign.h"

#include "common/errors.h"
#include "sign/gostengine.h"
#include "sign/signedtext.h"

#include <openssl/objects.h>

namespace qv::sign {

namespace {

// Searched by exact OID text; the numeric fields are passed on as they stand.
const KeyAlgorithm kAlgorithms[] = {
    {"1.2.643.2.2.19", "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75, 0x801E,
     "md_gost94"},
    {"1.2.643.7.1.1.1.1", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80, 0x8021,
     "md_gost12_256"},
    {"1.2.643.7.1.1.1.2", "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81, 0x8022,
     "md_gost12_512"},
};
// Every OID not in the table, an empty one included, gets this entry.
const KeyAlgorithm kRsaFallback{"", "PROV_RSA_FULL", 1, 0x8004, "SHA1"};

} // namespace

const KeyAlgorithm& keyAlgorithmFor(const QString& keyOid) {
    for (const auto& a : kAlgorithms)
        if (keyOid == QLatin1String(a.keyOid)) return a;
    return kRsaFallback;
}

const EVP_MD* digestByName(const char* name) {
    // The engine is loaded first because the GOST digest names are looked up among what it offers.
    ensureGostEngine();
    const EVP_MD* md = EVP_get_digestbyname(name);
    if (!md)
        throw EQrtError(QStringLiteral("Алгоритм хеширования %1 недоступен").arg(QString::fromLatin1(name)));
    return md;
}

const EVP_MD* digestForKey(const EVP_PKEY* key) {
    // The base id maps a key's alias types onto the same case; any other type throws with
    // OpenSSL's short name for it.
    switch (EVP_PKEY_get_base_id(key)) {
    case NID_id_GostR3410_2001:
        return digestByName("md_gost94");
    case NID_id_GostR3410_2012_256:
        return digestByName("md_gost12_256");
    case NID_id_GostR3410_2012_512:
        return digestByName("md_gost12_512");
    case EVP_PKEY_RSA:
        return digestByName("SHA1");
    default:
        throw EQrtError(QStringLiteral("Алгоритм ключа %1 не поддерживается")
                            .arg(QString::fromLatin1(OBJ_nid2sn(EVP_PKEY_get_base_id(key)))));
    }
}

QByteArray signCryptoApi(EVP_PKEY* key, const EVP_MD* md, QByteArrayView data) {
    clearOpenSslError();
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), data.data(), size_t(data.size())) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        throw EQrtError(takeOpenSslError());
    QByteArray sig(qsizetype(len), Qt::Uninitialized);
    if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len) != 1)
        throw EQrtError(takeOpenSslError());
    // The second call may report fewer bytes than the first, so the buffer is cut to the real
    // length.
    sig.truncate(qsizetype(len));
    return toCryptoApiOrder(sig);
}

int verifyCryptoApi(EVP_PKEY* key, const EVP_MD* md, QByteArrayView data, QByteArrayView signature,
                    QString* error) {
    clearOpenSslError();
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestVerifyUpdate(ctx.get(), data.data(), size_t(data.size())) != 1) {
        if (error) *error = takeOpenSslError();
        return -1;
    }
    // The signature is put back into the engine's order before the final check; the data was
    // already hashed by the update call.
    const QByteArray engineOrder = fromCryptoApiOrder(signature);
    const int rc =
        EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(engineOrder.constData()),
                              size_t(engineOrder.size()));
    if (rc == 1) return 1;
    // The error text is taken for a mismatch too, so the queue is left empty either way.
    const QString text = takeOpenSslError();
    if (error) *error = text;
    // Any result other than 1 or 0 becomes -1, matching the failures above.
    return rc == 0 ? 0 : -1;
}

} // namespace qv::sign
