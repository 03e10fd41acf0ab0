/*
 * Builds a settings dialog of seven pages, with a side list that picks the page shown in a stacked
 * widget. Fill loads a SettingsDialogValues and the certificate stores into the widgets. values
 * reads them back over a copy of what Fill was given, and accept lets the dialog close only when
 * validate refuses nothing. Four path settings share one PathChoice scheme, in which the word
 * "local" stands for a built-in place under the program folder. The m_filling flag is raised while
 * Fill and setSchemas set widgets, so handlers meant for user changes hold back; folder, file and
 * certificate choices and exec go through replaceable function members.
 */
#include "ui/configform.h"

#include "config/configuration.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace qv {

namespace {
// The word stored for a path that uses its built-in place under the program folder.
const QString kLocal = QStringLiteral("local");

bool isLocal(const QString& text) {
    // The comparison trims and ignores case, so " LOCAL " also counts.
    return text.trimmed().compare(kLocal, Qt::CaseInsensitive) == 0;
}

// Paths name the same place when they are equal after cleaning; letter case counts on this system.
bool samePath(const QString& a, const QString& b) {
    // Example: "/opt/q/db/" and "/opt/q//db" both clean to "/opt/q/db" and count as the same
    // place.
    return QDir::cleanPath(QDir::fromNativeSeparators(a)) == QDir::cleanPath(QDir::fromNativeSeparators(b));
}

// The box takes the layout, and with it the layout's widgets, as its own.
QGroupBox* group(const QString& title, QLayout* layout) {
    auto* box = new QGroupBox(title);
    box->setLayout(layout);
    return box;
}

QLineEdit* lineEdit(const QString& name) {
    auto* e = new QLineEdit;
    e->setObjectName(name);
    return e;
}

QCheckBox* checkBox(const QString& name, const QString& caption) {
    auto* c = new QCheckBox(caption);
    c->setObjectName(name);
    return c;
}

QLabel* note(const QString& text) {
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    return l;
}

QString dateText(const QDateTime& t) {
    // An invalid moment gives an empty string, so a missing date shows as a blank.
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) : QString();
}
} // namespace

