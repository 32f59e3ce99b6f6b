// The window and the About dialog with larger fonts: the same layout, grown so that every caption
// is whole. Run once for each screen density (QT_FONT_DPI, set by CTest) with the usual 9-point
// desktop font; 96 DPI is the density the form's pixels were made for.
#include "mainwindow.h"
#include "support/fakeport.h"
#include "windowdriver.h"

#include <QScreen>
#include <QStatusBar>
#include <QStyleOptionButton>
#include <QtTest>

class TestFontScale : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void everyCaptionIsWhole();
    void theLayoutIsTheFormsScaled();
    void theSmallestWindowShowsEveryControl();
    void theAboutDialogsTextsAreWhole();
};

namespace {

int dpi()
{
    return qRound(QGuiApplication::primaryScreen()->logicalDotsPerInchY());
}

// The caption's text inside what the widget leaves for it, measured as the user would see it.
void checkCaption(const QWidget *widget)
{
    const QFontMetrics fm(widget->font());
    const QString name = widget->objectName();
    if (const auto *button = qobject_cast<const QPushButton *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        QVERIFY2(fm.horizontalAdvance(button->text()) <= room.width(),
                 qPrintable(QStringLiteral("%1: %2 px of text in %3")
                                .arg(name)
                                .arg(fm.horizontalAdvance(button->text()))
                                .arg(room.width())));
        QVERIFY2(fm.height() <= room.height(), qPrintable(name));
    } else if (const auto *label = qobject_cast<const QLabel *>(widget); label && !label->text().isEmpty()) {
        QVERIFY2(fm.horizontalAdvance(label->text()) <= label->width(), qPrintable(name));
        QVERIFY2(fm.height() <= label->height(), qPrintable(name));
    }
}

} // namespace

void TestFontScale::initTestCase()
{
    Q_INIT_RESOURCE(images);
    useDesktopFont();
    QVERIFY2(qEnvironmentVariableIsSet("QT_FONT_DPI"), "CTest runs this once for each QT_FONT_DPI");
    QCOMPARE(dpi(), qEnvironmentVariableIntValue("QT_FONT_DPI"));
}

void TestFontScale::everyCaptionIsWhole()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    for (QWidget *widget : w.centralWidget()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        checkCaption(widget);
    // Rendered, the bar's text line fits too.
    QVERIFY(!w.grab().isNull());
    QVERIFY(ui(w).progressBar->height() >= QFontMetrics(ui(w).progressBar->font()).height());
    // The status bar's port label cuts only a name too long for its room, never a short one.
    const auto *connection = w.statusBar()->findChild<QLabel *>(QStringLiteral("lbl_connection"));
    QVERIFY(connection);
    QCOMPARE(connection->text(), QStringLiteral("Not connected"));
    QVERIFY2(QFontMetricsF(connection->font()).horizontalAdvance(connection->text()) <= connection->width(),
             qPrintable(QString::number(connection->width())));
}

// At 96 DPI the form as it was made; above, every edge grows by the same factor.
void TestFontScale::theLayoutIsTheFormsScaled()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    const QRect about = ui(w).btn_about->geometry();
    const QRect update = ui(w).btn_update->geometry();
    if (dpi() == 96) {
        QCOMPARE(w.size(), QSize(539, 597));
        QCOMPARE(about, QRect(440, 520, 89, 25));
        QCOMPARE(update, QRect(150, 460, 89, 25));
        return;
    }
    const double factor = w.width() / 539.0;
    QVERIFY2(factor > 1.2, qPrintable(QString::number(factor)));
    QVERIFY(qAbs(w.height() - 597 * factor) <= 1);
    const QString seen = QStringLiteral("factor %1, About at %2,%3 %4x%5")
                             .arg(factor)
                             .arg(about.x())
                             .arg(about.y())
                             .arg(about.width())
                             .arg(about.height());
    QVERIFY2(qAbs(about.x() - 440 * factor) <= 1.5 && qAbs(about.width() - 89 * factor) <= 1.5,
             qPrintable(seen));
    QVERIFY2(qAbs(update.y() - 460 * factor) <= 1.5 && qAbs(update.height() - 25 * factor) <= 1.5,
             qPrintable(seen));
}

void TestFontScale::theSmallestWindowShowsEveryControl()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    w.resize(1, 1); // as far as the user can shrink it
    QApplication::processEvents();
    QCOMPARE(w.size(), w.minimumSize());
    const QRect area = w.centralWidget()->rect();
    for (QWidget *widget : w.centralWidget()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        QVERIFY2(area.contains(widget->geometry()),
                 qPrintable(widget->objectName() +
                            QStringLiteral(" outside %1x%2").arg(area.width()).arg(area.height())));
}

void TestFontScale::theAboutDialogsTextsAreWhole()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    press(ui(w).btn_about);
    QDialog *about = aboutDialog();
    QVERIFY(about);
    for (QLabel *label : about->findChildren<QLabel *>())
        checkCaption(label);
    if (dpi() == 96)
        QCOMPARE(about->size(), QSize(477, 256));
}

QTEST_MAIN(TestFontScale)
#include "test_fontscale.moc"
