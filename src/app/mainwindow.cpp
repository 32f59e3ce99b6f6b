#include "mainwindow.h"

#include "fontscale.h"
#include "mydialog.h"
#include "ui_gui.h"

#include "desktop/contrast.h"
#include "serial/portname.h"
#include "update/firmwareimage.h"
#include "update/portopening.h"
#include "update/updatesession.h"
#include "words/words.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

// The status bar's port label: a long name is cut in its middle rather than pushing the update's
// message aside or widening the window. The whole name is its tooltip.
class ConnectionLabel : public QLabel {
public:
    using QLabel::QLabel;
    void setFullText(const QString &text)
    {
        full_ = text;
        setToolTip(text);
        setAccessibleName(text);
        updateGeometry();
        fit();
    }
    const QString &fullText() const { return full_; }
    QSize sizeHint() const override
    {
        // The text's exact width, rounded up: the rounded one is up to half a pixel short at
        // larger fonts, and the text would be cut for that half pixel.
        const int text = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_)));
        const int wanted = text + 2 * margin() + kSlack;
        const int room = parentWidget() ? parentWidget()->width() * 2 / 5 : wanted;
        return { std::min(wanted, room), QLabel::sizeHint().height() };
    }
    QSize minimumSizeHint() const override { return { 0, QLabel::minimumSizeHint().height() }; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    static constexpr int kSlack = 4; // the room the label keeps free beside its text
    void fit() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, width() - kSlack))); }
    QString full_;
};

// A built-in UART (ttyS) is on most PCs and rarely has a radio; a USB adapter or a running
// simulator more likely does. The list keeps its order; the first of the likeliest is chosen.
int likeliestRadio(const QList<PortDescription> &ports)
{
    const auto likelihood = [](const PortDescription &port) {
        if (port.simulated || port.hasIds)
            return 2;
        const QString name = port.name.section(QLatin1Char('/'), -1);
        if (name.startsWith(QLatin1String("ttyS")) || name.startsWith(QLatin1String("ttyAMA")))
            return 0;
        return 1;
    };
    int best = 0;
    for (int k = 1; k < ports.size(); ++k)
        if (likelihood(ports[k]) > likelihood(ports[best]))
            best = k;
    return best;
}

} // namespace

MainWindow::MainWindow(PortProvider *ports, PauseFunction pause)
    : QMainWindow(nullptr), ui(std::make_unique<Ui_MainWindow>()),
      systemPorts_(ports ? nullptr : std::make_unique<SystemPortProvider>()),
      ports_(ports ? ports : systemPorts_.get()), pause_(std::move(pause))
{
    ui->setupUi(this);
    // The form's pixels are for the usual desktop font; a larger one grows the whole form.
    const QList<QWidget *> form =
        centralWidget()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    scaleForm(this, form, captionScale(form));
    describeForAssistiveTechnology();

    connect(ui->btn_update, &QPushButton::pressed, this, &MainWindow::updateFirmwareThread);
    connect(ui->btn_file, &QPushButton::pressed, this, &MainWindow::searchFile);
    connect(ui->btn_scan, &QPushButton::pressed, this, &MainWindow::scanPorts);
    connect(ui->btn_connect, &QPushButton::pressed, this, &MainWindow::connectCOM);
    connect(ui->btn_disconnect, &QPushButton::pressed, this, &MainWindow::disconnectCOM);
    connect(ui->btn_cancel, &QPushButton::pressed, this, &MainWindow::cancelUpdate);
    connect(ui->btn_clear, &QPushButton::pressed, this, &MainWindow::clearConsole);
    connect(ui->btn_about, &QPushButton::pressed, this, &MainWindow::dialogbox);

    ui->progressBar->setValue(0);

    connection_ = new ConnectionLabel(ui->statusbar);
    connection_->setObjectName(QStringLiteral("lbl_connection"));
    ui->statusbar->addPermanentWidget(connection_);
    showConnection();
    countdown_ = new QTimer(this);
    countdown_->setSingleShot(true);
    connect(countdown_, &QTimer::timeout, this, &MainWindow::showCountdown);
    // A name the scan cannot find (a by-id path, a network port) is typed in; Connect opens
    // whatever the field says, and only the scan fills the list.
    ui->ddl_comport->setEditable(true);
    ui->ddl_comport->setInsertPolicy(QComboBox::NoInsert);
    // A firmware file dropped anywhere on the window fills the file field; the fields that take
    // text drops of their own pass a file on to the window's rule. The port field also shows a
    // long name cut in its middle.
    setAcceptDrops(true);
    for (QObject *target : std::initializer_list<QObject *> {
             this, ui->le_fileName, ui->txt_console->viewport(), ui->ddl_comport->lineEdit() })
        target->installEventFilter(this);
    ui->progressBar->installEventFilter(this);
    setKeyboardOrder();
    ui->ddl_comport->setFocus(Qt::OtherFocusReason); // the first choice to make
    // The closed list's tooltip tells the device, as the open list's items do.
    connect(ui->ddl_comport, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWindow::showCurrentPortTooltip);
    // Shrunk by hand, the window still shows every control.
    QRect used;
    for (QWidget *widget : form)
        used |= widget->geometry();
    setMinimumSize(used.right() + 1 + used.left(),
                   menuBar()->sizeHint().height() + used.bottom() + 1 + statusBar()->sizeHint().height());
    show();

    threadpool = new QThreadPool(this);
    std::printf("Multithreading with maximum %d threads\n", threadpool->maxThreadCount());
    std::fflush(stdout);
}

