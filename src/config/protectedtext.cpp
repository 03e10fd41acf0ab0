/*
 * Encrypts a secret with AES-256-GCM under a 32-byte key kept in a per-user file, and stores it as
 * the prefix followed by base64 of nonce, cipher text and tag. protect creates the key on first
 * use through readKey and createKey; unprotect only reads it and fails when it is missing. Both
 * bind kAad as additional authenticated data, so decryption fails unless the same text was bound
 * when protecting.
 */
#include "config/protectedtext.h"

#include "common/errors.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::protectedtext {

namespace {

constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// Binds the cipher text to its use, so a value cannot be moved to another purpose unnoticed.
constexpr char kAad[] = "quorvel/NetConnect/ProxyPassword";

QString prefix() {
    return QString::fromUtf16(kPrefix);
}

EQrtError keyError(const QString& what) {
    return EQrtError(QStringLiteral("Не удалось получить ключ защиты пароля (") + keyFilePath() +
                     QStringLiteral("): ") + what);
}

// A file that cannot be opened gives an empty key, which protect treats as a reason to create one
// and unprotect as a failure. Reading one byte more than the key size catches a longer file: 33
// bytes read is not 32, so it is reported as damaged.
QByteArray readKey() {
    QFile f(keyFilePath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    QByteArray key = f.read(kKeySize + 1);
    if (key.size() != kKeySize) throw keyError(QStringLiteral("файл ключа повреждён"));
    return key;
}

QByteArray createKey() {
    const QString path = keyFilePath();
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) throw keyError(QStringLiteral("не удалось создать папку"));
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    QByteArray key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1)
        throw keyError(QStringLiteral("нет случайных чисел"));
    // O_EXCL: when two processes race, the loser reads the winner's key.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return readKey();
        throw keyError(QString::fromLocal8Bit(strerror(errno)));
    }
    const bool ok = ::write(fd, key.constData(), kKeySize) == kKeySize && ::fsync(fd) == 0;
    ::close(fd);
    // A failed write or fsync removes the file, so a later call does not find a key of the wrong
    // size.
    if (!ok) {
        QFile::remove(path);
        throw keyError(QStringLiteral("не удалось записать файл ключа"));
    }
    return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

bool isProtected(const QString& stored) {
    return stored.startsWith(prefix());
}

QString keyFilePath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/quorvel/secret.key");
}

QString protect(const QString& clear) {
    // An empty secret returns before any key is read or made, so storing no password creates no
    // key file.
    if (clear.isEmpty()) return {};
    QByteArray key = readKey();
    if (key.isEmpty()) key = createKey();
    const QByteArray plain = clear.toUtf8();
    // Layout: nonce, cipher text of the same length as the plain text, tag. A 5-byte password
    // gives 12 + 5 + 16 = 33 bytes, 44 base64 characters.
    QByteArray out(kNonceSize + plain.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    auto* cipher = nonce + kNonceSize;
    // A fresh random nonce per call makes the same password store as a different text each time.
    if (RAND_bytes(nonce, kNonceSize) != 1) throw EQrtError(QStringLiteral("Не удалось защитить пароль"));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int total = 0;
    // The cipher is chosen first and the key and nonce set in a second init, after the nonce
    // length; the additional data goes in with a null output before the plain text. sizeof kAad -
    // 1 leaves out the terminating zero.
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad),
                          int(sizeof kAad - 1)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.constData()),
                          int(plain.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), cipher + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + total) == 1;
    key.fill('\0');
    if (!ok) throw EQrtError(QStringLiteral("Не удалось защитить пароль"));
    return prefix() + QString::fromLatin1(out.toBase64());
}

QString unprotect(const QString& stored) {
    if (!isProtected(stored)) return stored;
    // Decoding, size, missing-key and cipher failures all throw this one message, which tells
    // nothing of the secret.
    const EQrtError damaged(QStringLiteral("Не удалось расшифровать сохранённый пароль прокси-сервера"));
    // Any character outside base64 aborts decoding; fewer than 28 bytes cannot hold nonce and tag,
    // so both count as damaged.
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(prefix().size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < kNonceSize + kTagSize) throw damaged;
    QByteArray key = readKey();
    if (key.isEmpty()) throw damaged;
    const QByteArray& in = decoded.decoded;
    const auto* nonce = reinterpret_cast<const unsigned char*>(in.constData());
    const int cipherLen = int(in.size()) - kNonceSize - kTagSize;
    const auto* cipher = nonce + kNonceSize;
    // The tag is the last 16 bytes; it is set before DecryptFinal, which fails when the key, the
    // stored bytes or the bound data differ from those used to protect.
    QByteArray tag = in.right(kTagSize);
    QByteArray plain(cipherLen, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.constData()), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad),
                                int(sizeof kAad - 1)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                                cipherLen) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    key.fill('\0');
    if (!ok) {
        plain.fill('\0');
        throw damaged;
    }
    const QString out = QString::fromUtf8(plain);
    plain.fill('\0');
    return out;
}

} // namespace qv::protectedtext
