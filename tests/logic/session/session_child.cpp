// One automatic session over a data folder and a service URL, for the crash test that kills it at
// random moments. Usage: session_child <data folder> <service url> <pki files folder>
#include "sessionenv.h"

#include "sign/gostengine.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: session_child <data folder> <service url> <pki files>\n");
        return 2;
    }
    qv::sign::ensureGostEngine();
    qv::test::SessionWorld world(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                                 QString::fromLocal8Bit(argv[3]));
    const QString error = world.open(false);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "open: %s\n", error.toUtf8().constData());
        return 1;
    }
    world.newSession(true);
    world.session->RunSession();
    return 0;
}
