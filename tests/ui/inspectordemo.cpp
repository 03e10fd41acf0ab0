// The inspector alone over the fixture record, for looking at it (screenshots): the second credit and
// the address expanded, the credit's sum current.
//   inspector_demo [--readonly]
#include "inspectorfixtures.h"
#include "ui/xmlinspector.h"

#include <QApplication>
#include <QMessageBox>
#include <QVBoxLayout>

#include <cstring>

using namespace qv;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    auto xsd = TXMLNode::FromText(QString::fromUtf8(test::kInspectorXsd));
    auto record = TXMLNode::FromText(QString::fromUtf8(test::kInspectorRecord));
    auto countries = test::MakeCountries();
    QWidget window;
    window.setWindowTitle(QStringLiteral("Форма ввода"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* inspector = new TXMLInspector(&window);
    layout->addWidget(inspector);
    inspector->SetColor(QColor(255, 251, 240));
    // The lambda captures countries by reference, which holds because countries lives in main
    // until exec returns. Any name other than Countries yields nullptr.
    inspector->Context().OnGetDictionary = [&](const QString& name) -> TXMLDictionary* {
        return name == QLatin1String("Countries") ? countries.get() : nullptr;
    };
    inspector->SetSchema(xsd->Children().FindNamedWithAttr(u"xs:element", u"name", u"Person"));
    inspector->SetReadOnly(argc > 1 && std::strcmp(argv[1], "--readonly") == 0);
    window.resize(640, 520);
    window.show();
    inspector->SetNode(record.get());
    // By the fixture's row list, expanding Address at row 14 adds Street and House, which moves
    // the credits to rows 17 and 18. The backward scan keeps the lowest matching index, 17, and
    // the increment picks 18, the second credit.
    for (const char* caption : {"Адрес регистрации", "Кредит"}) {
        int row = -1;
        for (int i = inspector->RowCount() - 1; i >= 0; --i)
            if (inspector->Row(i)->GetCaption() == QString::fromUtf8(caption)) row = i;
        if (std::strcmp(caption, "Кредит") == 0) ++row; // the second one
        inspector->SetCurrent(row);
        inspector->Toggle();
    }
    // With row 18 current, two rows on is the second credit's Sum, after its CreditId row.
    inspector->SetCurrent(inspector->Current() + 2);
    inspector->setFocus();
    return QApplication::exec();
}
