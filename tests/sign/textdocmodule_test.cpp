// The analysis of a record's text document: the bureau's and the lender's signatures and colouring.
#include "sign/textdocmodule.h"

#include "common/cp1251.h"
#include "sign/certstore.h"
#include "sign/cryptoapisigner.h"
#include "sign/gostsign.h"
#include "sign/signermodule.h"
#include "testpki.h"

#include <gtest/gtest.h>

#include <QTextCursor>
#include <QTextDocument>

using namespace qv;
using namespace qv::sign;

namespace {

// Converts to Windows-1251 so offsets match the document bytes; each Cyrillic letter is one byte,
// so "Иванов" is 6 bytes, which the replace calls rely on.
QByteArray cp(const char* utf8) {
    return cp1251::encode(QString::fromUtf8(utf8));
}

class TextDocModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The crypto signer and the lender's signature lines both identify the client certificate
        // by issuer (OID form) and serial.
        auto clientCert = test::pki().cert(QStringLiteral("client"));
        clientSerial = serialBytes(clientCert.get());
        clientIssuerOid = renderName(X509_get_issuer_name(clientCert.get()), NameForm::Oid);
        clientSubject = renderName(X509_get_subject_name(clientCert.get()), NameForm::Oid);
        for (auto* c : {&crypto})
            c->setQuietErrors(true);
        // Both look up the signer in the "My" store by the client's issuer and serial, with
        // "TRUST" as the other store name.
        crypto.Configure(false, QStringLiteral("TRUST"), clientIssuerOid, clientSerial, QStringLiteral("My"),
                         false);
        signer.Configure(false, QStringLiteral("TRUST"), clientIssuerOid, clientSerial, QStringLiteral("My"),
                         false);
        module.setQuietErrors(false);
    }

    // The bureau's signed document of a record, as the bureau service makes it.
    static QByteArray bureauDocument(const QByteArray& body, bool withIssuerLine = true) {
        // Builds the same block structure the module reads, signed with the bureau's key. Its
        // extra lines carry the bureau's subject and issuer in X500 form and its serial.
        auto key = test::pki().key(QStringLiteral("bureau"));
        auto cert = test::pki().cert(QStringLiteral("bureau"));
        QByteArray extra = composeSignatureLines(
            QDateTime::currentDateTime(), renderName(X509_get_subject_name(cert.get()), NameForm::X500),
            renderName(X509_get_issuer_name(cert.get()), NameForm::X500), serialBytes(cert.get()));
        // Renaming the label hides the issuer line from the module, which then reports status 2
        // for the bureau.
        if (!withIssuerLine) extra.replace("Certificate Issuer: ", "Certificate Issuer - ");
        const EVP_MD* md = digestForKey(key.get());
        return writeSignedBlock(kBureauSignerId, body, extra,
                                [&](QByteArrayView text) { return signCryptoApi(key.get(), md, text); });
    }

    // Wraps the whole document in a lender block; test 250 shows it starts with the "BKI Client"
    // marker and keeps the bureau document whole before the lender's extra data.
    QByteArray counterSign(QByteArray doc) {
        const QByteArray lines =
            composeSignatureLines(QDateTime::currentDateTime(), clientSubject, clientIssuerOid, clientSerial);
        EXPECT_TRUE(crypto.Sign(doc, lines));
        return doc;
    }

    std::pair<int, int> analyse(const QByteArray& doc) {
        module.LoadDocument(doc);
        EXPECT_TRUE(module.Analyse());
        return {module.BureauStatus(), module.ClientStatus()};
    }

    // CR LF line ends, one filled field and one field of ten dashes; the colouring test looks for
    // both.
    QByteArray record = cp("Кредитная история\r\nФамилия: [Иванов]\r\nОтчество: [----------]\r\n");
    QByteArray clientSerial;
    QString clientIssuerOid;
    QString clientSubject;
    TCryptoApiSigner crypto;
    TSignerModule signer;
    // Declared after crypto and signer, so those are constructed before the module receives them.
    TTextDocModule module{crypto, signer};
};

using Statuses = std::pair<int, int>; // bureau, lender

} // namespace

