#pragma once
// Per-user protection of secrets kept in the configuration file (the proxy password): AES-256-GCM
// with a random key in a key file only the user can read. A protected value carries a prefix, so a
// clear value from an older file is still recognised and read as it is.
#include <QString>

namespace qv::protectedtext {

// Marks a protected value; what follows is base64 of nonce, cipher text and tag.
inline constexpr char16_t kPrefix[] = u"qvprot1:";

bool isProtected(const QString& stored);

// The key file: $XDG_CONFIG_HOME/quorvel/secret.key ($HOME/.config when XDG_CONFIG_HOME is not set).
QString keyFilePath();

// Protects a secret; an empty secret stays empty. Creates the key file (mode 0600) on first use.
// Throws EQrtError on failure; the message never contains the secret.
QString protect(const QString& clear);

// The secret of a stored value; a value without the prefix is taken as a clear one. Throws EQrtError
// when a protected value cannot be opened (another user's key, a damaged value).
QString unprotect(const QString& stored);

} // namespace qv::protectedtext
