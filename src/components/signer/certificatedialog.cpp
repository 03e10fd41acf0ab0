/*
 * Fills a dialog with the certificate's subject, issuer, serial number, validity dates, key
 * algorithm and whether a private key is at hand. Below these it shows the trust verdict and the
 * chain of subjects. All fields are read through the sign helpers, and the constructor keeps no
 * pointer to the X509 it is given.
 */
#include "certificatedialog.h"

#include "sign/certstore.h"
#include "sign/signedtext.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace qv::signer {

using namespace qv::sign;

CertificateDialog::CertificateDialog(X509* cert, bool hasPrivateKey, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Сертификат"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // Each value is a selectable, word-wrapping label, so long distinguished names can be read and
    // copied.
    auto addRow = [&](const QString& caption, const QString& value) {
        auto* label = new QLabel(value);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setWordWrap(true);
        form->addRow(caption, label);
    };
    // Both dates are converted to local time before formatting, with the day first.
    const QString dateFormat = QStringLiteral("dd.MM.yyyy HH:mm:ss");
    addRow(QStringLiteral("Кому выдан:"), renderName(X509_get_subject_name(cert), NameForm::X500));
    addRow(QStringLiteral("Кем выдан:"), renderName(X509_get_issuer_name(cert), NameForm::X500));
    addRow(QStringLiteral("Серийный номер:"), hexWithColons(serialBytes(cert)));
    addRow(QStringLiteral("Действителен с:"), validFrom(cert).toLocalTime().toString(dateFormat));
    addRow(QStringLiteral("Действителен по:"), validTo(cert).toLocalTime().toString(dateFormat));
    addRow(QStringLiteral("Алгоритм ключа:"), publicKeyAlgorithmOid(cert));
    addRow(QStringLiteral("Закрытый ключ:"), hasPrivateKey ? QStringLiteral("есть") : QStringLiteral("нет"));
    layout->addLayout(form);

    // verifyTrust runs once; its chain is listed whether or not the certificate is trusted, and
    // its reason is shown only when it is not.
    const TrustResult trust = verifyTrust(cert);
    layout->addWidget(new QLabel(trust.trusted ? QStringLiteral("Путь сертификации:")
                                               : QStringLiteral("Нет доверия сертификату: ") + trust.reason));
    auto* chain = new QListWidget;
    for (const QString& subject : trust.chain)
        chain->addItem(subject);
    layout->addWidget(chain);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    // The OK button is the only one, and it closes the dialog through accept.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    resize(560, 420);
}

} // namespace qv::signer
