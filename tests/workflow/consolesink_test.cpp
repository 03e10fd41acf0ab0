// The panel of a copy without a window: what journald and a log file read.
#include "workflow/consolesink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

struct Streams {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out{std::tmpfile(), &std::fclose};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err{std::tmpfile(), &std::fclose};
    static QString read(std::FILE* f) {
        std::rewind(f);
        QByteArray bytes;
        char buffer[512];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.append(buffer, qsizetype(n));
        return QString::fromUtf8(bytes);
    }
};

} // namespace

TEST(ConsoleMessageSink, EveryLineCarriesTimeAndKindAndErrorsGoToTheErrorStream) {
    struct Case {
        QString text;
        MessageKind kind;
        QString out, err;
    };
    const Case cases[] = {
        {u"Начат сеанс связи с БКИ..."_s,
         MessageKind::Report,
         u"2026-12-17 03:04:05 report Начат сеанс связи с БКИ...\n"_s,
         {}},
        {u"[ПЕТРОВ И. П.] Запись отправлена"_s,
         MessageKind::Info,
         u"2026-12-17 03:04:05 info [ПЕТРОВ И. П.] Запись отправлена\n"_s,
         {}},
        {u"Сеанс связи прерван!"_s,
         MessageKind::Notice,
         u"2026-12-17 03:04:05 notice Сеанс связи прерван!\n"_s,
         {}},
        {u"НЕТ СВЯЗИ С БКИ. - Ошибка сеанса связи"_s,
         MessageKind::Error,
         {},
         u"2026-12-17 03:04:05 error НЕТ СВЯЗИ С БКИ. - Ошибка сеанса связи\n"_s},
        // The panel's empty line before a session keeps its head.
        {QString(), MessageKind::Report, u"2026-12-17 03:04:05 report\n"_s, {}},
        // A note of several lines: no line reaches the log without its head.
        {u"Первая\r\nвторая\nтретья"_s,
         MessageKind::Info,
         u"2026-12-17 03:04:05 info Первая\n2026-12-17 03:04:05 info вторая\n2026-12-17 03:04:05 info третья\n"_s,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        Streams s;
        ConsoleMessageSink sink(s.out.get(), s.err.get());
        sink.setClock([] { return QDateTime(QDate(2026, 12, 17), QTime(3, 4, 5)); });
        sink.AddMessage(c.text, c.kind);
        EXPECT_EQ(Streams::read(s.out.get()), c.out);
        EXPECT_EQ(Streams::read(s.err.get()), c.err);
        EXPECT_EQ(sink.errors(), c.kind == MessageKind::Error ? 1 : 0);
    }
}

TEST(ConsoleMessageSink, SecretsNeverReachTheLog) {
    Streams s;
    ConsoleMessageSink sink(s.out.get(), s.err.get());
    sink.setSecrets({u"p@ss-1"_s, QString()});
    sink.AddMessage(u"proxy http://user:p@ss-1@proxy:3128 refused"_s, MessageKind::Error);
    sink.AddMessage(u"Пароль p@ss-1p@ss-1"_s, MessageKind::Info);
    const QString all = Streams::read(s.out.get()) + Streams::read(s.err.get());
    EXPECT_FALSE(all.contains(u"p@ss-1"_s)) << all.toStdString();
    EXPECT_TRUE(all.contains(u"http://user:***@proxy:3128 refused"_s)) << all.toStdString();
    // An empty secret would mask between every character.
    EXPECT_TRUE(all.contains(u"Пароль ******"_s)) << all.toStdString();
    EXPECT_EQ(sink.errors(), 1);
    sink.resetErrors();
    EXPECT_EQ(sink.errors(), 0);
}
