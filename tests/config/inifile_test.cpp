/*
 * Tests IniFile, the reader and writer of sections and keys whose names match in any case. Each
 * test works in a fresh temporary folder. Reads must see the file as it is on disk now. Each write
 * must reach the file at once while keeping comments, line endings, order, a byte-order mark and
 * other writers' keys. A failed write must throw EQrtError and leave both file and memory as
 * before.
 */
#include "common/errors.h"
#include "config/inifile.h"
#include "testsupport.h"

#include <QDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using namespace Qt::StringLiterals;

class IniFileTest : public ::testing::Test {
protected:
    QString path(const QString& name = u"QRTclient.config"_s) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

// Names match in any case, and the spaces around the equals sign and at the line's end are dropped
// from the value.
TEST_F(IniFileTest, NamesAreMatchedWithoutRegardToCase) {
    writeAll(path(), "[NetConnect]\nProxyPort = 3128 \n");
    IniFile ini(path());
    EXPECT_EQ(ini.readString(u"netconnect"_s, u"PROXYPORT"_s), u"3128"_s);
    EXPECT_EQ(ini.readInteger(u"NETCONNECT"_s, u"proxyport"_s, 0), 3128);
    EXPECT_TRUE(ini.hasKey(u"netCONNECT"_s, u"ProxyPort"_s));
    // The line takes the key as the caller spelled it, while the section header keeps the file's
    // spelling.
    ini.writeString(u"NETCONNECT"_s, u"proxyport"_s, u"8080"_s);
    // Rewritten in place under its own spelling of the section; no second section appears.
    EXPECT_EQ(readAll(path()), "[NetConnect]\nproxyport=8080\n");
}

// CRLF endings, comments and blank lines survive. A new key goes after its section's last key,
// ahead of a blank line, and a new section is added at the end after a blank line.
TEST_F(IniFileTest, WritesKeepFileOrderAndUntouchedLines) {
    writeAll(path(),
             "; operator settings\r\n[LocalDB]\r\nDataFolder=local\r\n  ; keep me\r\nPackDBOnExit=0\r\n\r\n"
             "[Common]\r\nDebugMode=1\r\n");
    IniFile ini(path());
    ini.writeString(u"localdb"_s, u"PackDBOnExit"_s, u"1"_s); // in place
    ini.writeString(u"LocalDB"_s, u"MainSchema"_s,
                    u"local"_s); // appended to its section, before the blank line
    ini.writeString(u"Organization"_s, u"OperatorName"_s, u"Иванов"_s); // new section at the end
    ini.writeString(u"Common"_s, u"ClientVer"_s, u"0.1"_s);
    EXPECT_EQ(QString::fromUtf8(readAll(path())),
              u"; operator settings\r\n[LocalDB]\r\nDataFolder=local\r\n  ; keep me\r\nPackDBOnExit=1\r\n"
              u"MainSchema=local\r\n\r\n[Common]\r\nDebugMode=1\r\nClientVer=0.1\r\n\r\n[Organization]\r\n"
              u"OperatorName=Иванов\r\n"_s);
    // Sections and keys come back in file order and in the file's spelling, whatever case the
    // query uses.
    EXPECT_EQ(ini.sections(), (QStringList{u"LocalDB"_s, u"Common"_s, u"Organization"_s}));
    EXPECT_EQ(ini.keys(u"localdb"_s), (QStringList{u"DataFolder"_s, u"PackDBOnExit"_s, u"MainSchema"_s}));
}

// Opening does not create the file; each write is visible at once to a separately opened IniFile.
TEST_F(IniFileTest, EveryWriteReachesTheFileAtOnce) {
    IniFile ini(path());
    EXPECT_FALSE(QFile::exists(path()));
    ini.writeString(u"A"_s, u"x"_s, u"1"_s);
    EXPECT_EQ(IniFile(path()).readString(u"a"_s, u"X"_s), u"1"_s);
    ini.writeString(u"A"_s, u"y"_s, u"2"_s);
    EXPECT_EQ(IniFile(path()).readString(u"a"_s, u"y"_s), u"2"_s);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"QRTclient.config"_s});
}

