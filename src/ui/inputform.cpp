/*
 * Shows one record of the table in a title strip over four tabs: an editable form inspector for
 * the record's VisualPart, a read-only inspector for its RecordInfo with a findings list and
 * schema labels, the signed text document and the bureau's ticket. ShowRecord locates the record
 * through a hook and fills only the page in front; a page switch asks the host, through
 * refreshRecordView, to show it anew. Both inspectors talk to the frame through a FormBehaviour
 * whose `loading` flag is raised around every move the frame makes itself and put back afterwards.
 * The text pages load their bytes into the documents module and start a single-shot timer whose
 * timeout sets the sign buttons. Dictionaries are kept by lower-cased name, and a missing one is
 * fetched through a queued hook once the rows are built.
 */
#include "ui/inputform.h"

#include "common/cp1251.h"
#include "common/errorkit.h"
#include "schema/recordcheck.h"
#include "schema/schemaeditor.h"
#include "sign/textdocmodule.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "ui/formbehaviour.h"
#include "ui/uicolors.h"
#include "ui/xmlinspector.h"
#include "xml/xmldictionary.h"
#include "xml/xmlnode.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPrinter>
#include <QPrinterInfo>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {

namespace {

// Background of the form inspector while it is read-only or cleared; the white one below is used
// only when ShowRecordForm opens the form for editing.
constexpr quint32 kCreamBgr = 15793151;
constexpr quint32 kWhiteBgr = 0xFFFFFF;

// Tab captions in tab order; ActiveTab and SelectTab cast Page values to tab indexes, so this
// order (form, document, description, ticket) must follow the Page enum.
const char* const kPageNames[] = {"Форма ввода", "Документ", "Описание", "Квитанция БКИ"};

// Raised by ShowRecordForm when the schema has no VisualPart declaration in the record's template,
// or the record has no VisualPart element.
QString notConforming() {
    return QStringLiteral("Схема данных XML не соответствует требованиям к схеме формы ввода");
}

// Default tooltip of each sign button; states 4 (server, ticket) and 0 (client) replace it with
// their own text.
QString buttonHint() {
    return QStringLiteral("Нажмите на кнопку для получения описания");
}

// A declaration named `name` inside the subtree of `node`: a direct child first; otherwise each child in
// turn, through the complex type its `type` names, then the child itself.
const TXMLNode* findInTemplate(const TXMLNode& schemaRoot, const TXMLNode* node, const QString& prefix,
                               const QString& name, int depth) {
    // A null node is a type name that FindDeep did not find. The depth cap ends the walk when a
    // complex type reaches itself again through its children.
    if (!node || depth > 64) return nullptr;
    const QString element = prefix + QLatin1String("element");
    // A direct child declaration wins over anything deeper, so a name met near the top shadows the
    // same name further down.
    if (const TXMLNode* hit = node->Children().FindNamedWithAttr(element, u"name", name)) return hit;
    for (const auto& child : node->Children()) {
        if (!child->IsElement()) continue;
        const QString type = child->GetAttr(u"type");
        if (!type.isEmpty()) {
            // A named type is looked up anywhere in the schema by its `name` attribute exactly as
            // the `type` attribute spells it.
            const TXMLNode* def = schemaRoot.FindDeep(prefix + QLatin1String("complexType"), u"name", type);
            if (const TXMLNode* hit = findInTemplate(schemaRoot, def, prefix, name, depth + 1)) return hit;
        }
        // The child's own subtree is searched as well, which covers declarations with an inline
        // anonymous type and no `type` attribute.
        if (const TXMLNode* hit = findInTemplate(schemaRoot, child.get(), prefix, name, depth + 1))
            return hit;
    }
    return nullptr;
}

// The declaration of a record part within the record's own template (the global element named as the
// record's top element): another template of the same schema has a part of the same name.
const TXMLNode* partDeclaration(const TXMLNode& schemaRoot, const QString& rootName, const QString& part) {
    // The schema's namespace prefix, put before "element" and "complexType" in every lookup.
    const QString prefix = schemaRoot.SchemaPrefix();
    const TXMLNode* templ =
        schemaRoot.Children().FindNamedWithAttr(prefix + QLatin1String("element"), u"name", rootName);
    // Null when the schema has no global element named as the record's top element, and then no
    // part can be found.
    return templ ? findInTemplate(schemaRoot, templ, prefix, part, 0) : nullptr;
}

// An empty text shows `whenEmpty` as plain text instead; otherwise setViewText fills the document.
// The colour is reset and the cursor put at the start, so that the view opens at its top line.
void showText(QTextEdit* view, const QByteArray& text, const QString& whenEmpty) {
    view->clear();
    if (text.isEmpty()) {
        view->setPlainText(whenEmpty);
    } else {
        setViewText(view->document(), text);
    }
    view->setTextColor(Qt::black);
    view->moveCursor(QTextCursor::Start);
}

// Page 0 is the form and page 2 the description; pages 1 and 3 (document and ticket) share the
// default title. The leading spaces belong to the shown text.
QString titleOf(int page) {
    switch (page) {
    case 0:
        return QStringLiteral("           Ввод полей Quorvel");
    case 2:
        return QStringLiteral("           Дополнительная информация о записи");
    default:
        return QStringLiteral("   Подписываемый документ");
    }
}

// State 0 means no signature yet; for the client button this is the "sign" action and gets a save
// icon, for the server and ticket a warning. States 1 and 2 get an apply and a question icon; 3
// and above, including the server's 4, get the critical icon.
QIcon stateIcon(QStyle* style, int state, bool client) {
    switch (state) {
    case 0:
        return style->standardIcon(client ? QStyle::SP_DialogSaveButton : QStyle::SP_MessageBoxWarning);
    case 1:
        return style->standardIcon(QStyle::SP_DialogApplyButton);
    case 2:
        return style->standardIcon(QStyle::SP_MessageBoxQuestion);
    default:
        return style->standardIcon(QStyle::SP_MessageBoxCritical);
    }
}

// The buttons start hidden; SetSignatureStates and SetTicketSignatureState show them,
// ClearInputForm hides them again.
QToolButton* signButton(const char* name) {
    auto* b = new QToolButton;
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoRaise(true);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setToolTip(buttonHint());
    b->hide();
    return b;
}

// The bottom strip of a text page: the buttons right-aligned, 3 pixels apart and from the edge.
QWidget* textPage(QTextEdit* view, std::initializer_list<QToolButton*> buttons) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view, 1);
    auto* strip = new QHBoxLayout;
    strip->setContentsMargins(0, 0, 3, 0);
    strip->setSpacing(3);
    strip->addStretch(1);
    for (QToolButton* b : buttons)
        strip->addWidget(b);
    layout->addLayout(strip);
    return page;
}

} // namespace

