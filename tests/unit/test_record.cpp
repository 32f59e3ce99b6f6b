// The production line's record file: lines that parse back, writers in two processes at once,
// paths that cannot hold a record, a file moved away during a run, and the writer thread that
// keeps a held lock off the event loop.
#include "record.h"
#include "recordwriter.h"
#include "support/lockholder.h"

#include "platform/osname.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray contents(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return f.readAll();
}

// Every line of the file as a JSON object; a line that is not one fails the test.
QList<QJsonObject> parsedLines(const QByteArray &file)
{
    QList<QJsonObject> records;
    if (!file.isEmpty() && !file.endsWith('\n'))
        qWarning("the file does not end with a whole line");
    const QList<QByteArray> lines = file.split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        QJsonParseError error {};
        const QJsonDocument doc = QJsonDocument::fromJson(lines.at(i), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            qWarning("line %d is not a JSON object: %s", i + 1, qPrintable(error.errorString()));
            return {};
        }
        records.append(doc.object());
    }
    return records;
}

QString strerrorText(int err)
{
    QString text = QString::fromLocal8Bit(std::strerror(err));
    text[0] = text.at(0).toLower();
    return text;
}

} // namespace

class TestRecord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parsedBack();
    void appendsToWhatIsThere();
    void createdReadableByAll();
    void twoProcessesAtOnce();
    void unwritable_data();
    void unwritable();
    void movedAwayDuringARun_data();
    void movedAwayDuringARun();
    void partWrittenIsTakenBack();
    void namesStayValidUnicode();
    void writerKeepsTheLockOffTheCaller();
    void writerGivesUpOnEachRecordInItsOwnTime();
    void sha256_data();
    void sha256();
    void utcTime_data();
    void utcTime();
    void utcNow();

private:
    QTemporaryDir dir_;
};

void TestRecord::parsedBack()
{
    const QString path = dir_.filePath("parsed.jsonl");
    const QList<QJsonObject> records {
        { { "time", "2026-12-16T14:17:48Z" },
          { "port", "/dev/ttyUSB0" },
          { "exit code", 0 },
          { "seconds", 41.25 },
          { "serial", QJsonValue::Null } },
        // What would break a line apart if written raw: newlines, quotes, control and non-ASCII
        // characters in names taken from the system.
        { { "firmware", "line one\nline two \"quoted\" \t\x01 tail" },
          { "host", QString::fromUtf8("hôte-ü-東") } },
        { { "nested", QJsonObject { { "a", QJsonArray { 1, 2, 3 } } } }, { "empty", "" } },
        {},
    };
    RecordFile file(path);
    for (const QJsonObject &r : records)
        QCOMPARE(file.append(r), QString());
    QCOMPARE(appendRecord(path, records.first()), QString());

    const QByteArray written = contents(path);
    QVERIFY(written.endsWith('\n'));
    QCOMPARE(parsedLines(written), records + QList<QJsonObject> { records.first() });
}

void TestRecord::appendsToWhatIsThere()
{
    const QString path = dir_.filePath("existing.jsonl");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"earlier\":1}\n");
    }
    RecordFile file(path);
    QCOMPARE(file.open(), QString());
    // Another writer appends between this one's open and its append: nothing is overwritten.
    QCOMPARE(appendRecord(path, { { "other", 2 } }), QString());
    QCOMPARE(file.append({ { "mine", 3 } }), QString());
    QCOMPARE(contents(path), QByteArray("{\"earlier\":1}\n{\"other\":2}\n{\"mine\":3}\n"));
}

void TestRecord::createdReadableByAll()
{
    const QString path = dir_.filePath("mode.jsonl");
    const mode_t old = ::umask(022);
    const QString error = appendRecord(path, { { "a", 1 } });
    ::umask(old);
    QCOMPARE(error, QString());
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), 0644);
}

