/*
 * Builds and runs the line window: a title area naming the image, Start and Stop with a tally and
 * cues, a scroll area of one row a radio, and a history tree below. The firmware file is read on a
 * worker thread, and its reading is handed back through the mailbox. RadioWatch reports ports that
 * appear, are left alone or vanish; each appearance brings an UpdateSession that is mapped to its
 * row in sessions_ until it finishes, when the tally, cues, record and history follow. A close or
 * a program end sets after_, stops the line and waits in afterUpdatesEnd for the sessions and the
 * record writer to drain.
 */
#include "linewindow.h"

#include "radiorow.h"

#include "desktop/contrast.h"
#include "records/exitcodes.h"
#include "records/ledger.h"
#include "records/record.h"
#include "records/recordwriter.h"
#include "update/updatesession.h"
#include "words/imagewords.h"
#include "words/words.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {

// The bare window title, used also while no valid image is named and as the message box title.
const QString kTitle = QStringLiteral("Orvik Production Line");
// The history keeps this many radios, the newest first.
constexpr int kHistoryRows = 1000;

// Plain text, so a file name holding markup characters is shown as it is; the mouse may select the
// words but not edit them.
QLabel *wrappingLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A label whose text is read as its description, announced as it changes: its name says what
// it is ("Tally"), and stays.
void announce(QLabel *label, const QString &text)
{
    label->setText(text);
    // The text is set every time, but the accessibility event is raised only when the description
    // really changes, so an unchanged status is not announced again.
    if (label->accessibleDescription() == text)
        return;
    label->setAccessibleDescription(text);
    QAccessibleEvent event(label, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

// The one local file among the drop's, or nothing.
QString droppedFile(const QMimeData *data)
{
    // More than one URL, or a remote one, gives an empty string, which the callers take as
    // refusing the drop.
    if (!data || !data->hasUrls() || data->urls().size() != 1 || !data->urls().first().isLocalFile())
        return {};
    return data->urls().first().toLocalFile();
}

QString plural(int n, const char *one, const char *many)
{
    // Example: plural(1, "port", "ports") gives "1 port"; plural(3, "port", "ports") gives "3
    // ports".
    return n == 1 ? QStringLiteral("1 %1").arg(QLatin1String(one))
                  : QStringLiteral("%1 %2").arg(n).arg(QLatin1String(many));
}

} // namespace

// watch_ reads options_.match and options_.interval, so it relies on options_ being declared, and
// therefore initialised, before it.
LineWindow::LineWindow(Options options)
    : QMainWindow(nullptr), options_(std::move(options)),
      watch_(std::make_unique<RadioWatch>(RadioWatch::Options { options_.match, options_.interval }))
{
    setObjectName(QStringLiteral("LineWindow"));
    setWindowTitle(kTitle);
    setAcceptDrops(true);
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    buildTitleArea(layout);
    buildControls(layout);
    buildRadios(layout);
    setCentralWidget(central);
    describeForAssistiveTechnology();

    // The writer gets the sink's raw pointer while options_ keeps owning it; drained re-enters
    // afterUpdatesEnd, which ends a pending close or quit once the queue is written.
    if (options_.record) {
        writer_ = std::make_unique<RecordWriter>(options_.record.get());
        connect(writer_.get(), &RecordWriter::failed, this, &LineWindow::recordFailed);
        connect(writer_.get(), &RecordWriter::notice, this, [this](const QString &text) {
            std::fprintf(stderr, "orvik-line: %s\n", text.toLocal8Bit().constData());
            showRecords(text);
        });
        connect(writer_.get(), &RecordWriter::drained, this, &LineWindow::afterUpdatesEnd);
    }
    connect(watch_.get(), &RadioWatch::appeared, this, &LineWindow::appeared);
    connect(watch_.get(), &RadioWatch::leftAlone, this, &LineWindow::leftAlone);
    connect(watch_.get(), &RadioWatch::vanished, this, &LineWindow::vanished);

    showTally();
    showRecords();
    showStatus(QStringLiteral("Not started: press Start, then plug the radios in."));
    // A firmware named on the command line is read at once, off the GUI thread; without one the
    // title asks for a file.
    if (options_.firmware.isEmpty())
        showImage(nullptr);
    else
        readFirmware(options_.firmware);
    setButtons();
    chooseButton_->setFocus(); // Tab goes on to Start
    resize(sizeHint().expandedTo(QSize(760, 560)));
}

LineWindow::~LineWindow()
{
    // The reader thread captures this and posts to the mailbox, so it is joined before anything
    // else is torn down.
    if (reader_.joinable())
        reader_.join();
    // The watch is ended first, so no new session appears while the existing ones are stopped.
    watch_->end();
    // Every session stopped at once, then each awaited: none waits for the others' ends.
    for (const auto &entry : sessions_)
        entry.first->requestStop();
    for (const auto &entry : sessions_)
        delete entry.first;
    sessions_.clear();
    writer_.reset(); // what is queued is written first
    watch_.reset();  // the pool the sessions ran on
}

void LineWindow::buildTitleArea(QVBoxLayout *layout)
{
    auto *title = new QHBoxLayout;
    auto *names = new QVBoxLayout;
    firmwareLabel_ = wrappingLabel(this);
    firmwareLabel_->setObjectName(QStringLiteral("firmwareLabel"));
    QFont font = firmwareLabel_->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    firmwareLabel_->setFont(font);
    announcement_ = wrappingLabel(this);
    names->addWidget(firmwareLabel_);
    names->addWidget(announcement_);
    title->addLayout(names, 1);
    chooseButton_ = new QPushButton(QStringLiteral("Choose firmware\u2026"), this);
    chooseButton_->setObjectName(QStringLiteral("chooseButton"));
    title->addWidget(chooseButton_, 0, Qt::AlignTop);
    layout->addLayout(title);
    connect(chooseButton_, &QPushButton::clicked, this, &LineWindow::chooseFirmware);
}

void LineWindow::buildControls(QVBoxLayout *layout)
{
    auto *controls = new QHBoxLayout;
    startButton_ = new QPushButton(QStringLiteral("Start"), this);
    startButton_->setObjectName(QStringLiteral("startButton"));
    stopButton_ = new QPushButton(QStringLiteral("Stop"), this);
    stopButton_->setObjectName(QStringLiteral("stopButton"));
    tally_ = new QLabel(this);
    tally_->setObjectName(QStringLiteral("tally"));
    QFont bold = tally_->font();
    bold.setBold(true);
    tally_->setFont(bold);
    bell_ = new QCheckBox(QStringLiteral("Ring the bell at each end"), this);
    bell_->setObjectName(QStringLiteral("bellCue"));
    flash_ = new QCheckBox(QStringLiteral("Flash the row at each end"), this);
    flash_->setObjectName(QStringLiteral("flashCue"));
    controls->addWidget(startButton_);
    controls->addWidget(stopButton_);
    controls->addSpacing(12);
    controls->addWidget(tally_, 1);
    layout->addLayout(controls);
    auto *cues = new QHBoxLayout;
    cues->addWidget(bell_);
    cues->addWidget(flash_);
    cues->addStretch(1);
    layout->addLayout(cues);
    status_ = wrappingLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    records_ = wrappingLabel(this);
    records_->setObjectName(QStringLiteral("records"));
    layout->addWidget(status_);
    layout->addWidget(records_);
    connect(startButton_, &QPushButton::clicked, this, &LineWindow::start);
    connect(stopButton_, &QPushButton::clicked, this, &LineWindow::stop);
}

void LineWindow::buildRadios(QVBoxLayout *layout)
{
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("radios"));
    scroll_->setWidgetResizable(true);
    // Tab focus only: the scroll area is a stop in the keyboard's way to the rows, not taken by a
    // click.
    scroll_->setFocusPolicy(Qt::TabFocus);
    rowsBox_ = new QWidget(scroll_);
    rowsLayout_ = new QVBoxLayout(rowsBox_);
    noRadio_ = new QLabel(QStringLiteral("No radio yet."), rowsBox_);
    rowsLayout_->addWidget(noRadio_);
    rowsLayout_->addStretch(1);
    scroll_->setWidget(rowsBox_);
    // Stretch 3 against the history's 1: the live rows get three quarters of the spare height.
    layout->addWidget(scroll_, 3);

    auto *caption = new QLabel(QStringLiteral("Earlier radios"), this);
    history_ = new QTreeWidget(this);
    history_->setObjectName(QStringLiteral("history"));
    history_->setRootIsDecorated(false);
    history_->setUniformRowHeights(true);
    history_->setHeaderLabels({ QStringLiteral("Ended"), QStringLiteral("Port"), QStringLiteral("Serial"),
                                QStringLiteral("Outcome"), QStringLiteral("Why"), QStringLiteral("Radio") });
    history_->header()->setStretchLastSection(true);
    caption->setBuddy(history_);
    layout->addWidget(caption);
    layout->addWidget(history_, 1);
}

