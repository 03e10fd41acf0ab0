/*
 * Builds the small windows around the main window. Links on the splash and about windows all go
 * through one replaceable opener kept in a function-local static, so every LinkLabel follows
 * whatever SetLinkOpener last stored. AddStartupLines puts the same four hand-placed lines on both
 * the splash and the about window, over the gradient that paintBackground draws. TProgressBarForm
 * shows a long operation's progress by setting its labels and pumping the event loop, and turns
 * its cancel button into a flag that the operation polls. The components dialog rebuilds its table
 * from the item list each time it is shown.
 */
#include "ui/auxwindows.h"

#include "readiness/componentitems.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace qv {

QString WebSiteUrl() {
    return QStringLiteral("https://quorvel.example/");
}
// The subject query is added only when withSubject is true; the about window asks for it and the
// splash window does not.
QString SupportMailUrl(bool withSubject) {
    QString url = QStringLiteral("mailto:support@quorvel.example");
    if (withSubject) url += QStringLiteral("?subject=Quorvel%20Ventra");
    return url;
}

namespace {
// Being a function-local static, the opener exists from the first call on. SetLinkOpener
// overwrites it, and an empty function makes openLink fall back to QDesktopServices.
LinkOpener& linkOpener() {
    static LinkOpener opener;
    return opener;
}
} // namespace

void SetLinkOpener(LinkOpener opener) {
    linkOpener() = std::move(opener);
}

namespace {
// The URL goes either to the stored opener or to the desktop services, never to both.
void openLink(const QUrl& url) {
    if (linkOpener())
        linkOpener()(url);
    else
        QDesktopServices::openUrl(url);
}

// A line of the splash and about windows that opens its address when clicked anywhere on it.
class LinkLabel final : public QLabel {
public:
    LinkLabel(const QString& text, const QString& url, QWidget* parent) : QLabel(text, parent), m_url(url) {}

protected:
    // Opens only when the left button is released inside the label, so pressing and then dragging
    // off it opens nothing. Every other release goes on to QLabel.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            openLink(QUrl(m_url));
            event->accept();
            return;
        }
        QLabel::mouseReleaseEvent(event);
    }

private:
    QString m_url;
};

// The four numbers come from the QV_VERSION_* macros of the build and fill the placeholders in
// order.
QString versionText() {
    return QStringLiteral("Версия %1.%2.%3 Сборка %4")
        .arg(QV_VERSION_MAJOR)
        .arg(QV_VERSION_MINOR)
        .arg(QV_VERSION_RELEASE)
        .arg(QV_VERSION_BUILD);
}
// The gradient runs over 362 pixels, the splash window's fixed height, from dark at the top to
// light at the bottom. WindowText is set to white so that plain labels drawn on it can be read.
// The title sits at a fixed point with no layout, like the lines of AddStartupLines.
void paintBackground(QWidget* w) {
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    QLinearGradient g(0, 0, 0, 362);
    g.setColorAt(0, QColor(40, 70, 120));
    g.setColorAt(1, QColor(200, 215, 235));
    p.setBrush(QPalette::Window, g);
    p.setColor(QPalette::WindowText, Qt::white);
    w->setPalette(p);
    auto* title = new QLabel(QStringLiteral("Quorvel Ventra"), w);
    title->setStyleSheet(QStringLiteral("QLabel { color: white; font-size: 28pt; font-weight: bold; }"));
    title->move(10, 90);
    title->adjustSize();
}
} // namespace

void AddStartupLines(QWidget* window, bool mailWithSubject) {
    const QString lines[] = {versionText(), QStringLiteral("© Quorvel, 2026"), WebSiteUrl(),
                             QStringLiteral("support@quorvel.example")};
    for (int i = 0; i < 4; ++i) {
        // For i 2 this is the site address, and for i 3 the mail address, which carries a subject
        // only when mailWithSubject is set. It is empty for the first two lines.
        const QString url = i == 2 ? WebSiteUrl() : i == 3 ? SupportMailUrl(mailWithSubject) : QString();
        QLabel* l = url.isEmpty() ? new QLabel(lines[i], window) : new LinkLabel(lines[i], url, window);
        l->move(10, 200 + 16 * i);
        if (!url.isEmpty()) {
            l->setCursor(Qt::PointingHandCursor);
            l->setToolTip(i == 2 ? QStringLiteral("посетить Web-сайт") : QStringLiteral("поддержка"));
            l->setObjectName(i == 2 ? QStringLiteral("WebLink") : QStringLiteral("MailLink"));
            // Shown as a link; the label itself opens it (the label's own link handling needs a click
            // exactly on the text).
            l->setTextInteractionFlags(Qt::NoTextInteraction);
            // The anchor only changes the look. Text interaction is off, so QLabel never follows
            // the href itself.
            l->setText(QStringLiteral("<a href=\"%1\" style=\"color: white\">%2</a>").arg(url, lines[i]));
        }
        // adjustSize runs after setText, so the label's rect, against which LinkLabel tests the
        // release point, covers the whole rich text.
        l->adjustSize();
    }
}