TInputFormFrame::TInputFormFrame(TDataModule1& table, TTextDocModule& documents, TXmlRecordModule& recordXml,
                                 QWidget* parent)
    : QWidget(parent), m_table(table), m_documents(documents), m_recordXml(recordXml) {
    setObjectName(QStringLiteral("InputFormFrame"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Title panel with its own blue palette; the label gets the same palette so its text is drawn
    // white on it.
    auto* titlePanel = new QWidget;
    titlePanel->setAutoFillBackground(true);
    QPalette blue = titlePanel->palette();
    blue.setColor(QPalette::Window, QColor(0, 0, 160));
    blue.setColor(QPalette::WindowText, Qt::white);
    titlePanel->setPalette(blue);
    auto* titleLayout = new QHBoxLayout(titlePanel);
    titleLayout->setContentsMargins(2, 1, 2, 1);
    m_title = new QLabel(titleOf(0));
    m_title->setObjectName(QStringLiteral("FormTitle"));
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_title->setPalette(blue);
    titleLayout->addWidget(m_title, 1);
    m_expand = new QToolButton;
    m_expand->setObjectName(QStringLiteral("ExpandBtn"));
    m_expand->setAutoRaise(true);
    m_expand->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    m_expand->setToolTip(QStringLiteral("Раскрыть все ветви в форме ввода записи (Ctrl+E)"));
    // Enabled only once a record part has been shown; ClearInputForm disables it again.
    m_expand->setEnabled(false);
    connect(m_expand, &QToolButton::clicked, this, &TInputFormFrame::ExpandAllOnTab);
    titleLayout->addWidget(m_expand);
    layout->addWidget(titlePanel);

    m_pages = new QTabWidget;
    m_pages->setObjectName(QStringLiteral("InputPages"));
    m_pages->setTabPosition(QTabWidget::South);
    layout->addWidget(m_pages, 1);

    // The form inspector starts with the read-only colour; ShowRecordForm decides its colour for
    // each record.
    m_form = new TXMLInspector;
    m_form->setObjectName(QStringLiteral("XMLInspector1"));
    m_form->SetMiddle(32);
    m_form->setFont(QFont(QStringLiteral("DejaVu Sans"), m_form->font().pointSize()));
    m_form->SetColor(colorFromBgr(kCreamBgr));

    m_docView = new QTextEdit;
    m_docView->setObjectName(QStringLiteral("DocumentView"));
    m_serverSign = signButton("ServerSignBtn");
    m_clientSign = signButton("ClientSignBtn");

    // The description inspector is always read-only, so its rows never start a dictionary download
    // (see dictionaryFor).
    m_info = new TXMLInspector;
    m_info->setObjectName(QStringLiteral("XMLInspector2"));
    m_info->SetMiddle(32);
    m_info->SetReadOnly(true);
    auto* infoPage = new QWidget;
    auto* infoLayout = new QVBoxLayout(infoPage);
    infoLayout->setContentsMargins(0, 0, 0, 0);
    infoLayout->setSpacing(0);
    infoLayout->addWidget(m_info, 1);
    // What preparation found wrong in the record; choosing a finding opens its field for editing.
    m_findings = new QListWidget;
    m_findings->setObjectName(QStringLiteral("FindingsList"));
    m_findings->setMaximumHeight(110);
    m_findings->hide();
    // The finding's path was stored under Qt::UserRole by showFindings; nothing happens without
    // the openFinding hook.
    connect(m_findings, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (item && hooks.openFinding) hooks.openFinding(item->data(Qt::UserRole).toString());
    });
    infoLayout->addWidget(m_findings);
    auto* versionLine = new QHBoxLayout;
    // From the right edge: name 4 pixels in, its caption 4 further, the version 8 further, its caption 4.
    versionLine->setContentsMargins(4, 1, 4, 1);
    versionLine->setSpacing(0);
    const auto label = [](const QString& text, const char* name) {
        auto* l = new QLabel(text);
        if (name) l->setObjectName(QString::fromLatin1(name));
        l->hide();
        return l;
    };
    // Captions have no object names; the error pair is shown only for a non-empty error code, the
    // other four by ShowSchemaInfo.
    m_errorCaption = label(QStringLiteral("Код ошибки записи:"), nullptr);
    m_error = label({}, "ErrorCodeLabel");
    m_versionCaption = label(QStringLiteral("Версия схемы:"), nullptr);
    m_version = label({}, "SchemaVersionLabel");
    m_nameCaption = label(QStringLiteral("название схемы:"), nullptr);
    m_name = label({}, "SchemaNameLabel");
    versionLine->addWidget(m_errorCaption);
    versionLine->addSpacing(4);
    versionLine->addWidget(m_error);
    // The stretch keeps the error code at the left edge and pushes the version and name to the
    // right.
    versionLine->addStretch(1);
    versionLine->addWidget(m_versionCaption);
    versionLine->addSpacing(4);
    versionLine->addWidget(m_version);
    versionLine->addSpacing(8);
    versionLine->addWidget(m_nameCaption);
    versionLine->addSpacing(4);
    versionLine->addWidget(m_name);
    infoLayout->addLayout(versionLine);

    m_ticketView = new QTextEdit;
    m_ticketView->setObjectName(QStringLiteral("TicketView"));
    m_ticketSign = signButton("TicketSignBtn");

    const QFont mono(QStringLiteral("DejaVu Sans Mono"));
    // Both text views are read-only and monospaced, with the vertical scroll bar always shown.
    for (QTextEdit* view : {m_docView, m_ticketView}) {
        view->setReadOnly(true);
        view->setFont(mono);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    }

    m_pages->addTab(m_form, QString::fromUtf8(kPageNames[0]));
    m_pages->addTab(textPage(m_docView, {m_serverSign, m_clientSign}), QString::fromUtf8(kPageNames[1]));
    m_pages->addTab(infoPage, QString::fromUtf8(kPageNames[2]));
    m_pages->addTab(textPage(m_ticketView, {m_ticketSign}), QString::fromUtf8(kPageNames[3]));
    // The ticket page is hidden until a record with a ticket is shown (ShowRecord, ShowTicket).
    m_pages->setTabVisible(int(Page::Ticket), false);
    // Connected after the tabs are added, so the current-tab change made by inserting the first
    // tab does not reach pageChanged.
    connect(m_pages, &QTabWidget::currentChanged, this, &TInputFormFrame::pageChanged);
    // The form page is current at this point, so the frame's focus goes to the form inspector.
    updateFocusProxy();

    connect(m_serverSign, &QToolButton::clicked, this, &TInputFormFrame::serverSignClicked);
    connect(m_clientSign, &QToolButton::clicked, this, &TInputFormFrame::clientSignClicked);
    connect(m_ticketSign, &QToolButton::clicked, this, &TInputFormFrame::ticketSignClicked);

    // Each behaviour holds its inspector and must exist before wire sets its callbacks.
    m_formBehaviour = std::make_unique<FormBehaviour>(*m_form);
    m_infoBehaviour = std::make_unique<FormBehaviour>(*m_info);
    wire(*m_formBehaviour);
    wire(*m_infoBehaviour);
    // Entering an inspector enables Copy and leaving it disables Copy again; focusEntered then
    // sets the rest for the page.
    for (TXMLInspector* in : {m_form, m_info}) {
        in->OnEnter = [this](TXMLInspector&) { enable("CopyAction", true); };
        in->OnExit = [this](TXMLInspector&) { enable("CopyAction", false); };
    }

    // Only a focus move from outside the frame into it reaches focusEntered; moves between
    // controls inside the frame do not.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* from, QWidget* to) {
        const bool wasIn = from && (from == this || isAncestorOf(from));
        const bool isIn = to && (to == this || isAncestorOf(to));
        if (isIn && !wasIn) focusEntered(to);
    });
    for (QTextEdit* view : {m_docView, m_ticketView}) {
        // Copy follows whether the text view has a selection; the event filter enables Select All
        // when a view gets focus.
        connect(view, &QTextEdit::copyAvailable, this, [this](bool yes) { enable("CopyAction", yes); });
        view->installEventFilter(this);
    }

    // Single-shot 450 ms timer: ShowRecord restarts it after loading a document, and a newer
    // record stops it before it fires.
    m_signTimer.setObjectName(QStringLiteral("SignShowTimer"));
    m_signTimer.setSingleShot(true);
    m_signTimer.setInterval(450);
    connect(&m_signTimer, &QTimer::timeout, this, &TInputFormFrame::CheckSignatures);
}

