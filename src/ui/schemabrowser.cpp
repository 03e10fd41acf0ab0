/*
 * Dialogs over the schema repository: a browser that lists the stored schemas in a grid and runs
 * add, view and delete on the selected row, and a read-only monospace viewer for one schema's
 * text. The grid is filled from the repository each time the browser is shown and emptied when it
 * is hidden. Each command ends with Refresh, which rereads the rows and keeps the selection by
 * schema id. View and delete first move the repository's current record to the selected row's id.
 * Operator interaction goes through four replaceable function members that the constructor fills
 * with dialog boxes.
 */
#include "ui/schemabrowser.h"

#include "common/cp1251.h"
#include "common/errors.h"
#include "schema/schemarepository.h"

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace qv {

namespace {
// Every cell of a row stores the schema id under this role, so the id is read from column 0
// without parsing the cell text.
constexpr int kIdRole = Qt::UserRole;
}

TSchemaViewForm::TSchemaViewForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("SchemaViewForm"));
    setWindowTitle(QStringLiteral("XSD схема записи"));
    resize(700, 500);
    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("SchemaText"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    m_text->setFont(font);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_text);
}

void TSchemaViewForm::SetText(const QString& text) {
    m_text->setPlainText(text);
}

QString TSchemaViewForm::Text() const {
    return m_text->toPlainText();
}

TSchemaBrowser::TSchemaBrowser(TSchemaRepository& repository, bool canDelete, QWidget* parent)
    : QDialog(parent), m_repository(repository) {
    setObjectName(QStringLiteral("SchemaBrowser"));
    setWindowTitle(QStringLiteral("Схемы записей (XSD схемы записей XML)"));
    resize(640, 400);

    auto* add = new QPushButton(QStringLiteral("Добавить схему"));
    add->setObjectName(QStringLiteral("AddSchemaButton"));
    auto* view = new QPushButton(QStringLiteral("Посмотреть схему"));
    view->setObjectName(QStringLiteral("ViewSchemaButton"));
    m_delete = new QPushButton(QStringLiteral("Удалить схему"));
    m_delete->setObjectName(QStringLiteral("DeleteSchemaButton"));
    // canDelete is fixed at construction. DeleteSchema checks the button's enabled state as well,
    // so a direct call without the right does nothing.
    m_delete->setEnabled(canDelete);
    // Enter in the grid must not press a button and close the dialog.
    for (QPushButton* b : {add, view, m_delete})
        b->setAutoDefault(false);

    // Four columns, one per shown SchemaRow field: id, name, version text and version number.
    m_grid = new QTableWidget(0, 4);
    m_grid->setObjectName(QStringLiteral("SchemaGrid"));
    m_grid->setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("SCHEMA_NAME"),
                                       QStringLiteral("SCHEMA_VERSION"),
                                       QStringLiteral("SCHEMA_VERSION_INT")});
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->setShowGrid(true);
    m_grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_grid->horizontalHeader()->setStretchLastSection(true);
    // Row height follows the font with 6 pixels of padding.
    m_grid->verticalHeader()->setDefaultSectionSize(m_grid->fontMetrics().height() + 6);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(view);
    buttons->addWidget(m_delete);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addLayout(buttons);
    layout->addWidget(m_grid);

    // Default operator interactions; each can be replaced after construction.
    chooseFile = [this] {
        return QFileDialog::getOpenFileName(this, QStringLiteral("Выбор файла схемы"), QString(),
                                            QStringLiteral("Файлы схем (*.xsd);;Все файлы (*.*)"));
    };
    showError = [this](const QString& text) { QMessageBox::critical(this, windowTitle(), text); };
    confirm = [this](const QString& text) {
        return QMessageBox::question(this, windowTitle(), text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    };
    showSchema = [this](const QString& text) {
        TSchemaViewForm viewer(this);
        viewer.SetText(text);
        viewer.exec();
    };

    connect(add, &QPushButton::clicked, this, &TSchemaBrowser::AddSchemaFromFile);
    connect(view, &QPushButton::clicked, this, &TSchemaBrowser::ViewSchema);
    connect(m_delete, &QPushButton::clicked, this, &TSchemaBrowser::DeleteSchema);
}