void LineWindow::describeForAssistiveTechnology()
{
    firmwareLabel_->setAccessibleName(QStringLiteral("Firmware"));
    chooseButton_->setAccessibleDescription(
        QStringLiteral("Chooses the firmware file that the line flashes"));
    startButton_->setAccessibleDescription(
        QStringLiteral("Flashes every radio that is plugged in from now on"));
    stopButton_->setAccessibleDescription(
        QStringLiteral("Takes no new radio; the running updates end at their next stop point"));
    tally_->setAccessibleName(QStringLiteral("Tally"));
    status_->setAccessibleName(QStringLiteral("Line status"));
    records_->setAccessibleName(QStringLiteral("Records"));
    scroll_->setAccessibleName(QStringLiteral("Radios"));
    scroll_->setAccessibleDescription(QStringLiteral("One row a radio, until it is unplugged"));
    history_->setAccessibleName(QStringLiteral("Earlier radios"));
    history_->setAccessibleDescription(
        QStringLiteral("The radios unplugged since the line started, newest first"));
    bell_->setAccessibleDescription(QStringLiteral("A bell as each radio's update ends: once when verified, "
                                                   "twice when not"));
    flash_->setAccessibleDescription(
        QStringLiteral("The row flashes in its outcome's colour as its update ends"));
    // The filter makes Return and Enter press these (see eventFilter); the rows' buttons get it in
    // addRow.
    for (QWidget *control :
         std::initializer_list<QWidget *> { chooseButton_, startButton_, stopButton_, bell_, flash_ })
        control->installEventFilter(this);
    // The Tab chain runs Choose, Start, Stop, the two cues, then the rows' area; addRow extends it
    // row by row.
    setTabOrder(chooseButton_, startButton_);
    setTabOrder(startButton_, stopButton_);
    setTabOrder(stopButton_, bell_);
    setTabOrder(bell_, flash_);
    setTabOrder(flash_, scroll_);
}

