/*
 * A tab widget with four read-only pages showing the table's current record: its XML text, its
 * text document, a description with schema data, and the bureau ticket. ShowRecord locates the
 * record through the locateRecord callback, hides the ticket tab when the record has none, and
 * fills only the page that is current. For the document and ticket pages it hands the bytes to the
 * document module and starts a single-shot timer, whose timeout runs CheckSignatures on the shown
 * page; failures there are emitted as signatureCheckFailed. StopSignatureCheck cancels a pending
 * or running check, and ShowRecord and Clear call it before they change anything.
 */
#include "ui/recordview.h"

#include "common/cp1251.h"
#include "common/errors.h"
#include "sign/textdocmodule.h"
#include "store/recordtable.h"

#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextEdit>

namespace qv {

namespace {
// Matched to views() by position: entry i captions the i-th page.
const char* kPageNames[] = {"Форма ввода", "Документ", "Описание", "Квитанция"};
} // namespace

RecordView::RecordView(TDataModule1& table, TTextDocModule& documents, QWidget* parent)
    : QTabWidget(parent), m_table(table), m_documents(documents) {
    setObjectName(QStringLiteral("InputPages"));
    setTabPosition(QTabWidget::South);
    m_formView = new QPlainTextEdit;
    m_formView->setObjectName(QStringLiteral("FormView"));
    m_docView = new QTextEdit;
    m_docView->setObjectName(QStringLiteral("DocumentView"));
    m_infoView = new QPlainTextEdit;
    m_infoView->setObjectName(QStringLiteral("InfoView"));
    m_ticketView = new QTextEdit;
    m_ticketView->setObjectName(QStringLiteral("TicketView"));
    const QList<QWidget*> pages = views();
    for (int i = 0; i < pages.size(); ++i) {
        // Pages are of two editor types, so both casts are tried and one matches each page.
        if (auto* p = qobject_cast<QPlainTextEdit*>(pages[i])) p->setReadOnly(true);
        if (auto* t = qobject_cast<QTextEdit*>(pages[i])) t->setReadOnly(true);
        addTab(pages[i], QString::fromUtf8(kPageNames[i]));
    }
    m_signTimer.setObjectName(QStringLiteral("SignShowTimer"));
    m_signTimer.setSingleShot(true);
    // The check waits 450 ms after a page is shown. Moving on to another record within that time
    // cancels the wait, so the earlier text is never analysed.
    m_signTimer.setInterval(450);
    connect(&m_signTimer, &QTimer::timeout, this, &RecordView::CheckSignatures);
}

QList<QWidget*> RecordView::views() const {
    return {m_formView, m_docView, m_infoView, m_ticketView};
}

void RecordView::ShowRecord() {
    // An earlier record's check and its loaded document are dropped before anything of the new
    // record is read.
    StopSignatureCheck();
    m_documents.FreeDocument();
    if (!locateRecord || !locateRecord())
        throw EQrtError(QStringLiteral("Не удалось найти выбранную запись в таблице"));
    const bool ticket = m_table.hasTicket();
    {
        // Hiding the shown ticket page would switch pages and show the record once more from inside.
        const QSignalBlocker block(this);
        // The ticket tab is hidden only after the current page has been moved off it, so the
        // current page is never the hidden one.
        if (!ticket && page() == Page::Ticket) setCurrentIndex(int(Page::Form));
        setTabVisible(int(Page::Ticket), ticket);
    }
    switch (page()) {
    case Page::Form:
    case Page::Description: {
        const QByteArray xml = m_table.xmlData();
        // Empty XML is an error only when the row has no valid id; a located record with empty XML
        // shows empty text.
        if (xml.isEmpty() && m_table.currentId() <= 0)
            throw EQrtError(QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
        // Stored XML is cp1251 bytes and is decoded to text before display.
        const QString text = cp1251::decode(xml);
        if (page() == Page::Form) {
            m_formView->setPlainText(text);
        } else {
            m_infoView->setPlainText(
                QStringLiteral("Схема: %1, версия %2, код ошибки записи: %3\n\n")
                    .arg(m_table.schemaName(), m_table.schemaVersion(), m_table.errorCodeText()) +
                text);
        }
        break;
    }
    case Page::Document: {
        const QByteArray bytes = m_table.textDocument();
        if (bytes.isEmpty()) {
            const int s = m_table.stateIndex();
            // State indexes 3 to 6 get the no-document text; every other state gets the text
            // saying it appears after the bureau check.
            m_docView->setPlainText(
                s >= 3 && s <= 6 ? QStringLiteral("У записи нет текстового документа")
                                 : QStringLiteral("Текстовый документ появится после проверки записи в БКИ"));
        } else {
            setViewText(m_docView->document(), bytes);
            m_documents.LoadDocument(bytes);
            m_signTimer.start();
        }
        break;
    }
    case Page::Ticket: {
        const QByteArray bytes = m_table.ticket();
        setViewText(m_ticketView->document(), bytes);
        m_documents.LoadDocument(bytes);
        m_signTimer.start();
        break;
    }
    }
}

void RecordView::Clear() {
    StopSignatureCheck();
    for (QWidget* view : views()) {
        if (auto* p = qobject_cast<QPlainTextEdit*>(view)) p->clear();
        if (auto* t = qobject_cast<QTextEdit*>(view)) t->clear();
    }
}

void RecordView::StopSignatureCheck() {
    m_signTimer.stop();
    // A colouring that lets the event loop run is what may have brought us here: it ends at its next check.
    m_documents.StopColouring();
}

// Runs on the timer, after the record may have changed, so the record is located again; if it
// cannot be found, the check quietly does nothing. The page current at this moment decides which
// view is analysed.
void RecordView::CheckSignatures() {
    m_signTimer.stop();
    try {
        if (!locateRecord || !locateRecord()) return;
        const bool ticket = page() == Page::Ticket;
        if (!m_documents.Analyse((ticket ? m_ticketView : m_docView)->document()))
            throw EQrtError(ticket ? QStringLiteral("Ошибка при обработке квитанции БКИ")
                                   : QStringLiteral("Ошибка при обработке текстового документа"));
    } catch (const std::exception& e) {
        // Called from the timer, so errors leave as a signal rather than an exception.
        Q_EMIT signatureCheckFailed(errorText(e));
    }
}

} // namespace qv
