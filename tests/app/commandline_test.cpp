/*
 * Checks ParseCommandLine and HelpText through case tables. Each case gives an argument list and
 * the StartupOptions fields expected from it. The switches show three kinds of match. -schemas and
 * -automode match only at the start of an argument, in any letter case. The help forms are found
 * anywhere inside an argument. -config: and -cmd: take the text after the colon. The help test
 * fixes the exact text of each line.
 */
#include "app/commandline.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;

TEST(CommandLine, EachArgumentIsTestedAgainstEverySwitchInAnyLetterCase) {
    struct Case {
        QStringList args;
        bool schemas, automode, help;
        QString config;
        int cmd;
    };
    // A -config: with nothing after it leaves configFile null. The value of -cmd: must be all
    // digits. The last -cmd: decides, so a bad one after a good one resets it to 0.
    const Case cases[] = {
        {{}, false, false, false, QString(), 0},
        {{u"-schemas"_s}, true, false, false, QString(), 0},
        {{u"-SCHEMASX"_s}, true, false, false, QString(), 0}, // "begins with"
        {{u"-AutoMode"_s}, false, true, false, QString(), 0},
        {{u"x-automode"_s}, false, false, false, QString(), 0},
        // The switch in any case; the path as typed (on Linux /home/Ivan and /home/ivan are two folders).
        {{u"-Config:D:\\Work\\My.config"_s}, false, false, false, u"D:\\Work\\My.config"_s, 0},
        {{u"-config:/home/Ivan/Q.config"_s}, false, false, false, u"/home/Ivan/Q.config"_s, 0},
        {{u"-CONFIG:/home/ivan/q.config"_s}, false, false, false, u"/home/ivan/q.config"_s, 0},
        {{u"-config:"_s}, false, false, false, QString(), 0},
        {{u"-cmd:8001"_s}, false, false, false, QString(), 8001},
        {{u"-CMD:8002"_s, u"-automode"_s}, false, true, false, QString(), 8002},
        {{u"-cmd:80x1"_s}, false, false, false, QString(), 0},
        {{u"-cmd:"_s}, false, false, false, QString(), 0},
        {{u"-cmd:8001"_s, u"-cmd:abc"_s}, false, false, false, QString(), 0}, // the last one counts
        {{u"-h"_s}, false, false, true, QString(), 0},
        {{u"/H"_s}, false, false, true, QString(), 0},
        {{u"-?"_s}, false, false, true, QString(), 0},
        {{u"/?"_s}, false, false, true, QString(), 0},
        {{u"HELP"_s}, false, false, true, QString(), 0},
        {{u"--help"_s}, false, false, true, QString(), 0},
        {{u"-automode-help"_s}, false, true, true, QString(), 0}, // one argument, two switches
        {{u"-schemas"_s, u"xhelpx"_s, u"-cmd:8001"_s}, true, false, true, QString(), 8001},
        {{u"-cmd:8001-h"_s}, false, false, true, QString(), 0},
    };
    // The trace prints the arguments, so a failed expectation shows which case broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const StartupOptions o = ParseCommandLine(c.args);
        EXPECT_EQ(o.schemaAdmin, c.schemas);
        EXPECT_EQ(o.autoMode, c.automode);
        EXPECT_EQ(o.help, c.help);
        EXPECT_EQ(o.configFile, c.config);
        EXPECT_EQ(o.externalCommand, c.cmd);
    }
}

TEST(CommandLine, ServiceSwitchesAreNotHelpAndGoTogether) {
    struct Case {
        QStringList args;
        bool service, once, automode, help;
    };
    // -service and -once are set independently: -once alone sets once without service, and the
    // parser rejects nothing.
    const Case cases[] = {
        {{u"-service"_s}, true, false, false, false},
        {{u"-SERVICE"_s, u"-Once"_s}, true, true, false, false},
        {{u"-once"_s}, false, true, false, false},
        {{u"-service"_s, u"-config:/home/q/q.config"_s}, true, false, false, false},
        // "-headless" would hold "-h": the service switch is not that.
        {{u"-headless"_s}, false, false, false, true},
        {{u"-service"_s, u"-h"_s}, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const StartupOptions o = ParseCommandLine(c.args);
        EXPECT_EQ(o.service, c.service);
        EXPECT_EQ(o.once, c.once);
        EXPECT_EQ(o.autoMode, c.automode);
        EXPECT_EQ(o.help, c.help);
    }
}

TEST(CommandLine, ConfigurationPathIsNotMistakenForAHelpSwitch) {
    // "/home" holds "/h": a file path must not ask for the help.
    EXPECT_FALSE(ParseCommandLine({u"-config:/home/op/help.config"_s}).help);
    // A separate -h after a config path still sets help.
    EXPECT_TRUE(ParseCommandLine({u"-config:/tmp/q.config"_s, u"-h"_s}).help);
}

TEST(CommandLine, HelpTextLines) {
    // Splitting on CR LF leaves an empty last piece after the final ending, which makes the tenth
    // element.
    const QStringList lines = HelpText().split(u"\r\n"_s);
    ASSERT_EQ(lines.size(), 10); // eight lines and an empty one, each ended by CR LF
    EXPECT_TRUE(lines[0].startsWith(u"Quorvel Ventra"_s));
    // The version line is built from the same QV_VERSION macros the program is built with.
    EXPECT_EQ(lines[1], u"Версия %1.%2.%3 Сборка %4"_s.arg(QV_VERSION_MAJOR)
                            .arg(QV_VERSION_MINOR)
                            .arg(QV_VERSION_RELEASE)
                            .arg(QV_VERSION_BUILD));
    EXPECT_EQ(lines[2], QString());
    EXPECT_EQ(lines[3], u"Параметры командной строки:"_s);
    EXPECT_EQ(
        lines[4],
        u"   -automode : запуск в режиме автоматической обработки (+ режим автозапуска сеанса связи)"_s);
    EXPECT_EQ(lines[5],
              u"   -config:<file_path> : путь к файлу конфигурации (файл создаётся автоматически)"_s);
    EXPECT_TRUE(lines[6].startsWith(u"   -service : работа без окна"_s)) << lines[6].toStdString();
    EXPECT_TRUE(lines[7].startsWith(u"   -service -once : один цикл"_s)) << lines[7].toStdString();
    EXPECT_EQ(lines[8], u"   -help (-h) : информация о параметрах командной строки (это окно)"_s);
    EXPECT_EQ(lines[9], QString());
    // The -schemas and -cmd switches are parsed but left out of the help text.
    EXPECT_FALSE(HelpText().contains(u"-schemas"_s));
    EXPECT_FALSE(HelpText().contains(u"-cmd"_s));
}
