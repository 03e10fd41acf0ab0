// The input form frame: which template part a record opens in, read-only and editable forms, the field
// conveniences of data entry, the add/remove element commands, the pages of the text document and the
// ticket with their signature buttons, and printing.
#include "common/cp1251.h"
#include "common/errors.h"
#include "inputformfixtures.h"
#include "schema/schemaeditor.h"
#include "schema/schemasource.h"
#include "sign/cryptoapisigner.h"
#include "sign/signermodule.h"
#include "sign/textdocmodule.h"
#include "store/xmlrecordmodule.h"
#include "ui/formbehaviour.h"
#include "ui/inputform.h"
#include "ui/uicolors.h"
#include "ui/xmlinspector.h"
#include "uifixtures.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPrinter>
#include <QPrinterInfo>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Prints a QString to gtest's stream as its UTF-8 text between double quotes, so failing QString
// comparisons read as text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

// The one day the form behaviour's today hook returns (set in SetUp), so the date defaults and any
// year derived from it stay the same on every run.
const QDate kToday(2026, 12, 16);

// Schema source that knows one schema, FORMTEST version 1.0, served from kFormXsd encoded to
// cp1251; any other name or version returns false and leaves text as it was.
class FixtureSchemas : public ISchemaSource {
public:
    QString DefaultSchemaName() const override { return QStringLiteral("FORMTEST"); }
    QString LatestVersion(const QString&) override { return QStringLiteral("1.0"); }
    bool GetSchemaText(const QString& name, const QString& version, QByteArray& text) override {
        if (name != DefaultSchemaName() || version != QStringLiteral("1.0")) return false;
        text = cp1251::encode(QString::fromUtf8(test::kFormXsd));
        return true;
    }
};

// One recorded call of the balloon hook, kept in call order so a test can check how many notes
// appeared, their wording, kind and buttons.
struct Balloon {
    QString text;
    BalloonKind kind;
    BalloonButtons buttons;
};

// Fixture that builds a TInputFormFrame over the fixture's record table and routes every hook into
// the members below, so a test reads what the frame asked for instead of seeing dialogs or a main
// window.
class InputForm : public test::TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        recordXml.setQuietErrors(false);
        // The frame keeps references to the table, documents and recordXml, so those must outlive
        // it; TearDown destroys the frame first for that reason.
        frame = std::make_unique<TInputFormFrame>(*table, documents, recordXml);
        frame->resize(700, 500);
        // ShowRecord positions the table through this hook, so it always shows the row whose id
        // addRow stored last in rowId.
        frame->hooks.locateRecord = [this] { return table->LocateById(rowId); };
        // Every balloon is recorded; a Yes/No question gets the fixture's answer (No unless a test
        // changes it) and any other button set gets Ok.
        frame->hooks.balloon = [this](const QString& text, BalloonKind kind, BalloonButtons buttons,
                                      QWidget*) {
            balloons.push_back({text, kind, buttons});
            return buttons == BalloonButtons::YesNo ? answer : BalloonResult::Ok;
        };
        frame->hooks.errorLine = [this](const QString& t) { errorLines << t; };
        frame->hooks.infoLine = [this](const QString& t) { infoLines << t; };
        frame->hooks.showHint = [this](const QString& t) { hints << t; };
        // Keeps only the latest state per action name; an action never reported reads as false
        // through operator[].
        frame->hooks.enableCommand = [this](const QString& a, bool on) { enabled[a] = on; };
        frame->hooks.runCommand = [this](const QString& a) { commands << a; };
        frame->hooks.showCertificate = [this](bool server) { certificates << server; };
        // Pins the date defaults to kToday.
        frame->formBehaviour().today = [] { return kToday; };
        frame->show();
        // Parsed from the same text FixtureSchemas serves, so showForm and the table path use one
        // schema.
        xsd = TXMLNode::FromText(QString::fromUtf8(test::kFormXsd));
    }
    // The frame goes before the table fixture tears down, because it still refers to the table.
    void TearDown() override {
        frame.reset();
        TableFixture::TearDown();
    }

    // Inserts one record with a fixed subject name, the Natural template, the Records container
    // and FORMTEST 1.0; the XML is stored cp1251-encoded, while document and ticket are bound as
    // given (empty by default). The new id is both returned and kept in rowId, which points
    // locateRecord at this row.
    qint64 addRow(const char* xml, const char* root, RecordState state, const QByteArray& document = {},
                  const QByteArray& ticket = {}) {
        QSqlQuery q(table->database());
        q.prepare(
            QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME, SUBJECT_TYPE, RECORD_STATE, CONTAINER_TYPE, "
                           "XML_DATA, SCHEMA_NAME, SCHEMA_VERSION, SCHEMA_ROOT, TEXT_DOCUMENT, QRT_TICKET) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        q.addBindValue(QStringLiteral("Запись"));
        q.addBindValue(vocabulary::text(RecordTemplate::Natural));
        q.addBindValue(vocabulary::text(state));
        q.addBindValue(vocabulary::text(ContainerType::Records));
        q.addBindValue(cp1251::encode(QString::fromUtf8(xml)));
        q.addBindValue(QStringLiteral("FORMTEST"));
        q.addBindValue(QStringLiteral("1.0"));
        q.addBindValue(QString::fromLatin1(root));
        q.addBindValue(document);
        q.addBindValue(ticket);
        // EXPECT rather than ASSERT: a failed insert is reported, but the helper still returns
        // whatever lastInsertId gives.
        EXPECT_TRUE(q.exec());
        return rowId = q.lastInsertId().toLongLong();
    }

    // The form shown straight from a record text, without the record table.
    void showForm(const char* xml, bool readOnly) {
        // The frame drops its table record before the assignment below frees the previously shown
        // record node.
        frame->DetachRecord();
        record = TXMLNode::FromText(QString::fromUtf8(xml));
        // Quiet errors off, so a form the frame refuses raises EQrtError instead of returning
        // false.
        frame->setQuietErrors(false);
        frame->ShowRecordForm(record.get(), xsd.get(), readOnly);
        settle();
    }

    // Runs pending events once, letting queued form updates land before the next check.
    static void settle() { QCoreApplication::processEvents(); }
    TXMLInspector* form() const { return frame->formInspector(); }
    QLineEdit* edit() const { return form()->Editors().edit(); }
    // An index with no row yields an empty caption instead of a null dereference.
    QString caption(int row) const { return form()->Row(row) ? form()->Row(row)->GetCaption() : QString(); }
    // Returns the first row with that caption, or -1 when none has it; a caption that repeats (a
    // second credit's fields) needs its own scan, as in RowPainting.
    int rowOf(const QString& text) const {
        for (int i = 0; i < form()->RowCount(); ++i)
            if (caption(i) == text) return i;
        return -1;
    }
    // Null for a row that is not a schema row or has no node behind it.
    TXMLNode* nodeOf(int row) const {
        auto* e = schemaRow(form()->Row(row));
        return e ? e->Node() : nullptr;
    }
    // Looks the path up in the record shown by showForm, not in a table row.
    TXMLNode* field(const char* path) const { return record->SelectNode(QString::fromLatin1(path)); }
    // SetCurrent alone moves the current row; settle lets the editor, hints and command states
    // catch up.
    void select(int row) {
        form()->SetCurrent(row);
        settle();
    }
    void key(QWidget* w, Qt::Key k, Qt::KeyboardModifiers m = {}) {
        QTest::keyClick(w, k, m);
        settle();
    }
    // Selecting all first makes the typed text replace the field's value. Each character goes in
    // as a raw KeyPress carrying its text; a digit also gets its key code (for '9', Qt::Key_0 + 9
    // = Qt::Key_9), other characters get key code 0. No key releases are sent.
    void type(const QString& text) {
        edit()->setFocus();
        edit()->selectAll();
        for (QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, c.isDigit() ? Qt::Key_0 + c.digitValue() : 0, {}, QString(c));
            QApplication::sendEvent(edit(), &press);
        }
    }
    QStringList balloonTexts() const {
        QStringList out;
        for (const Balloon& b : balloons)
            out << b.text;
        return out;
    }
    // Finds a descendant of the frame by object name; null when no widget of type T has it.
    template <class T> T* child(const char* name) const {
        return frame->findChild<T*>(QString::fromLatin1(name));
    }

    // Declaration order matters: recordXml is built with &schemas and documents with crypto and
    // signer, so each must be declared before its user.
    FixtureSchemas schemas;
    TXmlRecordModule recordXml{&schemas};
    TCryptoApiSigner crypto;
    TSignerModule signer;
    TTextDocModule documents{crypto, signer};
    std::unique_ptr<TInputFormFrame> frame;
    std::unique_ptr<TXMLNode> xsd, record;
    qint64 rowId = -1;
    // Reply to every Yes/No balloon; tests set Yes where they expect the add command to run.
    BalloonResult answer = BalloonResult::No;
    std::vector<Balloon> balloons;
    // Filled in call order by the errorLine, infoLine, showHint and runCommand hooks.
    QStringList errorLines, infoLines, hints, commands;
    std::map<QString, bool> enabled;
    QList<bool> certificates;
};