TInputFormFrame::~TInputFormFrame() {
    // Stopped first, so that no signature check runs on a frame being torn down.
    m_signTimer.stop();
    // The inspectors' rows point into the record and may look up dictionaries while they go.
    bestEffort([&] { DetachRecord(); });
}

// Every edit action is switched off first, then turned on again by page: the editable form gets
// Cut, Copy, Paste and Undo, either inspector gets Copy, and a text view gets Select All, plus
// Copy only when it has a selection.
void TInputFormFrame::focusEntered(QWidget* to) {
    for (const char* action : {"CutAction", "CopyAction", "PastAction", "UndoAction", "SelectAllAction"})
        enable(action, false);
    if (ActiveTab() == Page::Form && !m_form->ReadOnly())
        for (const char* action : {"CutAction", "CopyAction", "PastAction", "UndoAction"})
            enable(action, true);
    // The control that took the focus has had its own say before the frame heard of it.
    const auto within = [to](QWidget* w) { return to == w || w->isAncestorOf(to); };
    if (within(m_form) || within(m_info)) enable("CopyAction", true);
    for (QTextEdit* view : {m_docView, m_ticketView})
        if (within(view)) {
            enable("SelectAllAction", true);
            if (view->textCursor().hasSelection()) enable("CopyAction", true);
        }
}

// Only watches the two text views; the event always goes on to the base filter, so the view still
// handles its focus.
bool TInputFormFrame::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn && (watched == m_docView || watched == m_ticketView))
        enable("SelectAllAction", true);
    return QWidget::eventFilter(watched, event);
}

void TInputFormFrame::wire(FormBehaviour& b) {
    // The description inspector gets no enableCommand or runCommand, so its behaviour cannot
    // change or run the host's commands.
    const bool info = &b.inspector() == m_info;
    // Without a balloon hook, a Yes/No question is answered No and every other balloon counts as
    // Ok.
    b.balloon = [this](const QString& text, BalloonKind kind, BalloonButtons buttons, QWidget* anchor) {
        return hooks.balloon ? hooks.balloon(text, kind, buttons, anchor)
                             : (buttons == BalloonButtons::YesNo ? BalloonResult::No : BalloonResult::Ok);
    };
    b.errorLine = [this](const QString& text) {
        if (hooks.errorLine) hooks.errorLine(text);
    };
    b.showHint = [this](const QString& text) {
        if (hooks.showHint) hooks.showHint(text);
    };
    if (!info) {
        b.enableCommand = [this](const QString& action, bool enabled) {
            if (hooks.enableCommand) hooks.enableCommand(action, enabled);
        };
        b.runCommand = [this](const QString& action) {
            if (hooks.runCommand) hooks.runCommand(action);
        };
    }
    // The inspector's read-only flag is read at each ask, so a form switched to editing starts
    // dictionary downloads from then on.
    b.dictionary = [this, &b](const QString& name) { return dictionaryFor(name, b.inspector().ReadOnly()); };
    b.haveDictionaries = [this] { return m_haveRegistry; };
}

// A balloon with an Ok button only; without the hook it simply reports Ok.
BalloonResult TInputFormFrame::balloon(const QString& text, BalloonKind kind, QWidget* anchor) {
    return hooks.balloon ? hooks.balloon(text, kind, BalloonButtons::Ok, anchor) : BalloonResult::Ok;
}

// Action names are plain Latin-1 object names, passed to the host's enableCommand hook; nothing
// happens without it.
void TInputFormFrame::enable(const char* action, bool enabled) {
    if (hooks.enableCommand) hooks.enableCommand(QString::fromLatin1(action), enabled);
}

