#pragma once
// The small windows around the main window: the progress window of long operations (it is the
// progress and cancel interface the logic reports to), the splash and about windows, the list of
// components, and the question/notice window ("balloon").
#include "common/progress.h"

#include <QDialog>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QTableWidget;
class QUrl;

namespace qv {

class TComponentItems;

QString WebSiteUrl();
QString SupportMailUrl(bool withSubject);

// Opens the links of the splash and about windows; QDesktopServices unless replaced (tests replace it so
// that no browser or mail program starts). An empty function restores the default.
using LinkOpener = std::function<bool(const QUrl&)>;
void SetLinkOpener(LinkOpener opener);

// The progress window of long operations, with its cancel button.
class TProgressBarForm : public QWidget, public IProgress {
    Q_OBJECT
public:
    explicit TProgressBarForm(QWidget* parent = nullptr);

    void SetCaptionLine(const QString& text);
    void SetDetailLine(const QString& text);
    void ShowProgress();
    void HideProgress();
    // The cancel button's press: the first requests cancellation, a second hides the window.
    void PressCancel();
    bool cancelRequested() const { return m_cancel; }
    void resetCancel() { m_cancel = false; }
    QString captionLine() const;
    QString detailLine() const;

    void Begin(const QString& title, int total) override;
    void Step(int done, const QString& text) override;
    bool Cancelled() const override { return m_cancel; }
    void End() override {}

Q_SIGNALS:
    void cancelRequestedChanged();

private:
    QLabel* m_caption;
    QLabel* m_detail;
    QPushButton* m_cancelButton;
    bool m_cancel = false;
    int m_total = 0;
};

// The splash window shown while the program starts.
class TfmStartup : public QWidget {
    Q_OBJECT
public:
    explicit TfmStartup(QWidget* parent = nullptr);
};

// The window listing the outside components and their versions.
class TComponentsForm : public QDialog {
    Q_OBJECT
public:
    TComponentsForm(TComponentItems& items, QWidget* parent = nullptr);
    void Fill();
    QTableWidget* list() const { return m_list; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    TComponentItems& m_items;
    QTableWidget* m_list;
};

// The about window.
class TfmAbout : public QDialog {
    Q_OBJECT
public:
    TfmAbout(TComponentsForm* components, std::function<void()> openSchemas, QWidget* parent = nullptr);
};

// The version text and the two links, laid out as on the splash and about windows.
void AddStartupLines(QWidget* window, bool mailWithSubject);

} // namespace qv