// colorFromBgr reads its number in blue-green-red order; read-only forms are expected in kCream
// and editable ones in kWhite, whose value reads the same in either order.
const QColor kCream = colorFromBgr(15793151);
const QColor kWhite = colorFromBgr(0xFFFFFF);

// The text a PDF of Qt's writer shows: the glyph codes of its content streams read through the fonts'
// ToUnicode maps, blanks left out (a blank may be an advance or a glyph).
QString pdfText(const QByteArray& pdf) {
    QList<QByteArray> streams;
    // Each search also finds the "stream" inside "endstream"; a hit preceded by "end" is skipped
    // by stepping past its six letters.
    for (qsizetype at = pdf.indexOf("stream"); at >= 0; at = pdf.indexOf("stream", at)) {
        if (at >= 3 && pdf.mid(at - 3, 3) == "end") {
            at += 6;
            continue;
        }
        // The data starts after the keyword and an optional CR then LF, the end-of-line PDF allows
        // there.
        qsizetype start = at + 6;
        if (pdf.at(start) == '\r') ++start;
        if (pdf.at(start) == '\n') ++start;
        // A stream without endstream ends the scan; the streams collected so far are still used.
        const qsizetype end = pdf.indexOf("endstream", start);
        if (end < 0) break;
        const QByteArray body = pdf.mid(start, end - start);
        // The stream dictionary lies between the last " obj" before the keyword and the keyword
        // itself; FlateDecode there marks zlib data.
        const qsizetype object = pdf.lastIndexOf(" obj", at);
        const bool deflated = pdf.mid(object, at - object).contains("FlateDecode");
        // qUncompress wants its input led by a four-byte big-endian length, which the raw zlib
        // body lacks; the fixed prefix supplies one so the body can be inflated.
        streams << (deflated ? qUncompress(QByteArray("\x00\x10\x00\x00", 4) + body) : body);
        // Moves past the nine letters of "endstream" before searching again.
        at = end + 9;
    }
    // Maps glyph codes to characters from the bfrange entries written in array form, "<first>
    // <last> [<u1> <u2> ...]": the array's items go to consecutive codes from first, so "<0003>
    // <0004> [<0041> <0042>]" gives 3 to 'A' and 4 to 'B'. Only upper-case hex and the first
    // UTF-16 unit of each item are read.
    QHash<uint, QString> glyphs;
    static const QRegularExpression range(QStringLiteral("<([0-9A-F]+)> <([0-9A-F]+)> \\[([^\\]]*)\\]"));
    static const QRegularExpression hex(QStringLiteral("<([0-9A-F]+)>"));
    static const QRegularExpression shown(QStringLiteral("<([0-9A-F]+)> Tj"));
    for (const QByteArray& s : std::as_const(streams)) {
        if (!s.contains("beginbfrange")) continue;
        for (const auto& m : range.globalMatch(QString::fromLatin1(s))) {
            uint code = m.captured(1).toUInt(nullptr, 16);
            for (const auto& u : hex.globalMatch(m.captured(3)))
                glyphs[code++] = QChar(char16_t(u.captured(1).toUInt(nullptr, 16)));
        }
    }
    // Content streams only: cmap streams are skipped, and every "<code> Tj" adds its mapped
    // character. Unknown codes and characters at or below a space are dropped, which is why the
    // printing checks expect text without blanks.
    QString text;
    for (const QByteArray& s : std::as_const(streams)) {
        if (s.contains("begincmap")) continue;
        for (const auto& m : shown.globalMatch(QString::fromLatin1(s))) {
            const QString glyph = glyphs.value(m.captured(1).toUInt(nullptr, 16));
            if (!glyph.isEmpty() && glyph.at(0) > u' ') text += glyph;
        }
    }
    return text;
}

} // namespace