void TestRecord::twoProcessesAtOnce()
{
    // Records larger than any stdio or QFile buffer and than a pipe's atomic write, so that a
    // writer that split them into several writes would show interleaved lines.
    constexpr int kRecords = 100;
    constexpr int kPadding = 48 * 1024;
    const QString path = dir_.filePath("shared.jsonl");
    // Writers still running when the test fails are ended here, so that none outlives it.
    struct Children {
        QList<pid_t> pids;
        ~Children()
        {
            for (pid_t pid : pids)
                ::kill(pid, SIGKILL);
            for (pid_t pid : pids)
                ::waitpid(pid, nullptr, 0);
        }
    } children;
    for (int writer = 0; writer < 2; ++writer) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        QVERIFY2(pid >= 0, "fork failed");
        if (pid == 0) {
            RecordFile file(path);
            for (int i = 0; i < kRecords; ++i) {
                const QString padding(kPadding, QLatin1Char(char('a' + writer)));
                const QString error =
                    file.append({ { "writer", writer }, { "index", i }, { "padding", padding } });
                if (!error.isEmpty()) {
                    std::fprintf(stderr, "writer %d: %s\n", writer, qPrintable(error));
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.pids.append(pid);
    }
    while (!children.pids.isEmpty()) {
        const pid_t pid = children.pids.first();
        int status = 0;
        bool reaped = false; // QTRY_ evaluates its condition more than once
        auto exited = [&] { return reaped || (reaped = ::waitpid(pid, &status, WNOHANG) == pid); };
        QTRY_VERIFY_WITH_TIMEOUT(exited(), 60000);
        children.pids.removeFirst();
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a writer failed");
    }

    const QList<QJsonObject> records = parsedLines(contents(path));
    QCOMPARE(records.size(), 2 * kRecords);
    int next[2] = { 0, 0 };
    for (const QJsonObject &r : records) {
        const int writer = r.value("writer").toInt(-1);
        QVERIFY(writer == 0 || writer == 1);
        QCOMPARE(r.value("index").toInt(-1), next[writer]++);
        QCOMPARE(r.value("padding").toString(), QString(kPadding, QLatin1Char(char('a' + writer))));
    }
}

void TestRecord::unwritable_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    // None of these can be written by root either.
    const QString file = dir_.filePath("plain");
    QFile(file).open(QIODevice::WriteOnly);
    const QString fifo = dir_.filePath("fifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QTest::newRow("missing directory") << dir_.filePath("missing/records.jsonl") << strerrorText(ENOENT);
    QTest::newRow("a directory") << dir_.path() << strerrorText(EISDIR);
    QTest::newRow("below a plain file") << file + "/records.jsonl" << strerrorText(ENOTDIR);
    QTest::newRow("a FIFO without a reader") << fifo << "not a regular file";
    QTest::newRow("a device") << "/dev/null"
                              << "not a regular file";
    QTest::newRow("no name") << QString() << "no file name given";
}

void TestRecord::unwritable()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    const QString expected = path.isEmpty()
                                 ? QStringLiteral("cannot open the record file: %1").arg(reason)
                                 : QStringLiteral("cannot open the record file %1: %2").arg(path, reason);
    RecordFile file(path);
    QCOMPARE(file.open(), expected);
    QCOMPARE(file.append({ { "a", 1 } }), expected);
    QCOMPARE(appendRecord(path, { { "a", 1 } }), expected);
}

void TestRecord::movedAwayDuringARun_data()
{
    QTest::addColumn<QString>("how");   // what happens at the path between two records
    QTest::addColumn<QString>("error"); // what the second append says; empty: it is written
    QTest::addColumn<QString>("notice");
    QTest::newRow("deleted") << "rm" << QString() << "was deleted during the run";
    QTest::newRow("replaced, as a rotation does") << "mv" << QString() << "was replaced during the run";
    QTest::newRow("replaced by a directory") << "mkdir" << strerrorText(EISDIR) << QString();
}

// The path is what readers look at: a record goes where the path leads now, never silently into
// a file that nobody can find any more.
void TestRecord::movedAwayDuringARun()
{
    QFETCH(QString, how);
    QFETCH(QString, error);
    QFETCH(QString, notice);
    QTemporaryDir dir;
    const QString path = dir.filePath("records.jsonl");
    RecordFile file(path);
    QCOMPARE(file.append({ { "first", 1 } }), QString());
    QCOMPARE(file.notice(), QString());
    const QByteArray name = QFile::encodeName(path);
    QCOMPARE(::unlink(name.constData()), 0);
    if (how == "mv") {
        const QString other = dir.filePath("new.jsonl");
        QVERIFY(QFile(other).open(QIODevice::WriteOnly));
        QCOMPARE(::rename(QFile::encodeName(other).constData(), name.constData()), 0);
    } else if (how == "mkdir") {
        QVERIFY(QDir().mkdir(path));
    }

    const QString result = file.append({ { "second", 2 } });
    if (!error.isEmpty()) {
        QCOMPARE(result, QStringLiteral("cannot open the record file %1: %2").arg(path, error));
        return;
    }
    QCOMPARE(result, QString());
    QVERIFY2(file.notice().contains(path + " " + notice), qPrintable(file.notice()));
    QCOMPARE(contents(path), QByteArray("{\"second\":2}\n"));
    // Noticed once: the next record goes to the same file without a word.
    QCOMPARE(file.append({ { "third", 3 } }), QString());
    QCOMPARE(file.notice(), QString());
    QCOMPARE(parsedLines(contents(path)).size(), 2);
}

// A write that stops part-way (here the file size limit; a full disk alike) leaves whole lines
// only, and says why in the system's words.
void TestRecord::partWrittenIsTakenBack()
{
    const QString path = dir_.filePath("limited.jsonl");
    RecordFile file(path);
    QCOMPARE(file.append({ { "before", 1 } }), QString());
    const QByteArray before = contents(path);
    struct rlimit old {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit limited = old;
    limited.rlim_cur = rlim_t(before.size() + 100);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const QString error = file.append({ { "padding", QString(1000, QLatin1Char('x')) } });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(error, QStringLiteral("cannot write a record to %1: %2").arg(path, strerrorText(EFBIG)));
    QCOMPARE(contents(path), before);
    QCOMPARE(file.append({ { "after", 2 } }), QString());
    QCOMPARE(parsedLines(contents(path)).size(), 2);
}

// A name that is not valid UTF-8 (here Latin-1 bytes) reaches the file as valid UTF-8: each byte
// that is no UTF-8 as U+FFFD, valid stretches as they are.
void TestRecord::namesStayValidUnicode()
{
    const QString path = dir_.filePath("names.jsonl");
    const QString latin1 = decodeOsName(QByteArray("/dev/caf\xe9-\xc3\xa9"));
    QVERIFY(latin1.contains(QChar(0xDCE9)));
    QCOMPARE(appendRecord(path, { { "port", latin1 } }), QString());
    const QByteArray line = contents(path);
    QVERIFY2(!line.contains("\\udc"), line.constData());
    QCOMPARE(QString::fromUtf8(line).toUtf8(), line); // valid UTF-8 throughout
    QCOMPARE(parsedLines(line).first().value("port").toString(),
             QString::fromUtf8("/dev/caf\xef\xbf\xbd-\xc3\xa9"));
}

// With another process holding the lock, the records wait on the writer's thread: the caller's
// event loop goes on, and they are written once the lock is free.
void TestRecord::writerKeepsTheLockOffTheCaller()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("held.jsonl");
    RecordFile file(path);
    QCOMPARE(file.open(), QString());
    OtherProcessLock other(path);
    QVERIFY(other.locked);
    RecordWriter writer(&file);
    QSignalSpy drained(&writer, &RecordWriter::drained);
    QSignalSpy failed(&writer, &RecordWriter::failed);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i)
        writer.submit({ { "index", i } }, QStringLiteral("port%1").arg(i));
    QVERIFY(clock.elapsed() < 1000); // handing over never waits for the lock
    QVERIFY(!writer.idle());
    QTest::qWait(300);
    QCOMPARE(drained.count(), 0);
    other.release();
    QVERIFY(drained.wait(5000));
    QVERIFY(writer.idle());
    QCOMPARE(failed.count(), 0);
    QCOMPARE(parsedLines(contents(path)).size(), 3);
}