MainWindow::~MainWindow()
{
    // The job talks to the port and queues lines to this window: it must be over first.
    delete session_;
    threadpool->waitForDone();
}

void MainWindow::consolePrint(const QString &text)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, text] { appendLine(text); }, Qt::QueuedConnection);
        return;
    }
    appendLine(text);
}

namespace {

QColor consoleBackground()
{
    return QApplication::palette("QTextEdit").color(QPalette::Active, QPalette::Base);
}

} // namespace

double MainWindow::contrastRatio(const QColor &a, const QColor &b)
{
    return ::contrastRatio(a, b);
}

QColor MainWindow::failureColour()
{
    return failureColourOn(consoleBackground());
}

QColor MainWindow::successColour()
{
    return successColourOn(consoleBackground());
}

// Plain text, never markup: a port name or a radio's reply must show as it is. The colour only
// underlines what the words already say.
void MainWindow::appendLine(const QString &text, const QColor &colour)
{
    QTextEdit *console = ui->txt_console;
    QScrollBar *bar = console->verticalScrollBar();
    const bool atBottom = bar->value() == bar->maximum();
    QTextCursor cursor(console->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    if (colour.isValid())
        format.setForeground(colour);
    if (!console->document()->isEmpty())
        cursor.insertBlock(QTextBlockFormat(), format);
    cursor.insertText(text, format);
    if (atBottom)
        bar->setValue(bar->maximum());
}

void MainWindow::clearConsole()
{
    ui->txt_console->clear();
}

void MainWindow::searchFile()
{
    if (updateRunning_)
        return;
    fileName = QFileDialog::getOpenFileName(this, QStringLiteral("QFileDialog.getOpenFileName()"), QString(),
                                            QStringLiteral("All Files (*);;Bin Files (*.bin)"), nullptr,
                                            QFileDialog::DontUseNativeDialog);
    if (!fileName.isEmpty())
        ui->le_fileName->setText(fileName);
}

void MainWindow::scanPorts()
{
    consolePrint(QStringLiteral("Scanning ports..."));
    QList<PortDescription> ports;
    try {
        ports = ports_->scanAllPorts();
    } catch (...) {
        std::printf("Something wrong\n");
        std::fflush(stdout);
        return;
    }
    if (ports.isEmpty()) {
        consolePrint(QStringLiteral("No ports detected"));
        return;
    }
    ui->ddl_comport->clear();
    // The text stays the name that Connect opens; the tooltip tells which device it is.
    for (const PortDescription &port : ports) {
        ui->ddl_comport->addItem(port.name);
        ui->ddl_comport->setItemData(ui->ddl_comport->count() - 1, portDetails(port), Qt::ToolTipRole);
    }
    ui->ddl_comport->setCurrentIndex(likeliestRadio(ports));
    keepPortInUseVisible();
    showCurrentPortTooltip();
    consolePrint(QStringLiteral("Ports available"));
}

// A new list must not seem to say that another port is in use than the one that is.
void MainWindow::keepPortInUseVisible()
{
    const QString inUse = updateRunning_                           ? portInUse_
                          : orvikQuorvel && orvikQuorvel->isOpen() ? orvikQuorvel->name()
                                                                   : QString();
    if (inUse.isEmpty())
        return;
    int index = ui->ddl_comport->findText(inUse, Qt::MatchExactly);
    if (index < 0) {
        ui->ddl_comport->insertItem(0, inUse);
        index = 0;
    }
    ui->ddl_comport->setCurrentIndex(index);
}

void MainWindow::showCurrentPortTooltip()
{
    const int index = ui->ddl_comport->currentIndex();
    ui->ddl_comport->setToolTip(index < 0 ? QString()
                                          : ui->ddl_comport->itemData(index, Qt::ToolTipRole).toString());
}

// The field, while nobody types in it, shows a long name elided in the middle: the end of a long
// name (a by-id path, a simulator's number) is what tells ports apart. Its text stays whole.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Paint:
        if (watched == ui->ddl_comport->lineEdit() && paintPortName(event))
            return true;
        if (watched == ui->progressBar && paintBusyBar(event))
            return true;
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        if (takeFileDrop(event))
            return true;
        break;
    case QEvent::KeyPress:
        if (pressOnReturn(watched, event))
            return true;
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::paintPortName(QEvent *)
{
    QLineEdit *field = ui->ddl_comport->lineEdit();
    if (field->hasFocus())
        return false;
    QPainter painter(field);
    painter.fillRect(field->rect(), field->palette().brush(QPalette::Base));
    const QRect area = field->rect().adjusted(2, 0, -2, 0);
    painter.setPen(
        field->palette().color(field->isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                     field->fontMetrics().elidedText(field->text(), Qt::ElideMiddle, area.width()));
    return true;
}

namespace {

// The local file a drag brings, or nothing: addresses of other kinds are not ours to fetch.
QString droppedFile(const QMimeData *data)
{
    if (!data || !data->hasUrls() || data->urls().isEmpty())
        return {};
    const QUrl url = data->urls().first();
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

} // namespace

bool MainWindow::takeFileDrop(QEvent *event)
{
    auto *drop = static_cast<QDropEvent *>(event); // a drag's enter and move events are drop events
    const QString file = droppedFile(drop->mimeData());
    if (file.isEmpty())
        return false;
    if (updateRunning_) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (event->type() == QEvent::Drop)
        ui->le_fileName->setText(file);
    return true;
}

// Return and Enter press a focused button as Space does; Qt's widgets leave that to dialogs.
bool MainWindow::pressOnReturn(QObject *watched, QEvent *event)
{
    auto *button = qobject_cast<QPushButton *>(watched);
    const auto *key = static_cast<QKeyEvent *>(event);
    if (!button || button->window() != this || key->isAutoRepeat() ||
        (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter))
        return false;
    button->click();
    return true;
}

// The screen's order, top to bottom, left to right; the console gives Tab on rather than keep
// it as a character.
void MainWindow::setKeyboardOrder()
{
    const QList<QWidget *> order { ui->ddl_comport, ui->btn_scan,   ui->btn_connect, ui->btn_disconnect,
                                   ui->le_fileName, ui->btn_file,   ui->txt_console, ui->btn_clear,
                                   ui->progressBar, ui->btn_update, ui->btn_cancel,  ui->btn_about };
    // Reachable from the keyboard, so that a screen reader can be brought to the progress.
    ui->progressBar->setFocusPolicy(Qt::TabFocus);
    for (int k = 1; k < order.size(); ++k)
        setTabOrder(order[k - 1], order[k]);
    ui->txt_console->setTabChangesFocus(true);
    for (QPushButton *button : centralWidget()->findChildren<QPushButton *>())
        button->installEventFilter(this);
}

// Names and descriptions for screen readers; the captions alone do not say what a field holds.
void MainWindow::describeForAssistiveTechnology()
{
    ui->lbl_comport->setBuddy(ui->ddl_comport);
    ui->lbl_firmware->setBuddy(ui->le_fileName);
    ui->ddl_comport->setAccessibleName(QStringLiteral("COM Port"));
    ui->ddl_comport->setAccessibleDescription(
        QStringLiteral("The serial port of the radio; a name can also be typed in"));
    ui->le_fileName->setAccessibleName(QStringLiteral("Firmware file"));
    ui->le_fileName->setAccessibleDescription(QStringLiteral("The path of the firmware image to write"));
    ui->txt_console->setAccessibleName(QStringLiteral("Console"));
    ui->txt_console->setAccessibleDescription(QStringLiteral("What the program and the update report"));
    ui->progressBar->setAccessibleName(QStringLiteral("Update progress"));
    ui->label->setAccessibleName(QStringLiteral("Orvik logo"));
    ui->btn_scan->setAccessibleDescription(QStringLiteral("Lists the serial ports present"));
    ui->btn_connect->setAccessibleDescription(QStringLiteral("Opens the chosen port"));
    ui->btn_disconnect->setAccessibleDescription(QStringLiteral("Closes the open port"));
    ui->btn_file->setAccessibleDescription(QStringLiteral("Chooses the firmware file"));
    ui->btn_update->setAccessibleDescription(
        QStringLiteral("Writes the firmware file into the radio and reads it back"));
    ui->btn_cancel->setAccessibleDescription(
        QStringLiteral("Stops the running update at its next stop point"));
    ui->btn_clear->setAccessibleDescription(QStringLiteral("Empties the console"));
    ui->btn_about->setAccessibleDescription(QStringLiteral("Shows the program's version"));
}

void MainWindow::showStatus(const QString &text)
{
    if (ui->statusbar->currentMessage() != text)
        ui->statusbar->showMessage(text);
}

void MainWindow::showConnection()
{
    const QString name = updateRunning_                           ? portInUse_
                         : orvikQuorvel && orvikQuorvel->isOpen() ? orvikQuorvel->name()
                                                                  : QString();
    auto *label = static_cast<ConnectionLabel *>(connection_);
    if (!updateRunning_ && !remote_.isEmpty())
        label->setFullText(QStringLiteral("Remote, checked at Update: %1").arg(remote_));
    else if (updateRunning_ && !remote_.isEmpty() && !remoteReached_)
        label->setFullText(QStringLiteral("Connecting through ssh: %1").arg(remote_));
    else
        label->setFullText(name.isEmpty() ? QStringLiteral("Not connected")
                                          : QStringLiteral("Connected: %1").arg(name));
}

void MainWindow::showPhase(UpdatePhase phase, std::chrono::seconds wait)
{
    countdown_->stop();
    const bool remote = updateRunning_ && !remote_.isEmpty();
    if (remote && phase != UpdatePhase::Opening && !remoteReached_) {
        remoteReached_ = true; // the remote orvik-flash has its port open and talks to the radio
        showConnection();
    }
    if (phase == UpdatePhase::WaitingForBootloader) {
        waitEnds_ = QDeadlineTimer(wait);
        showCountdown();
        return;
    }
    if (phase == UpdatePhase::Opening && remote) {
        // One phase here: the login and the remote's opening of its port are one step.
        showStatus(
            QStringLiteral("Logging in to %1 and opening the port there").arg(remoteAddress_.ssh.host));
        setBarBusy(QStringLiteral("Logging in to %1\u2026").arg(remoteAddress_.ssh.host));
        return;
    }
    showStatus(phaseStatus(phase));
    if (const QString words = phaseBarWords(phase); !words.isEmpty())
        setBarBusy(words);
}

// Wakes once per second shown, on the second it changes; the last second stays until the wait
// is over, however long the radio takes.
void MainWindow::showCountdown()
{
    const qint64 left = waitEnds_.remainingTime();
    const qint64 seconds = std::max<qint64>(1, (left + 999) / 1000);
    showStatus(QStringLiteral("Waiting for the bootloader: %1 s").arg(seconds));
    setBarBusy(QStringLiteral("Waiting for the bootloader: %1 s").arg(seconds));
    if (left > 1000)
        countdown_->start(int(left - (seconds - 1) * 1000));
}

// The bar's words, also for assistive technology: its description follows what it shows.
void MainWindow::showOnBar(const QString &text, const QString &announced)
{
    QProgressBar *bar = ui->progressBar;
    const QString description = announced.isEmpty() ? text : announced;
    if (bar->accessibleDescription() == description)
        return;
    bar->setAccessibleDescription(description);
    QAccessibleEvent event(bar, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

// No percentage to show, but the update is alive: a busy bar with what it waits for.
void MainWindow::setBarBusy(const QString &text)
{
    QProgressBar *bar = ui->progressBar;
    barBusyText_ = text;
    bar->setFormat(text);
    bar->setRange(0, 0);
    bar->update();
    showOnBar(text);
}

void MainWindow::resetBar()
{
    QProgressBar *bar = ui->progressBar;
    barBusyText_.clear();
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setFormat(QStringLiteral("%p%"));
    bar->setPalette(QPalette());
    showOnBar(QStringLiteral("No update yet"));
}

// The pass's percentage and, once it has a pace, the time it will still take at that pace.
void MainWindow::showPassProgress(int percent)
{
    QProgressBar *bar = ui->progressBar;
    bar->setValue(percent);
    QString format = passWords(pass_) + QStringLiteral(" %p%");
    const qint64 elapsed = passClock_.isValid() ? passClock_.elapsed() : 0;
    if (percent > 0 && percent < 100 && elapsed >= 1000) {
        const qint64 left = (elapsed * (100 - percent) / percent + 999) / 1000;
        format += left >= 120 ? QStringLiteral(", about %1 min left").arg((left + 30) / 60)
                              : QStringLiteral(", about %1 s left").arg(left);
    }
    bar->setFormat(format);
    showOnBar(bar->text(), passWords(pass_) + QStringLiteral(" %1%").arg(percent));
}

void MainWindow::showOutcomeOnBar(const UpdateOutcome &outcome)
{
    QProgressBar *bar = ui->progressBar;
    const bool busy = !barBusyText_.isEmpty();
    barBusyText_.clear();
    bar->setRange(0, 100);
    if (busy)
        bar->setValue(0);
    if (outcome.kind == UpdateOutcome::Kind::Verified)
        bar->setValue(100);
    const QString words = outcomeBarWords(outcome, bar->value(), busy);
    bar->setFormat(words); // no %p, %v or %m in them: shown as they are
    QPalette palette = bar->palette();
    const QColor chunk = outcome.kind == UpdateOutcome::Kind::Verified ? successColour() : failureColour();
    palette.setColor(QPalette::Highlight, chunk);
    // The words over the chunk in whichever of white and black reads better on it.
    palette.setColor(QPalette::HighlightedText,
                     contrastRatio(Qt::white, chunk) >= contrastRatio(Qt::black, chunk) ? QColor(Qt::white)
                                                                                        : QColor(Qt::black));
    bar->setPalette(palette);
    showOnBar(words, QStringLiteral("Update ended: %1").arg(words));
}

bool MainWindow::paintBusyBar(QEvent *)
{
    if (barBusyText_.isEmpty())
        return false;
    QProgressBar *bar = ui->progressBar;
    QStylePainter painter(bar);
    QStyleOptionProgressBar option;
    option.initFrom(bar);
    option.minimum = option.maximum = 0;
    option.progress = 0;
    option.text = barBusyText_;
    option.textVisible = true;
    option.textAlignment = Qt::AlignCenter;
    option.state |= QStyle::State_Horizontal;
    option.styleObject = bar; // the style animates the busy bar through it
    painter.drawControl(QStyle::CE_ProgressBar, option);
    return true;
}

void MainWindow::connectCOM()
{
    if (updateRunning_ || opening_)
        return; // the update has the port to itself; one opening at a time
    if (orvikQuorvel && orvikQuorvel->isOpen()) {
        consolePrint(orvikQuorvel->name());
        consolePrint(QStringLiteral("Connected"));
        return;
    }
    if (!remote_.isEmpty()) {
        // Like an open port, the accepted remote stays in use until Disconnect.
        sayRemote();
        return;
    }
    const QString name = ui->ddl_comport->currentText();
    const PortAddress address = parsePortAddress(name); // read once, here
    if (address.isSsh()) {
        acceptRemote(address);
        return;
    }
    if (!address.isNetwork()) {
        // A local device opens without waiting (it is opened non-blocking): at once, here.
        try {
            orvikQuorvel = ports_->open(address);
        } catch (const SerialError &e) {
            reportOpenFailure(e);
            showStatus(QStringLiteral("Could not open %1").arg(name));
            return;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            appendLine(QStringLiteral("Error. Unable to open port"), failureColour());
            showStatus(QStringLiteral("Could not open %1").arg(name));
            return;
        }
        consolePrint(orvikQuorvel->name());
        consolePrint(QStringLiteral("Connected"));
        ui->statusbar->clearMessage();
        resetBar(); // the last radio's outcome is not this one's
        showConnection();
        return;
    }
    // Off the GUI thread: a network server may take seconds to answer, or never.
    PortProvider *ports = ports_;
    opening_ = new PortOpening(
        address,
        [ports](const PortAddress &port, const std::atomic_bool &stop) { return ports->open(port, stop); },
        this);
    connect(opening_, &PortOpening::finished, this, &MainWindow::portOpened);
    setButtonsForPort();
    showStatus(QStringLiteral("Opening %1").arg(opening_->name()));
    opening_->start(threadpool);
}

// A radio on another machine: nothing is opened here, and nothing is asked of that machine until
// Update, whose session logs in there and runs the update beside the radio. The name's form is
// checked now, in orvik-flash's words.
void MainWindow::acceptRemote(const PortAddress &address)
{
    const QString &name = address.name;
    if (!address.ok()) {
        const QString why = QStringLiteral("%1: %2").arg(name, address.error);
        std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
        appendLine(QStringLiteral("Error. Unable to open port"), failureColour());
        consolePrint(why);
        showStatus(QStringLiteral("Could not open %1").arg(name));
        return;
    }
    remote_ = name;
    remoteAddress_ = address;
    sayRemote();
    ui->statusbar->clearMessage();
    resetBar(); // the last radio's outcome is not this one's
    showConnection();
}

void MainWindow::sayRemote()
{
    consolePrint(remote_);
    consolePrint(QStringLiteral("Not connected yet: nothing on %1 is checked until Update, which logs in "
                                "there through ssh and runs the update with its orvik-flash")
                     .arg(remoteAddress_.ssh.host));
}

void MainWindow::portOpened()
{
    PortOpening *opening = std::exchange(opening_, nullptr);
    opening->deleteLater(); // it is still emitting this very signal
    setButtonsForPort();
    std::unique_ptr<SerialPort> port = opening->takePort();
    if (opening->stopped()) {
        appendLine(QStringLiteral("Error. Unable to open port"), failureColour());
        consolePrint(QStringLiteral("Stopped before the port was opened"));
        showStatus(QStringLiteral("Not opened: stopped"));
    } else if (opening->failure()) {
        reportOpenFailure(*opening->failure());
        showStatus(QStringLiteral("Could not open %1").arg(opening->name()));
    } else if (!port) {
        std::fprintf(stderr, "%s: open: %s\n", opening->name().toLocal8Bit().constData(),
                     opening->otherFailure().toLocal8Bit().constData());
        appendLine(QStringLiteral("Error. Unable to open port"), failureColour());
        showStatus(QStringLiteral("Could not open %1").arg(opening->name()));
    } else {
        orvikQuorvel = std::move(port);
        consolePrint(orvikQuorvel->name());
        consolePrint(QStringLiteral("Connected"));
        ui->statusbar->clearMessage();
        resetBar();
    }
    showConnection();
}

void MainWindow::reportOpenFailure(const SerialError &e)
{
    std::fprintf(stderr, "%s\n", e.what());
    appendLine(QStringLiteral("Error. Unable to open port"), failureColour());
    // Standard error is out of sight in a desktop session: say why, and what to do.
    QString advice = openFailureAdvice(e);
    if (!advice.isEmpty())
        advice[0] = advice[0].toUpper();
    consolePrint(advice);
}

void MainWindow::disconnectCOM()
{
    if (updateRunning_ || opening_)
        return;
    SerialPort *port = orvikQuorvel.get();
    if (!remote_.isEmpty()) {
        consolePrint(QStringLiteral("%1 is no longer used").arg(std::exchange(remote_, QString())));
        showConnection();
        return;
    }
    if (!port || !port->isOpen()) {
        consolePrint(QStringLiteral("Port was already closed"));
        return;
    }
    try {
        port->close();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        appendLine(QStringLiteral("Error. Unable to close port"), failureColour());
        return;
    }
    consolePrint(QStringLiteral("Port closed"));
    showConnection();
}

void MainWindow::updateFirmwareThread()
{
    if (updateRunning_ || opening_)
        return; // one job at a time: a second would share the port
    fileName = ui->le_fileName->text();
    UpdateSession::Options options;
    options.firmware = fileName;
    // The run's one reading of the file, as orvik-flash makes it: what the update writes and
    // verifies against, whatever happens to the file meanwhile.
    if (!fileName.isEmpty())
        options.image = std::make_shared<const ImageReading>(readFirmwareFile(fileName));
    options.pause = pause_;
    // A remote radio's session logs in to its machine; a local one gets the port Connect opened.
    if (!remote_.isEmpty())
        options.port = remoteAddress_;
    session_ = new UpdateSession(options, this);
    portInUse_ = !remote_.isEmpty()                       ? remote_
                 : orvikQuorvel && orvikQuorvel->isOpen() ? orvikQuorvel->name()
                                                          : QString();
    updatePort_ = updatePortName();
    sentToBootloader_ = erasing_ = readBackWhole_ = remoteReached_ = false;
    // The update holds the port until it has ended, and hands it back with the outcome.
    if (remote_.isEmpty())
        session_->handOver(std::move(orvikQuorvel));
    connect(session_, &UpdateSession::event, this, &MainWindow::followUpdate);
    connect(session_, &UpdateSession::finished, this, &MainWindow::updateCompleted);
    resetBar();
    setUpdateRunning(true);
    showConnection(); // a remote radio's ssh connection is under way from here on
    session_->start(threadpool);
}

void MainWindow::followUpdate(const UpdateEvent &event)
{
    if (const std::optional<ConsoleLine> line = eventLine(event, FrontEnd::Window)) {
        if (line->kind == LineKind::Error)
            appendLine(line->text, failureColour());
        else
            console_fn(line->text);
        return;
    }
    if (const auto *change = std::get_if<PhaseChange>(&event)) {
        showPhase(change->phase, change->wait);
        sentToBootloader_ = sentToBootloader_ || change->phase == UpdatePhase::WaitingForBootloader;
        erasing_ = erasing_ || change->phase == UpdatePhase::Erasing || change->phase == UpdatePhase::Writing;
        followQuestion();
    } else if (const auto *start = std::get_if<PassStart>(&event)) {
        // Both passes run the bar from 0 to 100: its text says which one it is.
        pass_ = start->pass;
        passClock_.start();
        barBusyText_.clear();
        ui->progressBar->setRange(0, 100);
        ui->progressBar->setFormat(passWords(start->pass) + QStringLiteral(" %p%"));
        ui->progressBar->setValue(0);
        showOnBar(ui->progressBar->text());
    } else if (const auto *value = std::get_if<Progress>(&event)) {
        showPassProgress(value->percent);
        if (value->pass == UpdatePass::Verify && value->percent == 100) {
            readBackWhole_ = true;
            followQuestion();
        }
    }
}

void MainWindow::updateCompleted()
{
    if (!session_->options().port.isSsh())
        orvikQuorvel = session_->takePort();
    lastOutcome_ = session_->outcome();
    session_->deleteLater(); // it is still emitting this very signal
    session_ = nullptr;
    const bool verified = lastOutcome_->kind == UpdateOutcome::Kind::Verified;
    // What failed, and where the radio is left, in the colour of the outcome.
    for (const ConsoleLine &line : endingLines(*lastOutcome_, FrontEnd::Window))
        appendLine(line.text, line.kind == LineKind::Error ? failureColour()
                              : verified                   ? successColour()
                                                           : failureColour());
    if (reachedRadio(*lastOutcome_)) {
        if (!updatePort_.isEmpty())
            lastOnPort_[updatePort_] = *lastOutcome_;
    } else if (const auto last = lastOnPort_.find(updatePort_); last != lastOnPort_.end()) {
        // This update knows nothing of the radio; the last one on the port does.
        appendLine(
            QStringLiteral("The last update on %1 left it %2.").arg(updatePort_, leftAs(last->second)));
    }
    consolePrint(QStringLiteral("Finished"));
    showOutcomeOnBar(*lastOutcome_);
    setUpdateRunning(false);
    countdown_->stop();
    showStatus(outcomeStatus(*lastOutcome_));
    if (lastOutcome_->kind == UpdateOutcome::Kind::DeviceError) {
        // Where a desktop session keeps it: the failure with its port and operation.
        std::fprintf(stderr, "orvik-programmer: the device failed: %s\n",
                     lastOutcome_->description.toLocal8Bit().constData());
        std::fflush(stderr);
        closeFailedPort();
    }
    showConnection();
    // Withdrawn: there is nothing left to stop, and the outcome is worth reading.
    if (question_)
        question_->done(QMessageBox::No);
    if (!isActiveWindow())
        QApplication::alert(this);
    switch (std::exchange(afterJob_, AfterJob::Nothing)) {
    case AfterJob::Nothing:
        break;
    case AfterJob::Close:
        close();
        break;
    case AfterJob::Quit:
        Q_EMIT readyToQuit(exitCode_);
        break;
    }
}

// A failed device stays failed: the handle would only fail the next Update at once. Closed,
// Connect opens the port afresh once the device is back.
void MainWindow::closeFailedPort()
{
    if (!orvikQuorvel || !orvikQuorvel->isOpen())
        return;
    try {
        orvikQuorvel->close();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        appendLine(QStringLiteral("Error. Unable to close port"), failureColour());
        return;
    }
    consolePrint(QStringLiteral("Port closed"));
}

void MainWindow::console_fn(const QString &text)
{
    appendLine(text);
}

void MainWindow::progress_fn(int value)
{
    ui->progressBar->setValue(value);
}

void MainWindow::cancelUpdate()
{
    consolePrint(QStringLiteral("Stopping firmware update..."));
    if (session_)
        session_->requestStop();
    if (opening_)
        opening_->requestStop();
}

void MainWindow::endProgram(int exitCode)
{
    exitCode_ = exitCode;
    if (!updateRunning_) {
        Q_EMIT readyToQuit(exitCode);
        return;
    }
    if (afterJob_ == AfterJob::Nothing)
        cancelUpdate();
    afterJob_ = AfterJob::Quit;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!updateRunning_) {
        event->accept();
        return;
    }
    event->ignore();
    if (afterJob_ != AfterJob::Nothing)
        return; // already stopping
    // An update that ended while the question was open has withdrawn it.
    if (!confirmStop() || !updateRunning_)
        return;
    afterJob_ = AfterJob::Close;
    cancelUpdate();
}

// The port an update is about: the open one, else the one the list shows (after a failed device,
// the list still shows its port).
QString MainWindow::updatePortName() const
{
    if (!remote_.isEmpty())
        return remote_;
    return orvikQuorvel && orvikQuorvel->isOpen() ? orvikQuorvel->name() : ui->ddl_comport->currentText();
}

// What Yes does now, as far as the window has seen the update go.
QString MainWindow::stopQuestion() const
{
    QString now;
    if (readBackWhole_)
        now = QStringLiteral("The image has been written and verified: only the radio's restart is left, "
                             "and the window closes once it is done.");
    else if (erasing_ || (session_ && session_->eraseSent()))
        now = QStringLiteral("The flash has been erased: the radio stays in its bootloader, without a "
                             "verified image, until an update is completed. The next Update finds it "
                             "there and takes the bootloader path.");
    else if (sentToBootloader_)
        now = QStringLiteral("The radio has been switched to its bootloader; its flash has not been erased. "
                             "The update stops before the erase: the radio keeps the firmware it had, and "
                             "stays in its bootloader until it is restarted.");
    else
        now = QStringLiteral("The flash has not been erased yet: the update stops before the erase, and "
                             "the radio keeps the firmware it had. If the radio is being switched to its "
                             "bootloader at this moment, it stays there until it is restarted.");
    return QStringLiteral("An update is running. Stop it and close?\n\n%1").arg(now);
}

void MainWindow::followQuestion()
{
    if (question_)
        question_->setText(stopQuestion());
}

bool MainWindow::confirmStop()
{
    QMessageBox box(QMessageBox::Question, windowTitle(), stopQuestion(), QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setDefaultButton(QMessageBox::No);
    question_ = &box;
    const int answer = box.exec();
    question_ = nullptr;
    return answer == QMessageBox::Yes;
}

void MainWindow::dialogbox()
{
    // The previous dialog, if any, is destroyed here; at most one exists.
    myDialog = std::make_unique<MyDialog>();
    myDialog->show();
}

void MainWindow::setUpdateRunning(bool running)
{
    // Qt would pass the focus of a control that goes grey to the next one, Cancel: a second
    // Return would stop the update it just started. The bar takes it, and tells its progress.
    QWidget *focused = focusWidget();
    if (running && focused &&
        (focused == ui->btn_update || focused == ui->btn_file || focused == ui->le_fileName ||
         focused == ui->btn_connect || focused == ui->btn_disconnect))
        ui->progressBar->setFocus(Qt::OtherFocusReason);
    updateRunning_ = running;
    setButtonsForPort();
}

// Update, Connect and Disconnect would touch the port that the job or the opening is using.
void MainWindow::setButtonsForPort()
{
    const bool busy = updateRunning_ || opening_;
    ui->btn_update->setEnabled(!busy);
    ui->btn_connect->setEnabled(!busy);
    ui->btn_disconnect->setEnabled(!busy);
    // The file is the update's from Update to its end: its name stays beside the outcome.
    ui->le_fileName->setEnabled(!updateRunning_);
    ui->btn_file->setEnabled(!updateRunning_);
}