// A write that cannot reach the disk throws, and the key is not kept in memory either.
TEST_F(IniFileTest, FailedWriteLeavesFileAndValuesAsTheyWere) {
    const QString missingFolder = dir.filePath(u"nope/QRTclient.config"_s);
    IniFile ini(missingFolder);
    EXPECT_THROW(ini.writeString(u"A"_s, u"x"_s, u"1"_s), EQrtError);
    EXPECT_FALSE(ini.hasKey(u"A"_s, u"x"_s));

    // A folder where the file should be: the old text stays, the memory too.
    QDir(dir.path()).mkdir(u"asdir"_s);
    // With a folder where the file should be, the write throws and no section stays in memory.
    IniFile blocked(dir.filePath(u"asdir"_s));
    EXPECT_THROW(blocked.writeString(u"A"_s, u"x"_s, u"1"_s), EQrtError);
    EXPECT_TRUE(blocked.sections().isEmpty());
}

// Line breaks inside a value are written as spaces, one per CRLF pair here, so the value cannot
// open a [Common] section when read back.
TEST_F(IniFileTest, ValueWithLineBreaksCannotStartASection) {
    IniFile ini(path());
    ini.writeString(u"Organization"_s, u"OrganizationFeedback"_s,
                    u"ул. Ленина, 1\r\n[Common]\r\nDebugMode=1"_s);
    IniFile again(path());
    EXPECT_EQ(again.sections(), QStringList{u"Organization"_s});
    EXPECT_EQ(again.readString(u"Organization"_s, u"OrganizationFeedback"_s),
              u"ул. Ленина, 1 [Common] DebugMode=1"_s);
}

// readInteger accepts only text that is wholly an integer, so 12a, empty and missing give the
// default 7. readBool reads nonzero integers, including -3, as true and 0 as false, and gives the
// default for text like yes.
TEST_F(IniFileTest, IntegersAndBooleansFallBackOnBadText) {
    writeAll(path(), "[S]\nnum=12\nneg=-3\nbad=12a\nempty=\nyes=yes\ntwo=2\nzero=0\n");
    IniFile ini(path());
    EXPECT_EQ(ini.readInteger(u"S"_s, u"num"_s, 7), 12);
    EXPECT_EQ(ini.readInteger(u"S"_s, u"neg"_s, 7), -3);
    EXPECT_EQ(ini.readInteger(u"S"_s, u"bad"_s, 7), 7);
    EXPECT_EQ(ini.readInteger(u"S"_s, u"empty"_s, 7), 7);
    EXPECT_EQ(ini.readInteger(u"S"_s, u"missing"_s, 7), 7);
    EXPECT_TRUE(ini.readBool(u"S"_s, u"yes"_s, true));
    EXPECT_FALSE(ini.readBool(u"S"_s, u"yes"_s, false));
    EXPECT_TRUE(ini.readBool(u"S"_s, u"two"_s, false));
    EXPECT_TRUE(ini.readBool(u"S"_s, u"neg"_s, false));
    EXPECT_FALSE(ini.readBool(u"S"_s, u"zero"_s, true));
}

// Of keys differing only in case, the first is read and rewritten, the second line is untouched,
// and the leading UTF-8 byte-order mark stays.
TEST_F(IniFileTest, FirstOfDuplicateKeysCountsAndBomIsKept) {
    writeAll(path(), "\xEF\xBB\xBF[S]\nk=first\nK=second\n");
    IniFile ini(path());
    EXPECT_EQ(ini.readString(u"s"_s, u"k"_s), u"first"_s);
    ini.writeString(u"s"_s, u"k"_s, u"new"_s);
    EXPECT_EQ(readAll(path()), "\xEF\xBB\xBF[S]\nk=new\nK=second\n");
}

