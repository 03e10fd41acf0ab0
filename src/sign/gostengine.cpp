// The only file that touches the ENGINE API; moving to an OpenSSL provider changes this file alone.
#include "sign/gostengine.h"

#include "common/errors.h"
#include "sign/ossl.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>

#include <QFileInfo>

#include <mutex>

namespace qv::sign {

namespace {

// The one load attempt's result lives for the whole process, so later calls throw the same failure
// again.
struct EngineState {
    bool loaded = false;
    QString failure;
};

EngineState loadEngine() {
    EngineState state;
    clearOpenSslError();
    ENGINE* e = ENGINE_by_id("gost");
    if (!e) {
        // The message names the module file that gostEngineModuleFile finds, or says it is
        // missing, followed by OpenSSL's error text.
        state.failure = QStringLiteral("Модуль GOST для OpenSSL не установлен (%1): %2")
                            .arg(gostEngineModuleFile().isEmpty() ? QStringLiteral("gost.so не найден")
                                                                  : gostEngineModuleFile(),
                                 takeOpenSslError());
        return state;
    }
    if (!ENGINE_init(e)) {
        state.failure =
            QStringLiteral("Не удалось запустить модуль GOST для OpenSSL: %1").arg(takeOpenSslError());
        // Each failure path gives back the references it holds: a failed init frees the structural
        // one, a failed default also finishes the functional one.
        ENGINE_free(e);
        return state;
    }
    if (!ENGINE_set_default(e, ENGINE_METHOD_ALL)) {
        state.failure = QStringLiteral("Не удалось назначить модуль GOST для OpenSSL по умолчанию: %1")
                            .arg(takeOpenSslError());
        ENGINE_finish(e);
        ENGINE_free(e);
        return state;
    }
    // The functional reference taken by ENGINE_init is kept until the process ends.
    ENGINE_free(e);
    state.loaded = true;
    return state;
}

} // namespace

void ensureGostEngine() {
    static std::once_flag once;
    static EngineState state;
    // call_once runs the load once even with concurrent callers; a failed load is never retried.
    std::call_once(once, [] { state = loadEngine(); });
    if (!state.loaded) throw EQrtError(state.failure);
}

QString gostEngineModuleFile() {
    const char* dir = OpenSSL_version(OPENSSL_ENGINES_DIR);
    // The text reads ENGINESDIR: "<path>".
    QString path = QString::fromUtf8(dir);
    const qsizetype q1 = path.indexOf(QLatin1Char('"'));
    const qsizetype q2 = path.lastIndexOf(QLatin1Char('"'));
    // Without a quoted part the whole version text is used as the folder.
    if (q1 >= 0 && q2 > q1) path = path.mid(q1 + 1, q2 - q1 - 1);
    // A non-empty OPENSSL_ENGINES replaces the built-in folder.
    if (const QByteArray env = qgetenv("OPENSSL_ENGINES"); !env.isEmpty()) path = QString::fromLocal8Bit(env);
    const QString file = path + QStringLiteral("/gost.so");
    // The file must exist; otherwise the result is empty.
    return QFileInfo::exists(file) ? file : QString();
}

} // namespace qv::sign