TConfigForm::TConfigForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ConfigForm"));
    setWindowTitle(QStringLiteral("Настройки"));
    setModal(true);

    // The four widget pointers stay null until pathRow creates them. The remaining fields give the
    // part added to the program folder, the chooser's caption, whether a file rather than a folder
    // is chosen, and the page that validate turns to.
    m_dataFolder = {nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    QStringLiteral("db"),
                    QStringLiteral("Папка для хранения локальной базы записей"),
                    false,
                    DatabasePage};
    m_importFolder = {nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      QStringLiteral("auto_import"),
                      QStringLiteral("Папка для поиска импортируемых записей"),
                      false,
                      ImportPage};
    m_readyFolder = {nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     QStringLiteral("import_ready"),
                     QStringLiteral("Папка для хранения импортированных записей после обработки"),
                     false,
                     ImportPage};
    // The only file among the four paths, so browse offers chooseFile with an XML filter for it.
    m_stateFile = {nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   QStringLiteral("export/records_state.xml"),
                   QStringLiteral("Выберите файл для экспорта состояния записей"),
                   true,
                   ExportPage};

    // The side list of pages; its font is 1.25 times the default, so 8 points become 10.
    m_pageList = new QListWidget;
    m_pageList->setObjectName(QStringLiteral("PageList"));
    QFont big = m_pageList->font();
    big.setPointSizeF(big.pointSizeF() * 1.25);
    m_pageList->setFont(big);
    m_pageList->setFixedWidth(225);
    m_pageList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pageList->setMouseTracking(true);
    m_pageList->viewport()->setCursor(Qt::PointingHandCursor);
    m_pageList->setStyleSheet(QStringLiteral("QListWidget::item:hover { text-decoration: underline; }"));
    using P = QStyle::StandardPixmap;
    // These rows and the pages added below come in the same order, because the connection after
    // them maps a row number straight to a page index.
    const std::pair<QString, P> entries[] = {
        {QStringLiteral("Настройки оператора"), P::SP_DirHomeIcon},
        {QStringLiteral("Сертификаты ЭЦП "), P::SP_DialogApplyButton},
        {QStringLiteral("Связь с БКИ"), P::SP_DriveNetIcon},
        {QStringLiteral("База данных"), P::SP_DriveHDIcon},
        {QStringLiteral("Импорт"), P::SP_ArrowDown},
        {QStringLiteral("Экспорт"), P::SP_ArrowUp},
        {QStringLiteral("Общие настройки"), P::SP_FileDialogDetailedView}};
    for (const auto& [caption, icon] : entries)
        m_pageList->addItem(new QListWidgetItem(style()->standardIcon(icon), caption));

    m_pages = new QStackedWidget;
    m_pages->setObjectName(QStringLiteral("Pages"));
    // The builders run here in page order and create every field widget that Fill, values and
    // applyRules later use.
    for (QWidget* page : {buildOperatorPage(), buildCertificatesPage(), buildNetworkPage(),
                          buildDatabasePage(), buildImportPage(), buildExportPage(), buildCommonPage()})
        m_pages->addWidget(page);
    connect(m_pageList, &QListWidget::currentRowChanged, m_pages, &QStackedWidget::setCurrentIndex);

    // The message from validate, shown in red beside the buttons and cleared by Fill and by a
    // successful validate.
    m_refusal = new QLabel;
    m_refusal->setObjectName(QStringLiteral("Refusal"));
    m_refusal->setWordWrap(true);
    m_refusal->setStyleSheet(QStringLiteral("color: #b00000;"));
    auto* ok = new QPushButton(QStringLiteral("ОК"));
    ok->setObjectName(QStringLiteral("OkButton"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"));
    cancel->setObjectName(QStringLiteral("CancelButton"));
    auto* help = new QPushButton(QStringLiteral("Помощь"));
    help->setObjectName(QStringLiteral("HelpButton"));
    // Only OK is the default button, so Enter inside a line field confirms through OK.
    help->setAutoDefault(false);
    cancel->setAutoDefault(false);
    // accept is overridden to run validate first.
    connect(ok, &QPushButton::clicked, this, &TConfigForm::accept);
    connect(cancel, &QPushButton::clicked, this, &TConfigForm::reject);

    auto* top = new QHBoxLayout;
    top->addWidget(m_pageList);
    top->addWidget(m_pages, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_refusal, 1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addWidget(help);
    auto* root = new QVBoxLayout(this);
    root->addLayout(top, 1);
    root->addLayout(buttons);

    // The default choosers; these are public members that can be replaced, and browse checks each
    // one before calling it.
    chooseFolder = [this](const QString& caption, const QString& start) {
        return QFileDialog::getExistingDirectory(this, caption, start);
    };
    chooseFile = [this](const QString& title, const QString& filter, const QString& proposed) {
        QFileDialog d(this, title, proposed, filter);
        d.setDefaultSuffix(QStringLiteral("xml"));
        d.setFileMode(QFileDialog::AnyFile);
        // A cancelled dialog, or one with no selection, gives an empty string, which browse
        // ignores.
        return d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty() ? d.selectedFiles().first()
                                                                             : QString();
    };
    // Larger than the classic 669 x 363: the captions are written out in full in this system's fonts.
    setFixedSize(kWidth, kHeight);
}

// ---- Pages.

QWidget* TConfigForm::buildOperatorPage() {
    m_operatorName = lineEdit(QStringLiteral("OperatorName"));
    m_operatorPhone = lineEdit(QStringLiteral("OperatorPhone"));
    m_organizationName = lineEdit(QStringLiteral("OrganizationName"));
    m_organizationFeedback = new QPlainTextEdit;
    m_organizationFeedback->setObjectName(QStringLiteral("OrganizationFeedback"));
    // Tab moves focus instead of inserting a tab. The event filter catches Enter in this field.
    m_organizationFeedback->setTabChangesFocus(true);
    m_organizationFeedback->setFixedHeight(46);
    m_organizationFeedback->installEventFilter(this);
    // The GUID is shown but cannot be edited; values still copies its text back.
    m_operatorGuid = lineEdit(QStringLiteral("OperatorGuid"));
    m_operatorGuid->setReadOnly(true);
    m_operatorGuid->setEnabled(false);

    auto* op = new QFormLayout;
    op->addRow(QStringLiteral("Имя (Ф.И.О.)"), m_operatorName);
    op->addRow(QStringLiteral("Телефон (с кодом города)"), m_operatorPhone);
    auto* org = new QFormLayout;
    org->addRow(QStringLiteral("Название"), m_organizationName);
    org->addRow(QStringLiteral("Координаты (адрес, телефон)"), m_organizationFeedback);
    auto* more = new QFormLayout;
    more->addRow(QStringLiteral("Уникальный идентификатор оператора (GUID)"), m_operatorGuid);

    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(group(QStringLiteral(" Оператор Quorvel "), op));
    l->addWidget(group(QStringLiteral(" Организация - источник информации "), org));
    l->addWidget(group(QStringLiteral(" Дополнительно "), more));
    l->addStretch();
    return page;
}

QWidget* TConfigForm::buildCertificatesPage() {
    m_store = new QComboBox;
    m_store->setObjectName(QStringLiteral("ClientCertStore"));
    m_bureauStore = new QComboBox;
    m_bureauStore->setObjectName(QStringLiteral("DatabaseCertStore"));
    m_certificate = new QComboBox;
    m_certificate->setObjectName(QStringLiteral("CurrentClientCert"));
    m_viewCertificate = new QToolButton;
    m_viewCertificate->setObjectName(QStringLiteral("ViewCertificateButton"));
    m_viewCertificate->setText(QStringLiteral("..."));
    m_viewCertificate->setToolTip(QStringLiteral("Просмотр сертификата (для Windows XP)"));
    m_certificateDetails = new QPlainTextEdit;
    m_certificateDetails->setObjectName(QStringLiteral("CertificateDetails"));
    m_certificateDetails->setReadOnly(true);
    m_certificateDetails->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_certificateDetails->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Three text lines high plus 30 pixels of frame.
    m_certificateDetails->setFixedHeight(m_certificateDetails->fontMetrics().lineSpacing() * 3 + 30);
    // Picking a store reloads the certificate list; picking a certificate rewrites the details.
    connect(m_store, &QComboBox::currentIndexChanged, this, &TConfigForm::storeChosen);
    connect(m_certificate, &QComboBox::currentIndexChanged, this, &TConfigForm::certificateChosen);
    connect(m_viewCertificate, &QToolButton::clicked, this, [this] {
        const int i = m_certificate->currentIndex();
        const int s = m_store->currentIndex();
        // Does nothing without a valid certificate and store, or when no showCertificate hook is
        // set; errors from the hook are dropped.
        if (i < 0 || i >= m_certificates.size() || s < 0 || !showCertificate) return;
        try {
            showCertificate(m_stores.at(s).systemName, m_stores.at(s).localMachine, m_certificates.at(i));
        } catch (const std::exception&) {
            // The view is a courtesy; the choice stands without it.
        }
    });

    auto* storeRow = new QFormLayout;
    storeRow->addRow(QStringLiteral("Хранилище:"), m_store);
    storeRow->addRow(QStringLiteral("Хранилище БКИ:"), m_bureauStore);
    auto* certRow = new QHBoxLayout;
    certRow->addWidget(new QLabel(QStringLiteral("Поле Common Name (CN):")));
    certRow->addWidget(m_certificate, 1);
    certRow->addWidget(m_viewCertificate);
    auto* certBox = new QVBoxLayout;
    certBox->addLayout(certRow);
    certBox->addWidget(m_certificateDetails);

    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(
        note(QStringLiteral("Сертификат Электронно-Цифровой подписи необходим для придания юридической "
                            "силы отправляемым документам, а также для Вашей идентификации при "
                            "обмене данными с серверами центра обработки данных.")));
    l->addWidget(
        note(QStringLiteral("Quorvel работает только с сертификатами Крипто-ПРО. В этих сертификатах "
                            "используются алгоритмы, лицензированные в Российской Федерации для "
                            "соответствющих целей ")));
    l->addWidget(group(
        QStringLiteral(" Системное хранилище сертификатов Windows (для текущего пользователя) "), storeRow));
    l->addWidget(group(QStringLiteral(" Текущий выбранный сертификат из системного хранилища "), certBox));
    l->addStretch();
    return page;
}

QWidget* TConfigForm::buildNetworkPage() {
    m_serviceUrl = lineEdit(QStringLiteral("ServiceURL"));
    m_useProxy = checkBox(QStringLiteral("UseProxy"), QStringLiteral("Соединяться через ПРОКСИ сервер"));
    m_proxyHost = lineEdit(QStringLiteral("ProxyHost"));
    m_proxyPort = lineEdit(QStringLiteral("ProxyPort"));
    m_proxyPort->setMaximumWidth(70);
    m_proxyUser = lineEdit(QStringLiteral("ProxyUserName"));
    m_proxyPassword = lineEdit(QStringLiteral("ProxyPassword"));
    m_proxyPassword->setEchoMode(QLineEdit::Password);
    m_askPassword = checkBox(QStringLiteral("AskForProxyPassword"),
                             QStringLiteral("Запрашивать перед каждым сеансом связи"));
    m_interval = new QSpinBox;
    m_interval->setObjectName(QStringLiteral("AutoConnectInterval"));
    // The interval runs from 5 to 2000 minutes in steps of 5.
    m_interval->setRange(5, 2000);
    m_interval->setSingleStep(5);

    // Ticking the proxy box or typing a user name changes which proxy fields are enabled.
    connect(m_useProxy, &QCheckBox::toggled, this, &TConfigForm::applyRules);
    connect(m_proxyUser, &QLineEdit::textChanged, this, &TConfigForm::applyRules);
    connect(m_proxyPort, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Keeps only the digits: "80a8" becomes "808". setText fires textChanged again, but then
        // the text is all digits and nothing more changes.
        QString digits;
        for (QChar c : text)
            if (c >= u'0' && c <= u'9') digits += c;
        if (digits != text) m_proxyPort->setText(digits);
    });

    auto* service = new QFormLayout;
    service->addRow(QStringLiteral("Адрес сервиса БКИ:"), m_serviceUrl);
    auto* proxy = new QGridLayout;
    proxy->addWidget(m_useProxy, 0, 0, 1, 4);
    proxy->addWidget(new QLabel(QStringLiteral("Сервер:")), 1, 0);
    proxy->addWidget(m_proxyHost, 1, 1);
    proxy->addWidget(new QLabel(QStringLiteral("Порт:")), 1, 2);
    proxy->addWidget(m_proxyPort, 1, 3);
    proxy->addWidget(new QLabel(QStringLiteral("Имя входа")), 2, 0);
    proxy->addWidget(m_proxyUser, 2, 1);
    proxy->addWidget(new QLabel(QStringLiteral("Пароль")), 2, 2);
    proxy->addWidget(m_proxyPassword, 2, 3);
    proxy->addWidget(m_askPassword, 3, 0, 1, 4);
    auto* timer = new QGridLayout;
    timer->addWidget(new QLabel(QStringLiteral("Интервал в минутах:")), 0, 0);
    timer->addWidget(m_interval, 0, 1);
    timer->addWidget(note(QStringLiteral("Режим автозапуска сеанса связи включается в меню Инструменты и из "
                                         "командной строки. Он может использоваться как вместе с режимом "
                                         "АВТООБРАБОТКИ записей, так и отдельно.")),
                     0, 2);
    timer->setColumnStretch(2, 1);

    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(0, 0, 0, 0);
    l->addLayout(service);
    l->addWidget(group(QStringLiteral(" Настройки ПРОКСИ "), proxy));
    l->addWidget(group(QStringLiteral(" Период для режима АВТОЗАПУСКА сеанса связи "), timer));
    l->addStretch();
    return page;
}

// Creates one path row's widgets into c and returns the row. The button group makes the two radio
// buttons exclusive and belongs to the form; wirePath runs once the widgets exist.
QWidget* TConfigForm::pathRow(PathChoice& c, const QString& name, const QString& standardCaption) {
    c.standard = new QRadioButton(standardCaption);
    c.standard->setObjectName(name + QStringLiteral("Standard"));
    c.choose = new QRadioButton(QStringLiteral("Выбрать:"));
    c.choose->setObjectName(name + QStringLiteral("Choose"));
    c.edit = lineEdit(name);
    c.browse = new QToolButton;
    c.browse->setObjectName(name + QStringLiteral("Browse"));
    c.browse->setText(QStringLiteral("..."));
    auto* buttons = new QButtonGroup(this);
    buttons->addButton(c.standard);
    buttons->addButton(c.choose);
    wirePath(c);

    auto* w = new QWidget;
    auto* l = new QGridLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(c.standard, 0, 0, 1, 3);
    l->addWidget(c.choose, 1, 0);
    l->addWidget(c.edit, 1, 1);
    l->addWidget(c.browse, 1, 2);
    l->setColumnStretch(1, 1);
    return w;
}

QWidget* TConfigForm::buildDatabasePage() {
    QWidget* folder = pathRow(m_dataFolder, QStringLiteral("DataFolder"),
                              QStringLiteral("Стандартная: <Папка программы>\\DB"));
    m_schemaList = new QListWidget;
    m_schemaList->setObjectName(QStringLiteral("SchemaList"));
    m_schemaList->setFixedHeight(60);
    // Exactly one entry stays ticked: a tick unticks the others, a second click does not untick.
    connect(m_schemaList, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        // The flag stops the setCheckState calls below from running this handler again, and
        // ignores the changes made by setSchemas.
        if (m_filling) return;
        m_filling = true;
        // Ticking again the item that was clicked means a click that unticks the current schema
        // reverts to ticked.
        item->setCheckState(Qt::Checked);
        for (int i = 0; i < m_schemaList->count(); ++i)
            if (m_schemaList->item(i) != item) m_schemaList->item(i)->setCheckState(Qt::Unchecked);
        m_filling = false;
    });
    m_clearOldSlots =
        checkBox(QStringLiteral("ClearOldSlotIdRecords"), QStringLiteral("Удалять записи старых Слотов"));
    m_packOnExit =
        checkBox(QStringLiteral("PackDBOnExit"),
                 QStringLiteral("Очищать базу от удалённых записей при выходе из программы (лучше "
                                "отключать при работе нескольких клиентов с одной базой по сети)"));
    // Extra right padding for the long wrapped caption.
    m_packOnExit->setStyleSheet(QStringLiteral("QCheckBox { padding-right: 4px; }"));

    auto* folderBox = new QVBoxLayout;
    folderBox->addWidget(folder);
    auto* schemaBox = new QVBoxLayout;
    schemaBox->addWidget(m_schemaList);
    auto* clear = new QVBoxLayout;
    clear->addWidget(note(QStringLiteral(
        "Записи Слотов, которые уже были замещены новыми слотами, будут удаляться во время сеанса связи.")));
    clear->addWidget(m_clearOldSlots);
    clear->addWidget(m_packOnExit);

    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(group(QStringLiteral(" Папка для хранения записей "), folderBox));
    l->addWidget(
        group(QStringLiteral(" Имя схемы данных для новых записей (из списка установленных  XSD схем) "),
              schemaBox));
    l->addWidget(group(QStringLiteral(" Автоочистка записей категории [Готовые] "), clear));
    l->addStretch();
    return page;
}

