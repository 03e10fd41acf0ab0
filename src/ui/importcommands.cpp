// The import commands of the main window: the records of a file or of a folder the operator chooses.
#include "ui/cattree.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"

#include "common/errorkit.h"
#include "import/importmodule.h"

#include <QDir>
#include <QFileDialog>

namespace qv {

// When openFileHook is set it answers in place of the dialog; otherwise the dialog opens in the
// importer's import folder, and an empty result means the operator cancelled.
QString TMainForm::askOpenFile(const QString& title, const QString& filter) {
    if (openFileHook) return openFileHook(title, filter);
    return QFileDialog::getOpenFileName(this, title, m_modules.importer().importFolder(), filter);
}

// As in askOpenFile, folderHook, when set, replaces the folder dialog, which starts at start.
QString TMainForm::askFolder(const QString& caption, const QString& start) {
    if (folderHook) return folderHook(caption, start);
    return QFileDialog::getExistingDirectory(this, caption, start);
}

void TMainForm::importFile() {
    // Nothing happens when EditingGuard refuses the import or while the importer is already busy;
    // both import commands check these before asking for a path.
    if (!EditingGuard(GuardedOp::Import)) return;
    auto& importer = m_modules.importer();
    if (importer.busy()) return;
    try {
        const QString file =
            askOpenFile(QStringLiteral("Выберите файл для загрузки записи"), QStringLiteral("XML (*.xml)"));
        if (file.isEmpty()) return;
        // The operator's file may stay open in another program: it is read shared.
        if (!importer.ImportFile(file, false) && !importer.stopRequested())
            qv::raise(QStringLiteral("Ошибка при обработке файла импорта"));
    } catch (const EUserCancel&) {
    } catch (const std::exception& e) {
        // A cancel by the operator ends silently; any other failure goes to the status frame as an
        // error line, with the failure's text in front.
        m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось импортировать запись"),
                             MessageKind::Error);
    }
}

void TMainForm::importFolder() {
    if (!EditingGuard(GuardedOp::Import)) return;
    auto& importer = m_modules.importer();
    if (importer.busy()) return;
    try {
        const QString folder =
            askFolder(QStringLiteral("Папка для поиска импортируемых записей"), importer.importFolder());
        if (folder.isEmpty()) return;
        // found is false when the folder held no records; that case still gets a balloon, but a
        // requested stop ends without one.
        const bool found = importer.ImportOperatorFolder(folder);
        if (importer.stopRequested()) return;
        // The folder is shown with the platform's own separators.
        const QString shown = QDir::toNativeSeparators(folder);
        ShowBalloon(
            found ? QStringLiteral("Записи из папки ") + shown + QStringLiteral(" были импортированы.")
                  : QStringLiteral("В папке ") + shown + QStringLiteral(" не было записей для импорта."),
            BalloonKind::Information, BalloonButtons::Ok);
    } catch (const EUserCancel&) {
    } catch (const std::exception& e) {
        m_status->AddMessage(errorText(e) + QStringLiteral(" - Не удалось импортировать запись"),
                             MessageKind::Error);
    }
}

} // namespace qv