// ---------------------------------------------------------------------------------------------------
void TInputFormFrame::ShowRecord() {
    // The running check and the loaded document belong to the record shown before; they are
    // dropped before the new one is located.
    StopSignatureCheck();
    m_documents.FreeDocument();
    if (!hooks.locateRecord || !hooks.locateRecord())
        throw EQrtError(QStringLiteral("Не удалось найти выбранную запись в таблице"));
    m_pages->tabBar()->setEnabled(true);
    // The ticket tab follows the record; when the shown page is the ticket and the record has
    // none, the form page takes its place.
    SetTicketTabVisible(m_table.hasTicket());
    switch (ActiveTab()) {
    case Page::Form:
    case Page::Description: {
        const QByteArray xml = m_table.xmlData();
        // Empty XML is an error only together with a non-positive id; a record with a positive id
        // and empty XML goes on to the loader.
        if (xml.isEmpty() && m_table.currentId() <= 0)
            throw EQrtError(QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
        // The inspectors' rows point into the record the module holds; they are dropped before
        // LoadRecordXml replaces that document.
        DetachRecord();
        const QString name = m_table.schemaName();
        const QString version = m_table.schemaVersion();
        withQuietErrors(false, [&] {
            must(
                [&] {
                    return m_recordXml.withQuietErrors(false, [&] {
                        return m_recordXml.LoadRecordXml(xml, m_table.schemaRoot(), version, name);
                    });
                },
                QStringLiteral("Ошибка при загрузке XML данных из таблицы"), Cause::Told);
            TXMLNode* record = m_recordXml.Document();
            const TXMLNode* schema = m_recordXml.SchemaDocument();
            ShowRecordInfo(record, schema);
            ShowSchemaInfo(m_recordXml.cachedSchemaName(), m_recordXml.cachedSchemaVersion(),
                           m_table.errorCodeText());
            // A record is always shown read-only here; editing opens it through ShowRecordForm
            // with readOnly false.
            ShowRecordForm(record, schema, true);
        });
        showFindings();
        break;
    }
    case Page::Document: {
        const int s = m_table.stateIndex();
        // Chooses the text shown when there is no document: states In to Fault should have one
        // (repeat the session), others have none yet.
        const bool expected = s >= int(RecordState::In) && s <= int(RecordState::Fault);
        const QByteArray bytes = m_table.textDocument();
        withQuietErrors(false, [&] { ShowDocument(bytes, expected); });
        // Only a non-empty document is handed to the documents module and checked for signatures
        // after the timer's delay.
        if (!bytes.isEmpty()) {
            m_documents.LoadDocument(bytes);
            m_signTimer.start();
        }
        break;
    }
    case Page::Ticket: {
        const QByteArray bytes = m_table.ticket();
        withQuietErrors(false, [&] { ShowTicket(bytes); });
        if (!bytes.isEmpty()) {
            m_documents.LoadDocument(bytes);
            m_signTimer.start();
        }
        break;
    }
    }
}

void TInputFormFrame::clearForm() {
    // `loading` is raised so the behaviour ignores the rows going away; the previous value is put
    // back, so a call inside another muted operation keeps it raised.
    const bool was = std::exchange(m_formBehaviour->loading, true);
    m_form->SetNode(nullptr);
    // A schema freed and reloaded at the same address must not find the views of the old one.
    m_form->SetSchema(nullptr);
    // The behaviour's own state is reset only after the inspector no longer holds the old node and
    // schema.
    m_formBehaviour->reset();
    m_formBehaviour->loading = was;
}

// Clears the form, finds the VisualPart declaration within the record's own template and the
// VisualPart element, and loads both into the form; a missing one raises the non-conforming
// message.
bool TInputFormFrame::ShowRecordForm(TXMLNode* record, const TXMLNode* schemaRoot, bool readOnly) {
    return quietly(false, [&] {
        clearForm();
        m_pages->tabBar()->setEnabled(true);
        const TXMLNode* decl =
            record && schemaRoot ? partDeclaration(*schemaRoot, record->Name(), QStringLiteral("VisualPart"))
                                 : nullptr;
        TXMLNode* part = record ? record->FindDeep(u"VisualPart", {}, {}) : nullptr;
        if (!decl || !part) qv::raise(notConforming());
        {
            // Puts `loading` back on every way out of the block, including an exception from
            // SetSchema or SetNode.
            struct Loading {
                FormBehaviour& b;
                bool was;
                ~Loading() { b.loading = was; }
            } loading{*m_formBehaviour, std::exchange(m_formBehaviour->loading, true)};
            // Read-only first: the rows ask for dictionaries by it while they are built.
            m_form->SetReadOnly(readOnly);
            m_form->SetSchema(decl);
            m_form->SetNode(part);
            if (readOnly) {
                m_form->SetColor(colorFromBgr(kCreamBgr));
            } else {
                // Opening for editing also brings the form page to front and expands every branch,
                // then shows the white background.
                SelectTab(Page::Form);
                m_form->ExpandAll(0);
                m_form->SetColor(colorFromBgr(kWhiteBgr));
            }
        }
        // Reached only when nothing was raised, so a failed form leaves the expand button as
        // ClearInputForm left it.
        m_expand->setEnabled(true);
        return true;
    });
}

bool TInputFormFrame::ShowRecordInfo(TXMLNode* record, const TXMLNode* schemaRoot) {
    return quietly(false, [&] {
        const bool was = std::exchange(m_infoBehaviour->loading, true);
        // `loading` stays raised until the end of the lambda, also when something in it throws.
        struct Restore {
            FormBehaviour& b;
            bool was;
            ~Restore() { b.loading = was; }
        } restore{*m_infoBehaviour, was};
        m_info->SetNode(nullptr);
        m_info->SetSchema(nullptr);
        m_infoBehaviour->reset();
        m_pages->tabBar()->setEnabled(true);
        const TXMLNode* decl =
            record && schemaRoot ? partDeclaration(*schemaRoot, record->Name(), QStringLiteral("RecordInfo"))
                                 : nullptr;
        TXMLNode* part = record ? record->FindDeep(u"RecordInfo", {}, {}) : nullptr;
        // A record or schema without RecordInfo is not an error: the description page simply stays
        // empty.
        if (decl && part) {
            m_info->SetSchema(decl);
            m_info->SetNode(part);
        }
        m_expand->setEnabled(true);
        return true;
    });
}

// Name and version with their captions are always shown; the error caption and code only for a
// non-empty code.
void TInputFormFrame::ShowSchemaInfo(const QString& name, const QString& version, const QString& errorCode) {
    m_name->setText(name);
    m_version->setText(version);
    m_error->setText(errorCode);
    for (QLabel* l : {m_nameCaption, m_name, m_versionCaption, m_version})
        l->show();
    m_errorCaption->setVisible(!errorCode.isEmpty());
    m_error->setVisible(!errorCode.isEmpty());
}

bool TInputFormFrame::ShowDocument(const QByteArray& text, bool expected) {
    return quietly(false, [&] {
        // `expected` chooses between "document missing, repeat the session" and "not yet formed
        // for records of this category".
        showText(m_docView, text,
                 expected
                     ? QStringLiteral("Текстовый документ отсутствует.\r\nПовторите сеанс связи.")
                     : QStringLiteral("У записей этой категории Текстовый документ ещё не сформирован.\r\n"
                                      "Он будет получен после отправки записи в БКИ."));
        return true;
    });
}

bool TInputFormFrame::ShowTicket(const QByteArray& text) {
    return quietly(false, [&] {
        showText(m_ticketView, text, QStringLiteral("Квитанция БКИ отсутствует.\r\nПовторите сеанс связи."));
        // Showing a ticket makes its tab visible even when the text is empty and the view shows
        // the missing-ticket text.
        SetTicketTabVisible(true);
        return true;
    });
}

void TInputFormFrame::SetTicketTabVisible(bool visible) {
    // Hiding the shown ticket page switches pages, and a page switch shows the record anew.
    const QSignalBlocker block(m_pages);
    if (!visible && ActiveTab() == Page::Ticket) {
        m_pages->setCurrentIndex(int(Page::Form));
        m_shownPage = int(Page::Form);
        updateFocusProxy();
        m_title->setText(titleOf(m_shownPage));
        m_expand->setVisible(true);
    }
    m_pages->setTabVisible(int(Page::Ticket), visible);
}

void TInputFormFrame::SetSignatureStates(int server, int client) {
    // Values outside 0..4 for the server or 0..3 for the client leave that button's state and text
    // unchanged; both buttons are shown either way.
    if (server >= 0 && server <= 4) {
        static const char* const captions[] = {"Нет подписи БКИ", "Стоит подпись БКИ", "Подпись не проверена",
                                               "Подпись БКИ неверна!", "Проверка отключена"};
        m_serverState = server;
        m_serverSign->setText(QString::fromUtf8(captions[server]));
        m_serverSign->setIcon(stateIcon(style(), server, false));
        m_serverSign->setToolTip(
            server == 4
                ? QStringLiteral("ВНИМАНИЕ! Проверка подписи сервера на документе не была произведена!")
                : buttonHint());
    }
    if (client >= 0 && client <= 3) {
        static const char* const captions[] = {"Подписать (F11)", "Стоит наша подпись",
                                               "Подпись не проверена", "Наша подпись неверна!"};
        m_clientState = client;
        m_clientSign->setText(QString::fromUtf8(captions[client]));
        m_clientSign->setIcon(stateIcon(style(), client, true));
        m_clientSign->setToolTip(
            client == 0
                ? QStringLiteral("Нажмите на кнопку, чтобы подписать документ нашей цифровой подписью")
                : buttonHint());
    }
    m_serverSign->show();
    m_clientSign->show();
}

void TInputFormFrame::SetTicketSignatureState(int ticket) {
    // Same captions and range as the server button; a value outside 0..4 leaves the state
    // unchanged but the button is still shown.
    if (ticket >= 0 && ticket <= 4) {
        static const char* const captions[] = {"Нет подписи БКИ", "Стоит подпись БКИ", "Подпись не проверена",
                                               "Подпись БКИ неверна!", "Проверка отключена"};
        m_ticketState = ticket;
        m_ticketSign->setText(QString::fromUtf8(captions[ticket]));
        m_ticketSign->setIcon(stateIcon(style(), ticket, false));
        m_ticketSign->setToolTip(
            ticket == 4
                ? QStringLiteral("ВНИМАНИЕ! Проверка подписи сервера на документе не была произведена!")
                : buttonHint());
    }
    m_ticketSign->show();
}

namespace {
// Added to the balloon of each signed state; the certificate is then shown through the
// showCertificate hook.
const QString kCertificateNote =
    QStringLiteral("\r\nНажмите OK для просмотра сертификата цифровой подписи "
                   "средствами\r\nоперационной системы (для Windows XP и следующих "
                   "версий)");
const QString kCheckDisabled = QStringLiteral(
    "ВНИМАНИЕ! Проверка цифровой подписи БКИ на документе отключена!!!\r\nЧтобы включить проверку цифровой "
    "подписи БКИ необходимо\r\nотредактировать файл конфигурации.");
} // namespace

// Explains the state last set by SetSignatureStates in a balloon at the button; only state 1 also
// opens the bureau's certificate (showCertificate(true)).
void TInputFormFrame::serverSignClicked() {
    switch (m_serverState) {
    case 0:
        balloon(
            QStringLiteral("Документ ещё не подписан в БКИ.\r\nЗапись нужно подготовить к отправке, тогда во "
                           "время следующего сеанса связи\r\n") +
                QStringLiteral("она будет отправлена в ") + QStringLiteral("БКИ") +
                QStringLiteral(", затем запись будет обработана на сервере, и в\r\nпоследующих сеансах "
                               "связи будет получен текстовый документ с подписью ") +
                QStringLiteral("БКИ"),
            BalloonKind::Information, m_serverSign);
        break;
    case 1:
        balloon(QStringLiteral("Документ подписан в БКИ.") + kCertificateNote, BalloonKind::Information,
                m_serverSign);
        if (hooks.showCertificate) hooks.showCertificate(true);
        break;
    case 2:
        balloon(QStringLiteral("Невозможно проверить цифровую подпись БКИ на документе. В нашей системе не "
                               "найден\r\nобразец сертификата цифровой подписи БКИ. Рекомендуется "
                               "переустановить программу"),
                BalloonKind::Error, m_serverSign);
        break;
    case 3:
        balloon(
            QStringLiteral("Подпись БКИ на документе неверна! Либо документ в нашей базе данных был "
                           "изменён\r\nв обход программы, либо образец сертификата цифровой подписи БКИ в "
                           "нашей системе\r\nбыл подменен"),
            BalloonKind::Error, m_serverSign);
        break;
    case 4:
        balloon(kCheckDisabled, BalloonKind::Error, m_serverSign);
        break;
    default:
        break;
    }
}

// State 0 runs the host's SignDocAction instead of explaining; state 1 shows our own certificate
// (showCertificate(false)). State 2 is shown as information, not as an error.
void TInputFormFrame::clientSignClicked() {
    switch (m_clientState) {
    case 0:
        if (hooks.runCommand) hooks.runCommand(QStringLiteral("SignDocAction"));
        break;
    case 1:
        balloon(QStringLiteral("Документ подписан нашей подписью.") + kCertificateNote,
                BalloonKind::Information, m_clientSign);
        if (hooks.showCertificate) hooks.showCertificate(false);
        break;
    case 2:
        balloon(QStringLiteral("Невозможно проверить нашу цифровую подпись на документе. В нашей системе не "
                               "найден\r\nобразец сертификата цифровой подписи, которым был подписан "
                               "документ.\r\nВероятно, документ был подписан на другом компьютере, или "
                               "сертификат был удалён"),
                BalloonKind::Information, m_clientSign);
        break;
    case 3:
        balloon(
            QStringLiteral("Наша подпись на документе неверна! Либо документ в нашей базе данных был "
                           "изменён\r\nв обход программы, либо образец сертификата нашей цифровой подписи в "
                           "нашей системе\r\nбыл подменен"),
            BalloonKind::Error, m_clientSign);
        break;
    default:
        break;
    }
}

// The ticket's states mirror the server button's, with the explanations written about the ticket.
void TInputFormFrame::ticketSignClicked() {
    switch (m_ticketState) {
    case 0:
        balloon(QStringLiteral("Квитанция БКИ ещё не получена.\r\nНеобходимо повторить сеанс связи."),
                BalloonKind::Information, m_ticketSign);
        break;
    case 1:
        balloon(QStringLiteral("Квитанция БКИ подписана цифровой подписью БКИ.") + kCertificateNote,
                BalloonKind::Information, m_ticketSign);
        if (hooks.showCertificate) hooks.showCertificate(true);
        break;
    case 2:
        balloon(
            QStringLiteral("Невозможно проверить цифровую подпись БКИ на квитанции БКИ. В нашей системе не "
                           "найден\r\nобразец сертификата цифровой подписи БКИ. Рекомендуется "
                           "переустановить программу"),
            BalloonKind::Error, m_ticketSign);
        break;
    case 3:
        balloon(
            QStringLiteral("Подпись БКИ на квитанции БКИ неверна! Либо квитанция БКИ в нашей базе данных "
                           "была изменёна\r\nв обход программы, либо образец сертификата цифровой подписи "
                           "БКИ в нашей системе\r\nбыл подменен"),
            BalloonKind::Error, m_ticketSign);
        break;
    case 4:
        balloon(kCheckDisabled, BalloonKind::Error, m_ticketSign);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------
void TInputFormFrame::ClearInputForm() {
    // Run first, so that a shown ticket page gives way to the form page before the tab bar is
    // disabled.
    SetTicketTabVisible(false);
    for (const char* action : {"CutAction", "CopyAction", "PastAction", "UndoAction", "AddElementAction",
                               "RemoveElementAction", "SelectAllAction"})
        enable(action, false);
    // With the tab bar disabled, pages cannot be switched until ShowRecord enables it again for a
    // record.
    m_pages->tabBar()->setEnabled(false);
    clearForm();
    m_form->SetColor(colorFromBgr(kCreamBgr));
    {
        const bool was = std::exchange(m_infoBehaviour->loading, true);
        m_info->SetNode(nullptr);
        m_info->SetSchema(nullptr);
        m_infoBehaviour->loading = was;
    }
    m_docView->clear();
    m_ticketView->clear();
    m_expand->setEnabled(false);
    // Hides the sign buttons and all schema labels; they come back only through SetSignatureStates
    // and ShowSchemaInfo.
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_serverSign, m_clientSign, m_ticketSign, m_errorCaption, m_error,
                                         m_versionCaption, m_version, m_nameCaption, m_name})
        w->hide();
}

void TInputFormFrame::showFindings() {
    // Cleared and hidden first, so a record without findings shows none of the record before.
    m_findings->clear();
    m_findings->hide();
    // Only a record that preparation refused for its fields has findings to show.
    if (m_table.stateIndex() != int(RecordState::Draft) ||
        m_table.errorCodeText() != QString::number(int(RecordError::PrepareChecks)))
        return;
    TXMLNode* record = m_recordXml.Document();
    const TXMLNode* schemaRoot = m_recordXml.SchemaDocument();
    TXMLNode* part = record ? record->Children().FindChild(u"VisualPart") : nullptr;
    if (!part || !schemaRoot || !m_recordXml.Template()) return;
    QList<FieldProblem> problems;
    // A check that throws yields an empty list, and the findings list stays hidden.
    bestEffort([&] {
        const XSDSchema schema(*schemaRoot);
        problems = CheckRecordFields(schema, m_recordXml.Template(), *part);
    });
    for (const FieldProblem& p : std::as_const(problems)) {
        // The caption is shown when the field has one, else its path; the path is kept in
        // Qt::UserRole for openFinding and as the tooltip.
        auto* item = new QListWidgetItem(
            (p.caption.isEmpty() ? p.path : p.caption) + QStringLiteral(": ") + p.message, m_findings);
        item->setData(Qt::UserRole, p.path);
        item->setToolTip(p.path);
    }
    m_findings->setVisible(m_findings->count() > 0);
}

// Besides clearing the form, forgets every registered and replaced dictionary and the lists asked
// for, so each list may be asked once again.
void TInputFormFrame::Reset() {
    ClearInputForm();
    m_dictionaries.clear();
    m_replacedDictionaries.clear();
    m_askedLists.clear();
    m_haveRegistry = false;
}

TInputFormFrame::Page TInputFormFrame::ActiveTab() const {
    // A hidden ticket tab keeps its index, so the Page values stay valid whichever tabs are
    // visible.
    return static_cast<Page>(m_pages->currentIndex());
}

void TInputFormFrame::SelectTab(Page page) {
    m_pages->setCurrentIndex(int(page));
}

// The control of the shown page takes the focus given to the frame.
void TInputFormFrame::updateFocusProxy() {
    switch (ActiveTab()) {
    case Page::Form:
        setFocusProxy(m_form);
        break;
    case Page::Description:
        setFocusProxy(m_info);
        break;
    case Page::Document:
        setFocusProxy(m_docView);
        break;
    case Page::Ticket:
        setFocusProxy(m_ticketView);
        break;
    }
}

void TInputFormFrame::pageChanged(int index) {
    // The same page again (such as the index put back below) does nothing.
    if (index == m_shownPage) return;
    // The host may refuse the switch; the previous page is put back with signals blocked, so that
    // this handler is not entered again.
    if (hooks.allowPageSwitch && !hooks.allowPageSwitch()) {
        const QSignalBlocker block(m_pages);
        m_pages->setCurrentIndex(m_shownPage);
        return;
    }
    m_shownPage = index;
    updateFocusProxy();
    m_title->setText(titleOf(index));
    // Only the two inspector pages have branches to expand.
    m_expand->setVisible(index == int(Page::Form) || index == int(Page::Description));
    // Every page is shown anew except the form while it is being edited, so a switch back to the
    // editable form keeps its rows and text as they are.
    if ((index != int(Page::Form) || m_form->ReadOnly()) && hooks.refreshRecordView)
        hooks.refreshRecordView();
}

void TInputFormFrame::ExpandAllOnTab() {
    // Text pages have nothing to expand.
    TXMLInspector* in = ActiveTab() == Page::Form          ? m_form
                        : ActiveTab() == Page::Description ? m_info
                                                           : nullptr;
    if (!in) return;
    FormBehaviour& b = in == m_form ? *m_formBehaviour : *m_infoBehaviour;
    // The expansion is muted, so the behaviour ignores the rows it creates.
    const bool was = std::exchange(b.loading, true);
    in->ExpandAll(0);
    b.loading = was;
}

bool TInputFormFrame::CommitEdit() {
    return m_form->Commit(true);
}

void TInputFormFrame::DetachRecord() {
    clearForm();
    const bool was = std::exchange(m_infoBehaviour->loading, true);
    m_info->SetNode(nullptr);
    m_info->SetSchema(nullptr);
    m_infoBehaviour->loading = was;
}

bool TInputFormFrame::readOnly() const {
    return m_form->ReadOnly();
}

// ---------------------------------------------------------------------------------------------------
TXMLNode* TInputFormFrame::CurrentNode() const {
    // Null when the form has no current row or the row is not a schema row; the three methods
    // below follow the same rule.
    TXSDSchemaEditor* x = schemaRow(m_form->CurrentEditor());
    return x ? x->Node() : nullptr;
}

const TXMLNode* TInputFormFrame::CurrentDeclaration() const {
    TXSDSchemaEditor* x = schemaRow(m_form->CurrentEditor());
    return x ? x->Declaration() : nullptr;
}

const TXMLNode* TInputFormFrame::CurrentReferencingDeclaration() const {
    TXSDSchemaEditor* x = schemaRow(m_form->CurrentEditor());
    return x ? x->ReferencingDeclaration() : nullptr;
}

QString TInputFormFrame::CurrentElementCaption() const {
    TXSDSchemaEditor* x = schemaRow(m_form->CurrentEditor());
    return x ? x->Info().documentation : QString();
}

void TInputFormFrame::AfterElementAdded(TXMLNode* added) {
    // The current row is taken as the group the element was added to; with no current row nothing
    // is done.
    const int current = m_form->Current();
    if (current < 0) return;
    FormBehaviour& b = *m_formBehaviour;
    const bool was = std::exchange(b.loading, true);
    // Rebuild the group's children so that the new element has a row.
    if (m_form->RowExpanded(current)) m_form->Toggle();
    m_form->Toggle();
    int found = -1;
    // Only rows of the group's subtree are searched, that is rows after it with a deeper level;
    // attribute rows are skipped, so the match is the element's own row.
    for (int row = current + 1; row < m_form->RowCount() && m_form->RowLevel(row) > m_form->RowLevel(current);
         ++row) {
        TXSDSchemaEditor* x = schemaRow(m_form->Row(row));
        if (x && !x->IsAttributeRow() && x->Node() == added) {
            found = row;
            break;
        }
    }
    // No row for the new element: the form keeps its rows and current row, and `loading` is put
    // back.
    if (found < 0) {
        b.loading = was;
        return;
    }
    if (m_form->RowExpandable(found)) {
        if (m_form->RowExpanded(found)) {
            m_form->SetCurrent(found);
            m_form->Toggle(); // collapsed, so that expand-all expands it to the leaves
        }
        // The new group is expanded down to its leaves; the current row is then set just above it
        // while still muted.
        m_form->ExpandAll(found);
        m_form->SetCurrent(found - 1);
    }
    b.loading = was;
    // With `loading` back, this is a real move (from the group or from found-1), so the
    // behaviour's selection handler hears it; for example found 7 moves from 6 to 7.
    m_form->SetCurrent(found);
}

void TInputFormFrame::AfterElementRemoved() {
    const int current = m_form->Current();
    if (current < 0) return;
    const int level = m_form->RowLevel(current);
    // Walks up to the nearest row with a lower level, the removed element's group; row 0 ends the
    // walk. Example: current row 9 at level 2, rows 8 and 7 at levels 2 and 3, row 6 at level 1,
    // so row 6 is chosen.
    int row = current - 1;
    while (row > 0 && m_form->RowLevel(row) >= level)
        --row;
    row = std::max(0, row);
    const bool was = std::exchange(m_formBehaviour->loading, true);
    m_form->SetCurrent(row);
    // The group is collapsed so that its rows no longer include the removed element.
    if (m_form->RowExpanded(row)) m_form->Toggle();
    m_formBehaviour->loading = was;
    settleSelection();
}

void TInputFormFrame::settleSelection() {
    // The rows were moved muted: the selection handler sees where they ended.
    if (TXMLPropEditor* e = m_form->CurrentEditor(); e && !m_formBehaviour->loading)
        m_formBehaviour->selectNode(*e);
}

void TInputFormFrame::AfterElementRemovedRebuild() {
    // Rebuilds the current group's rows by collapsing and expanding it, muted; unlike
    // AfterElementRemoved it moves no row and settles no selection.
    const int current = m_form->Current();
    if (current < 0) return;
    const bool was = std::exchange(m_formBehaviour->loading, true);
    if (m_form->RowExpanded(current)) m_form->Toggle();
    m_form->Toggle();
    m_formBehaviour->loading = was;
}

bool TInputFormFrame::SelectField(const QString& fieldPath) {
    // `top` is the node the form shows; without it, or with an empty path, nothing can be
    // selected.
    TXMLNode* top = m_form->Data();
    if (!top || fieldPath.isEmpty()) return false;
    // The path runs from below the record's top element; the form shows the part under its first step.
    // A step may count its occurrence among the siblings of its name from 1 ("Credit[2]").
    QStringList steps = fieldPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A first step equal to the top element's name is dropped, so the path may start at it or
    // below it.
    if (!steps.isEmpty() && steps.front() == top->Name()) steps.removeFirst();
    TXMLNode* target = top;
    for (const QString& step : std::as_const(steps)) {
        QString name = step;
        int occurrence = 1;
        // `bracket > 0` keeps a step starting with "[" as a plain name. Example: "Credit[2]" gives
        // name "Credit" and occurrence 2; "Credit[x]" or "Credit[0]" fails the whole path.
        if (const qsizetype bracket = step.indexOf(QLatin1Char('[')); bracket > 0 && step.endsWith(u']')) {
            name = step.left(bracket);
            bool ok = false;
            occurrence = step.mid(bracket + 1, step.size() - bracket - 2).toInt(&ok);
            if (!ok || occurrence < 1) return false;
        }
        TXMLNode* next = nullptr;
        for (const auto& child : target->Children())
            if (child->IsElement() && child->Name() == name && --occurrence == 0) {
                next = child.get();
                break;
            }
        if (!next) return false;
        target = next;
    }
    // The chain of elements from the form's top element down to the target.
    std::vector<TXMLNode*> chain;
    // Built from the target upward, excluding `top`; a path that names `top` itself leaves the
    // chain empty, no row is found and false is returned.
    for (TXMLNode* n = target; n && n != top; n = n->Parent())
        chain.insert(chain.begin(), n);
    const bool was = std::exchange(m_formBehaviour->loading, true);
    int row = -1;
    int from = 0;
    int end = m_form->RowCount();
    int level = 0;
    // Each level searches only the rows of the previous match's subtree, `from` to `end`, at that
    // level; collapsed groups on the way are expanded, and the target itself is not.
    for (TXMLNode* wanted : chain) {
        row = -1;
        for (int r = from; r < end; ++r) {
            if (m_form->RowLevel(r) != level) continue;
            TXSDSchemaEditor* x = schemaRow(m_form->Row(r));
            if (x && !x->IsAttributeRow() && x->Node() == wanted) {
                row = r;
                break;
            }
        }
        if (row < 0) break;
        if (wanted == chain.back()) break;
        if (!m_form->RowExpanded(row)) {
            m_form->SetCurrent(row);
            m_form->Toggle();
        }
        // After a possible expansion, `end` grows past every deeper row under the match, so the
        // next search stays in its subtree.
        from = row + 1;
        end = row + 1;
        while (end < m_form->RowCount() && m_form->RowLevel(end) > level)
            ++end;
        ++level;
    }
    if (row >= 0) m_form->SetCurrent(row);
    m_formBehaviour->loading = was;
    // False when a step had no row, or when the form did not accept the new current row; groups
    // expanded on the way stay expanded.
    if (row < 0 || m_form->Current() != row) return false;
    settleSelection();
    return true;
}

void TInputFormFrame::RegisterDictionary(const QString& name, std::shared_ptr<TXMLDictionary> dictionary) {
    // Keys are lower-cased here and in Dictionary, so names match without regard to case.
    std::shared_ptr<TXMLDictionary> old =
        std::exchange(m_dictionaries[name.toLower()], std::move(dictionary));
    // Any registration counts as having a registry, which lets read-only inspectors ask for
    // dictionaries too.
    m_haveRegistry = true;
    if (!old) return;
    // A rebuild asked from inside a handler waits for it to return: the old one lives until the next reset.
    m_replacedDictionaries.push_back(old);
    // Rows of the shown record may point into the replaced dictionary: they are built anew before it goes.
    for (TXMLInspector* in : {m_form, m_info})
        if (in->Data()) in->Rebuild();
}

TXMLDictionary* TInputFormFrame::Dictionary(const QString& name) const {
    const auto it = m_dictionaries.find(name.toLower());
    return it == m_dictionaries.end() ? nullptr : it->second.get();
}

TXMLDictionary* TInputFormFrame::dictionaryFor(const QString& name, bool readOnlyInspector) {
    // A read-only inspector gets nothing before the first registration, and never starts a
    // download.
    if (!m_haveRegistry && readOnlyInspector) return nullptr;
    // Another list than the free certificates is asked for once: a list the bureau does not serve would
    // otherwise open a session at every build of the rows.
    const bool freeCerts = name == QLatin1String("FreeCertDict");
    // A download starts only for an editable inspector, with the hook set, no download of that
    // name pending, and a list not asked for before (checked without regard to case); the free
    // certificates list may be asked every time.
    if (!Dictionary(name) && !readOnlyInspector && hooks.loadDictionary && !m_pendingLoads.contains(name) &&
        (freeCerts || !m_askedLists.contains(name, Qt::CaseInsensitive))) {
        // Rows are being built: the download (a session with its own window) runs after that, and the
        // rows are built again with the list.
        m_pendingLoads.insert(name);
        if (!freeCerts) m_askedLists.append(name);
        // The queued call runs after the current row build returns; `this` as context drops the
        // call if the frame is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, name] {
                // A failed download is reported on the error line and does not reach the event
                // loop.
                try {
                    hooks.loadDictionary(name);
                } catch (const std::exception& e) {
                    if (hooks.errorLine)
                        hooks.errorLine(
                            errorText(e) +
                            QStringLiteral(" - Не удалось загрузить список значений для данного поля"));
                }
                // Cleared whatever happened, so a later ask may try again when the list's rules
                // allow it.
                m_pendingLoads.remove(name);
                // Only the form is rebuilt, and only when the list did arrive and a record is
                // shown.
                if (Dictionary(name) && m_form->Data()) {
                    m_form->Rebuild();
                    // The form was just opened for editing: it opens expanded.
                    if (!m_form->ReadOnly()) m_form->ExpandAll(0);
                }
            },
            Qt::QueuedConnection);
    }
    // Null on the first ask of a list being downloaded; the rows built now have no list until the
    // rebuild.
    return Dictionary(name);
}