QWidget* TConfigForm::buildImportPage() {
    QWidget* folder = pathRow(m_importFolder, QStringLiteral("ImportFolder"),
                              QStringLiteral("Стандартная: <Папка программы>\\auto_import"));
    m_autoSearch = checkBox(QStringLiteral("AutoSearchInImportFolder"),
                            QStringLiteral("Обрабатывать файлы, появляющиеся в этой папке, автоматически"));
    QWidget* ready = pathRow(m_readyFolder, QStringLiteral("ImportReadyFolder"),
                             QStringLiteral("Стандартная: <Папка программы>\\import_ready"));
    m_copyToReady = checkBox(QStringLiteral("CopyImportedToReadyFolder"),
                             QStringLiteral("Сохранять файлы импортированных записей после обработки"));
    m_errorToFault = checkBox(QStringLiteral("ImportErrorToFaultFolder"),
                              QStringLiteral("Помещать ошибочные записи в Проблемные, а не в Черновики"));
    // Turning on the copying of imported files enables the ready folder row.
    connect(m_copyToReady, &QCheckBox::toggled, this, &TConfigForm::applyRules);

    auto* a = new QVBoxLayout;
    a->addWidget(folder);
    a->addWidget(m_autoSearch);
    auto* b = new QVBoxLayout;
    b->addWidget(m_copyToReady);
    b->addWidget(ready);
    auto* c = new QVBoxLayout;
    c->addWidget(m_errorToFault);

    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(group(QStringLiteral(" Папка для поиска импортируемых записей "), a));
    l->addWidget(group(QStringLiteral(" Папка для хранения импортированных записей после обработки "), b));
    l->addWidget(group(QStringLiteral(" Обработка записей при импорте "), c));
    l->addStretch();
    return page;
}