// A JP record opens in the JP template's own VisualPart although the NP template comes first in the
// schema; the description shows the record's RecordInfo and the version line.
TEST_F(InputForm, RecordOpensTheVisualPartOfItsOwnTemplate) {
    // Each case adds its own row, and locateRecord follows the newest id, so ShowRecord opens that
    // case's record.
    struct Case {
        const char* xml;
        const char* root;
        const char* firstCaption;
    } cases[] = {{test::kJPRecord, "JPRecord", "Наименование"}, {test::kNPRecord, "NPRecord", "Фамилия"}};
    for (const Case& c : cases) {
        addRow(c.xml, c.root, RecordState::Draft);
        frame->ShowRecord();
        settle();
        ASSERT_TRUE(form()->Data()) << c.root;
        // The form's data node is a direct child of the record root, so its parent's name tells
        // which template's part was opened.
        EXPECT_EQ(form()->Data()->Parent()->Name(), QString::fromLatin1(c.root));
        EXPECT_EQ(caption(0), QString::fromUtf8(c.firstCaption)) << c.root;
        // A record opened from the table here is read-only: cream and collapsed, in contrast to
        // the editable form in the next test.
        EXPECT_TRUE(frame->readOnly());
        EXPECT_EQ(form()->Color(), kCream);
        EXPECT_EQ(form()->RowExpanded(rowOf(QStringLiteral("Кредиты"))), false);
        ASSERT_GT(frame->infoInspector()->RowCount(), 1);
        EXPECT_EQ(frame->infoInspector()->Row(0)->GetCaption(), QStringLiteral("Состояние"));
        EXPECT_EQ(child<QLabel>("SchemaNameLabel")->text(), QStringLiteral("FORMTEST"));
        EXPECT_EQ(child<QLabel>("SchemaVersionLabel")->text(), QStringLiteral("1.0"));
        // No error code is shown for these records, while the expand button stays usable.
        EXPECT_FALSE(child<QLabel>("ErrorCodeLabel")->isVisible());
        EXPECT_TRUE(child<QToolButton>("ExpandBtn")->isEnabled());
    }
}

TEST_F(InputForm, ARecordWithoutVisualPartIsRefusedWhileTheDescriptionShows) {
    const QString refusal =
        QStringLiteral("Схема данных XML не соответствует требованиям к схеме формы ввода");
    // This record's template has no VisualPart, so ShowRecord must refuse it.
    addRow(test::kMailRecord, "MailRecord", RecordState::In);
    // ADD_FAILURE marks the case where ShowRecord returns without throwing; a thrown error is
    // checked for its text.
    try {
        frame->ShowRecord();
        ADD_FAILURE() << "no refusal";
    } catch (const EQrtError& e) {
        EXPECT_EQ(errorText(e), refusal);
    }
    // No form data is left behind, yet the description inspector is still filled from the record.
    EXPECT_EQ(form()->Data(), nullptr);
    ASSERT_GT(frame->infoInspector()->RowCount(), 0);
    EXPECT_EQ(frame->infoInspector()->Row(0)->GetCaption(), QStringLiteral("Состояние"));

    // Quiet: false instead; a record whose VisualPart element is missing is refused alike.
    record = TXMLNode::FromText(QString::fromUtf8(test::kNPRecord));
    // The record keeps its template but loses its VisualPart element.
    record->Children().Remove(record->SelectNode(u"VisualPart"));
    // With quiet errors the refusal is a false result; without them the same record throws,
    // read-only or editable.
    frame->setQuietErrors(true);
    EXPECT_FALSE(frame->ShowRecordForm(record.get(), xsd.get(), true));
    frame->setQuietErrors(false);
    EXPECT_THROW(frame->ShowRecordForm(record.get(), xsd.get(), false), EQrtError);
}

TEST_F(InputForm, EditableFormsAreWhiteExpandedAndOnTheFormTab) {
    // Starting on the description page shows that opening an editable form switches to the form
    // page.
    frame->SelectTab(TInputFormFrame::Page::Description);
    showForm(test::kNPRecord, false);
    EXPECT_EQ(frame->ActiveTab(), TInputFormFrame::Page::Form);
    EXPECT_EQ(form()->Color(), kWhite);
    EXPECT_FALSE(form()->ReadOnly());
    const int credits = rowOf(QStringLiteral("Кредиты"));
    ASSERT_GE(credits, 0);
    EXPECT_TRUE(form()->RowExpanded(credits));
    // Rows follow the tree depth first: credits + 1 is the first credit and credits + 2 its first
    // field, so an expanded credit shows its fields straight below.
    EXPECT_TRUE(form()->RowExpanded(credits + 1)) << "every level down to the leaves";
    EXPECT_EQ(caption(credits + 2), QStringLiteral("Номер договора"));

    showForm(test::kNPRecord, true);
    EXPECT_EQ(form()->Color(), kCream);
    EXPECT_FALSE(form()->RowExpanded(rowOf(QStringLiteral("Кредиты"))));

    // The expand button expands the read-only form too.
    child<QToolButton>("ExpandBtn")->click();
    settle();
    EXPECT_TRUE(form()->RowExpanded(rowOf(QStringLiteral("Кредиты"))));
}

