/*
 * Builds a modal dialog that shows a certificate's registration card as fixed-width text, with an
 * editable organisation field and a list of certificate types to tick. Open checks and stores the
 * certificate data, fills the fields with change signals blocked, writes the three check lines and
 * builds the text once. After that, each edit of the organisation and each change to a tick
 * rebuilds the text through rebuild. The text comes from the static helpers, which read only their
 * arguments, and is kept in m_text with "\r\n" line ends while the view shows "\n" ends.
 */
#include "ui/certcard.h"

#include "common/errorkit.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace qv {

namespace {

// One row of the type list: the caption shown in the list and the word put into the card's type
// line. Each word ends in ", " so that certificateType can join them by plain appending.
struct TypeItem {
    const char* caption;
    const char* word;
};
// The order of these rows is the order of the list's items; ticks and certificateType pair them by
// index.
const std::array<TypeItem, TCertPrintForm::kTypeCount> kTypes{{
    {"Добавление записей (отправка новых записей)", "ДОБАВЛЕНИЕ, "},
    {"Изменение записей (отправка изменений для ранее созданных)", "ИЗМЕНЕНИЕ, "},
    {"Подпись документов (заверение записей цифровой подписью)", "ПОДПИСЬ, "},
    {"Запросы отчётов", "ЗАПРОСЫ, "},
    {"Управление (управление сертификатами организации-источника)", "УПРАВЛЕНИЕ, "},
}};

// The line end of the card text as stored, returned by Text and copied; rebuild swaps it for "\n"
// only in the view.
const QString kEol = QStringLiteral("\r\n");

QString hexByte(char b) {
    // The cast to quint8 stops bytes above 0x7F from turning negative through the signed char, so
    // the byte 0xFF gives "FF". Padding to two digits turns 0x0A into "0A".
    return QStringLiteral("%1").arg(quint8(b), 2, 16, QLatin1Char('0')).toUpper();
}

// The card is printed on Russian forms: the date stays dd.MM.yyyy whatever the machine's locale.
QString shortDate(const QDateTime& t) {
    // The moment is converted to local time before the date is taken, so a UTC moment late in the
    // evening can fall on the next calendar day here.
    return t.toLocalTime().date().toString(QStringLiteral("dd.MM.yyyy"));
}

// "Not yet valid" is checked before "expired". When now or the bound in question is invalid, that
// check is skipped and the line falls through to "valid until" with validTo.
QString validityLine(const TCertData& data, const QDateTime& now) {
    if (now.isValid() && data.validFrom.isValid() && now < data.validFrom)
        return QStringLiteral("Срок действия: ещё не наступил (с ") + shortDate(data.validFrom) +
               QLatin1Char(')');
    if (now.isValid() && data.validTo.isValid() && now > data.validTo)
        return QStringLiteral("Срок действия: истёк ") + shortDate(data.validTo);
    return QStringLiteral("Срок действия: действителен до ") + shortDate(data.validTo);
}

QString checkLine(const QString& caption, const std::optional<bool>& value, const QString& yes,
                  const QString& no) {
    // Three outcomes: nullopt gives "не проверено", true gives the yes text and false gives the no
    // text.
    return caption + (!value ? QStringLiteral("не проверено") : *value ? yes : no);
}

} // namespace

