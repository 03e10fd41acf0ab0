#pragma once
// The GOST engine of OpenSSL: every GOST key, digest, signature and TLS suite comes from it.
#include <QString>

namespace qv::sign {

// Loads the engine once per process and makes it the default for everything it offers; later calls
// return at once. Must run before any SSL_CTX is made. Throws EQrtError when the engine module is
// missing or does not start.
void ensureGostEngine();

// The engine module's file (for the readiness check); empty when it is not there.
QString gostEngineModuleFile();

} // namespace qv::sign
