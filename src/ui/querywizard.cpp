#include "ui/querywizard.h"

#include "schema/schemaeditor.h"
#include "schema/schemarepository.h"
#include "ui/formbehaviour.h"
#include "ui/xmlinspector.h"
#include "vocabulary/vocabulary.h"
#include "xml/xmlnode.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace qv {

namespace {

const QString kNoTemplate = QStringLiteral("Отсутствует шаблон для полей ввода (схема XML)");

// The schema document of a name and version from the repository, parsed.
std::unique_ptr<TXMLNode> readSchema(TSchemaRepository& schemas, const QString& name,
                                     const QString& version) {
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

const TXMLNode* templateOf(const TXMLNode& schema, const QString& name) {
    return schema.Children().FindNamedWithAttr(schema.SchemaPrefix() + QLatin1String("element"), u"name",
                                               name);
}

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
    connect(clear, &QPushButton::clicked, this, [this] {
        if (StartQuery(m_schemaName, m_version, m_template)) ExpandQuery();
    });
}

TQueryFrame::~TQueryFrame() {
    m_inspector->SetNode(nullptr);
}

bool TQueryFrame::StartQuery(const QString& schemaName, const QString& version, const QString& templateName) {
    return quietly(false, [&] {
        m_inspector->SetNode(nullptr);
        m_record.reset();
        if (!m_schemaDoc || schemaName != m_schemaName || version != m_version) {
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
        const TXMLNode* vpDecl =
            templ->FindDeep(m_schemaDoc->SchemaPrefix() + QLatin1String("element"), u"name", u"VisualPart");
        TXMLNode* vp = record->Children().FindChild(u"VisualPart");
        if (!vpDecl || !vp) qv::raise(kNoTemplate);
        m_record = std::move(record);
        m_template = templateName;
        m_behaviour->reset();
        m_inspector->SetSchema(vpDecl);
        m_inspector->SetNode(vp);
        return true;
    });
}

QByteArray TQueryFrame::QueryText() const {
    return m_record ? StoredDocumentBytes(*m_record) : QByteArray();
}

void TQueryFrame::ExpandQuery() {
    const bool was = std::exchange(m_behaviour->loading, true);
    m_inspector->ExpandAll(0);
    m_behaviour->loading = was;
}

bool TQueryFrame::Commit() {
    return m_inspector->Commit(true);
}

void TQueryFrame::ClearQuery() {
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
        auto* x = dynamic_cast<TXSDSchemaEditor*>(&prop);
        if (!x || x->Node()->Name() != QLatin1String("LoadRecord")) canChange = false;
    };
}

TQueryResultFrame::~TQueryResultFrame() {
    m_inspector->SetNode(nullptr);
}

bool TQueryResultFrame::ShowResults(const QByteArray& answer, const QString& schemaName,
                                    const QString& templateName, const QString& version) {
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
        doc->SetAttr(QStringLiteral("version"), version);
        doc->SetAttr(QStringLiteral("schema"), schemaName);
        m_answer = std::move(doc);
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
    buttons->addStretch();
    m_prev = new QPushButton(QStringLiteral("Отмена (ESC)"));
    m_prev->setObjectName(QStringLiteral("PrevBtn"));
    m_next = new QPushButton(QStringLiteral("Далее (Ctrl+Enter)"));
    m_next->setObjectName(QStringLiteral("NextBtn"));
    m_next->setAutoDefault(false);
    m_prev->setAutoDefault(false);
    buttons->addWidget(m_prev);
    buttons->addWidget(m_next);
    layout->addLayout(buttons);
    connect(m_next, &QPushButton::clicked, this, &TQueryForm::Next);
    connect(m_prev, &QPushButton::clicked, this, &TQueryForm::Back);
    runModal = [](QDialog& d) { d.exec(); };
}

void TQueryForm::addStep(QWidget* panel) {
    m_steps->addWidget(panel);
}

void TQueryForm::setHeader(const QString& text) {
    m_header->setText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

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
    m_prev->setText(index == 0 ? QStringLiteral("Отмена (ESC)") : QStringLiteral("Назад (ESC)"));
    StepShown();
}

void TQueryForm::Next() {
    if (!CanLeaveStep(true)) return;
    if (m_step + 1 < m_steps->count()) {
        showStep(m_step + 1);
    } else {
        accept();
    }
}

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
    if (event->key() == Qt::Key_Escape) {
        Back();
        return;
    }
    if (event->key() == Qt::Key_Alt) return;
    QDialog::keyPressEvent(event);
}

bool TQueryForm::eventFilter(QObject* watched, QEvent* event) {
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
    m_query->changed = [this] { number.clear(); };
    // Ctrl+Enter inside the query adds an element in a record's form; here the wizard's navigation wins.
    auto own = m_query->inspector()->OnKeyDown;
    m_query->inspector()->OnKeyDown = [this, own](TXMLInspector& i, QKeyEvent& key) {
        if ((key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
            (key.modifiers() & Qt::ControlModifier)) {
            QMetaObject::invokeMethod(this, &TSlotQueryForm::Next, Qt::QueuedConnection);
            return true;
        }
        return own ? own(i, key) : false;
    };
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
        m_result->ShowResults(answer, m_schemaName, QStringLiteral("QueryResult"), m_version);
        m_result->inspector()->ExpandAll(0);
    } catch (const std::exception& e) {
        qv::raise(errorText(e) + QStringLiteral(" - Не удалось загрузить XML с результатами запроса"));
    }
}

bool TSlotQueryForm::CanLeaveStep(bool forward) {
    if (!forward) return true;
    if (step() == 0) {
        if (!m_query->Commit()) return false;
        const bool allowed = sendQuery && sendQuery(*this);
        if (!allowed) m_query->inspector()->setFocus();
        return allowed;
    }
    if (!m_result->Commit()) return false;
    m_result->inspector()->SetCurrent(0);
    const bool allowed = loadSelected && loadSelected(*this);
    if (!allowed) m_result->inspector()->setFocus();
    return allowed;
}

void TSlotQueryForm::StepShown() {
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

} // namespace qv
