// orvik-programmer as a program, in an empty environment (no display, as over ssh or in a
// container): --help and --version answer; with no argument or any other, the window is wanted,
// and the program says there is no display.
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

class TestProgrammerCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void withoutDisplay_data();
    void withoutDisplay();
};

void TestProgrammerCli::withoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // patterns for the whole of each stream
    QTest::addColumn<QString>("err");
    const QString help = QStringLiteral("^Usage: orvik-programmer \\[--help \\| --version\\]\n(.*\n)+$");
    QTest::newRow("--version") << QStringList { "--version" } << 0
                               << QStringLiteral("^orvik-programmer \\d+\\.\\d+\\.\\d+\n$")
                               << QStringLiteral("^$");
    QTest::newRow("--help") << QStringList { "--help" } << 0 << help << QStringLiteral("^$");
    QTest::newRow("-h") << QStringList { "-h" } << 0 << help << QStringLiteral("^$");
    QTest::newRow("no argument") << QStringList {} << 1 << QStringLiteral("^$")
                                 << QStringLiteral(
                                        "^orvik-programmer: there is no display to show the window on\\.\n");
    // The window takes no arguments and ignores what it is given, Qt's own options included.
    const QString noDisplay =
        QStringLiteral("^orvik-programmer: there is no display to show the window on\\.\n");
    QTest::newRow("unknown option") << QStringList { "--verbose" } << 1 << QStringLiteral("^$") << noDisplay;
    QTest::newRow("Qt's own option") << QStringList { "-platform", "offscreen" } << 1 << QStringLiteral("^$")
                                     << noDisplay;
    QTest::newRow("--help and more") << QStringList { "--help", "extra" } << 1 << QStringLiteral("^$")
                                     << noDisplay;
}

void TestProgrammerCli::withoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcess program;
    // No DISPLAY, no QT_QPA_PLATFORM. (An empty QProcessEnvironment would mean "inherit ours".)
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ORVIK_BIN "/orvik-programmer"), arguments);
    QVERIFY(program.waitForFinished(10000));
    const QString standardOutput = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString standardError = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == exitCode, qPrintable(standardError));
    QVERIFY2(QRegularExpression(out).match(standardOutput).hasMatch(), qPrintable(standardOutput));
    QVERIFY2(QRegularExpression(err).match(standardError).hasMatch(), qPrintable(standardError));
}

QTEST_GUILESS_MAIN(TestProgrammerCli)
#include "test_programmer_cli.moc"