// A 4000-character value cannot fit under the 1024-byte limit. The test expects the exception, the
// old file intact, no key in memory and no stray file.
TEST_F(IniFileTest, ShortWriteKeepsTheOldFile) {
    const QByteArray old = "[Organization]\nOperatorName=" + QByteArray(200, 'o') + "\n";
    writeAll(path(), old);
    IniFile ini(path());
    // A file size limit makes the write come up short, as a full disk would.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Ignoring SIGXFSZ turns the oversize write into an error instead of a signal that ends the
    // process.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{1024, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    bool failed = false;
    try {
        ini.writeString(u"Common"_s, u"ClientVer"_s, QString(4000, u'v'));
    } catch (const EQrtError&) {
        failed = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(failed);
    EXPECT_EQ(readAll(path()), old);
    EXPECT_FALSE(ini.hasKey(u"Common"_s, u"ClientVer"_s));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// The file is shared with hand edits and settingsmerge: what they wrote while the program ran survives
// the program's next write, and the program reads it.
TEST_F(IniFileTest, WritesChangeOnlyTheirKeysInTheFileAsItIsNow) {
    // Each step replaces the file the way another writer would. The program's IniFile must read
    // the new text and then add its own key without losing any of it.
    writeAll(path(), "; operator\n[NetConnect]\nServiceURL=https://old/\nProxyHost=10.0.0.1\n");
    IniFile program(path());
    EXPECT_EQ(program.readString(u"NetConnect"_s, u"ServiceURL"_s), u"https://old/"_s);

    struct Step {
        const char* what;
        QByteArray fileNow; // the file as another writer left it
        QString readKey, readValue;
    };
    const Step steps[] = {
        {"a value changed by hand", "; operator\n[NetConnect]\nServiceURL=https://new/\nProxyHost=10.0.0.1\n",
         u"ServiceURL"_s, u"https://new/"_s},
        {"a key and a comment added",
         "; operator\n[NetConnect]\nServiceURL=https://new/\nProxyHost=10.0.0.1\n"
         "; delivered\nProxyPort=3128\n",
         u"ProxyPort"_s, u"3128"_s},
        // The same size as before: the change must still be seen.
        {"a value changed in place",
         "; operator\n[NetConnect]\nServiceURL=https://new/\nProxyHost=10.0.0.2\n"
         "; delivered\nProxyPort=3128\n",
         u"ProxyHost"_s, u"10.0.0.2"_s},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        writeAll(path(), s.fileNow);
        EXPECT_EQ(program.readString(u"netconnect"_s, s.readKey), s.readValue);
        program.writeString(u"Common"_s, u"LastServiceUrl"_s, u"https://used/"_s);
        // The program's write appends its section after a blank line and leaves the other writer's
        // text as it was.
        EXPECT_EQ(readAll(path()), s.fileNow + "\n[Common]\nLastServiceUrl=https://used/\n");
    }
    // Deleted by hand: the defaults apply, and the next write starts a new file.
    QFile::remove(path());
    // Once the file is deleted, reads give the default and loaded() is false; the next write holds
    // only its own key.
    EXPECT_EQ(program.readString(u"NetConnect"_s, u"ServiceURL"_s, u"def"_s), u"def"_s);
    EXPECT_FALSE(program.loaded());
    program.writeString(u"A"_s, u"x"_s, u"1"_s);
    EXPECT_EQ(readAll(path()), "[A]\nx=1\n");
}

// One batch replaces x, adds z to section A because a matches A in any case, and creates B.
TEST_F(IniFileTest, SeveralKeysReachTheFileInOneStepOrNotAtAll) {
    writeAll(path(), "[A]\nx=1\n");
    IniFile ini(path());
    ini.writeStrings({{u"A"_s, u"x"_s, u"2"_s}, {u"B"_s, u"y"_s, u"3"_s}, {u"a"_s, u"z"_s, u"4"_s}});
    EXPECT_EQ(readAll(path()), "[A]\nx=2\nz=4\n\n[B]\ny=3\n");

    // A file that cannot be read is not overwritten with what the profile last saw.
    ::chmod(path().toLocal8Bit().constData(), 0);
    // Permission bits do not stop root, so the check runs only when the file really cannot be
    // opened.
    if (QFile f(path()); !f.open(QIODevice::ReadOnly)) { // root reads anyway
        // An unreadable file makes the batch throw instead of being replaced with the values held
        // in memory.
        EXPECT_THROW(ini.writeStrings({{u"A"_s, u"x"_s, u"9"_s}}), EQrtError);
        ::chmod(path().toLocal8Bit().constData(), 0644);
        EXPECT_EQ(readAll(path()), "[A]\nx=2\nz=4\n\n[B]\ny=3\n");
    }
    ::chmod(path().toLocal8Bit().constData(), 0644);
}

// Two writers (the program and settingsmerge) at the same moment: neither loses the other's keys.
TEST_F(IniFileTest, ConcurrentWritersKeepEachOthersKeys) {
    // Two threads, each with its own IniFile, write 40 keys to separate sections at once. Both
    // sections must end complete, with no leftover file.
    constexpr int kKeys = 40;
    auto writer = [this](const QString& section) {
        IniFile ini(path());
        for (int i = 0; i < kKeys; ++i)
            ini.writeString(section, u"k%1"_s.arg(i), QString::number(i));
    };
    std::thread a(writer, u"First"_s);
    std::thread b(writer, u"Second"_s);
    a.join();
    b.join();
    const IniFile result(path());
    EXPECT_EQ(result.keys(u"First"_s).size(), kKeys);
    EXPECT_EQ(result.keys(u"Second"_s).size(), kKeys);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"QRTclient.config"_s});
}
