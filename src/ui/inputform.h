#pragma once
// TInputFormFrame: the right-hand part of the main window. Four pages (the record's form in the
// inspector, the bureau's text document with its signature buttons, the description with the record's
// service information, the ticket), the title bar with the expand-all button, the registry of value
// dictionaries, the field conveniences of data entry, and the delayed signature check of the shown text.
#include "common/errorkit.h"
#include "workflow/operatorprompts.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLabel;
class QListWidget;
class QTabWidget;
class QTextEdit;
class QToolButton;
class QPrinter;

namespace qv {

class TDataModule1;
class TTextDocModule;
class TXmlRecordModule;
class TXMLNode;
class TXMLDictionary;
class TXMLInspector;
class TXSDSchemaEditor;
class FormBehaviour;

// What the frame asks of the main window.
struct InputFormHooks {
    // Puts the record table on the focused record; false when there is none.
    std::function<bool()> locateRecord;
    // A balloon note at `anchor` (the in-place editor or a button; nullptr: centred).
    std::function<BalloonResult(const QString& text, BalloonKind kind, BalloonButtons buttons,
                                QWidget* anchor)>
        balloon;
    // An error line in the message panel.
    std::function<void(const QString& text)> errorLine;
    // The hint page of the message panel (empty text clears it).
    std::function<void(const QString& text)> showHint;
    // Enables or disables a window command by action name ("AddElementAction", "CopyAction", ...).
    std::function<void(const QString& action, bool enabled)> enableCommand;
    // Runs a window command by action name ("AddElementAction", "SignDocAction").
    std::function<void(const QString& action)> runCommand;
    // The window's editing guard for a page switch; true allows it.
    std::function<bool()> allowPageSwitch;
    // The page changed so that the window shows the record anew (not the editable form page).
    std::function<void()> refreshRecordView;
    // Shows the bureau's (server true) or our certificate of the shown document.
    std::function<void(bool server)> showCertificate;
    // Where print jobs go; by default the system's default printer, or a PDF file when none exists.
    std::function<std::unique_ptr<QPrinter>()> makePrinter;
    // A plain line in the message panel (where a print job without a printer went).
    std::function<void(const QString& text)> infoLine;
    // Loads the bureau's value list of a dictionary that a field asks for and that is not registered
    // yet: the free certificates (the main window's LoadValueLists for its kind) or the list of that
    // name, the latter once for the life of the registry; failures propagate.
    std::function<void(const QString& name)> loadDictionary;
    // A finding of the refused preparation was chosen: the record is to be edited at that field (its
    // path from below the record's top element).
    std::function<void(const QString& fieldPath)> openFinding;
};

class TInputFormFrame : public QWidget, public QuietErrors {
    Q_OBJECT
public:
    enum class Page { Form = 0, Document = 1, Description = 2, Ticket = 3 };

    // Object names: "InputFormFrame"; pages "InputPages" (the tab widget), "XMLInspector1" (form),
    // "DocumentView", "ServerSignBtn", "ClientSignBtn", "XMLInspector2" (description), "SchemaVersionLabel",
    // "SchemaNameLabel", "ErrorCodeLabel", "TicketView", "TicketSignBtn"; "ExpandBtn", "FormTitle".
    TInputFormFrame(TDataModule1& table, TTextDocModule& documents, TXmlRecordModule& recordXml,
                    QWidget* parent = nullptr);
    ~TInputFormFrame() override;

    InputFormHooks hooks;

    // ---- What the main window shows after each focus change: the located record, read-only, on the page
    // that is shown (the form and description pages through the record XML module). Throws EQrtError.
    void ShowRecord();

    // ---- The design's operations. Those returning bool give false under QuietErrors, else throw.
    bool ShowRecordForm(TXMLNode* record, const TXMLNode* schemaRoot, bool readOnly);
    bool ShowRecordInfo(TXMLNode* record, const TXMLNode* schemaRoot);
    void ShowSchemaInfo(const QString& name, const QString& version, const QString& errorCode);
    // Windows-1251 text as stored; `expected` picks the text shown for an empty one.
    bool ShowDocument(const QByteArray& text, bool expected);
    bool ShowTicket(const QByteArray& text);
    void SetTicketTabVisible(bool visible);
    void SetSignatureStates(int server, int client);
    void SetTicketSignatureState(int ticket);
    void ClearInputForm();
    void Reset();
    Page ActiveTab() const;
    void SelectTab(Page page);
    void ExpandAllOnTab();
    // Pushes the value being typed in the form; false when it was refused (the operator was told and the
    // refused row is current).
    bool CommitEdit();
    // Lets go of every pointer into the shown record (the record XML module is about to free it).
    void DetachRecord();