// ---------------------------------------------------------------------------------------------------
std::unique_ptr<QPrinter> TInputFormFrame::defaultPrinter() {
    // The system's default printer when there is one, at high resolution.
    const QPrinterInfo info = QPrinterInfo::defaultPrinter();
    if (!info.isNull()) return std::make_unique<QPrinter>(info, QPrinter::HighResolution);
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    // Without a printer, a PDF in the temp directory; the name carries the time to the
    // millisecond, so successive prints do not overwrite one another.
    printer->setOutputFormat(QPrinter::PdfFormat);
    const QString file =
        QDir(QDir::tempPath())
            .filePath(QStringLiteral("quorvel-%1.pdf")
                          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))));
    printer->setOutputFileName(file);
    if (hooks.infoLine)
        hooks.infoLine(QStringLiteral("Принтер не найден, документ сохранён в файл ") +
                       QDir::toNativeSeparators(file));
    return printer;
}

void TInputFormFrame::PrintShown(const QString& title) {
    // The ticket view on the ticket page; on any other page, the form pages included, the document
    // view is printed.
    QTextEdit* view = ActiveTab() == Page::Ticket ? m_ticketView : m_docView;
    // The host's printer factory wins over the default printer or PDF file.
    std::unique_ptr<QPrinter> printer = hooks.makePrinter ? hooks.makePrinter() : defaultPrinter();
    if (view->document()->isEmpty()) qv::raise(QStringLiteral("Нет документа для печати"));
    if (!printer || !printer->isValid()) qv::raise(QStringLiteral("Не удалось начать печать документа"));
    printer->setDocName(title);
    view->document()->print(printer.get());
    // The print call tells nothing itself: a job that failed or made no file is a failure, not a success.
    const bool toFile = printer->outputFormat() == QPrinter::PdfFormat;
    // Example: a PDF job that left a file of 0 bytes raises the same error as a printer in the
    // Error or Aborted state.
    if (printer->printerState() == QPrinter::Error || printer->printerState() == QPrinter::Aborted ||
        (toFile && QFileInfo(printer->outputFileName()).size() <= 0))
        qv::raise(QStringLiteral("Документ не был напечатан"));
}

