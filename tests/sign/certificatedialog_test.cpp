// The component's certificate window, shown through the facade in a widget application (offscreen).
#include "sign/certstore.h"
#include "sign/signermodule.h"
#include "testpki.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QTimer>

using namespace qv;
using namespace qv::sign;

TEST(CertificateDialog, ShowsTheFieldsAndTheChain) {
    auto cert = test::pki().cert(QStringLiteral("client"));
    TSignerModule module;
    module.setQuietErrors(false);
    QStringList labels;
    QStringList chain;
    // The dialog is modal, so ShowCertificateDialog below blocks in its own event loop. This timer
    // fires inside that loop after 50 ms, collects the text of every label and every list row from
    // the active modal widget, then accepts the dialog so the call can return.
    QTimer::singleShot(50, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        for (auto* l : dialog->findChildren<QLabel*>())
            labels << l->text();
        for (auto* list : dialog->findChildren<QListWidget*>())
            for (int i = 0; i < list->count(); ++i)
                chain << list->item(i)->text();
        static_cast<QDialog*>(dialog)->accept();
    });
    // The certificate is named to the facade by the "MY" store, its serial bytes and its issuer in
    // the OID form.
    EXPECT_TRUE(module.ShowCertificateDialog(false, QStringLiteral("MY"), serialBytes(cert.get()),
                                             renderName(X509_get_issuer_name(cert.get()), NameForm::Oid)));
    EXPECT_TRUE(labels.contains(QStringLiteral("C=RU, O=ООО Демо Кредитор, CN=Иванов Иван Иванович")));
    EXPECT_TRUE(labels.contains(hexWithColons(serialBytes(cert.get()))));
    EXPECT_TRUE(labels.contains(QStringLiteral("есть")));
    // The chain list must hold the client's certificate first and the issuing CA after it, in that
    // order.
    EXPECT_EQ(chain, QStringList({QStringLiteral("C=RU, O=ООО Демо Кредитор, CN=Иванов Иван Иванович"),
                                  QStringLiteral("C=RU, O=Quorvel Demo, CN=Quorvel Demo CA")}));
}

int main(int argc, char** argv) {
    // Test discovery runs the binary without the test environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The application must exist before any test runs because the dialog needs widgets; the
    // platform variable above is set before it is constructed.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