// An empty date shows the current year (36 years back for a birth date) without storing it; FactDate of
// an editable record gets today stored at once, of a read-only one nothing.
TEST_F(InputForm, DateDefaults) {
    // editText is what the editor shows, stored what the record holds afterwards. A birth date
    // gets the year of kToday less 36 (2026 - 36 = 1990) with day and month left blank; FactDate
    // of an editable form stores kToday as 2026-12-16 while the editor shows 16.12.2026.
    struct Case {
        bool readOnly;
        const char* row;
        const char* path;
        const char* editText;
        const char* stored;
    } cases[] = {
        {false, "Дата рождения", "VisualPart/BirthDate", "  .  .1990", ""},
        {true, "Дата рождения", "VisualPart/BirthDate", "  .  .1990", ""},
        {false, "Дата факта", "VisualPart/FactDate", "16.12.2026", "2026-12-16"},
        {true, "Дата факта", "VisualPart/FactDate", "  .  .2026", ""},
    };
    for (const Case& c : cases) {
        showForm(test::kNPRecord, c.readOnly);
        const int row = rowOf(QString::fromUtf8(c.row));
        ASSERT_GE(row, 0);
        select(row);
        EXPECT_EQ(form()->Editors().text(), QString::fromUtf8(c.editText)) << c.row << c.readOnly;
        EXPECT_EQ(field(c.path)->GetText(), QString::fromUtf8(c.stored)) << c.row << c.readOnly;
        // Filling a default does not mark the editor modified, in any of the four cases.
        EXPECT_FALSE(form()->Editors().isModified());
    }
}

TEST_F(InputForm, AReadOnlyTypeRefusesWithTheNoteAndValuesAreTidied) {
    showForm(test::kNPRecord, false);
    // Key_Down moves off the row, which commits the typed value.
    select(rowOf(QStringLiteral("Внутренний номер")));
    type(QStringLiteral("99"));
    key(edit(), Qt::Key_Down);
    // This field's value stays as it was and the one balloon explains why.
    EXPECT_EQ(field("VisualPart/InnerId")->GetText(), QStringLiteral("77"));
    EXPECT_EQ(balloonTexts(), QStringList{QStringLiteral("Это значение нельзя изменить")});

    select(rowOf(QStringLiteral("Фамилия")));
    // The accepted value is tidied on commit: outer blanks trimmed, inner runs cut to one, letters
    // upper-cased and the angled quotes turned into straight ones, giving ПЕТРОВ "ИВАН".
    type(QStringLiteral("  петров   «иван» "));
    key(edit(), Qt::Key_Down);
    EXPECT_EQ(field("VisualPart/LastName")->GetText(), QStringLiteral("ПЕТРОВ \"ИВАН\""));
}

TEST_F(InputForm, RefusedValuesAreExplainedAtTheEditor) {
    showForm(test::kNPRecord, false);
    struct Case {
        const char* row;
        const char* path;
        const char* typed;
        QString note;
    } cases[] = {
        {"Пол", "VisualPart/Sex", "3", FormBehaviour::notInListText()},
        {"Дата рождения", "VisualPart/BirthDate", "31.02.1990", MsgDateFormat()},
    };
    for (const Case& c : cases) {
        // Cleared per case, so the size check counts only this case's note.
        balloons.clear();
        const QString before = field(c.path)->GetText();
        select(rowOf(QString::fromUtf8(c.row)));
        type(QString::fromLatin1(c.typed));
        key(edit(), Qt::Key_Down);
        EXPECT_EQ(field(c.path)->GetText(), before) << c.row;
        ASSERT_EQ(balloons.size(), 1u) << c.row;
        EXPECT_EQ(balloons[0].text, c.note);
        EXPECT_EQ(balloons[0].kind, BalloonKind::Information);
        // After a refusal the cursor stays on the refused row instead of following Key_Down.
        EXPECT_EQ(form()->Current(), rowOf(QString::fromUtf8(c.row))) << "the refused row stays";
    }
}

// Groups bold in dark blue; required captions dark red when filled and red when empty; in a read-only
// form without focus the rows captioned like the current one get a grey background.
TEST_F(InputForm, RowPainting) {
    showForm(test::kNPRecord, true);
    // An empty required field gives the red case; expanding every level brings nested rows such as
    // the credits into the list.
    field("VisualPart/BirthDate")->SetText(QString());
    form()->ExpandAll(0);
    settle();
    // The focus goes to the description inspector, so the form has no focus while painting is
    // checked.
    frame->infoInspector()->setFocus();
    select(rowOf(QStringLiteral("Номер договора")));
    struct Case {
        const char* row;
        int occurrence;
        bool bold;
        // Colours are given in blue-green-red order; 0 means drawProperty leaves the caption
        // colour it was passed.
        quint32 caption; // 0: the inspector's own
        bool grey;
    } cases[] = {
        {"Кредиты", 0, true, 10616832, false}, {"Кредит", 0, true, 10616832, false},
        {"Фамилия", 0, false, 329088, false},  {"Дата рождения", 0, false, 208, false},
        {"Телефон", 0, false, 0, false},       {"Номер договора", 0, false, 329088, false},
    };
    for (const Case& c : cases) {
        const int row = rowOf(QString::fromUtf8(c.row));
        ASSERT_GE(row, 0) << c.row;
        QFont font;
        QColor background = Qt::white;
        const QColor own = Qt::black;
        QColor caption = own;
        // drawProperty adjusts font, background and caption colour in place, starting from the
        // defaults set just above.
        frame->formBehaviour().drawProperty(row, *form()->Row(row), font, background, caption);
        EXPECT_EQ(font.bold(), c.bold) << c.row;
        EXPECT_EQ(caption, c.caption ? colorFromBgr(c.caption) : own) << c.row;
        // No row of this record is greyed, the current row included.
        EXPECT_EQ(background, QColor(Qt::white)) << c.row;
    }

    // The second credit's number is greyed like the current first one; its sum is not.
    showForm(test::kJPRecord, true);
    form()->ExpandAll(0);
    settle();
    int first = rowOf(QStringLiteral("Номер договора"));
    select(first);
    // The grey rule needs a read-only form without focus, so any focus SetCurrent left is removed.
    if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
    int second = -1, sum = -1;
    // Scans past the current row; with repeated captions the last match wins, and the ASSERTs
    // below require a later credit's number and a sum after it.
    for (int row = first + 1; row < form()->RowCount(); ++row) {
        if (caption(row) == QStringLiteral("Номер договора")) second = row;
        if (caption(row) == QStringLiteral("Сумма")) sum = row;
    }
    ASSERT_GT(second, first);
    ASSERT_GT(sum, second);
    for (int row : {second, sum}) {
        QFont font;
        QColor background = Qt::white;
        QColor caption = Qt::black;
        frame->formBehaviour().drawProperty(row, *form()->Row(row), font, background, caption);
        // Only the row sharing the current row's caption is greyed; the sum keeps the white it was
        // given.
        EXPECT_EQ(background, row == second ? colorFromBgr(15658734) : QColor(Qt::white)) << row;
    }
}

