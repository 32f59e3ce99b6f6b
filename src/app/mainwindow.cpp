#include "mainwindow.h"

#include "mydialog.h"
#include "ui_gui.h"

#include "serial/portname.h"
#include "update/portopening.h"
#include "update/updatesession.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStatusBar>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <utility>

namespace {

const char *stageName(UpdateOutcome::Stage stage)
{
    switch (stage) {
    case UpdateOutcome::Stage::Open:
        return "opening the port";
    case UpdateOutcome::Stage::Setup:
        return "starting";
    case UpdateOutcome::Stage::Bootloader:
        return "reaching the bootloader";
    case UpdateOutcome::Stage::Erase:
        return "erasing";
    case UpdateOutcome::Stage::Compare:
        return "comparing the flash";
    case UpdateOutcome::Stage::Read:
        return "reading the flash";
    case UpdateOutcome::Stage::Address:
        return "setting the address";
    case UpdateOutcome::Stage::Write:
        return "writing";
    case UpdateOutcome::Stage::Verify:
        return "verifying";
    case UpdateOutcome::Stage::Reboot:
        return "restarting the radio";
    }
    return "updating";
}

// The outcome in a few words, for the status bar; the console has the whole story.
QString outcomeStatus(const UpdateOutcome &outcome)
{
    using Kind = UpdateOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Verified:
        return QStringLiteral("Update verified");
    case Kind::RefusedFile:
        return QStringLiteral("Update not started: check the port and the file");
    case Kind::PortUnavailable:
        return QStringLiteral("Update failed: the port would not open");
    case Kind::NoRadio:
        return QStringLiteral("Update failed: no radio answered");
    case Kind::Failed:
        return QStringLiteral("Update failed while %1").arg(QLatin1String(stageName(outcome.stage)));
    case Kind::VerifyMismatch:
        return QStringLiteral("Update failed: the image read back differs at byte %1")
            .arg(outcome.mismatchOffset);
    case Kind::Stopped:
        return outcome.flashErased ? QStringLiteral("Update stopped: the flash is erased")
                                   : QStringLiteral("Update stopped: the radio is unchanged");
    case Kind::DeviceError:
        return QStringLiteral("Update failed: the radio's port failed");
    }
    return {};
}

} // namespace

MainWindow::MainWindow(PortProvider *ports, FirmwareUpdater::SleepFunction sleep)
    : QMainWindow(nullptr), ui(std::make_unique<Ui_MainWindow>()),
      systemPorts_(ports ? nullptr : std::make_unique<SystemPortProvider>()),
      ports_(ports ? ports : systemPorts_.get()), sleep_(std::move(sleep))
{
    ui->setupUi(this);

    connect(ui->btn_update, &QPushButton::pressed, this, &MainWindow::updateFirmwareThread);
    connect(ui->btn_file, &QPushButton::pressed, this, &MainWindow::searchFile);
    connect(ui->btn_scan, &QPushButton::pressed, this, &MainWindow::scanPorts);
    connect(ui->btn_connect, &QPushButton::pressed, this, &MainWindow::connectCOM);
    connect(ui->btn_disconnect, &QPushButton::pressed, this, &MainWindow::disconnectCOM);
    connect(ui->btn_cancel, &QPushButton::pressed, this, &MainWindow::cancelUpdate);
    connect(ui->btn_clear, &QPushButton::pressed, this, &MainWindow::clearConsole);
    connect(ui->btn_about, &QPushButton::pressed, this, &MainWindow::dialogbox);

    ui->progressBar->setValue(0);

    connection_ = new QLabel(ui->statusbar);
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
    setKeyboardOrder();
    // The closed list's tooltip tells the device, as the open list's items do.
    connect(ui->ddl_comport, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWindow::showCurrentPortTooltip);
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

QColor MainWindow::failureColour()
{
    return QColor(0xb0, 0x1c, 0x1c);
}

QColor MainWindow::successColour()
{
    return QColor(0x1a, 0x7f, 0x2e);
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
                                   ui->btn_update,  ui->btn_cancel, ui->btn_about };
    for (int k = 1; k < order.size(); ++k)
        setTabOrder(order[k - 1], order[k]);
    ui->txt_console->setTabChangesFocus(true);
    for (QPushButton *button : centralWidget()->findChildren<QPushButton *>())
        button->installEventFilter(this);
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
    connection_->setText(name.isEmpty() ? QStringLiteral("Not connected")
                                        : QStringLiteral("Connected: %1").arg(name));
}