TEST_F(TextDocModuleTest, BureauSignedAndCounterSigned) {
    const QByteArray bureauOnly = bureauDocument(record);
    // 1 is a valid signature and 0 is no lender block found.
    EXPECT_EQ(analyse(bureauOnly), Statuses(1, 0));
    EXPECT_EQ(module.BureauSerial(), serialBytes(test::pki().cert(QStringLiteral("bureau")).get()));
    EXPECT_EQ(module.BureauIssuer(), QStringLiteral("C=RU, O=Quorvel Demo, CN=Quorvel Demo CA"));

    const QByteArray both = counterSign(bureauOnly);
    EXPECT_TRUE(both.startsWith("--------------------- {{ BEGIN SIGNED TEXT   : BKI Client"));
    EXPECT_TRUE(both.contains(bureauOnly + "\r\n---------------------     {{ BEGIN EXTRA DATA: BKI Client"));
    EXPECT_EQ(analyse(both), Statuses(1, 1));
    EXPECT_EQ(module.ClientSerial(), clientSerial);
    EXPECT_EQ(module.ClientIssuer(), clientIssuerOid);
}

// The lender signs the already altered bytes, so only the bureau's check fails (3).
TEST_F(TextDocModuleTest, AlteredInnerBodyBreaksOnlyTheBureauSignature) {
    QByteArray altered = bureauDocument(record);
    const qsizetype at = altered.indexOf(cp("Иванов"));
    ASSERT_GT(at, 0);
    altered.replace(at, 6, cp("Петров"));
    EXPECT_EQ(analyse(counterSign(altered)), Statuses(3, 1));
}

// The altered bytes lie inside what both signatures cover, so both report 3.
TEST_F(TextDocModuleTest, AlteredOuterDocumentBreaksBothSignatures) {
    QByteArray doc = counterSign(bureauDocument(record));
    const qsizetype at = doc.indexOf(cp("Иванов"));
    doc.replace(at, 6, cp("Петров"));
    EXPECT_EQ(analyse(doc), Statuses(3, 3));
}

// A missing issuer line, an unknown certificate and a missing signature value each give 2, and no
// markers give 0. With the bureau check disabled the bureau status is 4 whatever the text.
TEST_F(TextDocModuleTest, StatusesForIncompleteDocuments) {
    EXPECT_EQ(analyse(bureauDocument(record, false)), Statuses(2, 0));
    EXPECT_EQ(analyse("plain text\r\nwithout markers"), Statuses(0, 0));
    // A lender block whose certificate is not in the store.
    QByteArray unknown = writeSignedBlock(kClientSignerId, record,
                                          "Certificate Issuer: CN=Nobody\r\nCertificate Serial Number: 01:02",
                                          [](QByteArrayView) { return QByteArray(64, 'x'); });
    EXPECT_EQ(analyse(unknown), Statuses(0, 2));
    // A block without a signature value.
    QByteArray cut = counterSign(bureauDocument(record));
    // Cutting at the last lender signature marker removes the lender's signature and end lines,
    // while the bureau block inside stays whole.
    cut.truncate(cut.lastIndexOf("--------------------- {{ BEGIN SIGNATURE     : BKI Client"));
    EXPECT_EQ(analyse(cut), Statuses(1, 2));
    // The flag stays set for the rest of this test, which is why plain text also gives 4.
    module.BureauCheckDisabled = true;
    EXPECT_EQ(analyse(bureauDocument(record)), Statuses(4, 0));
    EXPECT_EQ(analyse("plain"), Statuses(4, 0));
}

TEST_F(TextDocModuleTest, NoDocumentIsASuccessWithNothingFound) {
    module.FreeDocument();
    EXPECT_TRUE(module.Analyse());
    EXPECT_EQ(module.BureauStatus(), 0);
    EXPECT_EQ(module.ClientStatus(), 0);
}

