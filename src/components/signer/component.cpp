// The signature component: certificates of the folder stores, the digest text of attachments and the
// reader of signed text documents. Nothing thrown inside crosses the interface: every operation
// answers with a result code.
#include "certificatedialog.h"

#include "sign/certstore.h"
#include "sign/gostengine.h"
#include "sign/gostsign.h"
#include "sign/signedtext.h"
#include "sign/signercomponent.h"

#include <QApplication>

#include <optional>
#include <string>
#include <vector>

namespace qv::signer {

namespace {

using namespace qv::sign;

// A null pointer becomes an empty QString, so later comparisons see no text instead of reading
// through null.
QString fromWide(const char16_t* s) {
    return s ? QString::fromUtf16(s) : QString();
}

// Turns exceptions into result codes. bad_alloc is caught first because it derives from
// std::exception and would otherwise land in the QRT_CRYPTO_FAILURE branch.
template <typename F> int guarded(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QRT_INTERNAL;
    } catch (const std::exception&) {
        return QRT_CRYPTO_FAILURE;
    } catch (...) {
        return QRT_INTERNAL;
    }
}

class Certificate final : public IQRTCertificate {
public:
    // Objects come from create() through new, so callers free them only through Release.
    void Release() override { delete this; }

    int Close() override {
        m_cert.reset();
        return QRT_OK;
    }

    int Open(bool storeLocal, const char16_t* storeName, const char16_t* issuer, const std::uint8_t* serial,
             std::size_t serialLength) override {
        return guarded([&] {
            // Any earlier certificate is dropped first, so a failed Open leaves the object not
            // opened.
            m_cert.reset();
            // A null serial is accepted only with zero length; the empty serial then matches only
            // certificates whose serial bytes are empty.
            if (!storeName || !issuer || (!serial && serialLength)) return int(QRT_BAD_ARGUMENT);
            const QByteArray wanted(reinterpret_cast<const char*>(serial), qsizetype(serialLength));
            std::vector<StoredCertificate> certs;
            // Store errors get their own code here instead of the QRT_CRYPTO_FAILURE that guarded
            // would return.
            try {
                certs = readStore(locationOf(storeLocal), fromWide(storeName));
            } catch (const std::exception&) {
                return int(QRT_STORE_FAILURE);
            }
            const QString wantedIssuer = fromWide(issuer);
            for (auto& c : certs) {
                // The first certificate whose serial and issuer both match wins, and it is moved
                // out of the temporary list.
                if (serialBytes(c.cert.get()) == wanted && issuerMatches(c.cert.get(), wantedIssuer)) {
                    m_cert = std::move(c);
                    return int(QRT_OK);
                }
            }
            return int(QRT_NOT_FOUND);
        });
    }

    int ShowDialog() override {
        return guarded([&] {
            if (!m_cert) return int(QRT_NOT_OPENED);
            // A dialog needs a widget application; under a plain QCoreApplication, or with none,
            // this returns QRT_UI_FAILURE.
            if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return int(QRT_UI_FAILURE);
            CertificateDialog dialog(m_cert->cert.get(), m_cert->hasKeyFile(), QApplication::activeWindow());
            dialog.exec();
            return int(QRT_OK);
        });
    }

    int CheckTrust(bool* trusted) override {
        return guarded([&] {
            if (!trusted) return int(QRT_BAD_ARGUMENT);
            *trusted = false;
            // *trusted is cleared before this check, so on QRT_NOT_OPENED the caller reads false
            // rather than a stale value.
            if (!m_cert) return int(QRT_NOT_OPENED);
            *trusted = verifyTrust(m_cert->cert.get()).trusted;
            return int(QRT_OK);
        });
    }

    int ProbePrivateKey() override {
        return guarded([&] {
            if (!m_cert) return int(QRT_NOT_OPENED);
            // A missing key file, a key that fails to load and a key that does not match all give
            // QRT_NO_PRIVATE_KEY.
            if (!m_cert->hasKeyFile()) return int(QRT_NO_PRIVATE_KEY);
            try {
                EvpPkeyPtr key = loadPrivateKeyFile(m_cert->keyFile());
                const bool matches = X509_check_private_key(m_cert->cert.get(), key.get()) == 1;
                // Clears the OpenSSL error queue, so a failed match leaves no errors behind for
                // later calls.
                clearOpenSslError();
                return int(matches ? QRT_OK : QRT_NO_PRIVATE_KEY);
            } catch (const std::exception&) {
                return int(QRT_NO_PRIVATE_KEY);
            }
        });
    }

    int CheckPurposes() override {
        return guarded([&] {
            if (!m_cert) return int(QRT_NOT_OPENED);
            return int(allowsClientAuth(m_cert->cert.get()) ? QRT_OK : QRT_WRONG_PURPOSE);
        });
    }

