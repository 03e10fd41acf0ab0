// The certificate card: the printable text line by line, the public key block, the certificate type the
// ticks make, the copy to the clipboard, the checks of the certificate and the failure of a card that
// cannot be made.
#include "ui/certcard.h"

#include "common/errors.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

using namespace qv;

namespace {

// Tests the certificate card form. Open takes an organisation name, certificate data and the
// results of the checks, and builds the printable card text, which Text() returns with CR LF line
// ends and the CardText view shows with LF. The type list ticks, the organisation field and the
// owner all feed that text, and it is rebuilt whenever one of them changes. counting makes the
// bytes 0, 1, 2 and so on, so each key byte's hexadecimal form is simply its index: 0x13 is the
// twentieth byte. That makes every expected key line readable at a glance.
QByteArray counting(int size) {
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes += char(i);
    return bytes;
}

// Pads a short last key line: every key line is 49 characters wide. For a 20-byte key,
// "*10:11:12:13*" is 13 characters, so 36 stars follow it.
QString stars(int n) {
    return QString(n, QLatin1Char('*'));
}

// A certificate of 20 key bytes (00 to 13) and three serial bytes.
TCertData sampleCertificate() {
    TCertData d;
    d.displayName = QStringLiteral("Петров Пётр");
    d.subject = QStringLiteral("C=RU, O=Банк, CN=Петров Пётр");
    d.issuer = QStringLiteral("C=RU, CN=Тестовый УЦ");
    d.validFrom = QDateTime(QDate(2026, 1, 15), QTime(12, 0));
    d.validTo = QDateTime(QDate(2027, 1, 14), QTime(12, 0));
    // Printed on the card between three stars each side, upper case and colon-separated:
    // "***0A:1B:FF***".
    d.serialNumber = QByteArray::fromHex("0a1bff");
    // Twenty bytes make one full key line of 16 bytes and one padded line of 4 bytes.
    d.publicKey = counting(20);
    d.publicKeyAlgorithm = QStringLiteral("1.2.643.7.1.1.1.1");
    return d;
}

// The trust and key checks default to true so that tests about time or text need only pass a
// moment. std::nullopt stands for a check that was not made, and the card shows it as "не
// проверено".
CertChecks checksAt(const QDateTime& now, std::optional<bool> trusted = true,
                    std::optional<bool> key = true) {
    CertChecks c;
    c.now = now;
    c.trusted = trusted;
    c.keyPresent = key;
    return c;
}

// Lies between validFrom and validTo of sampleCertificate, so the validity line reports the
// certificate as valid.
const QDateTime kWithin(QDate(2026, 6, 1), QTime(9, 0));

QListWidget* typeList(TCertPrintForm& card) {
    return card.findChild<QListWidget*>(QStringLiteral("CertTypeList"));
}
// number is 1-based, as a printed line is counted. value() gives an empty string past the end, so
// a short text fails the comparison instead of reading out of range.
QString line(const TCertPrintForm& card, int number) {
    return card.Text().split(QStringLiteral("\r\n")).value(number - 1);
}

TEST(CertCardText, EveryLineOfTheCard) {
    TCertPrintForm card;
    card.Open(QStringLiteral("ООО Банк"), sampleCertificate(), checksAt(kWithin));
    // The separator rule is exactly 70 dashes.
    const QString rule(70, QLatin1Char('-'));
    // The type line lists four types because Open ticks the first four of five. Field values are
    // indented by two spaces, but the key block lines are not.
    const QStringList expected{
        QStringLiteral("Приложение № 3 к договору _______________________ № _____ от _________"),
        {},
        {},
        QStringLiteral("  РЕГИСТРАЦИОННАЯ КАРТОЧКА СЕРТИФИКАТА ЭЦП И АУТЕНТИФИКАЦИИ"),
        {},
        rule,
        QStringLiteral("Организация: ООО Банк"),
        QStringLiteral("Тип сертификата: ДОБАВЛЕНИЕ, ИЗМЕНЕНИЕ, ПОДПИСЬ, ЗАПРОСЫ"),
        rule,
        QStringLiteral("Владелец сертификата: "),
        QStringLiteral("  Петров Пётр"),
        QStringLiteral("Полное наименование субъекта: "),
        QStringLiteral("  C=RU, O=Банк, CN=Петров Пётр"),
        QStringLiteral("Серийный номер сертификата: "),
        QStringLiteral("  ***0A:1B:FF***"),
        QStringLiteral("Издатель сертификата: "),
        QStringLiteral("  C=RU, CN=Тестовый УЦ"),
        rule,
        QStringLiteral("Срок действия сертификата:"),
        QStringLiteral("  с 15.01.2026 по 14.01.2027"),
        rule,
        QStringLiteral("Открытый ключ: "),
        QStringLiteral("*00:01:02:03:04:05:06:07-08:09:0A:0B:0C:0D:0E:0F*"),
        QStringLiteral("*10:11:12:13*") + stars(36),
        rule,
        QStringLiteral("Идентификатор алгоритма сертификата: "),
        QStringLiteral("  1.2.643.7.1.1.1.1"),
        rule,
        QStringLiteral("Владелец ___________________/__________________/___ ________ 200_г."),
        QStringLiteral("Подпись заверяю ____________/__________________/___ ________ 200_г."),
        {},
        QStringLiteral("                        М.П.     "),
        {},
        {},
        {},
        {},
        QStringLiteral("Администратор Бюро ___________/________________/___ ________ 200_г."),
        {},
        QStringLiteral("                        М.П.     "),
    };
    // Splitting on CR LF gives no trailing empty item, because the text does not end with a line
    // end; the next check confirms that.
    EXPECT_EQ(card.Text().split(QStringLiteral("\r\n")), expected);
    EXPECT_FALSE(card.Text().endsWith(QStringLiteral("\r\n"))) << "the last line has no line end";
    // Matches any LF that is not preceded by CR, so a bare LF anywhere after the first character
    // fails the test.
    EXPECT_FALSE(card.Text().contains(QRegularExpression(QStringLiteral("[^\r]\n"))))
        << "every line end is CR LF";
    // The view shows the same text.
    EXPECT_EQ(card.findChild<QPlainTextEdit*>(QStringLiteral("CardText"))->toPlainText(),
              expected.join(QLatin1Char('\n')));
}

// One key length and the key lines it must produce, without their line ends.
struct KeyCase {
    int size;
    QStringList lines;
};

TEST(CertCardText, PublicKeyBlockSixteenBytesToALine) {
    // Eight bytes, a dash, then eight more, between stars: 1 + 23 + 1 + 23 + 1 = 49 characters.
    const QString full0 = QStringLiteral("*00:01:02:03:04:05:06:07-08:09:0A:0B:0C:0D:0E:0F*");
    // An empty key gives an empty block. One byte gives "*00*" (4 characters) plus 45 stars.
    // Exactly 16 bytes give no padded line, and 64 bytes give four full lines.
    const KeyCase cases[] = {
        {0, {}},
        {1, {QStringLiteral("*00*") + stars(45)}},
        {8, {QStringLiteral("*00:01:02:03:04:05:06:07*") + stars(24)}},
        // The ninth byte comes after the dash.
        {9, {QStringLiteral("*00:01:02:03:04:05:06:07-08*") + stars(21)}},
        {16, {full0}},
        {17, {full0, QStringLiteral("*10*") + stars(45)}},
        {20, {full0, QStringLiteral("*10:11:12:13*") + stars(36)}},
        {64,
         {full0, QStringLiteral("*10:11:12:13:14:15:16:17-18:19:1A:1B:1C:1D:1E:1F*"),
          QStringLiteral("*20:21:22:23:24:25:26:27-28:29:2A:2B:2C:2D:2E:2F*"),
          QStringLiteral("*30:31:32:33:34:35:36:37-38:39:3A:3B:3C:3D:3E:3F*")}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.size);
        const QString block = TCertPrintForm::publicKeyBlock(counting(c.size));
        QString expected;
        for (const QString& l : c.lines) {
            // Checks the table itself, so that a typing mistake in an expected line is caught here
            // rather than blamed on publicKeyBlock.
            EXPECT_EQ(l.size(), 49) << l.toStdString();
            // Unlike the card text, the block ends every line with CR LF, the last one included.
            expected += l + QStringLiteral("\r\n");
        }
        EXPECT_EQ(block, expected);
    }
    // A key whose bytes are not indexes, to check that the hexadecimal digits are upper case.
    EXPECT_EQ(TCertPrintForm::publicKeyBlock(QByteArray::fromHex("abcdef")),
              QStringLiteral("*AB:CD:EF*") + stars(39) + QStringLiteral("\r\n"))
        << "upper-case hexadecimal";
}

TEST(CertCardForm, TicksAndTheOrganisationRebuildTheText) {
    TCertPrintForm card;
    card.Open(QStringLiteral("ООО Банк"), sampleCertificate(), checksAt(kWithin));
    QListWidget* list = typeList(card);
    // Five certificate types. The cases below tick them in set patterns, and the order of the
    // names follows the list order.
    ASSERT_EQ(list->count(), 5);
    const struct {
        std::array<bool, 5> ticks;
        const char* typeLine;
    } cases[] = {
        {{true, true, true, true, true},
         "Тип сертификата: ДОБАВЛЕНИЕ, ИЗМЕНЕНИЕ, ПОДПИСЬ, ЗАПРОСЫ, УПРАВЛЕНИЕ"},
        {{false, false, false, false, false}, "Тип сертификата: "},
        {{false, false, false, false, true}, "Тип сертификата: УПРАВЛЕНИЕ"},
        {{true, false, true, false, false}, "Тип сертификата: ДОБАВЛЕНИЕ, ПОДПИСЬ"},
        {{false, true, false, true, false}, "Тип сертификата: ИЗМЕНЕНИЕ, ЗАПРОСЫ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typeLine);
        // The ticks are changed without calling Open again, so the card must rebuild its text on
        // each change of a check state.
        for (int i = 0; i < 5; ++i)
            list->item(i)->setCheckState(c.ticks.at(std::size_t(i)) ? Qt::Checked : Qt::Unchecked);
        // The type line is the eighth printed line, which is index 7 once the view text is split
        // on LF.
        EXPECT_EQ(line(card, 8), QString::fromUtf8(c.typeLine));
        EXPECT_EQ(
            card.findChild<QPlainTextEdit*>(QStringLiteral("CardText"))->toPlainText().split(u'\n').value(7),
            QString::fromUtf8(c.typeLine));
    }

    auto* organisation = card.findChild<QLineEdit*>(QStringLiteral("OrganizationEdit"));
    organisation->clear();
    // Typed key by key, as the operator does (QTest's key clicks know Latin letters only).
    for (QChar c : QStringLiteral("АО Кредит")) {
        // A key event with no key code but with text, so the field receives the Cyrillic letter
        // just as an operator's keystroke would deliver it.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(organisation, &press);
    }
    // The seventh line follows the edited organisation field without any new call to Open.
    EXPECT_EQ(line(card, 7), QStringLiteral("Организация: АО Кредит"));
}

TEST(CertCardForm, OpeningFillsTheFieldsAndTicksTheFirstFourTypes) {
    TCertPrintForm card;
    // Ticks left from an earlier card do not survive the next opening.
    card.Open(QStringLiteral("Старый"), sampleCertificate(), checksAt(kWithin));
    // Leaves only the fifth type ticked, the opposite of what Open sets.
    for (int i = 0; i < 5; ++i)
        typeList(card)->item(i)->setCheckState(i == 4 ? Qt::Checked : Qt::Unchecked);
    TCertData other = sampleCertificate();
    other.displayName = QStringLiteral("Сидоров Сидор");
    card.Open(QStringLiteral("ООО Банк"), other, checksAt(kWithin));
    EXPECT_EQ(card.findChild<QLineEdit*>(QStringLiteral("OrganizationEdit"))->text(),
              QStringLiteral("ООО Банк"));
    auto* owner = card.findChild<QLineEdit*>(QStringLiteral("OwnerEdit"));
    EXPECT_EQ(owner->text(), QStringLiteral("Сидоров Сидор"));
    // The owner comes from the certificate, and the operator cannot edit it.
    EXPECT_TRUE(owner->isReadOnly());
    QList<bool> ticked;
    for (int i = 0; i < 5; ++i)
        ticked << (typeList(card)->item(i)->checkState() == Qt::Checked);
    // The second Open has reset the ticks to the first four types, whatever the previous card had.
    EXPECT_EQ(ticked, QList<bool>({true, true, true, true, false}));
    // The printed owner line follows the new certificate's displayName.
    EXPECT_EQ(line(card, 11), QStringLiteral("  Сидоров Сидор"));
}

TEST(CertCardForm, TheChecksOfTheCertificate) {
    const struct {
        QDateTime now;
        std::optional<bool> trusted, key;
        // Three moments: within the validity period, after it ended and before it began. They are
        // combined with trusted and key checks that are true, false and not made.
        const char *validity, *trust, *keyLine;
    } cases[] = {
        {kWithin, true, true, "Срок действия: действителен до 14.01.2027",
         "Цепочка сертификатов: построена, сертификату доверяем", "Закрытый ключ: есть"},
        {QDateTime(QDate(2027, 2, 1), QTime(9, 0)), false, false, "Срок действия: истёк 14.01.2027",
         "Цепочка сертификатов: нет доверия сертификату клиента", "Закрытый ключ: не обнаружен"},
        {QDateTime(QDate(2025, 12, 1), QTime(9, 0)), std::nullopt, std::nullopt,
         "Срок действия: ещё не наступил (с 15.01.2026)", "Цепочка сертификатов: не проверено",
         "Закрытый ключ: не проверено"},
    };
    // One card is opened three times, so each Open must replace all three check lines.
    TCertPrintForm card;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.validity);
        card.Open(QStringLiteral("ООО Банк"), sampleCertificate(), checksAt(c.now, c.trusted, c.key));
        EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("ValidityLine"))->text(),
                  QString::fromUtf8(c.validity));
        EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("TrustLine"))->text(), QString::fromUtf8(c.trust));
        EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("KeyLine"))->text(), QString::fromUtf8(c.keyLine));
    }
}