// Each record's patience runs from its hand-over: records queued together behind a lock that is
// never released give up together, not one patience after another.
void TestRecord::writerGivesUpOnEachRecordInItsOwnTime()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("held.jsonl");
    RecordFile file(path);
    constexpr std::chrono::milliseconds patience { 500 };
    file.setLockPatience(patience);
    QCOMPARE(file.open(), QString());
    OtherProcessLock other(path);
    QVERIFY(other.locked);
    RecordWriter writer(&file);
    QSignalSpy drained(&writer, &RecordWriter::drained);
    QSignalSpy failed(&writer, &RecordWriter::failed);
    constexpr int kRecords = 3;
    for (int i = 0; i < kRecords; ++i)
        writer.submit({ { "index", i } }, QStringLiteral("port%1").arg(i));
    // In turn they would take three patiences; together, one.
    QVERIFY(drained.wait(int(patience.count()) * 2));
    QCOMPARE(failed.count(), kRecords);
    for (int i = 0; i < kRecords; ++i) {
        QCOMPARE(failed.at(i).at(0).toString(), QStringLiteral("port%1").arg(i));
        QCOMPARE(
            failed.at(i).at(1).toString(),
            QStringLiteral("cannot lock the record file %1: another writer has held it for 0.5 s").arg(path));
    }
    QCOMPARE(contents(path), QByteArray());
}

void TestRecord::sha256_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("hex");
    // The standard's own examples.
    QTest::newRow("empty") << QByteArray()
                           << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc")
                         << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    QTest::newRow("a zero byte") << QByteArray(1, '\0')
                                 << "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d";
}

void TestRecord::sha256()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, hex);
    QCOMPARE(sha256Hex(image), hex);
}

void TestRecord::utcTime_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("text");
    const QDate day(2026, 12, 16);
    QTest::newRow("UTC") << QDateTime(day, QTime(14, 17, 48), Qt::UTC) << "2026-12-16T14:17:48Z";
    QTest::newRow("milliseconds dropped")
        << QDateTime(day, QTime(14, 17, 48, 999), Qt::UTC) << "2026-12-16T14:17:48Z";
    QTest::newRow("east of Greenwich, the day before")
        << QDateTime(day, QTime(1, 2, 3), Qt::OffsetFromUTC, 2 * 3600) << "2026-12-15T23:02:03Z";
}

void TestRecord::utcTime()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, text);
    QVERIFY(time.isValid());
    QCOMPARE(isoUtc(time), text);
}

void TestRecord::utcNow()
{
    const QString now = isoUtcNow();
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(now).hasMatch(),
             qPrintable(now));
    const QDateTime parsed = QDateTime::fromString(now, Qt::ISODate);
    QVERIFY(parsed.isValid());
    QCOMPARE(parsed.timeSpec(), Qt::UTC);
}

QTEST_GUILESS_MAIN(TestRecord)
#include "test_record.moc"