QWidget* TConfigForm::buildExportPage() {
    m_exportState = checkBox(QStringLiteral("ExportRecordsState"),
                             QStringLiteral("Автоматически экспортировать отчёт при каждом сеансе связи"));
    QWidget* file = pathRow(m_stateFile, QStringLiteral("ExportRecordsStateFile"),
                            QStringLiteral("Стандартный: <Папка программы>\\export\\records_state.xml"));
    auto* a = new QVBoxLayout;
    a->addWidget(m_exportState);
    a->addWidget(file);
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(group(QStringLiteral(" Экспорт отчёта о состоянии записей в XML формате в файл "), a));
    l->addStretch();
    return page;
}

QWidget* TConfigForm::buildCommonPage() {
    m_debugMode = checkBox(QStringLiteral("DebugMode"),
                           QStringLiteral("Вывод расширенных сообщений об ошибках (режим отладки)"));
    m_checkModules =
        checkBox(QStringLiteral("CheckModulesAtStartUp"),
                 QStringLiteral("Проверять готовность модулей и отображать их состояние в статусной строке"));
    // The three buttons share one parent group box, so Qt makes them exclusive.
    m_messagesFull = new QRadioButton(QStringLiteral("Все сообщения "));
    m_messagesFull->setObjectName(QStringLiteral("MessagesFull"));
    m_messagesImportant = new QRadioButton(QStringLiteral("Только важные (системные + ошибки)"));
    m_messagesImportant->setObjectName(QStringLiteral("MessagesImportant"));
    m_messagesAuto =
        new QRadioButton(QStringLiteral("Автоматически (если сообщений много - вывод только важных)"));
    m_messagesAuto->setObjectName(QStringLiteral("MessagesAuto"));

    auto* a = new QVBoxLayout;
    a->addWidget(m_debugMode);
    auto* b = new QVBoxLayout;
    b->addWidget(m_checkModules);
    auto* c = new QVBoxLayout;
    c->addWidget(m_messagesFull);
    c->addWidget(m_messagesImportant);
    c->addWidget(m_messagesAuto);
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(group(QStringLiteral(" Интерфейс пользователя "), a));
    l->addWidget(group(QStringLiteral(" Проверка готовности модулей при запуске программы "), b));
    l->addWidget(group(QStringLiteral(" Вывод информационных сообщений "), c));
    l->addStretch();
    return page;
}

