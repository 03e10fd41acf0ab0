// bureau-service: the bureau's side of the wire, for tests, demos and load runs.
#include "bureau/service.h"

#include <QCoreApplication>
#include <QStringList>

#include <iostream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    return qv::bureau::runService(args, std::cout, std::cerr);
}
