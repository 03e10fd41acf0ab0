/*
 * Builds the modal query wizards and the frames inside them. TQueryForm is a stacked-step dialog
 * whose Next and Back buttons and keys move between steps, each move gated by the subclass's
 * CanLeaveStep. TQueryFrame turns a schema template into an empty query record and edits its
 * VisualPart, and TQueryResultFrame shows an answer in which only LoadRecord flags can be changed.
 * TSlotQueryForm runs query then results, and TCHQueryForm runs query then consent signing.
 * Sending, loading, saving, consent text, signing and balloons all go through callbacks the owner
 * assigns after Start…Wizard and before RunWizard.
 */
#include "ui/querywizard.h"

#include "common/cp1251.h"
#include "readiness/componentitems.h"
#include "schema/schemaeditor.h"
#include "schema/schemarepository.h"
#include "store/xmlrecordmodule.h"
#include "ui/formbehaviour.h"
#include "ui/uicolors.h"
#include "ui/xmlinspector.h"
#include "vocabulary/vocabulary.h"
#include "xml/xmlnode.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QUuid>
#include <QVBoxLayout>

namespace qv {

namespace {

// Raised when the schema has no root name, when the template is not found, or when VisualPart is
// missing from the template or from the record.
const QString kNoTemplate = QStringLiteral("Отсутствует шаблон для полей ввода (схема XML)");

// The schema document of a name and version from the repository, parsed.
std::unique_ptr<TXMLNode> readSchema(TSchemaRepository& schemas, const QString& name,
                                     const QString& version) {
    // A schema the repository cannot supply and a schema that fails to parse both raise with the
    // same loading message. A parse error also keeps its own text in front.
    QByteArray text;
    if (!schemas.GetSchemaText(name, version, text))
        qv::raise(QStringLiteral("Не удалось загрузить шаблон для полей ввода (схему XML)"));
    std::unique_ptr<TXMLNode> doc;
    try {
        doc = TXMLNode::FromBytes(text);
    } catch (const std::exception& e) {
        qv::raise(errorText(e) +
                  QStringLiteral(" - Не удалось загрузить шаблон для полей ввода (схему XML)"));
    }
    if (!doc || doc->Name().isEmpty()) qv::raise(kNoTemplate);
    return doc;
}

// Searches only the direct children of the schema root for an element declaration, named with the
// schema's own prefix, whose name attribute matches; nested declarations are not found. Returns
// null when there is none.
const TXMLNode* templateOf(const TXMLNode& schema, const QString& name) {
    return schema.Children().FindNamedWithAttr(schema.SchemaPrefix() + QLatin1String("element"), u"name",
                                               name);
}

// The caption row puts an optional widget at the right edge, and the body takes all remaining
// height.
QWidget* framed(const QString& caption, QWidget* body, QWidget* extra = nullptr) {
    auto* w = new QWidget;
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(caption));
    top->addStretch();
    if (extra) top->addWidget(extra);
    layout->addLayout(top);
    layout->addWidget(body, 1);
    return w;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
TQueryFrame::TQueryFrame(TSchemaRepository& schemas, QWidget* parent) : QWidget(parent), m_schemas(schemas) {
    setObjectName(QStringLiteral("QueryFrame"));
    m_inspector = new TXMLInspector;
    m_inspector->setObjectName(QStringLiteral("QueryInspector"));
    m_inspector->SetMiddle(32);
    auto* clear = new QPushButton(QStringLiteral("Очистить"));
    clear->setObjectName(QStringLiteral("ClearQueryButton"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(framed(QStringLiteral("Запрос для поиска"), m_inspector, clear));
    m_behaviour = std::make_unique<FormBehaviour>(*m_inspector);
    // The form behaviour's change handler, then the wizard's: a changed query forgets its last number.
    auto own = m_inspector->OnChange;
    m_inspector->OnChange = [this, own](TXMLInspector& i, TXMLPropEditor& p) {
        if (own) own(i, p);
        if (changed) changed();
    };
    // The schema is not read again because name and version are unchanged; only a fresh record is
    // built from the same template and expanded.
    connect(clear, &QPushButton::clicked, this, [this] {
        if (StartQuery(m_schemaName, m_version, m_template)) ExpandQuery();
    });
}

// The inspector is a child widget and is destroyed after the members, m_record among them, so it
// is detached first to keep it from pointing into a freed record.
TQueryFrame::~TQueryFrame() {
    m_inspector->SetNode(nullptr);
}

// Errors raised in the body go through quietly with false as the fallback result. On failure the
// frame is left with no record, because the old one is dropped at the start.
bool TQueryFrame::StartQuery(const QString& schemaName, const QString& version, const QString& templateName) {
    return quietly(false, [&] {
        m_inspector->SetNode(nullptr);
        m_record.reset();
        // The schema is read only when none is held or the name or version differs. If the read
        // throws, m_schemaDoc stays null and the next call tries again.
        if (!m_schemaDoc || schemaName != m_schemaName || version != m_version) {
            // The inspector's schema points into the old document, so it is cleared before that
            // document is freed.
            m_inspector->SetSchema(nullptr);
            m_schemaDoc.reset();
            m_schemaDoc = readSchema(m_schemas, schemaName, version);
            ++m_schemaReads;
            m_schemaName = schemaName;
            m_version = version;
        }
        const TXMLNode* templ = templateOf(*m_schemaDoc, templateName);
        if (!templ) qv::raise(kNoTemplate);
        std::unique_ptr<TXMLNode> record = templ->BuildFromSchemaElement(false, false, true);
        if (!record) qv::raise(QStringLiteral("Невозможно создать шаблон полей ввода."));
        record->SetAttr(QStringLiteral("version"), version);
        record->SetAttr(QStringLiteral("schema"), schemaName);
        // The VisualPart declaration may sit anywhere under the template, but the record's
        // VisualPart must be a direct child of its root. Both must exist.
        const TXMLNode* vpDecl =
            templ->FindDeep(m_schemaDoc->SchemaPrefix() + QLatin1String("element"), u"name", u"VisualPart");
        TXMLNode* vp = record->Children().FindChild(u"VisualPart");
        if (!vpDecl || !vp) qv::raise(kNoTemplate);
        // The new record is kept only once every check has passed.
        m_record = std::move(record);
        m_template = templateName;
        m_behaviour->reset();
        // The inspector edits only the VisualPart subtree against its own declaration; the root's
        // stamps and attributes stay outside the editor.
        m_inspector->SetSchema(vpDecl);
        m_inspector->SetNode(vp);
        return true;
    });
}

// Null until a query has been started with a schema and a template.
const TXMLNode* TQueryFrame::TemplateDeclaration() const {
    return m_schemaDoc && !m_template.isEmpty() ? templateOf(*m_schemaDoc, m_template) : nullptr;
}

// Gives empty bytes when there is no record, such as after ClearQuery or a failed start.
QByteArray TQueryFrame::QueryText() const {
    return m_record ? StoredDocumentBytes(*m_record) : QByteArray();
}

void TQueryFrame::ExpandQuery() {
    // The previous value is restored rather than false, so an expansion made while already loading
    // leaves the flag set.
    const bool was = std::exchange(m_behaviour->loading, true);
    m_inspector->ExpandAll(0);
    m_behaviour->loading = was;
}

// A false result keeps the wizard on its current step.
bool TQueryFrame::Commit() {
    return m_inspector->Commit(true);
}

void TQueryFrame::ClearQuery() {
    // Detached before the reset so the inspector never holds the freed record.
    m_inspector->SetNode(nullptr);
    m_record.reset();
}

// ---------------------------------------------------------------------------------------------------
TQueryResultFrame::TQueryResultFrame(TSchemaRepository& schemas, QWidget* parent)
    : QWidget(parent), m_schemas(schemas) {
    setObjectName(QStringLiteral("QueryResultFrame"));
    m_inspector = new TXMLInspector;
    m_inspector->setObjectName(QStringLiteral("ResultInspector"));
    m_inspector->SetMiddle(32);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(framed(QStringLiteral("Список найденных записей:"), m_inspector));
    // Only the "LoadRecord" flags of the answer can be changed.
    m_inspector->OnChanging = [](TXMLInspector&, TXMLPropEditor& prop, bool& canChange, QString&) {
        // Editors that are not schema editors fail the cast and are refused as well.
        auto* x = dynamic_cast<TXSDSchemaEditor*>(&prop);
        if (!x || x->Node()->Name() != QLatin1String("LoadRecord")) canChange = false;
    };
}

TQueryResultFrame::~TQueryResultFrame() {
    m_inspector->SetNode(nullptr);
}

bool TQueryResultFrame::ShowResults(const QByteArray& answer, const QString& schemaName,
                                    const QString& templateName, const QString& version) {
    // Unlike StartQuery, reading the schema here does not count toward m_schemaReads.
    return quietly(false, [&] {
        m_inspector->SetNode(nullptr);
        m_answer.reset();
        if (!m_schemaDoc || schemaName != m_schemaName || version != m_version) {
            m_inspector->SetSchema(nullptr);
            m_schemaDoc.reset();
            m_schemaDoc = readSchema(m_schemas, schemaName, version);
            m_schemaName = schemaName;
            m_version = version;
        }
        const TXMLNode* templ = templateOf(*m_schemaDoc, templateName);
        if (!templ) qv::raise(kNoTemplate);
        std::unique_ptr<TXMLNode> doc;
        try {
            doc = TXMLNode::FromBytes(answer);
        } catch (const std::exception&) {
            // told below
        }
        if (!doc || doc->Name().isEmpty())
            qv::raise(QStringLiteral("Невозможно создать шаблон полей ввода."));
        // The answer is stamped with the same version and schema attributes as a query record.
        doc->SetAttr(QStringLiteral("version"), version);
        doc->SetAttr(QStringLiteral("schema"), schemaName);
        m_answer = std::move(doc);
        // The whole answer is shown against the named template declaration; ShowAnswer passes
        // QueryResult.
        m_inspector->SetSchema(templ);
        m_inspector->SetNode(m_answer.get());
        return true;
    });
}

bool TQueryResultFrame::Commit() {
    return m_inspector->Commit(true);
}

// ---------------------------------------------------------------------------------------------------
TQueryForm::TQueryForm(QWidget* parent) : QDialog(parent) {
    setModal(true);
    resize(640, 480);
    auto* layout = new QVBoxLayout(this);
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setCursor(Qt::PointingHandCursor);
    panel->setAutoFillBackground(true);
    // Lets a click on the header panel show the help balloon; see eventFilter.
    panel->installEventFilter(this);
    auto* headerLayout = new QHBoxLayout(panel);
    m_header = new QLabel;
    m_header->setObjectName(QStringLiteral("Label1"));
    m_header->setWordWrap(true);
    headerLayout->addWidget(m_header, 1);
    layout->addWidget(panel);
    m_steps = new QStackedWidget;
    layout->addWidget(m_steps, 1);
    auto* buttons = new QHBoxLayout;
    m_buttons = buttons;
    buttons->addStretch();
    m_prev = new QPushButton(QStringLiteral("Отмена (ESC)"));
    m_prev->setObjectName(QStringLiteral("PrevBtn"));
    m_next = new QPushButton(QStringLiteral("Далее (Ctrl+Enter)"));
    m_next->setObjectName(QStringLiteral("NextBtn"));
    // Without auto-default, Enter pressed in an editor does not press a dialog button.
    m_next->setAutoDefault(false);
    m_prev->setAutoDefault(false);
    buttons->addWidget(m_prev);
    buttons->addWidget(m_next);
    layout->addLayout(buttons);
    connect(m_next, &QPushButton::clicked, this, &TQueryForm::Next);
    connect(m_prev, &QPushButton::clicked, this, &TQueryForm::Back);
    // Showing is a replaceable callback; by default it blocks in exec until the dialog closes.
    runModal = [](QDialog& d) { d.exec(); };
}

void TQueryForm::addStep(QWidget* panel) {
    m_steps->addWidget(panel);
}

void TQueryForm::addButton(QPushButton* button) {
    button->setAutoDefault(false);
    // Inserted at index 0, before the stretch, so extra buttons sit at the left edge.
    m_buttons->insertWidget(0, button);
}

void TQueryForm::navigateFrom(TQueryFrame& query) {
    auto own = query.inspector()->OnKeyDown;
    // Ctrl+Enter is queued, so Next runs after the inspector has finished with the key event. All
    // other keys go to the earlier handler, or count as unhandled when there is none.
    query.inspector()->OnKeyDown = [this, own](TXMLInspector& i, QKeyEvent& key) {
        if ((key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
            (key.modifiers() & Qt::ControlModifier)) {
            QMetaObject::invokeMethod(this, &TQueryForm::Next, Qt::QueuedConnection);
            return true;
        }
        return own ? own(i, key) : false;
    };
}

void TQueryForm::setHeader(const QString& text) {
    // Step texts are written with CRLF and shown with plain line feeds.
    m_header->setText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

// Refuses to start while already visible. It returns only after the modal dialog has closed, and
// it resets to the first step each time.
bool TQueryForm::RunWizard() {
    return quietly(false, [&] {
        if (isVisible())
            qv::raise(
                QStringLiteral("Не удалось запустить мастер запросов. Необходимо перезапустить программу"));
        showStep(0);
        runModal(*this);
        return true;
    });
}

void TQueryForm::showStep(int index) {
    m_step = index;
    m_steps->setCurrentIndex(index);
    // On the first step the Back button cancels, and it is labelled to say so.
    m_prev->setText(index == 0 ? QStringLiteral("Отмена (ESC)") : QStringLiteral("Назад (ESC)"));
    StepShown();
}

// Needs the subclass's approval. On the last step it accepts the dialog. For example, with two
// steps Next on step 0 shows step 1, and Next on step 1 closes the dialog.
void TQueryForm::Next() {
    if (!CanLeaveStep(true)) return;
    if (m_step + 1 < m_steps->count()) {
        showStep(m_step + 1);
    } else {
        accept();
    }
}

// Both subclasses always allow moving back. On the first step Back rejects the dialog.
void TQueryForm::Back() {
    if (!CanLeaveStep(false)) return;
    if (m_step > 0) {
        showStep(m_step - 1);
    } else {
        reject();
    }
}

void TQueryForm::keyPressEvent(QKeyEvent* event) {
    // The wizard's navigation wins over the form's own Ctrl+Enter.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & Qt::ControlModifier)) {
        Next();
        return;
    }
    // Escape steps back instead of closing the dialog at once, so on the second step it returns to
    // the first.
    if (event->key() == Qt::Key_Escape) {
        Back();
        return;
    }
    // A bare Alt press is swallowed here and does not reach QDialog.
    if (event->key() == Qt::Key_Alt) return;
    QDialog::keyPressEvent(event);
}

bool TQueryForm::eventFilter(QObject* watched, QEvent* event) {
    // The help balloon opens only when help text and a balloon callback are both set, anchored at
    // the header. The event is still passed on.
    if (event->type() == QEvent::MouseButtonPress && watched->objectName() == QLatin1String("Panel1") &&
        !m_help.isEmpty() && balloon)
        balloon(m_help, BalloonKind::Information, BalloonButtons::Ok, m_header);
    return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------------
TSlotQueryForm::TSlotQueryForm(TSchemaRepository& schemas, bool deletion, QWidget* parent)
    : TQueryForm(parent), m_schemas(schemas), m_deletion(deletion) {
    setObjectName(deletion ? QStringLiteral("SlotDeleteForm") : QStringLiteral("SlotQueryForm"));
    m_query = new TQueryFrame(schemas);
    m_result = new TQueryResultFrame(schemas);
    addStep(m_query);
    addStep(m_result);
    // The number kept from the last exchange is cleared on any edit of the query.
    m_query->changed = [this] { number.clear(); };
    navigateFrom(*m_query);
    setHelp(QStringLiteral(
        "Кредитный слот - это запись с древовидной структурой, которая содержит\r\nследующую информацию: \r\n"
        "   - идентификационная информация субъекта Кредитной Истории;\r\n   - совокупность кредитных "
        "договоров субъекта от одного источника Кредитной Истории;\r\n   - совокупность информационных "
        "фактов "
        "о субъекте от одного источника Кредитной Истории.\r\n\r\nТ.е. Кредитый Слот субъекта - это "
        "Кредитная "
        "История внутри одного банка, составленная\r\nиз записей Кредитной Истории, отправленных этим "
        "банком. "
        "Запись Кредитного Слота\r\nможно редактировать, в неё можно добавлять кредитные договора и "
        "информационные факты."));
}

// Schema and version are kept for ShowAnswer, which reads the answer against the same schema. A
// failed StartQuery gives false.
bool TSlotQueryForm::StartSlotWizard(const QString& schemaName, const QString& version,
                                     const QString& templateName) {
    m_schemaName = schemaName;
    m_version = version;
    number.clear();
    m_query->setQuietErrors(quietErrors());
    if (!m_query->StartQuery(schemaName, version, templateName)) return false;
    m_query->ExpandQuery();
    return true;
}

void TSlotQueryForm::ShowAnswer(const QByteArray& answer) {
    try {
        m_result->setQuietErrors(false);
        // The answer is always shown against the QueryResult template of the query's schema and
        // version. Any failure is raised again with the results suffix, out through the sendQuery
        // exchange that called this.
        m_result->ShowResults(answer, m_schemaName, QStringLiteral("QueryResult"), m_version);
        m_result->inspector()->ExpandAll(0);
    } catch (const std::exception& e) {
        qv::raise(errorText(e) + QStringLiteral(" - Не удалось загрузить XML с результатами запроса"));
    }
}

// Moving forward from step 0 commits the query and sends it. From step 1 it commits the ticks and
// loads the selected records. A missing callback counts as refusal, and on refusal focus returns
// to that step's inspector.
bool TSlotQueryForm::CanLeaveStep(bool forward) {
    if (!forward) return true;
    if (step() == 0) {
        if (!m_query->Commit()) return false;
        const bool allowed = sendQuery && sendQuery(*this);
        if (!allowed) m_query->inspector()->setFocus();
        return allowed;
    }
    if (!m_result->Commit()) return false;
    // Moves the inspector's current row to index 0 before loading.
    m_result->inspector()->SetCurrent(0);
    const bool allowed = loadSelected && loadSelected(*this);
    if (!allowed) m_result->inspector()->setFocus();
    return allowed;
}

void TSlotQueryForm::StepShown() {
    // drafts names the draft records category that appears in the second step's header.
    const QString drafts = vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft);
    if (step() == 0) {
        setHeader(
            m_deletion
                ? QStringLiteral("Для того, чтобы удалить Кредитный Слот нужно запросить запись в БКИ,\r\n"
                                 "проверить поля записи и отправить обратно в БКИ (в ") +
                      vocabulary::categoryCaption(ContainerType::Records, RecordState::Ready) +
                      QStringLiteral(").\r\nДостаточно заполнить одно-два поля, запрос можно повторить.")
                : QStringLiteral("Для того, чтобы редактировать Кредитный Слот нужно запросить запись в БКИ. "
                                 "\r\nДля этого нужно заполнить поля формы запроса. Достаточно заполнить\r\n"
                                 "одно-два поля, при необходимости можно повторить запрос."));
        m_query->inspector()->setFocus();
    } else {
        setHeader(
            m_deletion
                ? QStringLiteral("Список записей \"Кредитный Слот\", удовлетворяющих запросу. Необходимо\r\n"
                                 "отметить нужные записи и нажать кнопку Далее для загрузки их в [") +
                      drafts +
                      QStringLiteral("].\r\nДалее нужно проверить записи и отправить в БКИ для удаления из "
                                     "базы БКИ.")
                : QStringLiteral("Список записей \"Кредитный Слот\", удовлетворяющих запросу.\r\nНеобходимо "
                                 "отметить нужные записи и нажать кнопку Далее для\r\nзагрузки их в [") +
                      drafts + QStringLiteral("]."));
        m_result->inspector()->setFocus();
    }
}

// ---------------------------------------------------------------------------------------------------
TQueryPermissionFrame::TQueryPermissionFrame(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("QueryPermissionFrame"));
    m_caption = new QLabel;
    m_caption->setObjectName(QStringLiteral("PermissionCaption"));
    m_caption->setWordWrap(true);
    m_edit = new QTextEdit;
    m_edit->setObjectName(QStringLiteral("ConsentEdit"));
    m_edit->setReadOnly(true);
    m_edit->setFont(QFont(QStringLiteral("Courier New")));
    m_sign = new QPushButton(QStringLiteral("Поставить подпись (F11)"));
    m_sign->setObjectName(QStringLiteral("SignBtn"));
    m_sign->setAutoDefault(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    top->addWidget(m_caption, 1);
    top->addWidget(m_sign);
    layout->addLayout(top);
    layout->addWidget(m_edit, 1);
    connect(m_sign, &QPushButton::clicked, this, &TQueryPermissionFrame::SignConsent);
}

void TQueryPermissionFrame::setCaption(const QString& text) {
    m_caption->setText(text);
}

void TQueryPermissionFrame::setBackground(int bgr) {
    QPalette p = m_edit->palette();
    p.setColor(QPalette::Base, colorFromBgr(quint32(bgr)));
    m_edit->setPalette(p);
}

// Every call drops any earlier signature. When no signature is needed, the consent counts as
// signed at once and the sign button is hidden.
void TQueryPermissionFrame::ShowConsent(const QString& text, bool needed) {
    m_text = text;
    m_signedDocument.clear();
    m_edit->setPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    m_edit->moveCursor(QTextCursor::Start);
    // The edit's background is set to one colour while the consent is unsigned and to another
    // after a signature, both given as BGR integers.
    setBackground(16646138);
    m_needed = needed;
    m_signed = !needed;
    m_sign->setVisible(needed);
}

// Does nothing when no signature is needed, and a second signature is refused with a notice. A
// missing sign callback is raised and caught by the handler below like any other signing failure.
void TQueryPermissionFrame::SignConsent() {
    if (!m_needed) return;
    if (m_signed) {
        if (balloon)
            balloon(QStringLiteral("Документ уже подписан"), BalloonKind::Information, BalloonButtons::Ok,
                    m_sign);
        return;
    }
    QByteArray document;
    try {
        if (!sign) qv::raise(QStringLiteral("Модуль создания ЭЦП не задан"));
        document = sign(m_text);
    } catch (const std::exception& e) {
        // A signature that did not come is told: the operator would otherwise wait for it in vain.
        if (balloon)
            balloon(QStringLiteral("Не удалось подписать подтверждение\r\n\r\n") + errorText(e),
                    BalloonKind::Error, BalloonButtons::Ok, m_sign);
        return;
    }
    // The signed bytes are kept for ConsentText, and the edit shows them decoded from CP1251.
    m_signedDocument = document;
    m_signed = true;
    m_edit->setPlainText(cp1251::decode(document).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    m_edit->moveCursor(QTextCursor::Start);
    setBackground(15925246);
}

// Before signing it returns the consent text encoded in CP1251. If signing returned empty bytes,
// the encoded text is used as well.
QByteArray TQueryPermissionFrame::ConsentText() const {
    // The signed bytes go as they were signed; the edit's text has lost the line ends.
    return m_signedDocument.isEmpty() ? cp1251::encode(m_text) : m_signedDocument;
}

// ---------------------------------------------------------------------------------------------------
TCHQueryForm::TCHQueryForm(TSchemaRepository& schemas, TXmlRecordModule* xml, QWidget* parent)
    : TQueryForm(parent), m_xml(xml) {
    setObjectName(QStringLiteral("CHQueryForm"));
    setWindowTitle(QStringLiteral("Запрос Кредитной Истории в БКИ"));
    m_query = new TQueryFrame(schemas);
    m_full = new QCheckBox(QStringLiteral("Полная Кредитная История (Эта опция доступна для Вас)"));
    m_full->setObjectName(QStringLiteral("FullReportCheck"));
    auto* first = new QWidget;
    auto* layout = new QVBoxLayout(first);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_query, 1);
    layout->addWidget(m_full);
    m_permission = new TQueryPermissionFrame;
    addStep(first);
    addStep(m_permission);
    auto* save = new QPushButton(QStringLiteral("Сохранить запрос"));
    save->setObjectName(QStringLiteral("SaveQueryBtn"));
    save->setToolTip(QStringLiteral("Сохранить запрос КО для последующей отправки"));
    addButton(save);
    connect(save, &QPushButton::clicked, this, &TCHQueryForm::saveClicked);
    m_query->changed = [this] { number.clear(); };
    navigateFrom(*m_query);
    // Forwards to whatever balloon the form holds at call time, so one assigned later by
    // prepareWizard still applies. Without one it answers Ok.
    m_permission->balloon = [this](const QString& text, BalloonKind kind, BalloonButtons buttons,
                                   QWidget* at) {
        return balloon ? balloon(text, kind, buttons, at) : BalloonResult::Ok;
    };
}

// Each start clears the full-history tick, the saved mark and the number. The tick is shown only
// when fullAllowed is set. Texts depend on the template: NPCHInfoRecordQuery gets the
// information-part wording, and every other template gets the consent wording.
bool TCHQueryForm::StartCreditReportWizard(const QString& schemaName, const QString& version,
                                           bool fullAllowed, const QString& templateName) {
    m_schemaName = schemaName;
    m_version = version;
    number.clear();
    m_full->setChecked(false);
    m_full->setVisible(fullAllowed);
    m_saved = false;
    // An empty consent that still needs a signature blocks step 1 until prepareConsent supplies
    // the real text.
    m_permission->ShowConsent(QString(), true);
    const QString ready = vocabulary::categoryCaption(ContainerType::Mail, RecordState::Ready);
    if (templateName == QLatin1String("NPCHInfoRecordQuery")) {
        setHelp(
            QStringLiteral("Запрос Информационной части Кредитного Отчёта возможен при отсутствии согласия "
                           "субъекта кредитной истории."));
        m_stepOne = QStringLiteral(
            "Для получения Информационной части Кредитного Отчёта субъекта\r\nнеобходимо создать запрос, "
            "однозначно идентифицирующий субъекта.\r\nВсе поля запроса должны быть заполнены (по "
            "возможности).");
        m_stepTwo = QStringLiteral("Реквизиты запроса Информационной части Кредитного Отчета.\r\nПроверьте "
                                   "все поля и нажмите кнопку Далее\r\nдля загрузки отчёта в [") +
                    ready + QStringLiteral("].");
        m_permission->setCaption(QStringLiteral("Реквизиты запроса"));
    } else {
        setHelp(QStringLiteral(
            "Запрос Кредитного Отчёта возможен только в случае наличия согласия субъекта кредитной истории. "
            "При отправке запроса необходимо подписать документ, подтверждающий наличие согласия. Т.о. "
            "запрашивающий берёт на себя ответственность за обращение в БКИ."));
        m_stepOne = QStringLiteral(
            "Для получения Кредитного Отчёта субъекта необходимо создать запрос,\r\nоднозначно "
            "идентифицирующий субъекта. Тарифицируются только успешные\r\nзапросы. Все поля запроса должны "
            "быть заполнены (по возможности).");
        m_stepTwo = QStringLiteral("Форма подписи документа, подтверждающего наличие согласия субъекта.\r\n"
                                   "Необходимо подписать документ и нажать кнопку Далее для загрузки\r\n"
                                   "Кредитного Отчёта в [") +
                    ready + QStringLiteral("].");
        m_permission->setCaption(
            QStringLiteral("Гарантия получения согласия субъекта КИ на раскрытие информации в БКИ."));
    }
    m_query->setQuietErrors(quietErrors());
    if (!m_query->StartQuery(schemaName, version, templateName)) return false;
    m_query->ExpandQuery();
    return true;
}

// Hashes the query bytes, a single zero byte and the consent bytes with SHA-256. A new UUID is
// made only when that digest changes or no key exists yet. Sending twice without edits gives the
// same key, while an edited field or a new signature gives a new one. The separator keeps "ab"+"c"
// apart from "a"+"bc".
QString TCHQueryForm::requestKey() {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(m_query->QueryText());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(m_permission->ConsentText());
    const QByteArray digest = hash.result();
    if (digest != m_keyDigest || m_key.isEmpty()) {
        m_keyDigest = digest;
        m_key = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    return m_key;
}

void TCHQueryForm::setQueryState(RecordState state) {
    // Skipped without a record module or a query record.
    if (m_xml && m_query->Query()) m_xml->SetState(state, m_query->Query());
}

// Commits the query, stamps the record, sets the full-history and date fields in VisualPart,
// builds the consent text and shows it. A false result keeps the wizard on step 0.
bool TCHQueryForm::prepareConsent() {
    if (!m_query->Commit()) return false;
    TXMLNode* root = m_query->Query();
    if (!root) return false;
    if (m_xml) {
        // The stamps describe the query; one that cannot be written does not stop it.
        const QDateTime now = QDateTime::currentDateTime();
        bestEffort([&] {
            m_xml->WriteOperatorData(root);
            m_xml->SetCreateTime(root, now);
            m_xml->SetLastEditTime(root, now);
            m_xml->SetState(RecordState::Out, root);
            m_xml->SetClient(QStringLiteral("Quorvel"), TComponentItems::programVersion(), root);
        });
    }
    TXMLNode* vp = root->Children().FindChild(u"VisualPart");
    if (!vp) return false;
    // Unchecked after a visit of the next step, the flag of the earlier pass is taken back: a full
    // history asked by mistake is billed as one.
    if (m_full->isChecked())
        vp->SetPathText(u"FullQueryReport", QStringLiteral("true"));
    else if (vp->Children().FindChild(u"FullQueryReport"))
        vp->SetPathText(u"FullQueryReport", QStringLiteral("false"));
    try {
        vp->SetPathText(u"ActualClientDate", QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    } catch (const std::exception&) {
        // A date that cannot be written only warns; the consent is still built.
        if (balloon)
            balloon(QStringLiteral("Не удалось зафиксировать актуальную дату в запросе."), BalloonKind::Error,
                    BalloonButtons::Ok, m_query->inspector());
    }
    QString consent;
    try {
        if (!composeConsent || !m_query->SchemaDocument()) qv::raise(QStringLiteral("Нет схемы запроса"));
        consent = composeConsent(*vp, *m_query->SchemaDocument(), m_query->TemplateDeclaration());
    } catch (const std::exception& e) {
        if (balloon) balloon(errorText(e), BalloonKind::Error, BalloonButtons::Ok, m_query->inspector());
        return false;
    }
    // A record whose root is NPCHInfoRecordQuery needs no signature, so its consent counts as
    // signed at once.
    m_permission->ShowConsent(consent, root->Name() != QLatin1String("NPCHInfoRecordQuery"));
    return true;
}

// Step 1 cannot be left until the consent counts as signed. The record is marked Out before
// sendQuery runs, and a refused send puts focus back on the consent document.
bool TCHQueryForm::CanLeaveStep(bool forward) {
    if (!forward) return true;
    if (step() == 0) {
        const bool allowed = prepareConsent();
        if (!allowed) m_query->inspector()->setFocus();
        return allowed;
    }
    if (!m_permission->countsAsSigned()) {
        if (balloon)
            balloon(QStringLiteral("Перед отправкой запроса нужно подписать подтверждение"),
                    BalloonKind::Error, BalloonButtons::Ok, m_permission->signButton());
        return false;
    }
    setQueryState(RecordState::Out);
    const bool allowed = sendQuery && sendQuery(*this);
    if (!allowed) m_permission->document()->setFocus();
    return allowed;
}

void TCHQueryForm::StepShown() {
    if (step() == 0) {
        setHeader(m_stepOne);
        m_query->inspector()->setFocus();
    } else {
        setHeader(m_stepTwo);
        m_permission->document()->setFocus();
    }
}

void TCHQueryForm::keyPressEvent(QKeyEvent* event) {
    // On step 1, F11 is consumed even when no signature is needed. On other steps it goes to the
    // base handler.
    if (event->key() == Qt::Key_F11 && step() == 1) {
        if (m_permission->signatureNeeded()) m_permission->SignConsent();
        return;
    }
    TQueryForm::keyPressEvent(event);
}

// Saving is refused on step 0. A repeat save, and a save without a signed consent, must each be
// confirmed, and an unsigned save is stored as Draft. With no balloon callback, ask is always
// false, so neither of those saves can happen. m_saved is set only when saveQuery reports success.
void TCHQueryForm::saveClicked() {
    auto ask = [this](const QString& question) {
        return balloon &&
               balloon(question, BalloonKind::Question, BalloonButtons::YesNo, this) == BalloonResult::Yes;
    };
    if (step() == 0) {
        if (balloon)
            balloon(
                QStringLiteral(
                    "Сохранить запрос можно только на следующем шаге (подписывать разрешение необязательно)"),
                BalloonKind::Information, BalloonButtons::Ok, this);
        return;
    }
    if (m_saved && !ask(QStringLiteral("Сохранить ЕЩЁ ОДИН запрос по тем же полям?"))) return;
    RecordState state = RecordState::Out;
    if (!m_permission->countsAsSigned()) {
        if (!ask(QStringLiteral("Сохранить запрос без подписанного разрешения?"))) return;
        state = RecordState::Draft;
    }
    setQueryState(state);
    if (saveQuery && saveQuery(*this, state)) m_saved = true;
}

} // namespace qv