// ---------------------------------------------------------------------------------------------------
void TInputFormFrame::CheckSignatures() {
    // Also stopped when called directly, so that a pending timeout does not check again.
    m_signTimer.stop();
    try {
        // The record is located again because the check runs some time after ShowRecord; if it
        // cannot be found, the check ends without a message.
        if (!hooks.locateRecord || !hooks.locateRecord()) return;
        const bool ticket = ActiveTab() == Page::Ticket;
        // Analyses the document of the page in front; a failed analysis raises the page's own
        // error text.
        if (!m_documents.Analyse((ticket ? m_ticketView : m_docView)->document()))
            throw EQrtError(ticket ? QStringLiteral("Ошибка при обработке квитанции БКИ")
                                   : QStringLiteral("Ошибка при обработке текстового документа"));
        // A ticket sets only the ticket button; a document sets both the server and the client
        // button.
        if (ticket)
            SetTicketSignatureState(m_documents.BureauStatus());
        else
            SetSignatureStates(m_documents.BureauStatus(), m_documents.ClientStatus());
    } catch (const std::exception& e) {
        // Any failure is passed out as a signal with its text instead of escaping the timer's
        // slot.
        Q_EMIT signatureCheckFailed(errorText(e));
    }
}

void TInputFormFrame::StopSignatureCheck() {
    // Stops a check that has not fired yet.
    m_signTimer.stop();
    // A colouring that lets the event loop run is what may have brought us here: it ends at its next check.
    m_documents.StopColouring();
}

} // namespace qv
