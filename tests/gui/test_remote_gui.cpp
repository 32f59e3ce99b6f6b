// The window with a typed ssh:// port, against the real OpenSSH server of support/sshd.h and a
// simulated radio on the "remote" side: Connect checks the name's form only, Update runs the
// update on that machine, and what the window shows is what a local update shows.
#include "mainwindow.h"
#include "support/endings.h"
#include "support/images.h"
#include "support/simprocess.h"
#include "support/sshd.h"
#include "windowdriver.h"

#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

using sshtest::readAll;
using StopAction = std::function<void(MainWindow &)>;

// A window with `port` typed in, Connect pressed, the image chosen and the console cleared.
struct RemoteWindow {
    RemoteWindow(const QString &port, const QString &firmware)
    {
        window.show();
        ui(window).ddl_comport->setEditText(port);
        ui(window).le_fileName->setText(firmware);
        pressConnect(window);
        window.clearConsole();
    }
    bool finished() const { return window.lastOutcome().has_value(); }

    MainWindow window;
};

// Answers the next question box Yes as soon as it is shown.
// Every status message the window shows, with its connection label as it stands then.
void watchStatus(MainWindow &w, QStringList &seen)
{
    QObject::connect(formChild<QStatusBar>(w, "statusbar"), &QStatusBar::messageChanged,
                     [&w, &seen](const QString &message) {
                         if (!message.isEmpty())
                             seen << message + " | " + connectionText(w);
                     });
}

void answerYes()
{
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            box->button(QMessageBox::Yes)->click();
            timer->deleteLater();
        }
    });
    timer->start();
}

} // namespace

Q_DECLARE_METATYPE(StopAction)

class TestRemoteGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void connectChecksTheFormOnly_data();
    void connectChecksTheFormOnly();
    void verifiedReadsAsALocalUpdate();
    void stopBeforeTheErase_data();
    void stopBeforeTheErase();
    void aRefusedLoginAsksNothing();

private:
    std::unique_ptr<Sshd> sshd_;
    QString sshClient_;
};

void TestRemoteGui::initTestCase()
{
    Q_INIT_RESOURCE(images);
    QVERIFY2(QFile::exists(sshdProgram), "sshd is missing: run scripts/install-deps (openssh-server)");
    sshd_ = std::make_unique<Sshd>();
    QVERIFY2(sshd_->error.isEmpty(), qPrintable(sshd_->error));
    sshClient_ = sshd_->environment().value("ORVIK_SSH");
    qputenv("ORVIK_SSH", sshClient_.toLocal8Bit());
}

void TestRemoteGui::connectChecksTheFormOnly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("label");
    // Nobody is asked: the host need not even exist until Update.
    QTest::newRow("well formed") << "ssh://nowhere.invalid/dev/ttyUSB0"
                                 << QStringList { "ssh://nowhere.invalid/dev/ttyUSB0",
                                                  "Not connected yet: nothing on nowhere.invalid is checked "
                                                  "until Update, which logs in there through ssh and runs "
                                                  "the update with its orvik-flash" }
                                 << "Remote, checked at Update: ssh://nowhere.invalid/dev/ttyUSB0";
    QTest::newRow("an option for a host")
        << "ssh://-oProxyCommand=x/dev/ttyUSB0"
        << QStringList { "Error. Unable to open port",
                         "ssh://-oProxyCommand=x/dev/ttyUSB0: not a remote port: the host "
                         "\"-oProxyCommand=x\" starts with '-' (write ssh://[USER@]HOST[:PORT]/DEVICE)" }
        << "Not connected";
    QTest::newRow("no device") << "ssh://radio-host"
                               << QStringList { "Error. Unable to open port",
                                                "ssh://radio-host: not a remote port: the device path is "
                                                "missing (write ssh://[USER@]HOST[:PORT]/DEVICE)" }
                               << "Not connected";
}

void TestRemoteGui::connectChecksTheFormOnly()
{
    QFETCH(QString, name);
    QFETCH(QStringList, lines);
    QFETCH(QString, label);
    MainWindow w;
    ui(w).ddl_comport->setEditText(name);
    pressConnect(w);
    QCOMPARE(consoleLines(w), lines);
    QCOMPARE(connectionText(w), label);
    QVERIFY(!w.port());
    w.clearConsole();
    press(ui(w).btn_disconnect);
    QCOMPARE(consoleLines(w).value(0), lines.size() == 2 && !lines[0].startsWith("Error")
                                           ? name + " is no longer used"
                                           : QStringLiteral("Port was already closed"));
    QCOMPARE(connectionText(w), QStringLiteral("Not connected"));
}

