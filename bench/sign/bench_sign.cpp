// Signing and verifying a 100 KB text document through the program's path (TCryptoApiSigner with
// the signed text format and the folder store) against bare EVP_DigestSign/EVP_DigestVerify of the
// same signed bytes, in one process. The key is a fresh GOST R 34.10-2012 256-bit key in a
// temporary store; the contexts are acquired before timing.
#include "common/cp1251.h"
#include "sign/certstore.h"
#include "sign/cryptoapisigner.h"
#include "sign/gostengine.h"
#include "sign/gostsign.h"
#include "sign/signedtext.h"

#include <benchmark/benchmark.h>

#include <openssl/pem.h>

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

using namespace qv;
using namespace qv::sign;

namespace {

// Built once on first use. It holds a fresh GOST key with a self-signed certificate in a temporary
// store, a signer configured for it, a 100 KB document, and one signed copy whose pieces the bare
// benchmarks reuse.
struct Fixture {
    QTemporaryDir dir;
    EvpPkeyPtr key;
    X509Ptr cert;
    TCryptoApiSigner signer;
    QByteArray document;
    QByteArray extra;
    QByteArray signedDocument;
    QRTSignatureInfo info;
    QByteArray signedText;
    QByteArray engineSignature;
    const EVP_MD* md = nullptr;

    Fixture() {
        ensureGostEngine();
        // The store variables are set before any store is touched, so addCertificate writes into
        // the temporary folder.
        qputenv("QUORVEL_USER_CERTSTORES", dir.filePath(QStringLiteral("user")).toUtf8());
        qputenv("QUORVEL_MACHINE_CERTSTORES", dir.filePath(QStringLiteral("machine")).toUtf8());
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr);
        EVP_PKEY* pkey = nullptr;
        // Uses parameter set A of the 256-bit key. Any failure ends the process, since every
        // benchmark needs the key.
        if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") <= 0 ||
            EVP_PKEY_keygen(ctx, &pkey) != 1) {
            std::fprintf(stderr, "GOST key generation failed\n");
            std::exit(1);
        }
        EVP_PKEY_CTX_free(ctx);
        key.reset(pkey);
        md = digestForKey(key.get());
        cert.reset(X509_new());
        // Version value 2 means X.509 v3. The serial is fixed and validity runs one day (86400 s)
        // from now. Issuer equals subject, so the certificate signs itself with the digest that
        // matches the key.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x4243);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
        X509_set_pubkey(cert.get(), key.get());
        X509_sign(cert.get(), key.get(), md);
        unsigned char* der = nullptr;
        const int n = i2d_X509(cert.get(), &der);
        const QByteArray derBytes(reinterpret_cast<const char*>(der), n);
        OPENSSL_free(der);
        BioPtr bio(BIO_new(BIO_s_mem()));
        // The private key is written unencrypted as PEM and stored with the DER certificate in the
        // current user's MY store, where Configure then looks it up by issuer and serial.
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* pem = nullptr;
        const long pemLen = BIO_get_mem_data(bio.get(), &pem);
        addCertificate(StoreLocation::CurrentUser, QStringLiteral("MY"), derBytes,
                       QByteArray(pem, int(pemLen)));

        const QString issuer = renderName(X509_get_issuer_name(cert.get()), NameForm::Oid);
        const QByteArray serial = serialBytes(cert.get());
        signer.setQuietErrors(false);
        signer.Configure(false, QStringLiteral("MY"), issuer, serial, QStringLiteral("MY"), false);

        const QByteArray line =
            cp1251::encode(QStringLiteral("....Фамилия заемщика: [Иванов Иван Иванович]\r\n"));
        // The line repeats until the document reaches at least 102 400 bytes.
        while (document.size() < 100 * 1024)
            document += line;
        extra =
            composeSignatureLines(QDateTime::currentDateTime(), QStringLiteral("CN=bench"), issuer, serial);

        signedDocument = document;
        signer.Sign(signedDocument, extra); // acquires the signing context
        // value(0) yields an empty info if no block was found, and the verify check below then
        // stops the run.
        info = readSignatureBlocks(signedDocument).value(0);
        signer.LoadDocument(signedDocument);
        signer.OpenClientCertificate(serial, issuer); // acquires the verification context
        // The bare benchmarks use exactly the signed span and its signature value, decoded and
        // passed through fromCryptoApiOrder for EVP_DigestVerify, so both sides handle the same
        // bytes.
        signedText = signedDocument.mid(info.signedText.begin, info.signedText.length());
        engineSignature = fromCryptoApiOrder(decodeSignatureValue(
            signedDocument.mid(info.signatureValue.begin, info.signatureValue.length())));
        // The process exits if the fixture's own signature does not verify, so no benchmark times
        // a broken setup.
        if (!signer.VerifyClient(info).valid) {
            std::fprintf(stderr, "the fixture's signature does not verify\n");
            std::exit(1);
        }
    }
};

Fixture& fixture() {
    // A function-local static, so construction runs once, inside the first benchmark but before
    // its timed loop.
    static Fixture f;
    return f;
}

void BM_SignOurPath(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Sign writes the signature into its argument, so each pass signs a fresh copy of the
        // unsigned document.
        QByteArray doc = f.document;
        if (!f.signer.Sign(doc, f.extra)) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(doc.constData());
    }
    state.SetBytesProcessed(state.iterations() * f.document.size());
}

void BM_SignBareEvp(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // A new context and init each pass keep setup inside the timing. len is reset to the
        // buffer size on every pass because it is declared inside the loop.
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        unsigned char sig[256];
        size_t len = sizeof sig;
        if (EVP_DigestSignInit(ctx.get(), nullptr, f.md, nullptr, f.key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), sig, &len,
                           reinterpret_cast<const unsigned char*>(f.signedText.constData()),
                           size_t(f.signedText.size())) != 1)
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    // Both sign benchmarks count the unsigned document's size, so their throughputs compare
    // directly.
    state.SetBytesProcessed(state.iterations() * f.document.size());
}

// Verification as the document analysis does it: load, find the block, verify.
void BM_VerifyOurPath(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        f.signer.LoadDocument(f.signedDocument);
        const auto blocks = readSignatureBlocks(f.signedDocument);
        if (blocks.isEmpty() || !f.signer.VerifyClient(blocks[0]).valid) state.SkipWithError("verify failed");
    }
    state.SetBytesProcessed(state.iterations() * f.document.size());
}

void BM_VerifyBareEvp(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        // The generated key holds the public half too, so the same EVP_PKEY verifies what it
        // signed.
        if (EVP_DigestVerifyInit(ctx.get(), nullptr, f.md, nullptr, f.key.get()) != 1 ||
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(f.engineSignature.constData()),
                             size_t(f.engineSignature.size()),
                             reinterpret_cast<const unsigned char*>(f.signedText.constData()),
                             size_t(f.signedText.size())) != 1)
            state.SkipWithError("verify failed");
    }
    state.SetBytesProcessed(state.iterations() * f.document.size());
}

// The reader alone on the signed document, for scale.
void BM_ReadBlocks(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(readSignatureBlocks(f.signedDocument));
    // Throughput here counts the whole signed document, unlike the other benchmarks.
    state.SetBytesProcessed(state.iterations() * f.signedDocument.size());
}

} // namespace

BENCHMARK(BM_SignOurPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignBareEvp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyOurPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyBareEvp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadBlocks)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
