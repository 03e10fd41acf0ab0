// Every input kept in data/regress (hostile shapes and whatever the fuzzer once tripped over) must
// keep passing the fuzzer's property.
#include "xml_roundtrip.h"
#include "xml_test_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using namespace qv;
using namespace Qt::StringLiterals;

TEST(XmlRegression, KeptInputs) {
    const QString root = QStringLiteral(QV_TEST_SOURCE_DIR);
    const QDir dir(root + u"/tests/xml/data/regress"_s);
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << dir.path().toStdString();
    for (const QString& name : files) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = f.readAll();
        EXPECT_EQ(xmltest::roundTripProblem(bytes), std::string()) << name.toStdString();
    }
}

TEST(XmlRegression, GeneratedHostileShapes) {
    const QByteArray cases[] = {
        QByteArray("<a>").repeated(50000),
        QByteArray("<a>").repeated(9999) + "x" + QByteArray("</a>").repeated(9999),
        QByteArray("<a x=\"") + QByteArray("&amp;").repeated(100000) + "\"/>",
        QByteArray("<r>") + QByteArray("<!---->").repeated(100000) + "</r>",
        QByteArray("<?p a=\"1\"?>").repeated(20000) + "<r/>",
        QByteArray("<!--").repeated(20000),
        QByteArray("<r>") + QByteArray("</r").repeated(20000),
        // Instructions ending at their first ">" while the only "?>" is at the very end.
        QByteArray("<r>") + QByteArray("<?x>").repeated(50000) + "?>",
        QByteArray("<?x>").repeated(50000) + "?><r/>",
    };
    for (const QByteArray& bytes : cases)
        EXPECT_EQ(xmltest::roundTripProblem(bytes), std::string()) << bytes.left(40).toStdString();
}