void LineWindow::chooseFirmware()
{
    // The same conditions that disable the button, checked again since the slot is public and may
    // be called directly.
    if (lineRunning() || !sessions_.empty() || reading_)
        return;
    // The dialog opens in the folder of the current file, or in Qt's default folder when there is
    // none.
    const QString start = firmware_.isEmpty() ? QString() : QFileInfo(firmware_).absolutePath();
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("Choose the firmware file"), start,
        QStringLiteral(
            "Firmware files (*.hex *.ihex *.srec *.s19 *.s28 *.s37 *.mot *.elf *.bin);;All Files (*)"),
        nullptr, QFileDialog::DontUseNativeDialog);
    if (!file.isEmpty())
        readFirmware(file);
}

void LineWindow::readFirmware(const QString &path)
{
    // Both the dialog and a drop end here, so an image is never replaced while a reading is under
    // way or the line works.
    if (lineRunning() || !sessions_.empty() || reading_)
        return;
    // A previous reader that has already posted may still be joinable; assigning to a joinable
    // std::thread would call std::terminate.
    if (reader_.joinable())
        reader_.join();
    reading_ = true;
    firmware_ = path;
    firmwareLabel_->setText(QStringLiteral("Reading %1\u2026").arg(path));
    announcement_->clear();
    setButtons();
    // A 45 MiB HEX file takes a second to read and check: never on the event loop.
    reader_ = std::thread([this, path] {
        // Shared and const, so every session started later holds the same reading that the window
        // shows.
        auto reading = std::make_shared<const ImageReading>(readFirmwareFile(path));
        mailbox_.post([this, reading] {
            reading_ = false;
            showImage(reading);
            setButtons();
            Q_EMIT imageRead();
        });
    });
}

