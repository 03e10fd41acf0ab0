/*
 * Shows a modal, stay-on-top dialog that lists the repository's templates for one suffix as scope
 * groups holding template nodes, and hands back the node the operator confirms. ChooseTemplate
 * calls refresh, which rebuilds the tree only when LastChange differs from the last successful
 * build, and then runs the modal loop. While the tree is built, addTemplate files each template
 * under its scope group. Only template nodes enable the choose button, and Enter, double click and
 * the button all end in confirm.
 */
#include "ui/templatechooser.h"

#include "common/errors.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

Q_DECLARE_METATYPE(qv::TemplateInfo)

namespace qv {

namespace {

// A node holds a template when this role is set; group nodes have none.
constexpr int kTemplateRole = Qt::UserRole + 1;

// Templates with an empty scope get this group caption, so a template whose scope is this same
// text joins that group.
const QString kCommonScope = QStringLiteral("Общие формы");

// Group nodes carry nothing under kTemplateRole, so they yield nullopt just as a null item does;
// this is how a template node is told from a group.
std::optional<TemplateInfo> templateOf(const QTreeWidgetItem* item) {
    if (!item) return std::nullopt;
    const QVariant v = item->data(0, kTemplateRole);
    if (!v.isValid()) return std::nullopt;
    return v.value<TemplateInfo>();
}

QTreeWidgetItem* findByText(QTreeWidget* tree, const QString& text) {
    const QList<QTreeWidgetItem*> hits =
        tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive | Qt::MatchCaseSensitive);
    return hits.isEmpty() ? nullptr : hits.first();
}

} // namespace

TSchemasTreeForm::TSchemasTreeForm(TSchemaRepository& schemas, QString suffix, const QString& caption,
                                   Host host, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), m_schemas(schemas), m_suffix(std::move(suffix)),
      m_host(std::move(host)) {
    setObjectName(QStringLiteral("TemplateChooser"));
    setWindowTitle(caption);
    auto* layout = new QVBoxLayout(this);
    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("TemplateTree"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setAutoExpandDelay(500);
    m_tree->setMouseTracking(true);
    m_tree->setExpandsOnDoubleClick(false);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(13);
    m_tree->setFont(font);
    m_tree->installEventFilter(this);
    layout->addWidget(m_tree, 1);
    m_choose = new QPushButton(QStringLiteral("Выбрать форму (ENTER)"), this);
    m_choose->setObjectName(QStringLiteral("ChooseTemplateButton"));
    m_choose->setDefault(true);
    m_choose->setEnabled(false);
    layout->addWidget(m_choose);
    resize(480, 420);

    connect(m_tree, &QTreeWidget::itemSelectionChanged, this, [this] { selectionChanged(); });
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { selectionChanged(); });
    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (m_choose->isEnabled()) m_choose->click();
    });
    connect(m_choose, &QPushButton::clicked, this, [this] { confirm(); });
}

void TSchemasTreeForm::refresh() {
    const QDateTime change = m_schemas.LastChange();
    // The first call has no m_seen and always builds; later calls do nothing while LastChange is
    // unchanged, so buildCount stays the same.
    if (m_seen && *m_seen == change) return;
    try {
        m_tree->clear();
        m_choose->setEnabled(false);
    } catch (const std::exception& e) {
        if (m_host.errorLine)
            m_host.errorLine(errorText(e) + QStringLiteral(" - Ошибка при очистке дерева шаблонов"));
    }
    // m_seen and m_builds change only when enumeration finishes, so after a failure the next
    // refresh tries again even if LastChange has not moved.
    try {
        m_schemas.EnumerateTemplates([this](const TemplateInfo& info) { addTemplate(info); }, m_suffix);
        m_seen = change;
        ++m_builds;
    } catch (const std::exception& e) {
        if (m_host.errorLine)
            m_host.errorLine(errorText(e) + QStringLiteral(" - Не удалось получить список шаблонов"));
    }
}

