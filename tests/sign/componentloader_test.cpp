// Where the components are looked for: the variable's folders, the program folder, and the folder
// beside the executable that an installed program keeps them in.
#include "sign/componentloader.h"

#include "../common/testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace qv;

namespace {

TEST(ComponentFolders, VariableThenProgramFolderThenBesideTheExecutable) {
    const QString exe = sign::executableFolder();
    ASSERT_FALSE(exe.isEmpty());
    const QString besideExe = exe + QStringLiteral("/components");
    struct Case {
        const char* name;
        QByteArray components;
        QByteArray home;
        QStringList expected;
    };
    // Expected folder lists. The variable's value is split on colons with empty entries dropped,
    // so "/a:/b::/c" gives three folders. With the variable empty, the program folder's components
    // folder comes first, then the one beside the executable. An empty program variable, or one
    // naming the executable's folder even with a trailing slash, yields a single entry.
    const Case cases[] = {
        {"the variable alone, in its order",
         "/a:/b::/c",
         "/home/x",
         {QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/c")}},
        {"the program folder, then beside the executable",
         "",
         "/home/x",
         {QStringLiteral("/home/x/components"), besideExe}},
        {"the executable's folder is the program folder: once", "", "", {besideExe}},
        {"a program folder naming the executable's folder: once",
         "",
         exe.toUtf8() + '/',
         {exe + QStringLiteral("//components")}},
    };
    for (const Case& c : cases) {
        // Both variables are set for each case before componentFolders reads them, so no case
        // depends on the environment of the run.
        test::ScopedEnv components("QUORVEL_COMPONENTS", c.components);
        test::ScopedEnv home("QUORVEL_HOME", c.home);
        EXPECT_EQ(sign::componentFolders(), c.expected) << c.name;
    }
}

// A component beside the executable is found when the program folder has none; one in the program folder
// comes first.
TEST(ComponentFolders, FindsTheFileBesideTheExecutableAfterTheProgramFolder) {
    // Naming the file after the process id keeps concurrent runs from sharing one file in the
    // folder beside the executable.
    const QString name = QStringLiteral("libprobe-%1.so").arg(QCoreApplication::applicationPid());
    const QString besideExe = sign::executableFolder() + QStringLiteral("/components");
    ASSERT_TRUE(QDir().mkpath(besideExe));
    const QString installed = QDir(besideExe).filePath(name);
    test::writeAll(installed, "x");
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // An empty component variable leaves the search to the program folder and then the folder
    // beside the executable.
    test::ScopedEnv components("QUORVEL_COMPONENTS", {});
    test::ScopedEnv homeVar("QUORVEL_HOME", home.path().toUtf8());

    EXPECT_EQ(sign::findComponentFile(name), installed);
    ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("components"))));
    const QString own = home.filePath(QStringLiteral("components/") + name);
    test::writeAll(own, "x");
    // Once both folders hold the file, the program folder's copy is returned.
    EXPECT_EQ(sign::findComponentFile(name), own);
    {
        test::ScopedEnv elsewhere("QUORVEL_COMPONENTS", home.path().toUtf8());
        EXPECT_EQ(sign::findComponentFile(name), QString()) << "the variable replaces both folders";
    }

    // The folder beside the executable is outside the temporary directory, so the file and folder
    // are removed here; rmdir fails and leaves the folder if anything else is in it.
    QFile::remove(installed);
    QDir().rmdir(besideExe);
}

} // namespace
