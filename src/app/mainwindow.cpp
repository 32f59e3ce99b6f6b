#include "mainwindow.h"

#include "closequestion.h"
#include "connector.h"
#include "console.h"
#include "filefield.h"
#include "fontscale.h"
#include "keyboard.h"
#include "mydialog.h"
#include "portlist.h"
#include "progressdisplay.h"
#include "statusline.h"
#include "ui_gui.h"
#include "windowupdate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLineEdit>
#include <QThreadPool>

#include <cstdio>
#include <utility>

MainWindow::MainWindow(PortProvider *ports, PauseFunction pause)
    : QMainWindow(nullptr), ui(std::make_unique<Ui_MainWindow>()),
      systemPorts_(ports ? nullptr : std::make_unique<SystemPortProvider>()),
      ports_(ports ? ports : systemPorts_.get())
{
    ui->setupUi(this);
    // The form's pixels are for the usual desktop font; a larger one grows the whole form.
    const QList<QWidget *> form =
        centralWidget()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    scaleForm(this, form, captionScale(form));
    makeParts();
    wireButtons();
    ui->progressBar->setValue(0);
    setKeyboardUse();
    keepEveryControlShown(form);
    show();

    threadpool = new QThreadPool(this);
    std::printf("Multithreading with maximum %d threads\n", threadpool->maxThreadCount());
    std::fflush(stdout);
    makeRunningParts(std::move(pause));
}

MainWindow::~MainWindow()
{
    // The update talks to the port and an opening may be under way: both must be over, and
    // what the pool still runs ended, before the ports they came from go.
    update_.reset();
    connector_.reset();
    threadpool->waitForDone();
}

void MainWindow::makeParts()
{
    console_ = new Console(ui->txt_console);
    portList_ = new PortList(ui->ddl_comport);
    fileField_ = new FileField(ui->le_fileName, this);
    // A firmware file dropped anywhere on the window fills the file field; the fields that take
    // text drops of their own pass a file on to the field's rule.
    setAcceptDrops(true);
    fileField_->takeDropsOn(
        { this, ui->le_fileName, ui->txt_console->viewport(), ui->ddl_comport->lineEdit() });
    status_ = new StatusLine(ui->statusbar);
    bar_ = new ProgressDisplay(ui->progressBar);
    question_ = new CloseQuestion(this);
    ui->lbl_comport->setBuddy(ui->ddl_comport);
    ui->lbl_firmware->setBuddy(ui->le_fileName);
    ui->label->setAccessibleName(QStringLiteral("Orvik logo"));
    describeButtons();
}

// The pieces that run on the pool, made once it is there.
void MainWindow::makeRunningParts(PauseFunction pause)
{
    connector_ = std::make_unique<Connector>(*ports_, threadpool, *console_, *status_);
    connect(connector_.get(), &Connector::changed, this, [this] {
        setButtonsForPort();
        showConnection();
    });
    connect(connector_.get(), &Connector::newRadio, bar_, &ProgressDisplay::reset);
    update_ = std::make_unique<WindowUpdate>(*console_, *status_, *bar_, threadpool, std::move(pause));
    connect(update_.get(), &WindowUpdate::reachChanged, this,
            [this] { question_->follow(update_->reach()); });
    connect(update_.get(), &WindowUpdate::linkChanged, this, &MainWindow::showConnection);
    connect(update_.get(), &WindowUpdate::ended, this, &MainWindow::updateCompleted);
}

void MainWindow::wireButtons()
{
    connect(ui->btn_update, &QPushButton::pressed, this, &MainWindow::updateFirmwareThread);
    connect(ui->btn_file, &QPushButton::pressed, this, &MainWindow::searchFile);
    connect(ui->btn_scan, &QPushButton::pressed, this, &MainWindow::scanPorts);
    connect(ui->btn_connect, &QPushButton::pressed, this, &MainWindow::connectCOM);
    connect(ui->btn_disconnect, &QPushButton::pressed, this, &MainWindow::disconnectCOM);
    connect(ui->btn_cancel, &QPushButton::pressed, this, &MainWindow::cancelUpdate);
    connect(ui->btn_clear, &QPushButton::pressed, this, &MainWindow::clearConsole);
    connect(ui->btn_about, &QPushButton::pressed, this, &MainWindow::dialogbox);
}

// The screen's order, top to bottom, left to right, from the port list, the first choice to make;
// the console gives Tab on rather than keep it as a character, and the bar is reachable, so that
// a screen reader can be brought to the progress. Return presses a focused button.
void MainWindow::setKeyboardUse()
{
    ui->progressBar->setFocusPolicy(Qt::TabFocus);
    setKeyboardOrder({ ui->ddl_comport, ui->btn_scan, ui->btn_connect, ui->btn_disconnect, ui->le_fileName,
                       ui->btn_file, ui->txt_console, ui->btn_clear, ui->progressBar, ui->btn_update,
                       ui->btn_cancel, ui->btn_about });
    ui->txt_console->setTabChangesFocus(true);
    auto *returnPresses = new ReturnPressesButtons(this);
    for (QPushButton *button : centralWidget()->findChildren<QPushButton *>())
        button->installEventFilter(returnPresses);
    ui->ddl_comport->setFocus(Qt::OtherFocusReason);
}

