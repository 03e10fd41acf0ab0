// The readiness check's component step, as the program runs it, for a copy placed beside an installed
// program's executable: it loads the communication and signature components from wherever the program
// would and prints each lamp, the files it found and every message. Exit 0 when both lamps are ready.
#include "comm/commmodule.h"
#include "readiness/componentitems.h"
#include "readiness/readinesscheck.h"
#include "sign/signermodule.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void print(const QString& text) {
    std::printf("%s\n", text.toUtf8().constData());
}

struct PrintingSink : qv::IMessageSink {
    void AddMessage(const QString& text, qv::MessageKind) override {
        print(QStringLiteral("message: ") + text);
    }
};

QString stateName(qv::LampState state) {
    switch (state) {
    case qv::LampState::Ready:
        return QStringLiteral("ready");
    case qv::LampState::Warning:
        return QStringLiteral("warning");
    case qv::LampState::Failed:
        return QStringLiteral("failed");
    case qv::LampState::NotChecked:
        break;
    }
    return QStringLiteral("not checked");
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    PrintingSink sink;
    qv::TComponentItems items(nullptr);
    qv::TCommModule comm;
    qv::TSignerModule signer;
    qv::ReadinessCheck check(items, comm, signer, sink);
    check.setDatabaseReady(true);
    check.RunReadinessCheck(qv::ReadinessScope::Communication);
    check.RunReadinessCheck(qv::ReadinessScope::Signature);
    print(QStringLiteral("communicator: ") + items.Communicator().Filename);
    print(QStringLiteral("signer: ") + items.Signer().Filename);
    bool ready = true;
    for (int lamp : {1, 3}) {
        print(QStringLiteral("lamp %1: %2: %3")
                  .arg(lamp)
                  .arg(stateName(check.lamp(lamp).state), check.lamp(lamp).hint));
        ready = ready && check.lamp(lamp).state == qv::LampState::Ready;
    }
    return ready ? 0 : 1;
}
