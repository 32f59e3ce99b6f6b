#include "mainwindow.h"

#include "mydialog.h"
#include "ui_gui.h"

#include "update/updatesession.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QScrollBar>
#include <QThread>
#include <QThreadPool>

#include <cstdio>
#include <utility>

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

// Plain text, never markup: a port name or a radio's reply must show as it is.
void MainWindow::appendLine(const QString &text)
{
    QTextEdit *console = ui->txt_console;
    QScrollBar *bar = console->verticalScrollBar();
    const bool atBottom = bar->value() == bar->maximum();
    QTextCursor cursor(console->document());
    cursor.movePosition(QTextCursor::End);
    if (!console->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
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
    consolePrint(QStringLiteral("Ports available"));
}

void MainWindow::connectCOM()
{
    if (updateRunning_)
        return; // the update has the port to itself
    std::unique_ptr<SerialPort> &port = orvikQuorvel;
    try {
        if (!port || !port->isOpen())
            port = ports_->open(ui->ddl_comport->currentText());
    } catch (const SerialError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        consolePrint(QStringLiteral("Error. Unable to open port"));
        // Standard error is out of sight in a desktop session: say why, and what to do.
        QString advice = openFailureAdvice(e);
        if (!advice.isEmpty())
            advice[0] = advice[0].toUpper();
        consolePrint(advice);
        return;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        consolePrint(QStringLiteral("Error. Unable to open port"));
        return;
    }
    consolePrint(port->name());
    consolePrint(QStringLiteral("Connected"));
}

void MainWindow::disconnectCOM()
{
    if (updateRunning_)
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
        consolePrint(QStringLiteral("Error. Unable to close port"));
        return;
    }
    consolePrint(QStringLiteral("Port closed"));
}

void MainWindow::updateFirmwareThread()
{
    if (updateRunning_)
        return; // one job at a time: a second would share the port
    fileName = ui->le_fileName->text();
    UpdateSession::Options options;
    options.firmware = fileName;
    options.sleep = sleep_;
    session_ = new UpdateSession(options, this);
    // The update holds the port until it has ended, and hands it back with the outcome.
    session_->handOver(std::move(orvikQuorvel));
    connect(session_, &UpdateSession::line, this, [this](const ConsoleLine &line) { console_fn(line.text); });
    connect(session_, &UpdateSession::progress, this,
            [this](UpdatePass, int percent) { progress_fn(percent); });
    connect(session_, &UpdateSession::finished, this, &MainWindow::updateCompleted);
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
    consolePrint(QStringLiteral("Finished"));
    // A full bar means a verified image; any other ending leaves the bar where the job left it.
    if (lastOutcome_->kind == UpdateOutcome::Kind::Verified)
        ui->progressBar->setValue(100);
    setUpdateRunning(false);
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
    if (!confirmStop())
        return;
    if (!updateRunning_) { // the job ended while the question was open
        close();
        return;
    }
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
    const auto answer = QMessageBox::question(
        this, windowTitle(), QStringLiteral("An update is running. Stop it and close?\n\n%1").arg(outcome),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void MainWindow::dialogbox()
{
    // The previous dialog, if any, is destroyed here; at most one exists.
    myDialog = std::make_unique<MyDialog>();
    myDialog->show();
}

// Update, Connect and Disconnect would touch the port the job is using.
void MainWindow::setUpdateRunning(bool running)
{
    updateRunning_ = running;
    ui->btn_update->setEnabled(!running);
    ui->btn_connect->setEnabled(!running);
    ui->btn_disconnect->setEnabled(!running);
}
