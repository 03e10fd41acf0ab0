#pragma once
// The shown record: the four read-only pages of the input form (the form, the text document, the
// description and the bureau's ticket), the delayed signature check of the document and ticket pages,
// and their colouring.
#include <QTabWidget>
#include <QTimer>

#include <functional>

class QPlainTextEdit;
class QTextEdit;

namespace qv {

class TDataModule1;
class TTextDocModule;

class RecordView : public QTabWidget {
    Q_OBJECT
public:
    enum class Page { Form = 0, Document = 1, Description = 2, Ticket = 3 };

    RecordView(TDataModule1& table, TTextDocModule& documents, QWidget* parent = nullptr);

    // Puts the record table on the record to show; false when there is none.
    std::function<bool()> locateRecord;

    // Loads the located record into the page that is shown; throws EQrtError.
    void ShowRecord();
    // Empties every page; a signature check that is pending or running stops.
    void Clear();
    // Stops the signature check without touching the pages (the window closes).
    void StopSignatureCheck();
    // The delayed signature check of the document or ticket page; failures go to signatureCheckFailed.
    void CheckSignatures();
    bool signatureCheckPending() const { return m_signTimer.isActive(); }

    Page page() const { return static_cast<Page>(currentIndex()); }
    QPlainTextEdit* formView() const { return m_formView; }
    QTextEdit* documentView() const { return m_docView; }
    QPlainTextEdit* infoView() const { return m_infoView; }
    QTextEdit* ticketView() const { return m_ticketView; }
    QList<QWidget*> views() const;

Q_SIGNALS:
    // The failure text of a signature check, for the message panel.
    void signatureCheckFailed(const QString& text);

private:
    TDataModule1& m_table;
    TTextDocModule& m_documents;
    QPlainTextEdit* m_formView;
    QTextEdit* m_docView;
    QPlainTextEdit* m_infoView;
    QTextEdit* m_ticketView;
    QTimer m_signTimer;
};

} // namespace qv