void TSchemaBrowser::showEvent(QShowEvent* e) {
    // Refresh runs before the base show, so the grid is already filled when the dialog appears.
    Refresh();
    QDialog::showEvent(e);
}

void TSchemaBrowser::hideEvent(QHideEvent* e) {
    // A hidden browser does not follow the table.
    m_grid->setRowCount(0);
    QDialog::hideEvent(e);
}

void TSchemaBrowser::Refresh() {
    // keep stays -1 when no row is selected. With rows of ids 3, 7 and 9 and id 7 selected, row 1
    // is selected again. If 7 is gone after a delete, row 0 is selected, and an empty list selects
    // nothing.
    qint64 keep = -1;
    if (const QTableWidgetItem* item = m_grid->item(m_grid->currentRow(), 0))
        keep = item->data(kIdRole).toLongLong();
    const QList<SchemaRow> rows = m_repository.Rows();
    // Dropping to zero rows first deletes the old items before the new row count is set.
    m_grid->setRowCount(0);
    m_grid->setRowCount(int(rows.size()));
    int current = rows.isEmpty() ? -1 : 0;
    for (int i = 0; i < rows.size(); ++i) {
        const SchemaRow& r = rows[i];
        const QString cells[] = {QString::number(r.id), r.name, r.version, QString::number(r.versionNumber)};
        for (int c = 0; c < 4; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setData(kIdRole, r.id);
            m_grid->setItem(i, c, item);
        }
        if (r.id == keep) current = i;
    }
    if (current >= 0) m_grid->selectRow(current);
}

bool TSchemaBrowser::selectCurrent() {
    const QTableWidgetItem* item = m_grid->item(m_grid->currentRow(), 0);
    // False both when no row is selected and when the repository refuses the id.
    return item && m_repository.SetCurrent(item->data(kIdRole).toLongLong());
}

void TSchemaBrowser::AddSchemaFromFile() {
    const QString path = chooseFile();
    if (path.isEmpty()) return;
    QFile file(path);
    QByteArray xsd;
    // readAll runs only after a successful open. The check that follows catches both a failed open
    // and a failed read; an empty file passes with empty bytes.
    if (file.open(QIODevice::ReadOnly)) xsd = file.readAll();
    if (!file.isOpen() || file.error() != QFileDevice::NoError) {
        showError(QStringLiteral("Ошибка загрузки из файла"));
        return;
    }
    QString error;
    bool added = false;
    try {
        // AddSchema may fill error and then throw; the exception text is used only when error is
        // still empty.
        added = m_repository.AddSchema(xsd, error);
    } catch (const std::exception& e) {
        if (error.isEmpty()) error = errorText(e);
    }
    if (!added) showError(QStringLiteral("Ошибка при создании схемы\r\n") + error);
    // Refresh runs even after a failed add, since the repository may have changed.
    Refresh();
}

void TSchemaBrowser::ViewSchema() {
    if (!selectCurrent()) return;
    // The stored schema text is cp1251 bytes and is decoded before it is shown.
    showSchema(cp1251::decode(m_repository.CurrentSchemaText()));
}

void TSchemaBrowser::DeleteSchema() {
    if (!m_delete->isEnabled() || !selectCurrent()) return;
    // Declining leaves the repository untouched and skips the refresh.
    if (!confirm(QStringLiteral("Удалить выделенную схему из хранилища?"))) return;
    try {
        // A false result and an exception are both reported, and the grid is refreshed after
        // either.
        if (!m_repository.DeleteCurrent()) showError(QStringLiteral("Не удалось удалить схему из хранилища"));
    } catch (const std::exception& e) {
        showError(errorText(e));
    }
    Refresh();
}

void ShowSchemaBrowser(TSchemaRepository& repository, bool canDelete, QWidget* parent) {
    TSchemaBrowser browser(repository, canDelete, parent);
    browser.exec();
}

} // namespace qv
