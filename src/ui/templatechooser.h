#pragma once
// The template choosers: every record or slot-query template the stored schemas offer, grouped by the
// template's scope, newest version first-hand only, picked by the operator for a new record or a query.
#include "schema/schemarepository.h"

#include <QDateTime>
#include <QDialog>

#include <functional>
#include <optional>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv {

class TSchemasTreeForm : public QDialog {
    Q_OBJECT
public:
    // What the chooser tells the main window: the status line's text and the message panel's error lines.
    struct Host {
        std::function<void(const QString&)> setStatusText;
        std::function<void(const QString&)> errorLine;
    };

    // `suffix` picks the templates (EnumerateTemplates); `caption` names the use.
    TSchemasTreeForm(TSchemaRepository& schemas, QString suffix, const QString& caption, Host host,
                     QWidget* parent = nullptr);

    // Refreshes the tree when the repository changed since it was built, shows the chooser modally and
    // copies out the template the operator confirmed; false when cancelled.
    bool ChooseTemplate(TemplateInfo& out);
    // Runs the modal loop; tests replace it to drive the open chooser by its object names.
    std::function<int(TSchemasTreeForm&)> execHook;

    // Rebuilds the tree when the repository's LastChange differs from the one seen last.
    void refresh();
    // The template of the selected node (none for a group node or no selection).
    std::optional<TemplateInfo> selectedTemplate() const;
    QTreeWidget* tree() const { return m_tree; }
    // How many times the tree was built (a rebuild is costly: every stored schema is parsed).
    int buildCount() const { return m_builds; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addTemplate(const TemplateInfo& info);
    void selectionChanged();
    void confirm();

    TSchemaRepository& m_schemas;
    QString m_suffix;
    Host m_host;
    QTreeWidget* m_tree = nullptr;
    QPushButton* m_choose = nullptr;
    std::optional<QDateTime> m_seen;
    int m_builds = 0;
};

// The chooser of record templates for a new record.
class TNewRecForm : public TSchemasTreeForm {
    Q_OBJECT
public:
    TNewRecForm(TSchemaRepository& schemas, Host host, QWidget* parent = nullptr);
};

// The chooser of slot-query templates for a query for editing.
class TTreeSlotQueryForm : public TSchemasTreeForm {
    Q_OBJECT
public:
    TTreeSlotQueryForm(TSchemaRepository& schemas, Host host, QWidget* parent = nullptr);
};

} // namespace qv