// ---- Folder and file choices.

QString TConfigForm::standardPlace(const PathChoice& c) const {
    // setProgramFolder makes the folder end in '/', so "/opt/q/" plus "db" gives "/opt/q/db".
    return m_programFolder + c.builtIn;
}

void TConfigForm::wirePath(PathChoice& c) {
    // The handlers keep a pointer to the member, which lives as long as the form does.
    PathChoice* p = &c;
    connect(c.standard, &QRadioButton::toggled, this, [this, p](bool on) {
        // Choosing the built-in place shows "local" in the field and disables it through
        // applyRules.
        if (!on) return;
        if (!isLocal(p->edit->text())) p->edit->setText(kLocal);
        applyRules();
    });
    connect(c.choose, &QRadioButton::toggled, this, [this, p](bool on) {
        if (!on) return;
        // Switching to "Выбрать:" fills in the built-in place as a starting point, but not during
        // Fill, where setPath writes the value read from the file.
        if (!m_filling) p->edit->setText(QDir::toNativeSeparators(standardPlace(*p)));
        applyRules();
    });
    connect(c.edit, &QLineEdit::textEdited, this, [p](const QString& text) {
        // textEdited fires only when the user types, so typing "local" by hand switches to the
        // built-in place.
        if (isLocal(text)) p->standard->setChecked(true);
    });
    connect(c.browse, &QToolButton::clicked, this, [this, p] { browse(*p); });
}

void TConfigForm::browse(PathChoice& c) {
    // Starts the chooser at the current text. An empty result, from a cancel or a missing hook,
    // leaves the field unchanged.
    const QString chosen =
        c.file ? (chooseFile ? chooseFile(c.chooserCaption, QStringLiteral("XML (*.xml)"), c.edit->text())
                             : QString())
               : (chooseFolder ? chooseFolder(c.chooserCaption, c.edit->text()) : QString());
    if (chosen.isEmpty()) return;
    // Picking the built-in place itself stores "local". The radio button stays on "Выбрать:", yet
    // pathValue still gives "local" for that text.
    if (samePath(chosen, standardPlace(c)))
        c.edit->setText(kLocal);
    else
        c.edit->setText(chosen);
}

void TConfigForm::setPath(PathChoice& c, const QString& value) {
    // An empty value means the built-in place, like "local".
    if (value.trimmed().isEmpty() || isLocal(value)) {
        c.edit->setText(kLocal);
        c.standard->setChecked(true);
    } else {
        c.choose->setChecked(true);
        c.edit->setText(value);
    }
}

QString TConfigForm::pathValue(const PathChoice& c) const {
    const QString text = c.edit->text().trimmed();
    // The built-in radio button, empty text and "local" all give "local"; "Выбрать:" with "   "
    // gives "local" too.
    if (c.standard->isChecked() || text.isEmpty() || isLocal(text)) return kLocal;
    return text;
}

// ---- Enabling rules.