// Places are found as byte offsets in doc and mapped to view positions by colourAt.
TEST_F(TextDocModuleTest, ColoursBlocksAndFieldLines) {
    const QByteArray doc = counterSign(bureauDocument(record));
    QTextDocument view;
    setViewText(&view, doc);
    module.LoadDocument(doc);
    ASSERT_TRUE(module.Analyse(&view));
    ASSERT_EQ(module.BureauStatus(), 1);

    auto colourAt = [&](qsizetype bytePos) {
        QTextCursor c(&view);
        // Each CR LF before the byte is one character in the view; the format is the one of the character
        // before the cursor.
        c.setPosition(int(bytePos - doc.left(bytePos + 1).count("\r\n")) + 1);
        return c.charFormat().foreground().color();
    };
    const qsizetype filled = doc.indexOf(cp("Иванов"));
    // filled - 1 is the '[' and filled + 6 the ']'; empty + 3 falls inside the dashes.
    const qsizetype empty = doc.indexOf("----------]");
    EXPECT_EQ(colourAt(filled), TQrTColorer::kValue);
    EXPECT_EQ(colourAt(filled - 1), TQrTColorer::kBracket);
    EXPECT_EQ(colourAt(filled + 6), TQrTColorer::kBracket);
    EXPECT_EQ(colourAt(empty + 3), TQrTColorer::kEmptyValue);
    EXPECT_EQ(colourAt(doc.indexOf("BKI Client")), TQrTColorer::kBeginMarker);
    EXPECT_EQ(colourAt(doc.indexOf("Signature Date")), TQrTColorer::kExtraData);
    // The test checks blocks[0]'s signature value and blocks[1]'s end marker.
    const auto blocks = readSignatureBlocks(doc);
    EXPECT_EQ(colourAt(blocks[0].signatureValue.begin + 3), TQrTColorer::kSignature);
    EXPECT_EQ(colourAt(blocks[1].endSignatureLine.begin + 3), TQrTColorer::kEndMarker);
    EXPECT_EQ(colourAt(doc.indexOf(cp("Кредитная"))), TQrTColorer::kSignedText);
}

TEST(QrTColorer, FieldLines) {
    const QByteArray text =
        cp("..Имя: [Иван]\r\nПоле: [----------]\r\n...\r\nНет: [значения\r\nПоследняя: [x]");
    TQrTColorer colorer;
    // No view is given, so only the range list is filled.
    colorer.Attach(nullptr, &text);
    ASSERT_TRUE(colorer.ColourFieldLines());
    const QList<ColouredRange> expected = {
        {0, 2, TQrTColorer::kIndent},    {7, 8, TQrTColorer::kBracket},   {8, 12, TQrTColorer::kValue},
        {12, 13, TQrTColorer::kBracket}, {21, 22, TQrTColorer::kBracket}, {22, 32, TQrTColorer::kEmptyValue},
        {32, 33, TQrTColorer::kBracket}, {35, 38, TQrTColorer::kIndent},  {45, 46, TQrTColorer::kBracket},
    };
    EXPECT_EQ(colorer.Ranges(), expected);
}

TEST(QrTColorer, StopRequestEndsAfterTheCurrentLine) {
    QByteArray text;
    for (int i = 0; i < 1000; ++i)
        text += "..Поле: [x]\r\n";
    // The whole text is built in UTF-8 and converted once; each line is 13 bytes.
    text = cp(text.constData());
    TQrTColorer colorer;
    colorer.Attach(nullptr, &text);
    // A stop requested before the run still lets the first line finish, so there are 4 ranges and
    // the result is false.
    colorer.RequestStop();
    EXPECT_FALSE(colorer.ColourFieldLines());
    EXPECT_EQ(colorer.Ranges().size(), 4); // one line: dots, bracket, value, bracket
    // The request was cleared: the next run goes to the end.
    colorer.Attach(nullptr, &text);
    EXPECT_TRUE(colorer.ColourFieldLines());
    // 1000 lines × 4 ranges.
    EXPECT_EQ(colorer.Ranges().size(), 4000);
}

TEST_F(TextDocModuleTest, HugeDocumentsAreNotColouredFieldByField) {
    QByteArray big = record;
    // The text grows until it reaches the limit, so the document is at least kFieldColouringLimit
    // bytes.
    while (big.size() < TTextDocModule::kFieldColouringLimit)
        big += cp("Поле: [значение]\r\n");
    QTextDocument view;
    const QByteArray doc = bureauDocument(big);
    setViewText(&view, doc);
    module.LoadDocument(doc);
    ASSERT_TRUE(module.Analyse(&view));
    EXPECT_EQ(module.BureauStatus(), 1);
    // The signature is still checked (status 1), but no field value range is made.
    for (const ColouredRange& r : module.Colorer().Ranges())
        EXPECT_NE(r.colour, TQrTColorer::kValue);
}