// The same lines, bar and outcome as the same update through a local port of the same window.
void TestRemoteGui::verifiedReadsAsALocalUpdate()
{
    QTemporaryDir dir;
    const QString firmware = writeFile(dir.filePath("fw.bin"), imageOf(3000));
    SimProcess local({ "--bootloader" }), remote({ "--bootloader" }, dir.filePath("remote.bin"));
    RemoteWindow here(local.port, firmware);
    press(ui(here.window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(here.finished(), 30000);
    QStringList seen; // each status with the connection's label beside it; outlives the window
    RemoteWindow there("ssh://radio-host" + remote.port, firmware);
    watchStatus(there.window, seen);
    press(ui(there.window).btn_update);
    // The file is read first: nothing is asked of that machine yet.
    QCOMPARE(connectionText(there.window), "Remote, checked at Update: ssh://radio-host" + remote.port);
    QTRY_VERIFY_WITH_TIMEOUT(there.finished(), 30000);
    // "Connected" only once the remote has opened its port and talks to the radio.
    QCOMPARE(seen.value(0),
             "Reading the firmware file | Remote, checked at Update: ssh://radio-host" + remote.port);
    QVERIFY2(seen.contains("Logging in to radio-host and opening the port there | Connecting through ssh: "
                           "ssh://radio-host" +
                           remote.port),
             qPrintable(seen.join('\n')));
    QVERIFY2(seen.contains("Looking for the radio | Connected: ssh://radio-host" + remote.port),
             qPrintable(seen.join('\n')));
    QCOMPARE(consoleLines(there.window), consoleLines(here.window));
    QCOMPARE(consoleLines(there.window).mid(consoleLines(there.window).size() - 2),
             QStringList({ Ending::inBootloader, "Finished" }));
    QCOMPARE(there.window.lastOutcome()->kind, UpdateOutcome::Kind::Verified);
    QCOMPARE(ui(there.window).progressBar->text(), QStringLiteral("Verified"));
    QCOMPARE(statusText(there.window), QStringLiteral("Update verified"));
    QCOMPARE(connectionText(there.window), "Remote, checked at Update: ssh://radio-host" + remote.port);
    remote.stop();
    QCOMPARE(readAll(dir.filePath("remote.bin")), imageOf(3000));
}

// Cancel, or a confirmed close, during the remote's wait for the bootloader: the remote update
// stops before its erase, and the radio sees no erase frame.
void TestRemoteGui::stopBeforeTheErase_data()
{
    QTest::addColumn<StopAction>("stop");
    QTest::addColumn<bool>("windowStays");
    QTest::newRow("Cancel") << StopAction([](MainWindow &w) { press(ui(w).btn_cancel); }) << true;
    QTest::newRow("closing the window") << StopAction([](MainWindow &w) {
        answerYes();
        w.close();
    }) << false;
}

void TestRemoteGui::stopBeforeTheErase()
{
    QFETCH(StopAction, stop);
    QFETCH(bool, windowStays);
    QTemporaryDir dir;
    SimProcess radio({ "--log", dir.filePath("frames.log") }); // its AT firmware: the 5 s wait
    RemoteWindow r("ssh://radio-host" + radio.port, writeFile(dir.filePath("fw.bin"), imageOf(32 * 1024)));
    press(ui(r.window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(consoleLines(r.window).contains("Enabling bootlader"), 20000);
    QCOMPARE(connectionText(r.window), "Connected: ssh://radio-host" + radio.port); // the remote reached it
    stop(r.window);
    QTRY_VERIFY_WITH_TIMEOUT(r.finished(), 20000);
    QCOMPARE(r.window.lastOutcome()->kind, UpdateOutcome::Kind::Stopped);
    QVERIFY(!r.window.lastOutcome()->flashErased);
    const QStringList lines = consoleLines(r.window);
    QVERIFY(lines.contains("Stopping firmware update..."));
    QCOMPARE(lines.mid(lines.size() - 3), QStringList({ "Error. Update stopped before the flash was erased",
                                                        Ending::untouchedInBootloader, "Finished" }));
    QCOMPARE(ui(r.window).progressBar->text(), QStringLiteral("Stopped"));
    QTRY_COMPARE(r.window.isVisible(), windowStays);
    radio.stop();
    QVERIFY(!readAll(dir.filePath("frames.log")).contains(" 23 20\n"));
}

// Batch mode: a login the server refuses ends the update with why, not with a prompt or a hang.
void TestRemoteGui::aRefusedLoginAsksNothing()
{
    QTemporaryDir dir;
    qputenv("ORVIK_SSH", QStringLiteral("ssh -F /dev/null -o IdentityFile=none -o IdentitiesOnly=yes "
                                        "-o IdentityAgent=none -o UserKnownHostsFile=%1/known_hosts "
                                        "-o StrictHostKeyChecking=yes")
                             .arg(sshd_->dir.path())
                             .toLocal8Bit());
    QStringList seen;
    RemoteWindow r(QStringLiteral("ssh://%1@127.0.0.1:%2/dev/ttyUSB0").arg(sshd_->user).arg(sshd_->port),
                   writeFile(dir.filePath("fw.bin"), imageOf(100)));
    watchStatus(r.window, seen);
    press(ui(r.window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(r.finished(), 20000);
    qputenv("ORVIK_SSH", sshClient_.toLocal8Bit());
    QVERIFY2(!seen.join('\n').contains("Connected:"), qPrintable(seen.join('\n'))); // it never was
    QCOMPARE(r.window.lastOutcome()->kind, UpdateOutcome::Kind::PortUnavailable);
    const QString all = consoleLines(r.window).join('\n');
    QVERIFY2(all.contains("127.0.0.1 refused the login: ssh here needs a key or an agent"), qPrintable(all));
    QCOMPARE(ui(r.window).progressBar->text(), QStringLiteral("Not started"));
}

QTEST_MAIN(TestRemoteGui)
#include "test_remote_gui.moc"