void TConfigForm::applyRules() {
    m_pageList->item(NetworkPage)->setText(QStringLiteral("Связь с БКИ"));
    const bool proxy = m_useProxy->isChecked();
    m_proxyHost->setEnabled(proxy);
    m_proxyPort->setEnabled(proxy);
    m_proxyUser->setEnabled(proxy);
    // The password fields open only when the proxy is on and a user name is filled in.
    const bool withUser = proxy && !m_proxyUser->text().isEmpty();
    m_proxyPassword->setEnabled(withUser);
    m_askPassword->setEnabled(withUser);

    // A path's field and browse button work only while "Выбрать:" is checked.
    for (PathChoice* c : {&m_dataFolder, &m_importFolder, &m_readyFolder, &m_stateFile}) {
        const bool open = c->choose->isChecked();
        c->edit->setEnabled(open);
        c->browse->setEnabled(open);
    }
    // Runs after the loop so it wins: with copying off, the whole ready folder row is disabled.
    const bool keep = m_copyToReady->isChecked();
    m_readyFolder.standard->setEnabled(keep);
    m_readyFolder.choose->setEnabled(keep);
    m_readyFolder.edit->setEnabled(keep && m_readyFolder.choose->isChecked());
    m_readyFolder.browse->setEnabled(keep && m_readyFolder.choose->isChecked());
}

// ---- Certificates.

void TConfigForm::setCertificateLister(std::function<QList<CertificateChoice>(const QString&, bool)> lister) {
    m_lister = std::move(lister);
}

void TConfigForm::storeChosen(int index) {
    // Fill sets the index to -1 with m_filling up; that call is ignored.
    if (m_filling && index < 0) return;
    // The combo is cleared with its signals blocked, so certificateChosen does not run against the
    // list being discarded.
    m_certificate->blockSignals(true);
    m_certificate->clear();
    m_certificate->blockSignals(false);
    m_certificates.clear();
    m_certificateDetails->clear();
    if (index < 0 || index >= m_stores.size() || !m_lister) return;
    try {
        // A lister that throws leaves the list empty.
        m_certificates = m_lister(m_stores.at(index).systemName, m_stores.at(index).localMachine);
    } catch (const std::exception&) {
        // An unreadable store shows no certificates.
        m_certificates.clear();
    }
    m_certificate->blockSignals(true);
    for (const CertificateChoice& c : m_certificates) {
        m_certificate->addItem(c.displayName);
        // Each entry's tooltip holds the subject, the issuer and the validity period on separate
        // lines.
        m_certificate->setItemData(m_certificate->count() - 1,
                                   c.subject + u'\n' + c.issuer + u'\n' + dateText(c.validFrom) +
                                       QStringLiteral(" - ") + dateText(c.validTo),
                                   Qt::ToolTipRole);
    }
    // The first certificate is selected, or none when the list is empty.
    m_certificate->setCurrentIndex(m_certificates.isEmpty() ? -1 : 0);
    m_certificate->blockSignals(false);
    // Called by hand because the selection above was made with signals blocked.
    certificateChosen(m_certificate->currentIndex());
}

void TConfigForm::certificateChosen(int index) {
    // The view button is enabled only while a certificate is selected.
    m_viewCertificate->setEnabled(index >= 0);
    if (index < 0 || index >= m_certificates.size()) {
        m_certificateDetails->clear();
        return;
    }
    const CertificateChoice& c = m_certificates.at(index);
    m_certificateDetails->setPlainText(QStringLiteral("Действителен с ") + dateText(c.validFrom) +
                                       QStringLiteral(" по ") + dateText(c.validTo) + u'\n' +
                                       QStringLiteral("Полное наименование: ") + c.subject + u'\n' +
                                       QStringLiteral("Выдан: ") + c.issuer);
}

bool TConfigForm::SelectStoreByName(const QString& systemName) {
    for (int i = 0; i < m_stores.size(); ++i)
        if (m_stores.at(i).systemName.compare(systemName.trimmed(), Qt::CaseInsensitive) == 0) {
            // When the store is already current, setCurrentIndex changes nothing and fires no
            // signal, so the list is reloaded directly.
            if (m_store->currentIndex() == i)
                storeChosen(i);
            else
                m_store->setCurrentIndex(i);
            return true;
        }
    return false;
}

bool TConfigForm::SelectCertBySerialAndIssuer(const QString& serial, const QString& issuer) {
    // Only the serial and issuer are set, and sameCertificate compares the listed entries with
    // this one.
    CertificateChoice wanted;
    wanted.serial = serial;
    wanted.issuer = issuer;
    for (int i = 0; i < m_certificates.size(); ++i)
        if (sameCertificate(m_certificates.at(i), wanted)) {
            // This fires currentIndexChanged, which rewrites the details.
            m_certificate->setCurrentIndex(i);
            return true;
        }
    return false;
}

// ---- Filling and reading.

void TConfigForm::setProgramFolder(const QString& folder) {
    m_programFolder = folder;
    // "/opt/q" becomes "/opt/q/"; an empty folder stays empty.
    if (!m_programFolder.isEmpty() && !m_programFolder.endsWith(u'/')) m_programFolder += u'/';
}