TEST_F(InputForm, TimeMaskOnlyWhenEditableAndContextHelp) {
    for (bool readOnly : {false, true}) {
        showForm(test::kNPRecord, readOnly);
        select(rowOf(QStringLiteral("Время")));
        // The editor gets an input mask exactly when the form is editable.
        EXPECT_EQ(edit()->inputMask().isEmpty(), readOnly) << readOnly;
    }
    hints.clear();
    select(rowOf(QStringLiteral("Фамилия")));
    // A row without help sends an empty hint, which clears the one shown for the previous row.
    select(rowOf(QStringLiteral("Телефон")));
    EXPECT_EQ(hints, (QStringList{QStringLiteral("Фамилия, как в паспорте"), QString()}));
}

// Add element follows the first element below the row's declaration, through the type a group names;
// Remove element the row's own occurrences.
TEST_F(InputForm, AddAndRemoveElementCommands) {
    showForm(test::kNPRecord, false);
    struct Case {
        const char* row;
        bool add;
        bool remove;
    } cases[] = {
        {"Кредиты", true, false},     // Credits type="CreditsType": Credit repeats up to 3
        {"Кредит", false, true},      // Credit: 1 to 3; its first field does not repeat
        {"Телефон", false, true},     // 0 to 2
        {"Фамилия", false, false},    // exactly one
        {"Комментарий", false, false} // optional but single: maxOccurs absent counts as 0
    };
    for (const Case& c : cases) {
        const int row = rowOf(QString::fromUtf8(c.row));
        ASSERT_GE(row, 0) << c.row;
        // Moves to another row first, so selecting the target is a real change that reports the
        // command states afresh.
        select(row == 0 ? 1 : 0);
        select(row);
        EXPECT_EQ(enabled[QStringLiteral("AddElementAction")], c.add) << c.row;
        EXPECT_EQ(enabled[QStringLiteral("RemoveElementAction")], c.remove) << c.row;
        // The behaviour's own flag matches the state reported through enableCommand.
        EXPECT_EQ(frame->formBehaviour().addEnabled(), c.add) << c.row;
    }
}