// Descriptions for screen readers; the captions alone do not say what a button does.
void MainWindow::describeButtons()
{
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

// Shrunk by hand, the window still shows every control.
void MainWindow::keepEveryControlShown(const QList<QWidget *> &form)
{
    QRect used;
    for (QWidget *widget : form)
        used |= widget->geometry();
    setMinimumSize(used.right() + 1 + used.left(),
                   menuBar()->sizeHint().height() + used.bottom() + 1 + statusBar()->sizeHint().height());
}

const SerialPort *MainWindow::port() const
{
    return connector_->connection().port();
}

bool MainWindow::portOpening() const
{
    return connector_->opening();
}

const std::optional<UpdateOutcome> &MainWindow::lastOutcome() const
{
    return update_->lastOutcome();
}

void MainWindow::consolePrint(const QString &text)
{
    console_->print(text);
}

void MainWindow::clearConsole()
{
    console_->clear();
}

void MainWindow::console_fn(const QString &text)
{
    console_->append(text);
}

void MainWindow::progress_fn(int value)
{
    bar_->showValue(value);
}

void MainWindow::searchFile()
{
    if (update_->running())
        return; // the file is the update's until it has ended
    fileName = fileField_->choose();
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
    portList_->show(ports, portInUse());
    consolePrint(QStringLiteral("Ports available"));
}

// The port an update holds, or else the one open; empty for none.
QString MainWindow::portInUse() const
{
    if (update_->running())
        return update_->portInUse();
    const SerialPort *open = connector_->connection().openPort();
    return open ? open->name() : QString();
}

void MainWindow::connectCOM()
{
    if (busy())
        return; // the update has the port to itself; one opening at a time
    connector_->connectPort(portList_->currentName());
}

void MainWindow::disconnectCOM()
{
    if (busy())
        return;
    connector_->disconnectPort();
}

void MainWindow::updateFirmwareThread()
{
    if (busy())
        return; // one job at a time: a second would share the port
    fileName = fileField_->text();
    const Connection &connection = connector_->connection();
    UpdatePort port;
    port.about = connection.nameInUse();
    if (port.about.isEmpty())
        port.about = portList_->currentName();
    if (const PortAddress *remote = connection.remote())
        port.remote = *remote;
    else
        port.local = connector_->lend();
    update_->start(fileName, std::move(port));
    followUpdateRunning();
    showConnection();
}

void MainWindow::updateCompleted()
{
    connector_->giveBack(update_->takePort());
    if (update_->lastOutcome()->kind == UpdateOutcome::Kind::DeviceError)
        connector_->closeFailedPort();
    followUpdateRunning();
    showConnection();
    question_->withdraw();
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

void MainWindow::cancelUpdate()
{
    consolePrint(QStringLiteral("Stopping firmware update..."));
    update_->requestStop();
    connector_->stopOpening();
}

void MainWindow::endProgram(int exitCode)
{
    exitCode_ = exitCode;
    if (!update_->running()) {
        Q_EMIT readyToQuit(exitCode);
        return;
    }
    if (afterJob_ == AfterJob::Nothing)
        cancelUpdate();
    afterJob_ = AfterJob::Quit;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!update_->running()) {
        event->accept();
        return;
    }
    event->ignore();
    if (afterJob_ != AfterJob::Nothing)
        return; // already stopping
    // An update that ended while the question was open has withdrawn it.
    if (!question_->ask(update_->reach()) || !update_->running())
        return;
    afterJob_ = AfterJob::Close;
    cancelUpdate();
}

void MainWindow::dialogbox()
{
    // The previous dialog, if any, is destroyed here; at most one exists.
    myDialog = std::make_unique<MyDialog>();
    myDialog->show();
}

bool MainWindow::busy() const
{
    return update_->running() || connector_->opening();
}

void MainWindow::followUpdateRunning()
{
    // Qt would pass the focus of a control that goes grey to the next one, Cancel: a second
    // Return would stop the update it just started. The bar takes it, and tells its progress.
    QWidget *focused = focusWidget();
    if (update_->running() && focused &&
        (focused == ui->btn_update || focused == ui->btn_file || focused == ui->le_fileName ||
         focused == ui->btn_connect || focused == ui->btn_disconnect))
        ui->progressBar->setFocus(Qt::OtherFocusReason);
    setButtonsForPort();
}

// Update, Connect and Disconnect would touch the port that the job or the opening is using.
void MainWindow::setButtonsForPort()
{
    const bool busyNow = busy();
    ui->btn_update->setEnabled(!busyNow);
    ui->btn_connect->setEnabled(!busyNow);
    ui->btn_disconnect->setEnabled(!busyNow);
    // The file is the update's from Update to its end: its name stays beside the outcome.
    const bool updating = update_->running();
    fileField_->setLocked(updating);
    ui->btn_file->setEnabled(!updating);
}

void MainWindow::showConnection()
{
    if (update_->running())
        status_->showLink(update_->link(), update_->portInUse());
    else
        status_->showLink(connector_->link(), connector_->connection().nameInUse());
}