void TConfigForm::setSchemas(const QStringList& names, const QString& mainSchemaName) {
    // The flag keeps the single-tick handler from reacting while the items are made.
    m_filling = true;
    m_schemaList->clear();
    for (const QString& name : names) {
        auto* item = new QListWidgetItem(name, m_schemaList);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        // Every name matching the main schema name, ignoring case, starts ticked.
        item->setCheckState(name.compare(mainSchemaName, Qt::CaseInsensitive) == 0 ? Qt::Checked
                                                                                   : Qt::Unchecked);
    }
    m_mainSchemaName = mainSchemaName;
    m_filling = false;
}

void TConfigForm::Fill(const SettingsDialogValues& v, const QList<StoreItem>& stores) {
    // The flag keeps the "Выбрать:" handler from overwriting path text while setPath works.
    m_filling = true;
    // Kept so that values returns every field this dialog does not edit unchanged.
    m_values = v;
    m_refusal->clear();
    // Reset: every "Выбрать:" selected, messages automatic, old slots removed; then the file's values.
    for (PathChoice* c : {&m_dataFolder, &m_importFolder, &m_readyFolder, &m_stateFile})
        c->choose->setChecked(true);
    // Stays selected when the switch below matches none of the three modes.
    m_messagesAuto->setChecked(true);
    m_clearOldSlots->setChecked(true);

    m_operatorName->setText(v.operatorName);
    m_operatorPhone->setText(v.operatorPhone);
    m_organizationName->setText(v.organizationName);
    m_organizationFeedback->setPlainText(v.organizationFeedback);
    m_operatorGuid->setText(v.operatorGuid);

    m_serviceUrl->setText(v.serviceUrl);
    m_useProxy->setChecked(v.useProxy);
    m_proxyHost->setText(v.proxyHost);
    m_proxyPort->setText(v.proxyPort);
    m_proxyUser->setText(v.proxyUserName);
    m_proxyPassword->setText(v.proxyPassword);
    m_askPassword->setChecked(v.askForProxyPassword);
    m_interval->setValue(v.autoConnectInterval);

    setPath(m_dataFolder, v.dataFolder);
    m_clearOldSlots->setChecked(v.clearOldSlotIdRecords);
    m_packOnExit->setChecked(v.packDbOnExit);
    setPath(m_importFolder, v.importFolder);
    m_autoSearch->setChecked(v.autoSearchInImportFolder);
    setPath(m_readyFolder, v.importReadyFolder);
    m_copyToReady->setChecked(v.copyImportedToReadyFolder);
    m_errorToFault->setChecked(v.importErrorToFaultFolder);
    m_exportState->setChecked(v.exportRecordsState);
    setPath(m_stateFile, v.exportRecordsStateFile);

    m_debugMode->setChecked(v.debugMode);
    m_checkModules->setChecked(v.checkModulesAtStartUp);
    switch (v.statusMessagesMode) {
    case StatusMessagesMode::Full:
        m_messagesFull->setChecked(true);
        break;
    case StatusMessagesMode::Important:
        m_messagesImportant->setChecked(true);
        break;
    case StatusMessagesMode::Auto:
        m_messagesAuto->setChecked(true);
        break;
    }

    m_stores = stores;
    // Signals are blocked so clearing and refilling the list do not call storeChosen.
    m_store->blockSignals(true);
    m_store->clear();
    for (const StoreItem& s : stores)
        m_store->addItem(s.caption.isEmpty() || s.caption == s.systemName
                             ? s.systemName
                             : s.caption + QStringLiteral(" (") + s.systemName + u')');
    m_store->setCurrentIndex(-1);
    m_store->blockSignals(false);
    m_bureauStore->clear();
    // The bureau store list repeats the texts and keeps each system name as item data, which
    // values reads.
    for (int i = 0; i < m_store->count(); ++i)
        m_bureauStore->addItem(m_store->itemText(i), stores.at(i).systemName);
    m_bureauStore->setCurrentIndex(-1);
    // With no match the bureau store stays unselected; with several, the last one is kept.
    for (int i = 0; i < stores.size(); ++i)
        if (stores.at(i).systemName.compare(v.databaseCertStore.trimmed(), Qt::CaseInsensitive) == 0)
            m_bureauStore->setCurrentIndex(i);
    // The flag is lowered before the store is selected, so storeChosen loads the certificates.
    m_filling = false;
    m_certificates.clear();
    m_certificate->clear();
    m_certificateDetails->clear();
    // The certificate is looked for only when the stored store exists in the list.
    if (SelectStoreByName(v.clientCertStore))
        SelectCertBySerialAndIssuer(v.currentCertificate.serial, v.currentCertificate.issuer);
    applyRules();
    // Fill always ends on the first page; a caller that wants another page calls ShowPage
    // afterwards.
    ShowPage(OperatorPage);
}

