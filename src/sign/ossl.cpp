/*
 * Turns OpenSSL's per-thread error queue into one line of text joined by semicolons, or simply
 * empties it.
 */
#include "sign/ossl.h"

#include <openssl/err.h>

namespace qv::sign {

QString takeOpenSslError() {
    QString text;
    unsigned long code;
    // Each ERR_get_error call removes the entry it returns, so the loop ends with the queue empty.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.isEmpty()) text += QStringLiteral("; ");
        text += QString::fromUtf8(buf);
    }
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

void clearOpenSslError() {
    ERR_clear_error();
}

} // namespace qv::sign
