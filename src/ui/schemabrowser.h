#pragma once
// The schema browser (the stored XSD schemas: add one from a file, look at one, delete one) and the
// viewer of one schema's text.
#include <QDialog>

#include <functional>

class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace qv {

class TSchemaRepository;

class TSchemaViewForm : public QDialog {
    Q_OBJECT
public:
    explicit TSchemaViewForm(QWidget* parent = nullptr);
    void SetText(const QString& text);
    QString Text() const;

private:
    QPlainTextEdit* m_text;
};

class TSchemaBrowser : public QDialog {
    Q_OBJECT
public:
    // `canDelete`: the client certificate has the bureau administrator right, or the program was
    // started with "-schemas".
    TSchemaBrowser(TSchemaRepository& repository, bool canDelete, QWidget* parent = nullptr);

    // The operator's side of the three commands; message and file boxes unless replaced (tests do).
    std::function<QString()> chooseFile;
    std::function<void(const QString&)> showError;
    std::function<bool(const QString&)> confirm;
    std::function<void(const QString&)> showSchema;

    void AddSchemaFromFile();
    void ViewSchema();
    void DeleteSchema();
    // Reads the rows again, keeping the selected schema when it is still there.
    void Refresh();

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    // Moves the repository's cursor to the selected row; false when no row is selected.
    bool selectCurrent();

    TSchemaRepository& m_repository;
    QTableWidget* m_grid;
    QPushButton* m_delete;
};

// The browser, modal over `parent`.
void ShowSchemaBrowser(TSchemaRepository& repository, bool canDelete, QWidget* parent);

} // namespace qv