// The types are added and given their ticks before the connections at the end are made, so
// building them never runs rebuild on empty data.
TCertPrintForm::TCertPrintForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CertPrintForm"));
    setWindowTitle(QStringLiteral("Карточка сертификата Электронно Цифровой Подписи"));
    setFixedSize(713, 538);
    setModal(true);

    auto* params = new QGroupBox(QStringLiteral(" Параметры "));
    auto* grid = new QGridLayout(params);
    m_organization = new QLineEdit;
    m_organization->setObjectName(QStringLiteral("OrganizationEdit"));
    m_owner = new QLineEdit;
    m_owner->setObjectName(QStringLiteral("OwnerEdit"));
    // The owner comes from the certificate's display name in Open and cannot be typed over.
    m_owner->setReadOnly(true);
    m_types = new QListWidget;
    m_types->setObjectName(QStringLiteral("CertTypeList"));
    for (const TypeItem& t : kTypes) {
        auto* item = new QListWidgetItem(QString::fromUtf8(t.caption), m_types);
        // Items are enabled and checkable but not selectable, so a click only toggles the tick.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    m_types->setFixedHeight(92);
    grid->addWidget(new QLabel(QStringLiteral("Организация:")), 0, 0);
    grid->addWidget(m_organization, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Владелец сертификата:")), 1, 0);
    grid->addWidget(m_owner, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Тип сертификата:")), 2, 0, Qt::AlignTop);
    auto* note =
        new QLabel(QStringLiteral("(права, которыми будет наделён пользователь, имеющий сертификат)"));
    auto* typeColumn = new QVBoxLayout;
    typeColumn->addWidget(note);
    typeColumn->addWidget(m_types);
    grid->addLayout(typeColumn, 2, 1);

    // What the signer module told: validity, chain and trust, the private key.
    auto* checks = new QGroupBox(QStringLiteral(" Проверка сертификата "));
    checks->setObjectName(QStringLiteral("CertChecksGroup"));
    auto* checkRows = new QVBoxLayout(checks);
    checkRows->setSpacing(0);
    m_validity = new QLabel;
    m_validity->setObjectName(QStringLiteral("ValidityLine"));
    m_trust = new QLabel;
    m_trust->setObjectName(QStringLiteral("TrustLine"));
    m_key = new QLabel;
    m_key->setObjectName(QStringLiteral("KeyLine"));
    for (QLabel* l : {m_validity, m_trust, m_key})
        checkRows->addWidget(l);

    auto* textGroup = new QGroupBox(QStringLiteral(" Текстовое представление сертификата ЭЦП "));
    auto* textColumn = new QVBoxLayout(textGroup);
    m_textView = new QPlainTextEdit;
    m_textView->setObjectName(QStringLiteral("CardText"));
    m_textView->setReadOnly(true);
    m_textView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_textView->setFont(QFont(QStringLiteral("Monospace")));
    auto* copy = new QPushButton(QStringLiteral("Копировать в буфер обмена"));
    copy->setObjectName(QStringLiteral("CopyButton"));
    copy->setAutoDefault(false);
    textColumn->addWidget(m_textView);
    textColumn->addWidget(copy, 0, Qt::AlignRight);

    auto* outer = new QVBoxLayout(this);
    outer->addWidget(params);
    outer->addWidget(checks);
    outer->addWidget(textGroup, 1);

    // Both signals lead to rebuild, so the card text follows the organisation field and the ticks
    // on every change.
    connect(m_organization, &QLineEdit::textChanged, this, &TCertPrintForm::rebuild);
    connect(m_types, &QListWidget::itemChanged, this, &TCertPrintForm::rebuild);
    connect(copy, &QPushButton::clicked, this, &TCertPrintForm::CopyToClipboard);
}

// Raises before touching any field or m_data, so refused data leaves the card as it was.
void TCertPrintForm::Open(const QString& organization, const TCertData& data, const CertChecks& checks) {
    // A card without the serial number or the key identifies nothing the bureau could register.
    if (data.serialNumber.isEmpty() || data.publicKey.isEmpty())
        qv::raise(QStringLiteral("В данных сертификата нет серийного номера или открытого ключа"));
    m_data = data;
    {
        // The blockers hold back textChanged and itemChanged while the fields are set, so rebuild
        // does not run once per change on half-filled fields. They release at the end of this
        // block, and rebuild runs once below.
        const QSignalBlocker blockEdit(m_organization);
        const QSignalBlocker blockList(m_types);
        m_organization->setText(organization);
        m_owner->setText(data.displayName);
        // The first four types start ticked and the fifth, the management type, starts unticked.
        for (int i = 0; i < kTypeCount; ++i)
            m_types->item(i)->setCheckState(i < 4 ? Qt::Checked : Qt::Unchecked);
    }
    m_validity->setText(validityLine(data, checks.now));
    m_trust->setText(checkLine(QStringLiteral("Цепочка сертификатов: "), checks.trusted,
                               QStringLiteral("построена, сертификату доверяем"),
                               QStringLiteral("нет доверия сертификату клиента")));
    m_key->setText(checkLine(QStringLiteral("Закрытый ключ: "), checks.keyPresent, QStringLiteral("есть"),
                             QStringLiteral("не обнаружен")));
    rebuild();
}

// Reads the ticks in item order, so index i matches kTypes row i.
std::array<bool, TCertPrintForm::kTypeCount> TCertPrintForm::ticks() const {
    std::array<bool, kTypeCount> t{};
    for (int i = 0; i < kTypeCount; ++i)
        t.at(i) = m_types->item(i)->checkState() == Qt::Checked;
    return t;
}

void TCertPrintForm::rebuild() {
    // m_text keeps the "\r\n" ends that Text and the clipboard hand out.
    m_text = cardText(m_organization->text(), certificateType(ticks()), m_data);
    // The replace works on a copy, so m_text keeps its "\r\n" ends.
    m_textView->setPlainText(QString(m_text).replace(kEol, QStringLiteral("\n")));
}

void TCertPrintForm::CopyToClipboard() {
    // The selection only shows the user what was copied. The clipboard gets m_text with "\r\n"
    // ends, not the view's "\n" text.
    m_textView->selectAll();
    QGuiApplication::clipboard()->setText(m_text);
}

void TCertPrintForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Runs after the base showEvent, when the dialog has its fixed size and a screen. It centres
    // the dialog in the screen's available area; with no screen the dialog stays where it was.
    if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
}

QString TCertPrintForm::certificateType(const std::array<bool, kTypeCount>& ticked) {
    // Example: ticks {true, false, true, false, false} build "ДОБАВЛЕНИЕ, ПОДПИСЬ, ", and the chop
    // leaves "ДОБАВЛЕНИЕ, ПОДПИСЬ". With no tick the result is an empty string.
    QString type;
    for (int i = 0; i < kTypeCount; ++i)
        if (ticked.at(i)) type += QString::fromUtf8(kTypes.at(i).word);
    if (type.endsWith(QStringLiteral(", "))) type.chop(2);
    return type;
}

QString TCertPrintForm::serialText(const QByteArray& serial) {
    // Example: bytes 0x0A 0xFF give "0A:FF"; an empty array gives an empty string.
    QStringList bytes;
    for (char b : serial)
        bytes << hexByte(b);
    return bytes.join(QLatin1Char(':'));
}

QString TCertPrintForm::publicKeyBlock(const QByteArray& key) {
    QString block;
    for (qsizetype start = 0; start < key.size(); start += 16) {
        const qsizetype n = std::min<qsizetype>(16, key.size() - start);
        QString line(QLatin1Char('*'));
        for (qsizetype i = 0; i < n; ++i) {
            if (i > 0) line += i == 8 ? QLatin1Char('-') : QLatin1Char(':');
            line += hexByte(key.at(start + i));
        }
        line += QLatin1Char('*');
        line += QString(3 * (16 - n), QLatin1Char('*'));
        block += line + kEol;
    }
    return block;
}

QString TCertPrintForm::cardText(const QString& organization, const QString& type, const TCertData& data) {
    // A line of 70 dashes that separates the card's sections.
    const QString rule = QString(70, QLatin1Char('-')) + kEol;
    const QString twoBlanks = QStringLiteral("  ");
    QString t;
    // Each line of the card ends with kEol except the final stamp line.
    t += QStringLiteral("Приложение № 3 к договору _______________________ № _____ от _________") + kEol;
    t += kEol + kEol;
    t += QStringLiteral("  РЕГИСТРАЦИОННАЯ КАРТОЧКА СЕРТИФИКАТА ЭЦП И АУТЕНТИФИКАЦИИ") + kEol;
    t += kEol;
    t += rule;
    t += QStringLiteral("Организация: ") + organization + kEol;
    t += QStringLiteral("Тип сертификата: ") + type + kEol;
    t += rule;
    t += QStringLiteral("Владелец сертификата: ") + kEol + twoBlanks + data.displayName + kEol;
    t += QStringLiteral("Полное наименование субъекта: ") + kEol + twoBlanks + data.subject + kEol;
    t += QStringLiteral("Серийный номер сертификата: ") + kEol + QStringLiteral("  ***") +
         serialText(data.serialNumber) + QStringLiteral("***") + kEol;
    t += QStringLiteral("Издатель сертификата: ") + kEol + twoBlanks + data.issuer + kEol;
    t += rule;
    t += QStringLiteral("Срок действия сертификата:") + kEol + QStringLiteral("  с ") +
         shortDate(data.validFrom) + QStringLiteral(" по ") + shortDate(data.validTo) + kEol;
    t += rule;
    t += QStringLiteral("Открытый ключ: ") + kEol;
    t += publicKeyBlock(data.publicKey);
    t += rule;
    t += QStringLiteral("Идентификатор алгоритма сертификата: ") + kEol + twoBlanks +
         data.publicKeyAlgorithm + kEol;
    t += rule;
    t += QStringLiteral("Владелец ___________________/__________________/___ ________ 200_г.") + kEol;
    t += QStringLiteral("Подпись заверяю ____________/__________________/___ ________ 200_г.") + kEol + kEol;
    const QString stamp = QStringLiteral("                        М.П.     ");
    t += stamp + kEol + kEol;
    t += kEol + kEol + kEol;
    t += QStringLiteral("Администратор Бюро ___________/________________/___ ________ 200_г.") + kEol + kEol;
    // The card ends on the stamp line with no line end after it.
    t += stamp;
    return t;
}

} // namespace qv
