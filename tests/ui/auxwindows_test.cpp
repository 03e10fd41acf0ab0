// The small windows around the main window: the links of the splash and about windows.
#include "ui/auxwindows.h"

#include <QLabel>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

using namespace qv;

TEST(StartupLinks, AClickOpensTheLinkOfTheSplashAndAboutWindows) {
    QList<QUrl> opened;
    SetLinkOpener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    // The opener refers to this test's list: it goes with the test, also when an assertion ends it.
    struct Restore {
        ~Restore() { SetLinkOpener({}); }
    } restore;
    TfmStartup splash;
    TfmAbout about(nullptr, {});
    struct Case {
        const char* window;
        QWidget* widget;
        const char* link;
        QString url;
    } cases[] = {
        {"splash", &splash, "WebLink", WebSiteUrl()},
        {"splash", &splash, "MailLink", SupportMailUrl(false)},
        {"about", &about, "WebLink", WebSiteUrl()},
        {"about", &about, "MailLink", SupportMailUrl(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.link);
        c.widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(c.widget));
        auto* label = c.widget->findChild<QLabel*>(QLatin1String(c.link));
        ASSERT_TRUE(label);
        opened.clear();
        QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
        EXPECT_EQ(opened, QList<QUrl>{QUrl(c.url)});
        // Another button does nothing.
        opened.clear();
        QTest::mouseClick(label, Qt::RightButton, {}, label->rect().center());
        EXPECT_TRUE(opened.isEmpty());
        c.widget->hide();
    }
}