// A frameless tool window at 180/255 opacity. Labels and buttons are created without a parent and
// become children once they are added to the layout. The cancel button leads to PressCancel; the
// minimise button minimises every visible top-level window, this one included.
TProgressBarForm::TProgressBarForm(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("ProgressBarForm"));
    setFixedSize(311, 175);
    setWindowOpacity(180 / 255.0);
    auto* v = new QVBoxLayout(this);
    auto* animation = new QLabel;
    animation->setPixmap(style()->standardIcon(QStyle::SP_BrowserReload).pixmap(32, 32));
    animation->setAlignment(Qt::AlignCenter);
    v->addWidget(animation);
    auto* going = new QLabel(QStringLiteral("Процесс идёт..."));
    going->setAlignment(Qt::AlignCenter);
    v->addWidget(going);
    m_caption = new QLabel(QStringLiteral("................................"));
    m_caption->setObjectName(QStringLiteral("CaptionLine"));
    m_detail = new QLabel;
    m_detail->setObjectName(QStringLiteral("DetailLine"));
    v->addWidget(m_caption);
    v->addWidget(m_detail);
    auto* h = new QHBoxLayout;
    m_cancelButton = new QPushButton(QStringLiteral("Отмена (ESC)"));
    m_cancelButton->setObjectName(QStringLiteral("CancelButton"));
    m_cancelButton->setToolTip(QStringLiteral("Остановить сеанс связи"));
    m_cancelButton->setFlat(true);
    auto* minimise = new QPushButton(QStringLiteral("Свернуть"));
    minimise->setObjectName(QStringLiteral("MinimizeButton"));
    minimise->setToolTip(QStringLiteral("Свернуть окна программы"));
    minimise->setFlat(true);
    h->addWidget(m_cancelButton);
    h->addWidget(minimise);
    v->addLayout(h);
    connect(m_cancelButton, &QPushButton::clicked, this, &TProgressBarForm::PressCancel);
    connect(minimise, &QPushButton::clicked, this, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->showMinimized();
    });
}

// processEvents lets the new text paint while the caller's long operation holds the event loop. It
// also lets a pending click on the cancel button reach PressCancel.
void TProgressBarForm::SetCaptionLine(const QString& text) {
    m_caption->setText(text);
    QCoreApplication::processEvents();
}

void TProgressBarForm::SetDetailLine(const QString& text) {
    m_detail->setText(text);
    QCoreApplication::processEvents();
}

QString TProgressBarForm::captionLine() const {
    return m_caption->text();
}
QString TProgressBarForm::detailLine() const {
    return m_detail->text();
}

// The window is centred on the parent's top-level window when there is a parent; otherwise it
// keeps its last position. The cancel button is enabled again, but m_cancel is left as it is: only
// resetCancel clears a previous request.
void TProgressBarForm::ShowProgress() {
    if (parentWidget()) {
        const QRect r = parentWidget()->window()->geometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
    m_cancelButton->setEnabled(true);
    show();
    QCoreApplication::processEvents();
}

void TProgressBarForm::HideProgress() {
    hide();
}

// Once set, the flag stays set until resetCancel. The signal is emitted only on the first press;
// any later press only hides the window.
void TProgressBarForm::PressCancel() {
    if (!m_cancel) {
        m_cancel = true;
        m_caption->setText(QStringLiteral("Сеанс связи завершается..."));
        m_detail->clear();
        Q_EMIT cancelRequestedChanged();
    } else {
        hide();
    }
}

// The total is kept for Step. The caption takes the title and the detail line is emptied, each
// through the setters that pump events.
void TProgressBarForm::Begin(const QString& title, int total) {
    m_total = total;
    SetCaptionLine(title);
    SetDetailLine(QString());
}

void TProgressBarForm::Step(int done, const QString& text) {
    // With a positive total, the detail shows done, total and text: Begin with a total of 10 and
    // then Step(3, "x") gives "3 из 10: x". With a total of 0 or less, only the text is shown.
    m_detail->setText(m_total > 0 ? QStringLiteral("%1 из %2: %3").arg(done).arg(m_total).arg(text) : text);
    QCoreApplication::processEvents();
}

// A frameless splash that stays on top. It is centred on the primary screen by subtracting half of
// its fixed 512×362 size, that is 256 and 181, from the screen's centre. With no primary screen it
// stays where Qt puts it.
TfmStartup::TfmStartup(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("fmStartup"));
    setFixedSize(512, 362);
    setWindowOpacity(240 / 255.0);
    paintBackground(this);
    AddStartupLines(this, false);
    if (const QScreen* s = QApplication::primaryScreen()) move(s->geometry().center() - QPoint(256, 181));
}

