#pragma once
// The certificate window of the signature component: the certificate's fields and its chain.
#include <QDialog>

#include <openssl/x509.h>

namespace qv::signer {

class CertificateDialog : public QDialog {
    Q_OBJECT
public:
    CertificateDialog(X509* cert, bool hasPrivateKey, QWidget* parent = nullptr);
};

} // namespace qv::signer
