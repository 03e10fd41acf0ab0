#pragma once
// Owning handles for OpenSSL objects and the one way to turn OpenSSL's error queue into text.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QString>

#include <memory>

namespace qv::sign {

template <auto Free> struct OsslDeleter {
    template <typename T> void operator()(T* p) const noexcept { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO_free_all>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslDeleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslDeleter<X509_STORE_CTX_free>>;

inline X509Ptr upRef(X509* cert) {
    if (cert) X509_up_ref(cert);
    return X509Ptr(cert);
}

// Empties OpenSSL's error queue of this thread and returns its entries as one line ("unknown error"
// when empty). Stands where the Windows program named CryptoAPI error codes.
QString takeOpenSslError();

// Forgets whatever earlier calls left in the error queue.
void clearOpenSslError();

} // namespace qv::sign