SettingsDialogValues TConfigForm::values() const {
    // Starts from the values given to Fill, so fields not shown here pass through.
    SettingsDialogValues v = m_values;
    v.operatorName = m_operatorName->text();
    v.operatorPhone = m_operatorPhone->text();
    v.organizationName = m_organizationName->text();
    v.organizationFeedback = m_organizationFeedback->toPlainText();
    v.operatorGuid = m_operatorGuid->text();

    // Only the service address is trimmed; the other texts are returned as typed.
    v.serviceUrl = m_serviceUrl->text().trimmed();
    v.useProxy = m_useProxy->isChecked();
    v.proxyHost = m_proxyHost->text();
    v.proxyPort = m_proxyPort->text();
    v.proxyUserName = m_proxyUser->text();
    v.proxyPassword = m_proxyPassword->text();
    v.askForProxyPassword = m_askPassword->isChecked();
    v.autoConnectInterval = m_interval->value();

    v.dataFolder = pathValue(m_dataFolder);
    v.clearOldSlotIdRecords = m_clearOldSlots->isChecked();
    v.packDbOnExit = m_packOnExit->isChecked();
    v.importFolder = pathValue(m_importFolder);
    v.autoSearchInImportFolder = m_autoSearch->isChecked();
    v.importReadyFolder = pathValue(m_readyFolder);
    v.copyImportedToReadyFolder = m_copyToReady->isChecked();
    v.importErrorToFaultFolder = m_errorToFault->isChecked();
    v.exportRecordsState = m_exportState->isChecked();
    v.exportRecordsStateFile = pathValue(m_stateFile);

    v.debugMode = m_debugMode->isChecked();
    v.checkModulesAtStartUp = m_checkModules->isChecked();
    // Full wins over Important, and Auto is the fallback.
    v.statusMessagesMode = m_messagesFull->isChecked()        ? StatusMessagesMode::Full
                           : m_messagesImportant->isChecked() ? StatusMessagesMode::Important
                                                              : StatusMessagesMode::Auto;

    const int store = m_store->currentIndex();
    // With no store selected, the store name given to Fill is kept.
    if (store >= 0 && store < m_stores.size()) v.clientCertStore = m_stores.at(store).systemName;
    if (m_bureauStore->currentIndex() >= 0) v.databaseCertStore = m_bureauStore->currentData().toString();
    v.certificates = m_certificates;
    // An index into certificates, or -1 when none is chosen.
    v.chosenCertificate = m_certificate->currentIndex();
    return v;
}

// ---- Pages, showing, confirmation.

void TConfigForm::ShowPage(int position) {
    // An out-of-range page is ignored. Both the list row and the stack are set, so the page shows
    // even if the row was already current.
    if (position < 0 || position >= m_pages->count()) return;
    m_pageList->setCurrentRow(position);
    m_pages->setCurrentIndex(position);
}

int TConfigForm::currentPage() const {
    return m_pages->currentIndex();
}

int TConfigForm::run() {
    // A set execHook runs instead of exec, and its result is returned the same way.
    return execHook ? execHook(*this) : exec();
}

QString TConfigForm::refusal() const {
    return m_refusal->text();
}

void TConfigForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    applyRules();
    // An empty operator name gets the focus so it can be filled in; otherwise the page list has
    // it.
    if (m_operatorName->text().isEmpty())
        m_operatorName->setFocus();
    else
        m_pageList->setFocus();
}

bool TConfigForm::eventFilter(QObject* watched, QEvent* event) {
    // The contact details are several lines of text, but Enter confirms the dialog, as in a line field.
    if (watched == m_organizationFeedback && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Return and Enter are consumed here, so the contact field never gets a line break from
        // them.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Turns to the page, shows the message and focuses the field. It always returns false so validate
// can return its result.
bool TConfigForm::refuse(int page, QWidget* field, const QString& message) {
    ShowPage(page);
    m_refusal->setText(message);
    field->setFocus();
    return false;
}

// Checks run in page order and stop at the first failure, so only one message shows at a time.
bool TConfigForm::validate() {
    if (m_operatorName->text().trimmed().isEmpty())
        return refuse(OperatorPage, m_operatorName,
                      QStringLiteral("Необходимо заполнить поле: Имя оператора"));
    if (m_organizationName->text().trimmed().isEmpty())
        return refuse(OperatorPage, m_organizationName,
                      QStringLiteral("Необходимо заполнить поле: Название организации"));
    const QUrl url(m_serviceUrl->text().trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return refuse(
            NetworkPage, m_serviceUrl,
            QStringLiteral("Адрес сервиса БКИ должен быть полным адресом: https://сервер:порт/путь"));
    if (m_useProxy->isChecked()) {
        if (m_proxyHost->text().trimmed().isEmpty())
            return refuse(NetworkPage, m_proxyHost, QStringLiteral("Необходимо указать ПРОКСИ сервер"));
        bool ok = false;
        // An empty or non-numeric port fails toInt; "0" and "70000" are out of range, while
        // "65535" passes.
        const int port = m_proxyPort->text().toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return refuse(NetworkPage, m_proxyPort,
                          QStringLiteral("Порт ПРОКСИ сервера должен быть числом от 1 до 65535"));
    }
    const std::pair<PathChoice*, QString> paths[] = {
        {&m_dataFolder, QStringLiteral("Папка для хранения записей")},
        {&m_importFolder, QStringLiteral("Папка для поиска импортируемых записей")},
        {&m_readyFolder, QStringLiteral("Папка для хранения импортированных записей после обработки")},
        {&m_stateFile, QStringLiteral("Файл отчёта о состоянии записей")}};
    for (const auto& [c, what] : paths) {
        const QString value = pathValue(*c);
        // "local" also goes through config::acceptablePath, and the first path it rejects is
        // refused on its own page.
        if (!config::acceptablePath(value))
            return refuse(c->page, c->edit, config::relativePathMessage(what, value));
    }
    m_refusal->clear();
    return true;
}

void TConfigForm::accept() {
    // A refused check leaves the dialog open with its message showing.
    if (validate()) QDialog::accept();
}

} // namespace qv
