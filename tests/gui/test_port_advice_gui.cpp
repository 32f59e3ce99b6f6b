// The window's console says who holds a port that would not open, as orvik-flash does.
#include "mainwindow.h"
#include "support/fakeport.h"
#include "support/pty.h"
#include "windowdriver.h"

#include <QProcess>
#include <QtTest>

class TestPortAdviceGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void connectNamesTheHolder();
};

void TestPortAdviceGui::connectNamesTheHolder()
{
    PtyMaster pty;
    QProcess holder;
    holder.start(QStringLiteral("flock"), { "--exclusive", pty.slavePath(), "sleep", "60" });
    QVERIFY(holder.waitForStarted());
    FakePortProvider ports;
    ports.real = QStringList { pty.slavePath() };
    MainWindow w(&ports);
    ui(w).ddl_comport->setEditText(pty.slavePath());
    const QString who = QStringLiteral("In use by flock (pid %1): close").arg(holder.processId());
    // flock takes the lock as it starts: until then the port opens.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            pressConnect(w);
            const QStringList lines = consoleLines(w);
            if (w.port() && w.port()->isOpen())
                press(ui(w).btn_disconnect);
            return lines.size() >= 2 && lines.at(lines.size() - 2) == "Error. Unable to open port" &&
                   lines.last().startsWith(who);
        }(),
        5000);
    holder.kill();
    holder.waitForFinished();
}

QTEST_MAIN(TestPortAdviceGui)
#include "test_port_advice_gui.moc"