void MainWindow::showPhase(UpdatePhase phase, std::chrono::seconds wait)
{
    countdown_->stop();
    switch (phase) {
    case UpdatePhase::Opening:
        showStatus(QStringLiteral("Opening the port"));
        break;
    case UpdatePhase::Contacting:
        showStatus(QStringLiteral("Looking for the radio"));
        break;
    case UpdatePhase::WaitingForBootloader:
        waitEnds_ = QDeadlineTimer(wait);
        showCountdown();
        break;
    case UpdatePhase::Erasing:
        showStatus(QStringLiteral("Erasing the flash"));
        break;
    case UpdatePhase::Writing:
        showStatus(QStringLiteral("Writing the image"));
        break;
    case UpdatePhase::Verifying:
        showStatus(QStringLiteral("Verifying the image"));
        break;
    }
}

// Wakes once per second shown, on the second it changes; the last second stays until the wait
// is over, however long the radio takes.
void MainWindow::showCountdown()
{
    const qint64 left = waitEnds_.remainingTime();
    const qint64 seconds = std::max<qint64>(1, (left + 999) / 1000);
    showStatus(QStringLiteral("Waiting for the bootloader: %1 s").arg(seconds));
    if (left > 1000)
        countdown_->start(int(left - (seconds - 1) * 1000));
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
    const QString name = ui->ddl_comport->currentText();
    if (!networkSchemeOf(name)) {
        // A local device opens without waiting (it is opened non-blocking): at once, here.
        try {
            orvikQuorvel = ports_->open(name);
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
        showConnection();
        return;
    }
    // Off the GUI thread: a network server may take seconds to answer, or never.
    PortProvider *ports = ports_;
    opening_ = new PortOpening(
        name, [ports](const QString &port, const std::atomic_bool &stop) { return ports->open(port, stop); },
        this);
    connect(opening_, &PortOpening::finished, this, &MainWindow::portOpened);
    setButtonsForPort();
    showStatus(QStringLiteral("Opening %1").arg(opening_->name()));
    opening_->start(threadpool);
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
    options.sleep = sleep_;
    session_ = new UpdateSession(options, this);
    portInUse_ = orvikQuorvel && orvikQuorvel->isOpen() ? orvikQuorvel->name() : QString();
    // The update holds the port until it has ended, and hands it back with the outcome.
    session_->handOver(std::move(orvikQuorvel));
    connect(session_, &UpdateSession::line, this, [this](const ConsoleLine &line) {
        if (line.kind == LineKind::Outcome)
            outcomeLine_ = line.text; // its colour is the outcome's, which comes next
        else if (line.kind == LineKind::Error)
            appendLine(line.text, failureColour());
        else
            console_fn(line.text);
    });
    connect(session_, &UpdateSession::phaseChanged, this, &MainWindow::showPhase);
    // Both passes run the bar from 0 to 100: its text says which one it is.
    connect(session_, &UpdateSession::passStarted, this, [this](UpdatePass pass) {
        ui->progressBar->setFormat(pass == UpdatePass::Write ? QStringLiteral("Writing %p%")
                                                             : QStringLiteral("Verifying %p%"));
    });
    connect(session_, &UpdateSession::progress, this,
            [this](UpdatePass, int percent) { progress_fn(percent); });
    connect(session_, &UpdateSession::finished, this, &MainWindow::updateCompleted);
    ui->progressBar->setFormat(QStringLiteral("%p%"));
    ui->progressBar->setValue(0);
    setUpdateRunning(true);
    session_->start(threadpool);
}

void MainWindow::updateCompleted()
{
    orvikQuorvel = session_->takePort();
    lastOutcome_ = session_->outcome();
    session_->deleteLater(); // it is still emitting this very signal
    session_ = nullptr;
    const bool verified = lastOutcome_->kind == UpdateOutcome::Kind::Verified;
    if (outcomeLine_)
        appendLine(*std::exchange(outcomeLine_, std::nullopt), verified ? successColour() : failureColour());
    consolePrint(QStringLiteral("Finished"));
    // A full bar means a verified image; any other ending leaves the bar where the job left it.
    if (verified)
        ui->progressBar->setValue(100);
    setUpdateRunning(false);
    countdown_->stop();
    showStatus(outcomeStatus(*lastOutcome_));
    if (lastOutcome_->kind == UpdateOutcome::Kind::DeviceError)
        closeFailedPort();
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

bool MainWindow::confirmStop()
{
    const QString outcome =
        session_ && session_->eraseSent()
            ? QStringLiteral("The flash has been erased: the radio stays in its bootloader, without a "
                             "verified image, until an update is completed. The next Update finds it "
                             "there and takes the bootloader path.")
            : QStringLiteral("The flash has not been erased yet: the update stops before the erase, and "
                             "the radio stays as it was.");
    QMessageBox box(QMessageBox::Question, windowTitle(),
                    QStringLiteral("An update is running. Stop it and close?\n\n%1").arg(outcome),
                    QMessageBox::Yes | QMessageBox::No, this);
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
}