// The table starts with no rows and five read-only columns, whose widths are set one by one from
// widths. Rows are selected whole, and the row-number header is hidden.
TComponentsForm::TComponentsForm(TComponentItems& items, QWidget* parent) : QDialog(parent), m_items(items) {
    setObjectName(QStringLiteral("ComponentsForm"));
    setWindowTitle(QStringLiteral("Компоненты"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    resize(612, 239);
    auto* v = new QVBoxLayout(this);
    m_list = new QTableWidget(0, 5, this);
    m_list->setObjectName(QStringLiteral("ComponentList"));
    m_list->setHorizontalHeaderLabels({QStringLiteral("Компонент"), QStringLiteral("Версия"),
                                       QStringLiteral("Описание"), QStringLiteral("Поставщик"),
                                       QStringLiteral("Файл")});
    const int widths[] = {190, 60, 250, 250, 150};
    for (int i = 0; i < 5; ++i)
        m_list->setColumnWidth(i, widths[i]);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setShowGrid(true);
    m_list->verticalHeader()->hide();
    v->addWidget(m_list);
}

// Each call empties the table, then adds one row per item of m_items in their order, with the five
// fields in column order.
void TComponentsForm::Fill() {
    m_list->setRowCount(0);
    for (const TComponentItem& item : m_items.Items()) {
        const int row = m_list->rowCount();
        m_list->insertRow(row);
        const QString values[] = {item.Name, item.Version, item.Description, item.Provider, item.Filename};
        for (int c = 0; c < 5; ++c)
            m_list->setItem(row, c, new QTableWidgetItem(values[c]));
    }
}

// Fill runs before the base show handling, so each opening lists the items as they are at that
// moment.
void TComponentsForm::showEvent(QShowEvent* e) {
    Fill();
    QDialog::showEvent(e);
}

// Uses the same background and lines as the splash, but the mail link carries a subject. The
// configuration button is always disabled, and the schemas button is enabled only when openSchemas
// holds a function. The button row is placed by hand at y 316, 44 pixels above the bottom of the
// fixed 360 height, 40 pixels high and full width. The components button runs the given dialog
// modally, or does nothing when no dialog was given.
TfmAbout::TfmAbout(TComponentsForm* components, std::function<void()> openSchemas, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("fmAbout"));
    setWindowTitle(QStringLiteral("О программе"));
    setFixedSize(518, 360);
    setWindowOpacity(240 / 255.0);
    paintBackground(this);
    AddStartupLines(this, true);
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    auto* comps = new QPushButton(QStringLiteral("Компоненты"));
    comps->setObjectName(QStringLiteral("ComponentsButton"));
    auto* config = new QPushButton(QStringLiteral("Конфигурация"));
    config->setEnabled(false);
    auto* schemas = new QPushButton(QStringLiteral("Схемы XSD"));
    schemas->setObjectName(QStringLiteral("SchemasButton"));
    schemas->setEnabled(bool(openSchemas));
    auto* ok = new QPushButton(QStringLiteral("OK"));
    for (QPushButton* b : {comps, config, schemas, ok})
        h->addWidget(b);
    row->setGeometry(0, 360 - 44, 518, 40);
    connect(comps, &QPushButton::clicked, this, [components] {
        if (components) components->exec();
    });
    connect(schemas, &QPushButton::clicked, this, [openSchemas] {
        if (openSchemas) openSchemas();
    });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace qv
