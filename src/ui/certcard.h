#pragma once
// The certificate card: a printable registration card of the client certificate that the organisation
// fills in, signs and hands to the bureau, with what the signer module could tell of the certificate.
#include "sign/certdata.h"

#include <QDateTime>
#include <QDialog>
#include <QString>

#include <array>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;

namespace qv {

// What the signer module told of the certificate besides its fields; nullopt where it could not tell.
struct CertChecks {
    std::optional<bool> trusted;    // the chain up to a trusted root is built and the certificate valid
    std::optional<bool> keyPresent; // its private key is at hand
    QDateTime now;                  // the moment the validity is judged at
};

class TCertPrintForm : public QDialog {
    Q_OBJECT
public:
    // The five certificate types of the list, in list order.
    static constexpr int kTypeCount = 5;

    explicit TCertPrintForm(QWidget* parent = nullptr);

    // Fills the card; raises when the data cannot make a card. The card is not shown.
    void Open(const QString& organization, const TCertData& data, const CertChecks& checks);
    // The card text as copied ("\r\n" line ends).
    QString Text() const { return m_text; }
    // Selects the whole text and puts it on the clipboard.
    void CopyToClipboard();

    // The words of the ticked types, joined, without the last ", ".
    static QString certificateType(const std::array<bool, kTypeCount>& ticked);
    // The serial number as "0A:1B:..." (upper-case hexadecimal bytes).
    static QString serialText(const QByteArray& serial);
    // Sixteen bytes to a line, each line 49 characters between its stars.
    static QString publicKeyBlock(const QByteArray& key);
    static QString cardText(const QString& organization, const QString& type, const TCertData& data);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    std::array<bool, kTypeCount> ticks() const;

    QLineEdit* m_organization;
    QLineEdit* m_owner;
    QListWidget* m_types;
    QPlainTextEdit* m_textView;
    QLabel* m_validity;
    QLabel* m_trust;
    QLabel* m_key;
    TCertData m_data;
    QString m_text;
};

} // namespace qv