// The title area names the image as orvik-flash does; a file that holds none says why, and the
// line cannot start with it.
void LineWindow::showImage(std::shared_ptr<const ImageReading> reading)
{
    image_ = std::move(reading);
    // Taken from the application palette, not the label's own, so a failure colour set by an
    // earlier call is dropped again.
    QPalette words = QApplication::palette(firmwareLabel_);
    if (!image_) {
        firmwareLabel_->setText(QStringLiteral("No firmware file chosen: choose one, then press Start."));
        setWindowTitle(kTitle);
    } else if (!image_->ok() || image_->image.isEmpty()) {
        words.setColor(QPalette::WindowText, failureColourOn(words.color(QPalette::Window)));
        firmwareLabel_->setText(image_->ok() ? QStringLiteral("Error. The firmware file is empty")
                                             : imageErrorLine(*image_->error));
        announcement_->setText(image_->ok() ? firmware_ : imageErrorDetail(*image_->error));
        setWindowTitle(kTitle);
    } else {
        firmwareLabel_->setText(firmwareFileLine(*image_));
        announcement_->setText(imageAnnouncement(*image_));
        setWindowTitle(QStringLiteral("%1 \u2013 %2").arg(QFileInfo(image_->path).fileName(), kTitle));
    }
    // The second line takes no room while it has nothing to say.
    announcement_->setVisible(!announcement_->text().isEmpty());
    firmwareLabel_->setPalette(words);
    announce(firmwareLabel_, firmwareLabel_->text());
}

