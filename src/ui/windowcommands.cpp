// The main window's command table: one row per command, in menu order. A new command is a new row here;
// its handler calls the window part or the controller that owns the work.
#include "ui/auxwindows.h"
#include "ui/cattree.h"
#include "ui/mainform.h"
#include "ui/schemabrowser.h"
#include "ui/statusframe.h"
#include "ui/workflowcontroller.h"

#include "common/errors.h"
#include "import/importmodule.h"
#include "store/recordtable.h"

#include <QDesktopServices>
#include <QUrl>

namespace qv {

namespace {
// Adapts a body with no arguments to the handler type, which takes a bool. The bool is thrown
// away, so rows built with run never see an action's checked state. Checkable rows that need that
// state, such as the session timer, auto mode and message panel rows, pass their own bool lambdas
// instead.
std::function<void(bool)> run(std::function<void()> body) {
    return [body = std::move(body)](bool) { body(); };
}
} // namespace

// Lists the top-level menus in menu-bar order, each with its caption; the ampersand marks the Alt
// accelerator letter. Submenus such as AddRecord, QueryRecord or Sort are not listed here, because
// heading rows of commandTable open them inside these menus.
std::vector<TopMenu> TMainForm::topMenus() {
    return {{CommandMenu::Record, QStringLiteral("&Запись")},
            {CommandMenu::Edit, QStringLiteral("&Правка")},
            {CommandMenu::Tools, QStringLiteral("&Инструменты")},
            {CommandMenu::Admin, QStringLiteral("&Администрирование")},
            {CommandMenu::View, QStringLiteral("&Вид")},
            {CommandMenu::Help, QStringLiteral("&?")}};
}

// Built anew on each call, and its handlers capture this, so they are valid only while the window
// lives. By position, a row gives the object name, menu text, shortcut, status hint, owning menu,
// standard icon, handler, flags and, for a submenu heading, the submenu it opens; trailing fields
// may be left out. F::SeparatorBefore puts a separator above the row. A row marked F::Checkable
// gets a handler that takes the checked state, and F::Checked gives its starting state.
std::vector<CommandRow> TMainForm::commandTable() {
    using M = CommandMenu;
    using F = CommandRow::Flag;
    using P = QStyle::StandardPixmap;
    // Builds the handler for one sort-mode row, with the mode captured by value. Choosing the mode
    // already in effect reverses the direction instead of setting it again. For example, with mode
    // 0 active, pressing the name row sets mode 1, and pressing it again keeps mode 1 and toggles
    // the direction.
    auto sortBy = [this](int mode) {
        return run([this, mode] {
            // The record table is looked up when the command runs, not when the row is built.
            auto& t = m_modules.recordTable();
            if (t.sortMode() == mode)
                t.ToggleDirection();
            else
                t.SetSortMode(mode);
            // The Ready category is redrawn in the new order; the text is the error suffix used if
            // that fails, and the reverse-order row uses the same one.
            refreshReady(QStringLiteral(" - Не удалось отсортировать записи"));
        });
    };
    // One status hint shared by the three mode rows; it says that pressing the same row again
    // sorts in reverse, which matches sortBy.
    const QString sortHint = QStringLiteral("Повторное нажатие - сортировка в обратном порядке");
    // A row with an empty object name, no handler, F::Plain and a final menu value is a submenu
    // heading. Later rows owned by that value are its items, such as DeleteJPAction and
    // DeleteNPAction under M::DeleteRecord. Rows are found elsewhere by object name, as
    // hideConfigurationCommands does for the two Admin rows, so renaming a row means changing
    // those lookups too. SaveCHQueryAction and ReloadTreeAction name M::None as their menu, so
    // they are in none of the menus listed by topMenus. The mode rows pass 0, 1 and 2 to sortBy
    // for insertion order, name and edit date.
    return {
        // ---- Запись
        {QStringLiteral("AddRecAction"),
         QStringLiteral("&Добавить запись"),
         {},
         QStringLiteral("Добавить запись в [") +
             vocabulary::categoryCaption(ContainerType::Records, RecordState::Draft) +
             QStringLiteral("] для последующей отправки в БКИ"),
         M::Record,
         {},
         {},
         F::Plain,
         M::AddRecord},
        {QStringLiteral("AddJPAction"), QStringLiteral("Добавить &Юр. лицо"), Qt::Key_F5,
         QStringLiteral("Добавить запись Кредитной Истории Юридического лица"), M::AddRecord,
         P::SP_DirHomeIcon, run([this] { addRecord(RecordTemplate::Juridical); })},
        {QStringLiteral("AddNPAction"), QStringLiteral("Добавить &Физ. лицо"), Qt::Key_F6,
         QStringLiteral("Добавить запись Кредитной Истории Физического лица"), M::AddRecord, P::SP_FileIcon,
         run([this] { addRecord(RecordTemplate::Natural); })},
        {QStringLiteral("QueryRecAction"),
         QStringLiteral("Запрос на &редактирование"),
         {},
         QStringLiteral("Запросить на редактирование запись из БКИ"),
         M::Record,
         {},
         {},
         F::Plain,
         M::QueryRecord},
        {QStringLiteral("QueryJPAction"), QStringLiteral("Редактирование &Юр. лица"),
         QKeySequence(Qt::SHIFT | Qt::Key_F5),
         QStringLiteral("Запросить для редактирования Кредитный Слот Юридического лица"), M::QueryRecord,
         P::SP_FileDialogDetailedView, run([this] { querySlot(true, false); })},
        {QStringLiteral("QueryNPAction"), QStringLiteral("Редактирование &Физ. лица"),
         QKeySequence(Qt::SHIFT | Qt::Key_F6),
         QStringLiteral("Запросить для редактирования Кредитный Слот Физического лица"), M::QueryRecord,
         P::SP_FileDialogInfoView, run([this] { querySlot(false, false); })},
        {QStringLiteral("QuerySlotAction"),
         QStringLiteral("Запросить запись по списку"),
         {},
         QStringLiteral("Запрос записи для редактирования из списка (Ctrl+MULTIPLY)"),
         M::QueryRecord,
         P::SP_FileDialogListView,
         run([this] { querySlotFromList(); })},
        {{}, QStringLiteral("Запрос на удаление"), {}, {}, M::Record, {}, {}, F::Plain, M::DeleteRecord},
        {QStringLiteral("DeleteJPAction"),
         QStringLiteral("Удалить запись Юр. лица"),
         {},
         QStringLiteral("Запросить для удаления ошибочную запись К.И. Юр. лица"),
         M::DeleteRecord,
         P::SP_DialogDiscardButton,
         run([this] { querySlot(true, true); })},
        {QStringLiteral("DeleteNPAction"),
         QStringLiteral("Удалить запись Физ. лица"),
         {},
         QStringLiteral("Запросить для удаления ошибочную запись К.И. Физ. лица"),
         M::DeleteRecord,
         P::SP_DialogDiscardButton,
         run([this] { querySlot(false, true); })},
        {QStringLiteral("NewRecAction"),
         QStringLiteral("Создать запись из списка"),
         {},
         QStringLiteral("Добавить запись из списка форм (Ctrl+PLUS)"),
         M::Record,
         P::SP_FileDialogNewFolder,
         run([this] { newRecordFromTemplate(); }),
         F::SeparatorBefore},
        {QStringLiteral("DuplicateAction"), QStringLiteral("Ду&блировать"),
         QKeySequence(Qt::CTRL | Qt::Key_D), QStringLiteral("Дублировать текущую запись"), M::Record,
         P::SP_FileDialogNewFolder, run([this] { duplicateRecords(); }), F::SeparatorBefore},
        {QStringLiteral("DeleteRecAction"), QStringLiteral("Удалить"), Qt::Key_F8,
         QStringLiteral("Удалить выбранную запись"), M::Record, P::SP_TrashIcon,
         run([this] { deleteRecords(true); })},
        {QStringLiteral("EditRecAction"), QStringLiteral("&Редактировать"), Qt::Key_F2,
         QStringLiteral("Редактировать выбранную запись"), M::Record, P::SP_FileDialogContentsView,
         run([this] { editRecord(); }), F::SeparatorBefore},
        {QStringLiteral("SaveRecAction"), QStringLiteral("Сохранить"), Qt::Key_F3,
         QStringLiteral("Сохранить запись после редактирования"), M::Record, P::SP_DialogSaveButton,
         run([this] { saveRecord(); })},
        {QStringLiteral("CancelEditAction"), QStringLiteral("Отмена редактирования"), Qt::Key_F4,
         QStringLiteral("Отменить редактирование записи"), M::Record, P::SP_DialogCancelButton,
         run([this] { cancelEdit(); })},
        {{}, QStringLiteral("&Импорт/Экспорт"), {}, {}, M::Record, {}, {}, F::SeparatorBefore, M::Exchange},
        {QStringLiteral("ImportFolderAction"),
         QStringLiteral("Импорт из &папки с XML"),
         {},
         QStringLiteral("Импорт записей из XML файлов внутри папки импорта, указанной в настройках"),
         M::Exchange,
         {},
         run([this] {
             // The guard can refuse the import in the current editing state. If the importer is
             // already busy, the command returns without a message instead of starting a second
             // run.
             if (!EditingGuard(GuardedOp::Import)) return;
             auto& importer = m_modules.importer();
             if (importer.busy()) return;
             // The folder comes from the importer's own setting. Afterwards the whole tree is
             // refreshed, so imported records appear in their categories.
             importer.ImportOperatorFolder(importer.importFolder());
             m_tree->RefreshAll();
         })},
        {QStringLiteral("Action29"),
         QStringLiteral("&Выход"),
         {},
         QStringLiteral("Выход из программы"),
         M::Record,
         {},
         run([this] { close(); }),
         F::SeparatorBefore},

        // ---- Правка
        {QStringLiteral("UndoAction"),
         QStringLiteral("&Отменить"),
         {},
         QStringLiteral("Отменить последний ввод"),
         M::Edit,
         P::SP_ArrowBack,
         run([this] { editCommand(EditCommand::Undo); })},
        {QStringLiteral("CutAction"),
         QStringLiteral("&Вырезать"),
         {},
         QStringLiteral("Скопировать текст в буфер обмена с удалением текста"),
         M::Edit,
         {},
         run([this] { editCommand(EditCommand::Cut); }),
         F::SeparatorBefore},
        {QStringLiteral("CopyAction"),
         QStringLiteral("&Копировать"),
         {},
         QStringLiteral("Скопировать текст в буфер обмена"),
         M::Edit,
         P::SP_FileDialogNewFolder,
         run([this] { editCommand(EditCommand::Copy); })},
        {QStringLiteral("PastAction"),
         QStringLiteral("В&ставить"),
         {},
         QStringLiteral("Вставить текст из буфера обмена"),
         M::Edit,
         P::SP_DialogOpenButton,
         run([this] { editCommand(EditCommand::Paste); })},
        {QStringLiteral("SelectAllAction"),
         QStringLiteral("&Выделить всё"),
         QKeySequence(Qt::CTRL | Qt::Key_5),
         QStringLiteral("Выделить весь текст"),
         M::Edit,
         {},
         run([this] { editCommand(EditCommand::SelectAll); })},
        // The repeated elements of the input form.
        {QStringLiteral("AddElementAction"), QStringLiteral("&Добавить элемент"),
         QKeySequence(Qt::CTRL | Qt::Key_I),
         QStringLiteral("Добавить в форме редактирования новый элемент, например, новый факт или договор"),
         M::Edit, P::SP_FileDialogNewFolder, run([this] { addElement(); }), F::SeparatorBefore},
        {QStringLiteral("RemoveElementAction"), QStringLiteral("&Удалить элемент"),
         QKeySequence(Qt::CTRL | Qt::Key_R),
         QStringLiteral("Удалить элемент в форме редактирования, например, факт или договор"), M::Edit,
         P::SP_TrashIcon, run([this] { removeElement(); })},
        {QStringLiteral("CheckRecAction"),
         QStringLiteral("Выделить &запись"),
         {},
         QStringLiteral("Выделить запись в дереве (клавиши Пробел и Insert)"),
         M::Edit,
         P::SP_DialogApplyButton,
         run([this] { m_tree->ToggleMark(); }),
         F::SeparatorBefore},
        {QStringLiteral("CheckAllRecsAction"),
         QStringLiteral("В&ыделить все записи"),
         QKeySequence(Qt::CTRL | Qt::Key_A),
         QStringLiteral("Выделить все записи выбранной категории"),
         M::Edit,
         {},
         run([this] {
             try {
                 m_tree->MarkAll();
             } catch (const std::exception&) {
                 // The tree told the panel why; the marks stay as they were.
             }
         })},
        {QStringLiteral("UncheckAllRecsAction"),
         QStringLiteral("С&нять выделение"),
         {},
         QStringLiteral("Снять выделение со всех записей всех категорий"),
         M::Edit,
         {},
         run([this] { m_tree->UnmarkAll(); })},

        // ---- Инструменты
        {QStringLiteral("PrepareAction"), QStringLiteral("&Подготовить"), Qt::Key_F7,
         QStringLiteral("Подготовить документы к отправке (проверить содержимое)"), M::Tools,
         P::SP_ArrowRight, run([this] { m_workflow->Prepare(); })},
        {QStringLiteral("SignDocAction"), QStringLiteral("П&одписать"), Qt::Key_F11,
         QStringLiteral("Подписать документ электронно-цифровой подписью"), M::Tools, P::SP_DialogYesButton,
         run([this] { m_workflow->Sign(); })},
        {QStringLiteral("CHQueryJPAction"), QStringLiteral("Запрос К.О. Юр. лица"),
         QKeySequence(Qt::CTRL | Qt::Key_F5),
         QStringLiteral("Запросить Кредитный Отчёт Юр. лица в БКИ через Quorvel"), M::Tools,
         P::SP_FileDialogContentsView, run([this] {
             // The three credit-report rows differ only in the query root name and caption passed
             // here, and in their shortcuts and icons: Ctrl+F5 for a juridical person, Ctrl+F6 for
             // a natural person, Ctrl+Shift+F6 for a natural person's information part.
             queryCreditReport(QStringLiteral("JPCHRecordQuery"),
                               QStringLiteral("Запрос Кредитного Отчёта Юр. лица"));
         })},
        {QStringLiteral("CHQueryNPAction"), QStringLiteral("Запрос К.О. Физ. лица"),
         QKeySequence(Qt::CTRL | Qt::Key_F6),
         QStringLiteral("Запросить Кредитный Отчёт Физ. лица в БКИ через Quorvel"), M::Tools,
         P::SP_FileDialogInfoView, run([this] {
             // The natural-person report: the same call as the juridical row, with its own root
             // name and caption.
             queryCreditReport(QStringLiteral("NPCHRecordQuery"),
                               QStringLiteral("Запрос Кредитного Отчёта Физ. лица"));
         })},
        {QStringLiteral("CHQueryNPInfoAction"), QStringLiteral("Запрос И.Ч. К.О. Физ. лица"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F6),
         QStringLiteral("Запросить Информационную Часть Кредитного Отчёта Физ. лица в БКИ через Quorvel"),
         M::Tools, P::SP_MessageBoxInformation, run([this] {
             // The information-part request for a natural person, the third form of the same call.
             queryCreditReport(QStringLiteral("NPCHInfoRecordQuery"),
                               QStringLiteral("Запрос Информационной Части КО Физ. лица"));
         })},
        {QStringLiteral("SaveCHQueryAction"),
         QStringLiteral("Сохранить запрос"),
         {},
         QStringLiteral("Сохранить запрос КО для последующей отправки"),
         M::None,
         {},
         run([this] { saveCreditReportQuery(); })},
        {QStringLiteral("NetSessionAction"), QStringLiteral("&Сеанс связи"), Qt::Key_F9,
         QStringLiteral("Сеанс связи с БКИ. Отправка и получение записей"), M::Tools, P::SP_DriveNetIcon,
         run([this] { m_workflow->RunSession(); })},
        {QStringLiteral("LoadDictsAction"),
         QStringLiteral("Загрузить с&писки значений"),
         {},
         {},
         M::Tools,
         P::SP_ArrowDown,
         run([this] { loadValueLists(3); })},
        {QStringLiteral("NetSessionTimerAction"),
         QStringLiteral("Автозапуск сеанса связи"),
         {},
         QStringLiteral("Периодический запуск сеанса связи с Quorvel Ventra"),
         M::Tools,
         P::SP_BrowserReload,
         [this](bool on) { m_workflow->SetSessionTimer(on); },
         F::SeparatorBefore | F::Checkable},
        {QStringLiteral("AutoModeAction"),
         QStringLiteral("Режим автообработки"),
         {},
         QStringLiteral("Режим автоматической обработки и отправки записей"),
         M::Tools,
         P::SP_MediaPlay,
         [this](bool on) { m_workflow->SetAutoMode(on); },
         F::Checkable},
        {QStringLiteral("CertCardAction"),
         QStringLiteral("&Карточка сертификата"),
         {},
         {},
         M::Tools,
         {},
         run([this] { showCertificateCard(); }),
         F::SeparatorBefore},
        {QStringLiteral("SchemasAction"),
         QStringLiteral("Схемы полей записей"),
         {},
         {},
         M::Tools,
         {},
         run([this] { ShowSchemaBrowser(m_modules.schemaRepository(), canDeleteSchemas(), this); }),
         F::SeparatorBefore},
        {QStringLiteral("ConfigAction"),
         QStringLiteral("&Настройки"),
         {},
         QStringLiteral("Настройки программы"),
         M::Tools,
         P::SP_FileDialogDetailedView,
         run([this] { openSettings(0); })},

        // ---- Администрирование (shown by the rights check)
        {QStringLiteral("QuerySourceCfgAction"),
         QStringLiteral("Запрос конфигурации Источника"),
         {},
         QStringLiteral(
             "Запросить конфигурацию сертификатов источника и сохранить её в виде записи в Черновиках"),
         M::Admin,
         P::SP_FileDialogInfoView,
         run([this] { requestConfiguration(ConfigurationKind::Lender); })},
        {QStringLiteral("QueryCentralCfgAction"),
         QStringLiteral("Запрос конфигурации БКИ"),
         {},
         QStringLiteral("Запросить конфигурацию банков БКИ и сохранить её в виде записи в Черновиках"),
         M::Admin,
         P::SP_FileDialogInfoView,
         run([this] { requestConfiguration(ConfigurationKind::Bureau); })},

        // ---- Вид
        {{},
         QStringLiteral("Сортировка \"Готовых\""),
         {},
         QStringLiteral("Сортировка записей категории Готовые"),
         M::View,
         {},
         {},
         F::Plain,
         M::Sort},
        {QStringLiteral("NativeSortAction"),
         QStringLiteral("В порядке добавления"),
         {},
         sortHint,
         M::Sort,
         {},
         sortBy(0),
         F::Exclusive | F::Checked},
        {QStringLiteral("NameSortAction"),
         QStringLiteral("По наименованию"),
         {},
         sortHint,
         M::Sort,
         {},
         sortBy(1),
         F::Exclusive},
        {QStringLiteral("DateSortAction"),
         QStringLiteral("По дате редактирования"),
         {},
         sortHint,
         M::Sort,
         {},
         sortBy(2),
         F::Exclusive},
        {QStringLiteral("SortAction"),
         QStringLiteral("В обратном порядке"),
         {},
         QStringLiteral("Сортировка записей категории Готовые в обратном порядке"),
         M::Sort,
         {},
         run([this] {
             // Unlike the mode rows, this reverses the current order without touching the sort
             // mode, so the checked mode row stays checked.
             m_modules.recordTable().ToggleDirection();
             // It uses the same suffix as sortBy, so any sort failure reads the same in the panel.
             refreshReady(QStringLiteral(" - Не удалось отсортировать записи"));
         }),
         F::SeparatorBefore},
        {QStringLiteral("ShowStatusAction"),
         QStringLiteral("&Панель сообщений"),
         {},
         QStringLiteral("Показать/убрать панель вспомогательных сообщений"),
         M::View,
         {},
         [this](bool on) { setStatusPanelShown(on); },
         F::Checkable | F::Checked},
        {QStringLiteral("ClearLogAction"),
         QStringLiteral("Очистить сообщения"),
         {},
         QStringLiteral("Очистить список сообщений на панели сообщений (внизу)"),
         M::View,
         {},
         run([this] { m_status->ClearLog(); })},
        {QStringLiteral("ReloadTreeAction"),
         QStringLiteral("&Загрузить заново"),
         {},
         {},
         M::None,
         {},
         run([this] {
             // A reload failure becomes an error line in the message panel, and the handler then
             // returns normally.
             try {
                 m_tree->RefreshAll();
             } catch (const std::exception& e) {
                 // The line is the exception's text followed by this row's suffix, the same
                 // pattern the template commands use for their failures.
                 m_status->AddMessage(
                     errorText(e) +
                         QStringLiteral(" - Не удалось загрузить заново содержимое дерева записей"),
                     MessageKind::Error);
             }
         })},

        // ---- ?
        {QStringLiteral("Action21"), QStringLiteral("&Справка"), Qt::Key_F1,
         QStringLiteral("Справка по программе"), M::Help, P::SP_DialogHelpButton, run([this] {
             // Help is the local index.html under the program folder, passed as a file URL to the
             // desktop's default handler. programFolder is joined without a separator, so it must
             // end with one for the path to resolve. The file's existence is not checked here.
             QDesktopServices::openUrl(
                 QUrl::fromLocalFile(m_modules.programFolder() + QStringLiteral("help/index.html")));
         })},
        {QStringLiteral("Action1"),
         QStringLiteral("Подсказк&и \"Начало работы\""),
         {},
         QStringLiteral("Показать подсказки для начинающих пользователей программы"),
         M::Help,
         {},
         run([this] { gettingStartedTour(); })},
        {QStringLiteral("Action22"),
         QStringLiteral("&Письмо разработчикам"),
         {},
         QStringLiteral("Отправить письмо разработчикам программы"),
         M::Help,
         P::SP_MessageBoxInformation,
         run([] { QDesktopServices::openUrl(QUrl(SupportMailUrl(true))); })},
        {QStringLiteral("Action23"),
         QStringLiteral("&Домашняя страница"),
         {},
         QStringLiteral("Домашняя страница программы в сети Internet"),
         M::Help,
         P::SP_ComputerIcon,
         run([] { QDesktopServices::openUrl(QUrl(WebSiteUrl())); })},
        {QStringLiteral("AboutAction"),
         QStringLiteral("&О программе"),
         {},
         QStringLiteral("О программе \"Quorvel Ventra\""),
         M::Help,
         {},
         run([this] { m_about->exec(); })},
    };
}

} // namespace qv