    int ReadDates(std::int64_t* from, std::int64_t* to) override {
        return guarded([&] {
            if (!from || !to) return int(QRT_BAD_ARGUMENT);
            if (!m_cert) return int(QRT_NOT_OPENED);
            *from = validFrom(m_cert->cert.get()).toSecsSinceEpoch();
            *to = validTo(m_cert->cert.get()).toSecsSinceEpoch();
            return int(QRT_OK);
        });
    }

private:
    std::optional<StoredCertificate> m_cert;
};

// The digest text of data: GOST R 34.11-94, upper-case hexadecimal.
class Writer final : public IQRTSignWriter {
public:
    void Release() override { delete this; }

    int LoadData(const std::uint8_t* data, std::size_t length) override {
        return guarded([&] {
            // A null pointer with zero length loads empty data, whose digest can still be
            // produced.
            if (!data && length) return int(QRT_BAD_ARGUMENT);
            m_data = QByteArray(reinterpret_cast<const char*>(data), qsizetype(length));
            // Kept apart from m_data, so loaded empty data is told apart from no data at all.
            m_loaded = true;
            return int(QRT_OK);
        });
    }

    int Close() override {
        m_data.clear();
        m_product.clear();
        m_loaded = false;
        return QRT_OK;
    }

    int Produce(const std::uint8_t** data, std::size_t* length) override {
        return guarded([&] {
            if (!data || !length) return int(QRT_BAD_ARGUMENT);
            if (!m_loaded) return int(QRT_NOT_OPENED);
            const EVP_MD* md = digestByName("md_gost94");
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            if (EVP_Digest(m_data.constData(), size_t(m_data.size()), out, &n, md, nullptr) != 1) {
                clearOpenSslError();
                return int(QRT_CRYPTO_FAILURE);
            }
            // A 32-byte GOST digest gives 64 upper-case hex characters; the pointer handed out
            // points into m_product and lasts until the next Produce, Close or Release.
            m_product = QByteArray(reinterpret_cast<const char*>(out), int(n)).toHex().toUpper();
            *data = reinterpret_cast<const std::uint8_t*>(m_product.constData());
            *length = size_t(m_product.size());
            return int(QRT_OK);
        });
    }

private:
    QByteArray m_data;
    QByteArray m_product;
    bool m_loaded = false;
};

class Reader final : public IQRTSignReader {
public:
    void Release() override { delete this; }

    int LoadDocument(const std::uint8_t* data, std::size_t length) override {
        return guarded([&] {
            // Close runs first, so a rejected document leaves the reader not loaded.
            Close();
            if (!data && length) return int(QRT_BAD_ARGUMENT);
            if (length >= std::size_t(INT32_MAX)) return int(QRT_BAD_ARGUMENT);
            m_blocks =
                readSignatureBlocks(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(length)));
            // The signer IDs are kept as UTF-16 copies in m_ids, so the pointers Describe returns
            // stay valid until the next load or Close.
            for (const auto& b : m_blocks)
                m_ids.push_back(b.signerId.toStdU16String());
            m_loaded = true;
            return int(QRT_OK);
        });
    }

    int Count(std::int32_t* count) override {
        if (!count) return QRT_BAD_ARGUMENT;
        if (!m_loaded) return QRT_NOT_OPENED;
        *count = std::int32_t(m_blocks.size());
        return QRT_OK;
    }

    int Describe(std::int32_t index, QrtSignatureInfoRaw* info) override {
        if (!info) return QRT_BAD_ARGUMENT;
        if (!m_loaded) return QRT_NOT_OPENED;
        // A negative index or one past the end gives QRT_NOT_FOUND.
        if (index < 0 || index >= m_blocks.size()) return QRT_NOT_FOUND;
        const QRTSignatureInfo& b = m_blocks[index];
        *info = {};
        info->signerId = m_ids[size_t(index)].c_str();
        info->hasExtraData = b.hasExtraData ? 1 : 0;
        for (int i = 0; i < QRTSignatureInfo::kRangeCount; ++i) {
            // Ranges are laid flat as begin/end pairs: range i goes to slots 2i and 2i+1.
            info->ranges[2 * i] = b.range(i).begin;
            info->ranges[2 * i + 1] = b.range(i).end;
        }
        return QRT_OK;
    }

    int Close() override {
        m_blocks.clear();
        m_ids.clear();
        m_loaded = false;
        return QRT_OK;
    }

private:
    QList<QRTSignatureInfo> m_blocks;
    std::vector<std::u16string> m_ids;
    bool m_loaded = false;
};

template <typename T, typename I> I* create() {
    try {
        // Runs on each creation; a throw from it or from new yields nullptr instead of an object.
        ensureGostEngine();
        return new T;
    } catch (...) {
        return nullptr;
    }
}

const QrtSignerComponent kComponent{
    sizeof(QrtSignerComponent),
    kSignerInterfaceId,
    "QRT Signer",
    "1.0.4.0",
    "Компонент цифровой подписи: сертификаты, подписанные документы, хеш приложений",
    "Тальвер",
    &create<Certificate, IQRTCertificate>,
    &create<Writer, IQRTSignWriter>,
    &create<Reader, IQRTSignReader>,
};

} // namespace

} // namespace qv::signer

extern "C" __attribute__((visibility("default"))) const qv::signer::QrtSignerComponent*
qrt_signer_component() {
    return &qv::signer::kComponent;
}