void LineWindow::start()
{
    // The same conditions as Start's enabled state in setButtons, checked again since start is a
    // public slot.
    const bool imageOk = image_ && image_->ok() && !image_->image.isEmpty();
    if (!imageOk || lineRunning() || !sessions_.empty() || reading_ || recordBroken_ ||
        after_ != AfterUpdates::Nothing)
        return;
    // Read before anything moves focus, to know whether Start was pressed from the keyboard.
    const bool fromKeyboard = startButton_->hasFocus();
    // The function maps a port to the session options; it reads firmware_ and image_ as they are
    // when called, and the guards in readFirmware keep them fixed while the line runs.
    const QList<PortDescription> present = watch_->start([this](const PortAddress &port) {
        UpdateSession::Options options;
        options.port = port;
        options.firmware = firmware_;
        options.image = image_;
        options.attempts = options_.attempts;
        options.pause = options_.pause;
        return options;
    });
    // Those that would count: the others are never taken anyway.
    QStringList ignored;
    // Example: two matching ports present give "2 ports present now are left alone", with "are"
    // for any count but one.
    for (const PortDescription &port : present)
        if (RadioWatch::matches(options_.match, port))
            ignored.append(port.name);
    if (ignored.isEmpty())
        showStatus(QStringLiteral("Waiting for radios: plug them in."));
    else
        showStatus(
            QStringLiteral("Waiting for radios: plug them in. %1 present now %2 left alone (unplug a radio "
                           "and plug it in again to have it updated).")
                .arg(plural(int(ignored.size()), "port", "ports"),
                     ignored.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
    // The tooltip lists those ports one a line; with none it is empty, which clears an earlier
    // list.
    status_->setToolTip(ignored.join(QLatin1Char('\n')));
    setButtons();
    // Not onto Stop: a second Return must not stop the line it started.
    if (fromKeyboard)
        scroll_->setFocus(Qt::TabFocusReason);
}

void LineWindow::stop()
{
    watch_->stopTaking();
    // Sessions already done or already asked to stop are skipped, so a second Stop calls neither
    // stopping nor requestStop twice.
    for (const auto &[session, row] : sessions_) {
        if (session->done() || session->stopRequested())
            continue;
        row->stopping();
        session->requestStop();
    }
    // With no session left the line is simply stopped; otherwise sessionEnded says so once the
    // last one ends.
    if (sessions_.empty())
        showStatus(QStringLiteral("Stopped: no new radio is taken. Press Start to go on."));
    else
        showStatus(QStringLiteral("Stopping: the running updates end at their next stop point; no new radio "
                                  "is taken."));
    setButtons();
}

int LineWindow::runningUpdates() const
{
    return int(sessions_.size());
}

QList<RadioRow *> LineWindow::rows() const
{
    QList<RadioRow *> all;
    // Only the RadioRow widgets count, in layout order: noRadio_ fails the cast, and the stretch
    // has no widget, so its null casts to null.
    for (int k = 0; k < rowsLayout_->count(); ++k)
        if (auto *row = qobject_cast<RadioRow *>(rowsLayout_->itemAt(k)->widget()))
            all.append(row);
    return all;
}

void LineWindow::addRow(RadioRow *row)
{
    // The placeholder goes as soon as a row exists; forget shows it again when the last row goes.
    noRadio_->hide();
    // Above the stretch that keeps the rows at the top.
    rowsLayout_->insertWidget(rowsLayout_->count() - 1, row);
    // Return and Enter press the row's buttons too.
    for (QWidget *control : row->findChildren<QPushButton *>())
        control->installEventFilter(this);
    // The keyboard's way follows the rows as they came.
    const QList<RadioRow *> all = rows();
    // all already holds the new row last, so all.size() - 2 is the row before it: the third row
    // follows the second row's console button, and the first follows the scroll area.
    setTabOrder(all.size() > 1 ? static_cast<QWidget *>(all[all.size() - 2]->consoleButton()) : scroll_, row);
    setTabOrder(row, row->consoleButton());
}

void LineWindow::appeared(UpdateSession *session, const PortDescription &port)
{
    // The window becomes the session's parent; sessionEnded or the destructor deletes it.
    session->setParent(this);
    // A row greyed since this port last went goes to the history now: one row a radio.
    for (RadioRow *old : rows())
        if (old->portName() == port.name && !old->running())
            forget(old);
    auto *row = new RadioRow(port, options_.attempts, rowsBox_);
    addRow(row);
    sessions_.emplace(session, row);
    connect(session, &UpdateSession::event, row, &RadioRow::follow);
    // The close question follows the updates while it is asked.
    connect(session, &UpdateSession::event, this, [this] {
        if (question_)
            question_->setText(stopQuestion());
    });
    // The session pointer is captured and looked up in sessionEnded, which ignores one no longer
    // in the map.
    connect(session, &UpdateSession::finished, this, [this, session] { sessionEnded(session); });
    showTally();
    setButtons();
}

// Out of open files or threads, a radio would fail halfway or take the program down: it is left
// as it is, and taken at its next appearance.
void LineWindow::leftAlone(const PortDescription &port, const RadioShortage &shortage)
{
    // Replaces a greyed row on this port as appeared does, but no session is mapped, so the row
    // never counts as running.
    for (RadioRow *old : rows())
        if (old->portName() == port.name && !old->running())
            forget(old);
    auto *row = new RadioRow(port, options_.attempts, rowsBox_);
    addRow(row);
    // Any kind other than Files is reported as the thread limit.
    if (shortage.kind == RadioShortage::Kind::Files)
        row->leftAlone(
            QStringLiteral("Too few open files are left for another radio (%1 open of at most %2, a "
                           "radio needs about %3 more): plug it in again once a radio has finished.")
                .arg(shortage.inUse)
                .arg(shortage.limit)
                .arg(shortage.needed));
    else
        row->leftAlone(
            QStringLiteral("This user may run no more threads (%1 of at most %2): plug it in again "
                           "once a radio has finished.")
                .arg(shortage.inUse)
                .arg(shortage.limit));
    cue(row);
}

void LineWindow::vanished(const QString &port)
{
    for (RadioRow *row : rows()) {
        // Rows already unplugged are skipped, so a repeated report of the same port starts no
        // second timer.
        if (row->portName() != port || row->unplugged())
            continue;
        row->unplug();
        // A running update ends on its own, its port gone; its row waits for that end.
        if (!row->running())
            QTimer::singleShot(options_.forgetAfter, row, [this, row] { forget(row); });
    }
}

void LineWindow::sessionEnded(UpdateSession *session)
{
    // A session already handled, or never mapped, ends nothing here.
    const auto found = sessions_.find(session);
    if (found == sessions_.end())
        return;
    RadioRow *row = found->second;
    // Erased before the tally and the buttons are updated, so Running and the idle checks no
    // longer count it.
    sessions_.erase(found);
    const UpdateOutcome &outcome = session->outcome();
    row->ended(outcome);
    // Any outcome other than Verified or Stopped counts as failed.
    if (outcome.kind == UpdateOutcome::Kind::Verified)
        ++verified_;
    else if (outcome.kind == UpdateOutcome::Kind::Stopped)
        ++stopped_;
    else
        ++failed_;
    // As the station writes it: the same record, the same exit code.
    if (writer_)
        writer_->submit(runRecord(*session, &row->port(), exitCodeFor(outcome)), session->portName());
    // Deleted later, not now, since this runs inside the session's own finished signal.
    session->deleteLater();
    cue(row);
    showTally();
    // A row unplugged while its update ran was left waiting by vanished; its forget timer starts
    // now.
    if (row->unplugged())
        QTimer::singleShot(options_.forgetAfter, row, [this, row] { forget(row); });
    // Shown only when nothing else explains the state: a pending close or quit, or a broken
    // record, keeps its own status.
    if (sessions_.empty() && !lineRunning() && after_ == AfterUpdates::Nothing && !recordBroken_)
        showStatus(QStringLiteral("Stopped: no new radio is taken. Press Start to go on."));
    // An ending that came while the close question was open withdraws it: there is nothing left
    // to stop.
    if (question_ && sessions_.empty())
        question_->done(QMessageBox::No);
    else if (question_)
        question_->setText(stopQuestion());
    setButtons();
    Q_EMIT radioEnded(row);
    // Lets a pending close or quit go on once this was the last session.
    afterUpdatesEnd();
}

// What an operator notices without looking: a bell (once when verified, twice when not) and a
// flash of the row, each when asked for.
void LineWindow::cue(RadioRow *row)
{
    // Rows left alone have no outcome and count as not verified, so they get two bells.
    const bool verified = row->outcome() && row->outcome()->kind == UpdateOutcome::Kind::Verified;
    if (bell_->isChecked()) {
        QApplication::beep();
        if (!verified)
            QTimer::singleShot(300, this, [] { QApplication::beep(); });
    }
    if (flash_->isChecked())
        row->flash();
}

// The row leaves the list of radios for the history, newest first.
void LineWindow::forget(RadioRow *row)
{
    // A row already forgotten, reached again by a timer or a new appearance on its port, is left
    // as it is.
    if (rowsLayout_->indexOf(row) < 0)
        return;
    // Columns as in the header: end time, or a dash for a row that never ended, then short port
    // name, serial, outcome, reason and the row's left text.
    auto *item = new QTreeWidgetItem(
        { row->endedAt().isValid() ? row->endedAt().toString(QStringLiteral("HH:mm:ss"))
                                   : QStringLiteral("-"),
          row->shortName(), row->port().serialNumber, row->outcomeWords(), row->whyText(), row->leftText() });
    // The tooltips carry the full port name and the texts the columns may cut short.
    item->setToolTip(1, row->portName());
    item->setToolTip(4, row->whyText());
    item->setToolTip(5, row->leftText());
    history_->insertTopLevelItem(0, item);
    // Example: with 1000 items, inserting the 1001st at the top drops the oldest one at the
    // bottom.
    while (history_->topLevelItemCount() > kHistoryRows)
        delete history_->takeTopLevelItem(history_->topLevelItemCount() - 1);
    rowsLayout_->removeWidget(row);
    row->hide();
    // Hidden at once and deleted on the event loop, since a timer on the row may be what called
    // this.
    row->deleteLater();
    noRadio_->setVisible(rows().isEmpty());
}

void LineWindow::recordFailed(const QString &port, const QString &error)
{
    std::fprintf(stderr, "orvik-line: %s\n", error.toLocal8Bit().constData());
    showRecords(QStringLiteral("The record of %1 could not be written: %2").arg(port, error), true);
    // Every failure is shown, but the line is stopped and its status set only at the first one.
    if (recordBroken_)
        return;
    // No radio whose update nobody records: the running ones finish.
    recordBroken_ = true;
    // Only new radios stop; the running sessions are not asked to stop, and their records are
    // still submitted.
    watch_->stopTaking();
    showStatus(QStringLiteral("No new radio is taken: a record could not be written. The running updates "
                              "finish; close the window and start the line again once the records can be "
                              "written."));
    setButtons();
}

void LineWindow::setButtons()
{
    const bool imageOk = image_ && image_->ok() && !image_->image.isEmpty();
    const bool idle = !lineRunning() && sessions_.empty();
    // Not while the updates of a stopped line still end: Stop is done once they have.
    startButton_->setEnabled(imageOk && idle && !reading_ && !recordBroken_ &&
                             after_ == AfterUpdates::Nothing);
    // Stop stays enabled while stopped sessions still end; pressing it again only repeats the
    // status.
    stopButton_->setEnabled(lineRunning() || !sessions_.empty());
    // The image may change only when idle, not reading, and with no close or quit pending.
    chooseButton_->setEnabled(idle && !reading_ && after_ == AfterUpdates::Nothing);
}

void LineWindow::showStatus(const QString &text)
{
    announce(status_, text);
}

QString LineWindow::statusText() const
{
    return status_->text();
}

void LineWindow::showTally()
{
    // Example: 3 verified, 1 failed, 2 running and 1 stopped give "Verified: 3   Failed: 1
    // Running: 2   Stopped: 1"; Stopped appears only once one exists.
    QString text = QStringLiteral("Verified: %1   Failed: %2   Running: %3")
                       .arg(verified_)
                       .arg(failed_)
                       .arg(sessions_.size());
    if (stopped_ > 0)
        text += QStringLiteral("   Stopped: %1").arg(stopped_);
    announce(tally_, text);
}

QString LineWindow::tallyText() const
{
    return tally_->text();
}

// Where the records go, as --record named it; `note`: what the writing said last.
void LineWindow::showRecords(const QString &note, bool failure)
{
    QString text;
    if (!options_.record) {
        text = QStringLiteral("No records are kept: start orvik-line with --record FILE (or an SQLite or "
                              "PostgreSQL ledger) to keep one for every radio.");
    } else {
        // The kind is worked out again from --record as given, on each call; the sink itself is
        // not asked.
        const LedgerAddress address = parseLedgerAddress(options_.recordName);
        switch (address.kind) {
        case LedgerAddress::Kind::JsonLines:
            text = QStringLiteral("Records: one line for every radio in %1").arg(address.target);
            break;
        case LedgerAddress::Kind::Sqlite:
            text = QStringLiteral("Records: one row for every radio in the SQLite ledger %1")
                       .arg(address.target);
            break;
        case LedgerAddress::Kind::Postgres:
            text = QStringLiteral(
                       "Records: one row for every radio in the PostgreSQL ledger %1 (while it cannot "
                       "be reached, they wait in a queue on this machine)")
                       .arg(address.target);
            break;
        }
    }
    // The note goes on a line of its own under the destination.
    if (!note.isEmpty())
        text += QLatin1Char('\n') + note;
    // From the application palette each time, so the failure colour lasts only until the next call
    // without failure.
    QPalette words = QApplication::palette(records_);
    if (failure)
        words.setColor(QPalette::WindowText, failureColourOn(words.color(QPalette::Window)));
    records_->setPalette(words);
    announce(records_, text);
}

QString LineWindow::recordsText() const
{
    return records_->text();
}

QString LineWindow::stopQuestion() const
{
    // Counts the running sessions by their rows' stages; lineStopQuestion turns the counts into
    // the wording.
    RunningUpdates running;
    for (const auto &entry : sessions_) {
        switch (entry.second->stage()) {
        case RunningStage::NotErased:
            ++running.notErased;
            break;
        case RunningStage::InBootloader:
            ++running.inBootloader;
            break;
        case RunningStage::Erased:
            ++running.erased;
            break;
        case RunningStage::Verified:
            ++running.verified;
            break;
        }
    }
    return lineStopQuestion(running);
}

bool LineWindow::confirmStop()
{
    QMessageBox box(QMessageBox::Question, kTitle, stopQuestion(), QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    // question_ lets sessionEnded refresh the text or answer No while exec runs its own event
    // loop; it is cleared before the box goes out of scope.
    question_ = &box;
    const int answer = box.exec();
    question_ = nullptr;
    return answer == QMessageBox::Yes;
}

void LineWindow::closeEvent(QCloseEvent *event)
{
    if (after_ != AfterUpdates::Nothing) {
        event->ignore(); // already on its way
        return;
    }
    // With updates running the close waits: the question first, then stop, and afterUpdatesEnd
    // closes the window once everything has ended.
    if (!sessions_.empty()) {
        event->ignore();
        // An update that ended while the question was open has withdrawn it.
        if (!confirmStop() || sessions_.empty())
            return;
    } else if (writer_ && !recordsFinishing_) {
        // The records still to be written are written first.
        event->ignore();
    } else {
        // Reached with no session and no writer, or with the records already finishing, which is
        // the case for the close that afterUpdatesEnd makes.
        event->accept();
        return;
    }
    // Set before stop, so sessionEnded hands each ending to afterUpdatesEnd instead of showing the
    // stopped status.
    after_ = AfterUpdates::Close;
    stop();
    // Called directly too, for when no session is left and no ending would call it.
    afterUpdatesEnd();
}

void LineWindow::endProgram(int exitCode)
{
    exitCode_ = exitCode;
    // An open close question is answered No, so that closeEvent returns without acting and this
    // quit goes on.
    if (question_)
        question_->done(QMessageBox::No);
    after_ = AfterUpdates::Quit;
    stop();
    afterUpdatesEnd();
}

// Once the updates have ended, the records are written (a ledger is waited for at most
// RecordWriter::kEndPatience), then the window closes or the program ends.
void LineWindow::afterUpdatesEnd()
{
    // Nothing pending, or sessions still running: each sessionEnded calls here again.
    if (after_ == AfterUpdates::Nothing || !sessions_.empty())
        return;
    // finish is asked only once, guarded by recordsFinishing_; later calls only check whether the
    // writer is idle.
    if (writer_ && !recordsFinishing_) {
        recordsFinishing_ = true;
        showStatus(QStringLiteral("Writing the last records…"));
        writer_->finish(); // drained() comes back here
    }
    if (writer_ && !writer_->idle())
        return;
    if (writer_)
        sayHeldBack();
    setButtons();
    // On quit the window stays with after_ left at Quit, so nothing can start it, and closeEvent
    // ignores a close while the program ends.
    if (after_ == AfterUpdates::Quit) {
        Q_EMIT readyToQuit(exitCode_);
        return;
    }
    // Cleared before close, so that closeEvent accepts instead of ignoring the close as already on
    // its way.
    after_ = AfterUpdates::Nothing;
    close();
}

// Once a run: the records a ledger could not take yet, and where they wait.
void LineWindow::sayHeldBack()
{
    const RecordSink::HeldBack &held = writer_->heldBack();
    // Nothing is said when every record got through.
    if (held.records == 0)
        return;
    // Example: two records held back give "2 records held back in <queue>, for <ledger>: …",
    // naming the ledger twice.
    const QString text = QStringLiteral("%1 held back in %2, for %3: sent by the next run to it, or by "
                                        "orvik-flash --history --record %3")
                             .arg(plural(held.records, "record", "records"), held.queue, held.ledger);
    std::fprintf(stderr, "orvik-line: %s\n", text.toLocal8Bit().constData());
    showRecords(text);
}

void LineWindow::dragEnterEvent(QDragEnterEvent *event)
{
    // A drag is taken only where the drop would be: one local file, at a time when the firmware
    // may be changed.
    if (!droppedFile(event->mimeData()).isEmpty() && chooseButton_->isEnabled())
        event->acceptProposedAction();
}

void LineWindow::dropEvent(QDropEvent *event)
{
    const QString file = droppedFile(event->mimeData());
    // Checked again on drop, since the state may have changed during the drag.
    if (file.isEmpty() || !chooseButton_->isEnabled())
        return;
    event->acceptProposedAction();
    readFirmware(file);
}

// Return or Enter presses the focused button, or ticks the focused box, as Space does.
bool LineWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        auto *button = qobject_cast<QAbstractButton *>(watched);
        // Auto-repeat is ignored, so a held key clicks only once; a check box ticks because click
        // toggles it.
        if (button && !key->isAutoRepeat() && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            button->click();
            // Consumed, so the key does nothing else once the button has been clicked.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
