#pragma once
// The whole service as `bureau-service` runs it: command line, data folder, keys, server.
#include <QStringList>

#include <iosfwd>

namespace qv::bureau {

// Runs the service with the given arguments (without the program name); returns the exit code.
// Prints "listening on 127.0.0.1:PORT" on `out` once it accepts connections.
int runService(const QStringList& args, std::ostream& out, std::ostream& err);

QString usageText();

} // namespace qv::bureau