TEST(CertCardForm, CopySelectsTheWholeTextAndPutsItOnTheClipboard) {
    TCertPrintForm card;
    card.Open(QStringLiteral("ООО Банк"), sampleCertificate(), checksAt(kWithin));
    // Puts other text on the clipboard first, so stale content cannot pass the test.
    QApplication::clipboard()->setText(QStringLiteral("прежнее"));
    QTest::mouseClick(card.findChild<QPushButton*>(QStringLiteral("CopyButton")), Qt::LeftButton);
    // The clipboard keeps the CR LF line ends of Text(), not the LF of the view.
    EXPECT_EQ(QApplication::clipboard()->text(), card.Text());
    EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("\r\nОрганизация: ООО Банк\r\n")));
    auto* view = card.findChild<QPlainTextEdit*>(QStringLiteral("CardText"));
    // selectedText turns each line break into one separator character, so equal lengths mean that
    // the whole text is selected.
    EXPECT_EQ(view->textCursor().selectedText().size(), view->toPlainText().size());
}

TEST(CertCardForm, EscapeClosesTheCard) {
    TCertPrintForm card;
    card.Open(QStringLiteral("ООО Банк"), sampleCertificate(), checksAt(kWithin));
    card.show();
    // Waits until the window is shown, so that the Escape key reaches a live window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    QTest::keyClick(&card, Qt::Key_Escape);
    EXPECT_FALSE(card.isVisible());
}

TEST(CertCardForm, DataThatMakesNoCardIsAFailure) {
    // Called at once to build a const copy of the sample without a public key.
    const auto withoutKey = [] {
        TCertData d = sampleCertificate();
        d.publicKey.clear();
        return d;
    }();
    const auto withoutSerial = [] {
        TCertData d = sampleCertificate();
        d.serialNumber.clear();
        return d;
    }();
    // Each kind of bad data gets a fresh card, so the results of one do not carry over to the
    // next.
    for (const TCertData& data : {withoutKey, withoutSerial}) {
        TCertPrintForm card;
        try {
            card.Open(QStringLiteral("ООО Банк"), data, checksAt(kWithin));
            // Reached only if Open returned normally, which is itself a failure here.
            ADD_FAILURE() << "no failure";
        } catch (const EQrtError& e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("В данных сертификата нет серийного номера или открытого ключа"));
        }
        // A failed Open leaves no text behind and does not show the card.
        EXPECT_TRUE(card.Text().isEmpty());
        EXPECT_FALSE(card.isVisible());
    }
}

} // namespace