void TSchemasTreeForm::addTemplate(const TemplateInfo& info) {
    const QString scope = info.scope.isEmpty() ? kCommonScope : info.scope;
    QTreeWidgetItem* group = findByText(m_tree, scope);
    if (!group) {
        group = new QTreeWidgetItem(m_tree, {scope});
        group->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
    }
    // Each group shows only the newest version of a template; equal versions both stay.
    for (int i = group->childCount() - 1; i >= 0; --i) {
        // Scanning from the last child keeps the remaining indices valid after takeChild. Example:
        // with version 2 present, adding version 3 deletes 2 and then appends 3, while adding
        // version 1 returns without making a node.
        const std::optional<TemplateInfo> other = templateOf(group->child(i));
        if (!other || other->schemaName != info.schemaName || other->templateName != info.templateName)
            continue;
        if (other->versionNumber < info.versionNumber)
            delete group->takeChild(i);
        else if (other->versionNumber > info.versionNumber)
            return;
    }
    auto* node = new QTreeWidgetItem(group, {info.caption});
    node->setIcon(0, style()->standardIcon(QStyle::SP_FileIcon));
    node->setData(0, kTemplateRole, QVariant::fromValue(info));
}

std::optional<TemplateInfo> TSchemasTreeForm::selectedTemplate() const {
    return templateOf(m_tree->currentItem());
}

void TSchemasTreeForm::selectionChanged() {
    const std::optional<TemplateInfo> t = selectedTemplate();
    m_choose->setEnabled(t.has_value());
    // For a group node, or when the host gave no status callback, the status line keeps its
    // previous text.
    if (!t || !m_host.setStatusText) return;
    m_host.setStatusText(t->fullName + QStringLiteral("\n") + QStringLiteral("Схема: ") + t->schemaName +
                         QStringLiteral("   версия: ") + t->version + QStringLiteral("   шаблон: ") +
                         t->templateName);
}

void TSchemasTreeForm::confirm() {
    // The dialog is accepted only while a template node is current; otherwise the call does
    // nothing and the dialog stays open.
    if (selectedTemplate()) accept();
}

void TSchemasTreeForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    try {
        // Each time the dialog shows, the first top-level group is expanded and the tree takes
        // focus, so arrow keys and Enter work at once.
        if (m_tree->topLevelItemCount() > 0) m_tree->topLevelItem(0)->setExpanded(true);
        m_tree->setFocus();
    } catch (const std::exception& e) {
        if (m_host.errorLine)
            m_host.errorLine(errorText(e) + QStringLiteral(" - Не удалось отобразить список шаблонов"));
    }
}

bool TSchemasTreeForm::eventFilter(QObject* watched, QEvent* event) {
    // Enter while the choose button is enabled clicks it; otherwise Enter, like Space, toggles the
    // current node's expansion. Both cases are consumed, so the tree never handles these keys
    // itself.
    if (watched == m_tree && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
        if (enter && m_choose->isEnabled()) {
            m_choose->click();
            return true;
        }
        if (enter || key == Qt::Key_Space) {
            if (QTreeWidgetItem* item = m_tree->currentItem()) item->setExpanded(!item->isExpanded());
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

bool TSchemasTreeForm::ChooseTemplate(TemplateInfo& out) {
    refresh();
    const int result = execHook ? execHook(*this) : exec();
    // The status text is cleared whether the dialog was accepted or not.
    if (m_host.setStatusText) m_host.setStatusText(QString());
    const std::optional<TemplateInfo> chosen = selectedTemplate();
    // The current node is read after the loop ends, so a result needs both acceptance and a
    // template node that is still current.
    if (result != QDialog::Accepted || !chosen) return false;
    out = *chosen;
    return true;
}

TNewRecForm::TNewRecForm(TSchemaRepository& schemas, Host host, QWidget* parent)
    : TSchemasTreeForm(schemas, QStringLiteral("Record"),
                       QStringLiteral("Выбор формы ввода для создания записи"), std::move(host), parent) {}

TTreeSlotQueryForm::TTreeSlotQueryForm(TSchemaRepository& schemas, Host host, QWidget* parent)
    : TSchemasTreeForm(schemas, QStringLiteral("RecordQuery"),
                       QStringLiteral("Запрос формы для редактирования"), std::move(host), parent) {}

} // namespace qv