    TXMLNode* CurrentNode() const;
    const TXMLNode* CurrentDeclaration() const;
    // The declaration as written, when the current row came through `ref` (it carries min/maxOccurs).
    const TXMLNode* CurrentReferencingDeclaration() const;
    QString CurrentElementCaption() const;
    // Rebuilds the current group and selects `added` (expanded completely when it is a group).
    void AfterElementAdded(TXMLNode* added);
    // The nearest previous shallower row becomes current.
    void AfterElementRemoved();
    // Rebuilds the current group after an element under it was removed.
    void AfterElementRemovedRebuild();
    // Selects the form row of a field by its path in the record ("VisualPart/Contracts/Contract[2]/Sum"
    // style, as the record check reports it); false when no such row exists.
    bool SelectField(const QString& fieldPath);
    void RegisterDictionary(const QString& name, std::shared_ptr<TXMLDictionary> dictionary);
    TXMLDictionary* Dictionary(const QString& name) const;
    // The named lists the fields have asked for (the free certificates aside), loaded or not: loading
    // all lists loads them again.
    QStringList AskedValueLists() const { return m_askedLists; }

    // Prints the text of the document or ticket page; `title` names the job. Throws EQrtError.
    void PrintShown(const QString& title);

    bool readOnly() const;
    TXMLInspector* formInspector() const { return m_form; }
    TXMLInspector* infoInspector() const { return m_info; }
    QTabWidget* pages() const { return m_pages; }
    QTextEdit* documentView() const { return m_docView; }
    QTextEdit* ticketView() const { return m_ticketView; }
    // The delayed signature check of the document or ticket page.
    void CheckSignatures();
    void StopSignatureCheck();
    bool signatureCheckPending() const { return m_signTimer.isActive(); }

    FormBehaviour& formBehaviour() const { return *m_formBehaviour; }
    int serverSignState() const { return m_serverState; }
    int clientSignState() const { return m_clientState; }
    int ticketSignState() const { return m_ticketState; }

Q_SIGNALS:
    void signatureCheckFailed(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showFindings();
    void updateFocusProxy();
    void focusEntered(QWidget* to);
    void pageChanged(int index);
    void clearForm();
    void settleSelection();
    void serverSignClicked();
    void clientSignClicked();
    void ticketSignClicked();
    BalloonResult balloon(const QString& text, BalloonKind kind, QWidget* anchor);
    void enable(const char* action, bool enabled);
    TXMLDictionary* dictionaryFor(const QString& name, bool readOnlyInspector);
    void wire(FormBehaviour& behaviour);
    std::unique_ptr<QPrinter> defaultPrinter();

    TDataModule1& m_table;
    TTextDocModule& m_documents;
    TXmlRecordModule& m_recordXml;
    QTabWidget* m_pages = nullptr;
    TXMLInspector* m_form = nullptr;
    TXMLInspector* m_info = nullptr;
    QTextEdit* m_docView = nullptr;
    QTextEdit* m_ticketView = nullptr;
    QToolButton* m_expand = nullptr;
    QLabel* m_title = nullptr;
    QToolButton* m_serverSign = nullptr;
    QToolButton* m_clientSign = nullptr;
    QToolButton* m_ticketSign = nullptr;
    QLabel* m_versionCaption = nullptr;
    QLabel* m_version = nullptr;
    QLabel* m_nameCaption = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_errorCaption = nullptr;
    QLabel* m_error = nullptr;
    std::unique_ptr<FormBehaviour> m_formBehaviour;
    std::unique_ptr<FormBehaviour> m_infoBehaviour;
    int m_serverState = -1;
    int m_clientState = -1;
    int m_ticketState = -1;
    int m_shownPage = 0;
    QTimer m_signTimer;
    QListWidget* m_findings = nullptr;
    std::map<QString, std::shared_ptr<TXMLDictionary>> m_dictionaries; // names folded to lower case
    std::vector<std::shared_ptr<TXMLDictionary>> m_replacedDictionaries;
    QSet<QString> m_pendingLoads; // on-demand downloads queued behind the row building that asked
    QStringList m_askedLists;     // named lists downloaded on demand once, failed or not
    bool m_haveRegistry = false;
};

} // namespace qv