TEST_F(InputForm, SpaceAndCtrlEnterOfferAnotherElement) {
    showForm(test::kNPRecord, false);
    const int credits = rowOf(QStringLiteral("Кредиты"));
    select(credits);
    answer = BalloonResult::Yes;
    // Space on a group row asks before adding; with answer Yes the frame runs AddElementAction
    // itself.
    key(edit(), Qt::Key_Space);
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].text, QStringLiteral("Добавить в этот список новый элемент:\r\n  \"Кредиты\" ?\r\n"
                                               "Элемент можно будет удалить из меню Правка."));
    EXPECT_EQ(commands, QStringList{QStringLiteral("AddElementAction")});

    // Ctrl+Enter in a credit's field: the nearest group that repeats below becomes current and is added to.
    commands.clear();
    const int sum = rowOf(QStringLiteral("Сумма"));
    select(sum);
    // Ctrl+Enter in a field both moves to the group and adds, so the command and the new current
    // row are both checked.
    key(edit(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(commands, QStringList{QStringLiteral("AddElementAction")});
    EXPECT_EQ(form()->Current(), credits);
    EXPECT_EQ(frame->CurrentNode(), field("VisualPart/Credits"));
}

// Enter on the last field of a repeatable group, moving two levels up, offers another element of it.
TEST_F(InputForm, EnterOutOfAGroupOffersAnotherElement) {
    // Each reply starts from a freshly shown form, so balloons, commands and the current row
    // belong to that reply alone.
    for (BalloonResult reply : {BalloonResult::No, BalloonResult::Yes}) {
        showForm(test::kNPRecord, false);
        balloons.clear();
        commands.clear();
        answer = reply;
        const int sum = rowOf(QStringLiteral("Сумма"));
        select(sum);
        edit()->setFocus();
        // Enter on the last field of a credit asks once; Yes runs the add command with the list's
        // row current, No just moves on to the row after the group.
        key(edit(), Qt::Key_Return);
        ASSERT_EQ(balloons.size(), 1u);
        EXPECT_EQ(balloons[0].text, QStringLiteral("Добавить в список ещё один элемент:\r\n  \"Кредит\" ?\r\n"
                                                   "Элемент можно будет удалить из меню Правка."));
        if (reply == BalloonResult::Yes) {
            EXPECT_EQ(commands, QStringList{QStringLiteral("AddElementAction")});
            EXPECT_EQ(caption(form()->Current()), QStringLiteral("Кредиты"));
        } else {
            EXPECT_TRUE(commands.isEmpty());
            EXPECT_EQ(caption(form()->Current()), QStringLiteral("Комментарий"));
        }
    }
}

// The new element is found by its node: here it went in before the existing credit, where counting rows
// from the group would land on the old one.
TEST_F(InputForm, AfterElementAddedSelectsTheAddedNodeExpanded) {
    showForm(test::kJPRecord, false);
    const int credits = rowOf(QStringLiteral("Кредиты"));
    select(credits);
    TXMLNode* group = field("VisualPart/Credits");
    auto fresh = TXMLNode::FromText(u"<Credit><ContractNum>К-9</ContractNum><Sum>1</Sum></Credit>");
    // The new credit is put into the record directly at index 0, ahead of the existing one, before
    // the frame is told of it.
    TXMLNode* added = group->Children().Insert(0, std::move(fresh));
    frame->AfterElementAdded(added);
    settle();
    EXPECT_EQ(frame->CurrentNode(), added);
    EXPECT_TRUE(form()->RowExpanded(form()->Current()));
    // The row after the added credit is its own ContractNum, which proves the new node was found,
    // not the old credit.
    EXPECT_EQ(nodeOf(form()->Current() + 1), added->SelectNode(u"ContractNum"));

    // Removing: the nearest shallower row above becomes current, collapsed.
    select(form()->Current() + 1);
    // Only the frame's reaction is checked here; no node is taken out of the record.
    frame->AfterElementRemoved();
    EXPECT_EQ(frame->CurrentNode(), added);
    EXPECT_FALSE(form()->RowExpanded(form()->Current()));
}

TEST_F(InputForm, SelectFieldByTheRecordCheckPath) {
    showForm(test::kJPRecord, true);
    // The check path's Credit[2] reaches the node that SelectNode reaches as Credit[1]: the two
    // number occurrences differently.
    EXPECT_TRUE(frame->SelectField(QStringLiteral("VisualPart/Credits/Credit[2]/Sum")));
    EXPECT_EQ(frame->CurrentNode(), field("VisualPart/Credits/Credit[1]/Sum"));
    EXPECT_EQ(frame->CurrentNode()->GetText(), QStringLiteral("30"));
    // A path without the VisualPart step and without an index is accepted too and lands on the
    // first credit.
    EXPECT_TRUE(frame->SelectField(QStringLiteral("Credits/Credit/ContractNum")));
    EXPECT_EQ(frame->CurrentNode()->GetText(), QStringLiteral("К-7"));
    // An occurrence beyond those present, or an unknown element, gives false.
    EXPECT_FALSE(frame->SelectField(QStringLiteral("VisualPart/Credits/Credit[5]/Sum")));
    EXPECT_FALSE(frame->SelectField(QStringLiteral("VisualPart/Nothing")));
}

// The certificate list comes from the registry (loaded on demand for an editable form only); choosing a
// certificate fills the fields named like the item's children.
TEST_F(InputForm, CertificateDictionaryFromTheRegistry) {
    // The window loads the list on demand and registers it.
    QStringList requested;
    // The hook plays the window: it records the requested name and registers a one-item dictionary
    // whose item name attribute is its display text and whose children carry the values to copy.
    frame->hooks.loadDictionary = [&](const QString& name) {
        requested << name;
        auto dict = std::make_unique<TXMLDictionary>();
        auto item =
            TXMLNode::FromText(u"<Item><CertificateId>C-2</CertificateId><CertOwner>Петров</CertOwner>"
                               u"<CertDate>01.02.2025</CertDate></Item>");
        item->SetAttr(QStringLiteral("name"), QStringLiteral("Сертификат Петрова"));
        dict->Add(QStringLiteral("C-2"), std::move(item));
        // Registered under a lower-case name while the form asks for FreeCertDict; the lookup
        // further down succeeds, so the names compare without regard to case.
        frame->RegisterDictionary(QStringLiteral("freecertdict"), std::move(dict));
    };
    showForm(test::kJPRecord, true);
    form()->ExpandAll(0);
    settle();
    // Nothing is requested for the read-only form, so no dictionary exists when changeValue runs
    // next.
    EXPECT_TRUE(requested.isEmpty()) << "a read-only form without a registry asks for nothing";

    // A certificate number stored with no value lists loaded is noted.
    const auto certificate = [this] {
        return schemaRow(form()->Row(rowOf(QStringLiteral("Номер сертификата"))));
    };
    ASSERT_TRUE(certificate());
    field("VisualPart/Certificate/CertificateId")->SetText(QStringLiteral("C-1"));
    frame->formBehaviour().changeValue(*certificate());
    EXPECT_EQ(balloonTexts(), QStringList{QStringLiteral("Словари не загружены")});

    showForm(test::kJPRecord, false);
    settle();
    // The editable form asks once, under the name the schema gives.
    EXPECT_EQ(requested, QStringList{QStringLiteral("FreeCertDict")});
    ASSERT_TRUE(certificate());
    balloons.clear();
    // Choosing by display text stores the key, and also fills the sibling fields named like the
    // item's children.
    certificate()->SetValue(QStringLiteral("Сертификат Петрова"));
    EXPECT_EQ(certificate()->Dictionary(), frame->Dictionary(QStringLiteral("FreeCertDict")));
    EXPECT_EQ(field("VisualPart/Certificate/CertificateId")->GetText(), QStringLiteral("C-2"));
    EXPECT_EQ(field("VisualPart/Certificate/CertOwner")->GetText(), QStringLiteral("Петров"));
    EXPECT_EQ(field("VisualPart/Certificate/CertDate")->GetText(), QStringLiteral("01.02.2025"));
    EXPECT_TRUE(balloons.empty()) << balloonTexts().join(u'|').toStdString();

    // A list loaded again replaces the old one under the shown form (the current row is found again).
    select(rowOf(QStringLiteral("Номер сертификата")));
    auto again = std::make_unique<TXMLDictionary>();
    auto renamed = TXMLNode::FromText(u"<Item><CertificateId>C-2</CertificateId></Item>");
    renamed->SetAttr(QStringLiteral("name"), QStringLiteral("Сертификат П."));
    again->Add(QStringLiteral("C-2"), std::move(renamed));
    // Registering again, in upper case, replaces the list while the certificate row is current;
    // the row shows the new display text.
    frame->RegisterDictionary(QStringLiteral("FREECERTDICT"), std::move(again));
    settle();
    ASSERT_TRUE(certificate());
    EXPECT_EQ(certificate()->GetDisplayValue(), QStringLiteral("Сертификат П."));

    // A stored key missing from the dictionary draws the not-found note; balloons was cleared
    // before and the choice above added none, so this note is the only one.
    field("VisualPart/Certificate/CertificateId")->SetText(QStringLiteral("C-404"));
    frame->formBehaviour().changeValue(*certificate());
    EXPECT_EQ(balloonTexts(), QStringList{QStringLiteral("Элемент не найден в списке значений")});

    // A failing load is an error line of the message panel.
    frame->Reset();
    frame->hooks.loadDictionary = [](const QString&) { raise(QStringLiteral("Нет связи")); };
    showForm(test::kJPRecord, false);
    settle();
    EXPECT_TRUE(errorLines.contains(
        QStringLiteral("Нет связи - Не удалось загрузить список значений для данного поля")))
        << errorLines.join(u'|').toStdString();
}

TEST_F(InputForm, SignatureButtons) {
    auto* server = child<QToolButton>("ServerSignBtn");
    auto* client = child<QToolButton>("ClientSignBtn");
    auto* ticket = child<QToolButton>("TicketSignBtn");
    // The server button stays hidden until signature states are set.
    EXPECT_TRUE(server->isHidden());
    struct Case {
        int state;
        const char* serverCaption;
        const char* clientCaption;
        const char* serverNoteStart;
        BalloonKind serverKind;
    } cases[] = {
        {0, "Нет подписи БКИ", "Подписать (F11)", "Документ ещё не подписан в БКИ.",
         BalloonKind::Information},
        {1, "Стоит подпись БКИ", "Стоит наша подпись", "Документ подписан в БКИ.", BalloonKind::Information},
        {2, "Подпись не проверена", "Подпись не проверена", "Невозможно проверить цифровую подпись БКИ",
         BalloonKind::Error},
        {3, "Подпись БКИ неверна!", "Наша подпись неверна!", "Подпись БКИ на документе неверна!",
         BalloonKind::Error},
        {4, "Проверка отключена", "Наша подпись неверна!", "ВНИМАНИЕ! Проверка цифровой подписи БКИ",
         BalloonKind::Error},
    };
    // Each state sets both buttons, then a server click must give exactly one note, Information
    // for states 0 and 1 and Error otherwise; only state 1 shows the server certificate.
    for (const Case& c : cases) {
        frame->SetSignatureStates(c.state, c.state); // 4 is no client state: the client button stays
        EXPECT_EQ(server->text(), QString::fromUtf8(c.serverCaption));
        EXPECT_EQ(client->text(), QString::fromUtf8(c.clientCaption));
        EXPECT_FALSE(server->isHidden());
        balloons.clear();
        certificates.clear();
        server->click();
        ASSERT_EQ(balloons.size(), 1u) << c.state;
        EXPECT_TRUE(balloons[0].text.startsWith(QString::fromUtf8(c.serverNoteStart))) << c.state;
        EXPECT_EQ(balloons[0].kind, c.serverKind) << c.state;
        EXPECT_EQ(certificates, c.state == 1 ? QList<bool>{true} : QList<bool>{});
    }
    // The last case, state 4, leaves this warning as the server button's tooltip.
    EXPECT_EQ(server->toolTip(),
              QStringLiteral("ВНИМАНИЕ! Проверка подписи сервера на документе не была произведена!"));

    frame->SetSignatureStates(0, 0);
    EXPECT_EQ(client->toolTip(),
              QStringLiteral("Нажмите на кнопку, чтобы подписать документ нашей цифровой подписью"));
    balloons.clear();
    // In state 0 the client button starts signing through SignDocAction, with no note.
    client->click();
    EXPECT_EQ(commands, QStringList{QStringLiteral("SignDocAction")});
    EXPECT_TRUE(balloons.empty());
    frame->SetSignatureStates(1, 1);
    certificates.clear();
    // In state 1 it shows our own certificate instead (false marks the client side).
    client->click();
    EXPECT_EQ(certificates, QList<bool>{false});
    EXPECT_EQ(client->toolTip(), QStringLiteral("Нажмите на кнопку для получения описания"));

    frame->SetTicketSignatureState(0);
    balloons.clear();
    ticket->click();
    EXPECT_EQ(balloonTexts(), QStringList{QStringLiteral(
                                  "Квитанция БКИ ещё не получена.\r\nНеобходимо повторить сеанс связи.")});
}

// Empty texts of the document page by the record's state, of the ticket page, and the ticket tab shown
// only for records with a ticket.
TEST_F(InputForm, DocumentAndTicketPages) {
    // Records still on the client side (Draft, Out, Agent) get notYet, those that have been
    // through the server (In, Ready, Fault) get expected.
    const QString expected = QStringLiteral("Текстовый документ отсутствует.\nПовторите сеанс связи.");
    const QString notYet = QStringLiteral("У записей этой категории Текстовый документ ещё не сформирован.\n"
                                          "Он будет получен после отправки записи в БКИ.");
    struct Case {
        RecordState state;
        QString text;
    } cases[] = {{RecordState::Draft, notYet},   {RecordState::Out, notYet},
                 {RecordState::In, expected},    {RecordState::Ready, expected},
                 {RecordState::Fault, expected}, {RecordState::Agent, notYet}};
    frame->SelectTab(TInputFormFrame::Page::Document);
    for (const Case& c : cases) {
        // Rows without a document or ticket: no signature check is started and the ticket tab
        // stays hidden.
        addRow(test::kNPRecord, "NPRecord", c.state);
        frame->ShowRecord();
        EXPECT_EQ(frame->documentView()->toPlainText(), c.text) << int(c.state);
        EXPECT_FALSE(frame->signatureCheckPending());
        EXPECT_FALSE(frame->pages()->isTabVisible(int(TInputFormFrame::Page::Ticket)));
    }
    // The document is given with CRLF line ends and shown with LF only; a present document starts
    // a signature check, and a ticket shows its tab.
    addRow(test::kNPRecord, "NPRecord", RecordState::In, cp1251::encode(QStringLiteral("Документ\r\nстрока")),
           cp1251::encode(QStringLiteral("Квитанция")));
    frame->ShowRecord();
    EXPECT_EQ(frame->documentView()->toPlainText(), QStringLiteral("Документ\nстрока"));
    EXPECT_TRUE(frame->signatureCheckPending());
    EXPECT_TRUE(frame->pages()->isTabVisible(int(TInputFormFrame::Page::Ticket)));
    frame->StopSignatureCheck();
    EXPECT_FALSE(frame->signatureCheckPending());

    // An empty ticket shows the missing-ticket text.
    frame->ShowTicket({});
    EXPECT_EQ(frame->ticketView()->toPlainText(),
              QStringLiteral("Квитанция БКИ отсутствует.\nПовторите сеанс связи."));
    frame->SelectTab(TInputFormFrame::Page::Ticket);
    EXPECT_EQ(child<QLabel>("FormTitle")->text(), QStringLiteral("   Подписываемый документ"));
    EXPECT_TRUE(child<QToolButton>("ExpandBtn")->isHidden());
    // A record without a ticket hides the shown ticket page: the form page takes its place.
    addRow(test::kNPRecord, "NPRecord", RecordState::Draft);
    frame->ShowRecord();
    EXPECT_EQ(frame->ActiveTab(), TInputFormFrame::Page::Form);
    EXPECT_EQ(child<QLabel>("FormTitle")->text(), QStringLiteral("           Ввод полей Quorvel"));
    EXPECT_EQ(caption(0), QStringLiteral("Фамилия"));
}

// Entering the frame: the edit commands follow the page and the control that has the focus.
TEST_F(InputForm, FocusEnablesTheEditCommands) {
    // A second focusable widget lets the focus leave the frame and come back, which is when the
    // frame reports the edit commands.
    auto* outside = new QLineEdit;
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    layout->addWidget(outside);
    frame->setParent(&window);
    // The frame is the fixture's: it leaves the window before the window goes, also after a failure.
    struct Unparent {
        QWidget* frame;
        ~Unparent() { frame->setParent(nullptr); }
    } unparent{frame.get()};
    layout->addWidget(frame.get());
    window.show();
    window.activateWindow();
    // Focus changes take effect only once the window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto on = [this](const char* action) { return enabled[QString::fromLatin1(action)]; };

    showForm(test::kNPRecord, false);
    outside->setFocus();
    settle();
    form()->setFocus();
    settle();
    // Editable form: cut, paste, undo and copy on, select-all off.
    EXPECT_TRUE(on("CutAction") && on("PastAction") && on("UndoAction") && on("CopyAction"));
    EXPECT_FALSE(on("SelectAllAction"));

    showForm(test::kNPRecord, true);
    outside->setFocus();
    settle();
    form()->setFocus();
    settle();
    // Read-only form: only copy stays on.
    EXPECT_FALSE(on("CutAction") || on("PastAction") || on("UndoAction"));
    EXPECT_TRUE(on("CopyAction")) << "copying from the read-only form";

    frame->ShowDocument(cp1251::encode(QStringLiteral("Текст документа")), true);
    frame->SelectTab(TInputFormFrame::Page::Document);
    outside->setFocus();
    settle();
    frame->documentView()->setFocus();
    settle();
    // On the document page select-all is on, while copy waits for a selection.
    EXPECT_TRUE(on("SelectAllAction"));
    EXPECT_FALSE(on("CopyAction"));
    frame->documentView()->selectAll();
    EXPECT_TRUE(on("CopyAction"));
}

// Printing goes to the printer the window gives; without one, to a PDF file in the temporary folder that
// the message panel names.
TEST_F(InputForm, PrintingTheShownPage) {
    // Both document and ticket are loaded, so the checks can tell which page was printed.
    frame->ShowDocument(cp1251::encode(QStringLiteral("Кредитная история\r\nФамилия: [Иванов]\r\n")), true);
    frame->ShowTicket(cp1251::encode(QStringLiteral("Квитанция: принято\r\n")));
    QTemporaryDir out;
    const QString file = out.filePath(QStringLiteral("doc.pdf"));
    // Every print goes to the same PDF file, each one overwriting the last.
    frame->hooks.makePrinter = [&] {
        auto p = std::make_unique<QPrinter>();
        p->setOutputFormat(QPrinter::PdfFormat);
        p->setOutputFileName(file);
        return p;
    };
    const auto printed = [](const QString& path) {
        QFile pdf(path);
        return pdf.open(QIODevice::ReadOnly) ? pdfText(pdf.readAll()) : QStringLiteral("(no file)");
    };
    frame->SelectTab(TInputFormFrame::Page::Document);
    frame->PrintShown(QStringLiteral("Документ"));
    EXPECT_TRUE(printed(file).contains(QStringLiteral("Кредитнаяистория"))) << printed(file).toStdString();
    EXPECT_TRUE(printed(file).contains(QStringLiteral("Фамилия:[Иванов]")));
    // With a printer given, no file note is written.
    EXPECT_TRUE(infoLines.isEmpty());

    frame->SelectTab(TInputFormFrame::Page::Ticket);
    frame->PrintShown(QStringLiteral("Квитанция"));
    EXPECT_TRUE(printed(file).contains(QStringLiteral("Квитанция:принято"))) << printed(file).toStdString();
    // The ticket print replaces the document's in the file, so the document's text must be gone.
    EXPECT_FALSE(printed(file).contains(QStringLiteral("Иванов")));

    // Without the hook the frame looks for a printer itself; the rest runs only on a machine
    // without a default printer.
    frame->hooks.makePrinter = nullptr;
    if (!QPrinterInfo::defaultPrinter().isNull()) GTEST_SKIP() << "this machine has a printer";
    frame->PrintShown(QStringLiteral("Квитанция"));
    ASSERT_EQ(infoLines.size(), 1);
    const QString prefix = QStringLiteral("Принтер не найден, документ сохранён в файл ");
    ASSERT_TRUE(infoLines[0].startsWith(prefix)) << infoLines[0].toStdString();
    // The named path is converted to '/' separators so it can be compared with QDir::tempPath,
    // then read back and removed.
    const QString written = QDir::fromNativeSeparators(infoLines[0].mid(prefix.size()));
    EXPECT_TRUE(written.startsWith(QDir::tempPath()));
    EXPECT_TRUE(printed(written).contains(QStringLiteral("Квитанция:принято"))) << written.toStdString();
    QFile::remove(written);
}

} // namespace qv
