#include "radiorow.h"

#include "desktop/contrast.h"
#include "words/portwords.h"
#include "words/words.h"

#include <QAccessible>
#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QTimer>

#include <chrono>

namespace {

constexpr std::chrono::milliseconds kFlashHalfPeriod { 250 };
constexpr int kFlashes = 3;

QLabel *wrappingLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText); // a port's name or a radio's reply shows as it is
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// "about 12 s left", "about 3 min left", from seconds.
QString aboutLeft(qint64 seconds)
{
    return seconds >= 120 ? QStringLiteral("about %1 min left").arg((seconds + 30) / 60)
                          : QStringLiteral("about %1 s left").arg(seconds);
}

} // namespace

RadioRow::RadioRow(const PortDescription &port, int attempts, QWidget *parent)
    : QFrame(parent), port_(port), attempts_(attempts)
{
    setObjectName(QStringLiteral("radioRow"));
    setFrameShape(QFrame::StyledPanel);
    // Tab reaches every row, and a screen reader reads its name and description there.
    setFocusPolicy(Qt::TabFocus);
    makeWidgets();
    layOut();

    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, &RadioRow::showTimeLeft);
    flasher_ = new QTimer(this);
    flasher_->setInterval(kFlashHalfPeriod);
    connect(flasher_, &QTimer::timeout, this, [this] {
        if (--flashesLeft_ <= 0)
            flasher_->stop();
        applyColours();
    });

    setAccessibleName(port_.serialNumber.isEmpty()
                          ? shortName()
                          : QStringLiteral("%1, serial number %2").arg(shortName(), port_.serialNumber));
    if (attempts_ > 1)
        attempt_->setText(QStringLiteral("Attempt 1 of %1").arg(attempts_));
    showPhase(phaseStatus(UpdatePhase::Opening));
    applyColours();
}

void RadioRow::makeWidgets()
{
    name_ = new QLabel(this);
    name_->setTextFormat(Qt::PlainText);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    name_->setText(port_.serialNumber.isEmpty()
                       ? shortName()
                       : QStringLiteral("%1 \u00b7 serial %2").arg(shortName(), port_.serialNumber));
    const QString details = portDetails(port_);
    name_->setToolTip(details.isEmpty() ? port_.name : port_.name + QLatin1Char('\n') + details);
    phase_ = new QLabel(this);
    phase_->setTextFormat(Qt::PlainText);
    // Room for the longest words, so that the bars of the rows stay in line as the phases change.
    phase_->setMinimumWidth(
        QFontMetrics(bold).horizontalAdvance(QStringLiteral("Failed while verifying at 100%")));
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setAccessibleName(QStringLiteral("%1 progress").arg(shortName()));
    timeLeft_ = new QLabel(this);
    attempt_ = new QLabel(this);
    consoleButton_ = new QPushButton(QStringLiteral("Console lines"), this);
    consoleButton_->setCheckable(true);
    consoleButton_->setAccessibleName(QStringLiteral("Console lines of %1").arg(shortName()));
    consoleButton_->setAccessibleDescription(
        QStringLiteral("Shows or hides what the update said on this port"));
    why_ = wrappingLabel(this);
    why_->hide();
    left_ = wrappingLabel(this);
    left_->hide();
    console_ = new QPlainTextEdit(this);
    console_->setReadOnly(true);
    console_->setAccessibleName(QStringLiteral("Console of %1").arg(shortName()));
    console_->setVisible(false);
    console_->setMinimumHeight(console_->fontMetrics().height() * 8);
    connect(consoleButton_, &QPushButton::toggled, console_, &QWidget::setVisible);
}

void RadioRow::layOut()
{
    auto *grid = new QGridLayout(this);
    // The port, the attempt and the button on the first line; the phase, the bar and the time left
    // on the second; then why and where the radio is left, and the console lines on demand.
    grid->addWidget(name_, 0, 0, 1, 2);
    grid->addWidget(attempt_, 0, 2, Qt::AlignRight);
    grid->addWidget(consoleButton_, 0, 3);
    grid->addWidget(phase_, 1, 0);
    grid->addWidget(bar_, 1, 1);
    grid->addWidget(timeLeft_, 1, 2, 1, 2);
    grid->addWidget(why_, 2, 0, 1, 4);
    grid->addWidget(left_, 3, 0, 1, 4);
    grid->addWidget(console_, 4, 0, 1, 4);
    grid->setColumnStretch(1, 1);
}

RadioRow::~RadioRow() = default;

QString RadioRow::shortName() const
{
    return port_.name.section(QLatin1Char('/'), -1);
}

void RadioRow::follow(const UpdateEvent &event)
{
    if (const std::optional<ConsoleLine> line = eventLine(event, FrontEnd::Line)) {
        addLine(*line);
        return;
    }
    if (const auto *change = std::get_if<PhaseChange>(&event)) {
        percent_ = -1;
        waitEnds_ = QDeadlineTimer();
        if (change->phase == UpdatePhase::WaitingForBootloader) {
            sentToBootloader_ = true;
            waitEnds_ = QDeadlineTimer(change->wait);
            clock_->start();
        }
        if (change->phase == UpdatePhase::Erasing)
            erasing_ = true;
        // The passes show their percentage as it comes.
        if (change->phase != UpdatePhase::Writing && change->phase != UpdatePhase::Verifying)
            showPhase(phaseStatus(change->phase));
        showTimeLeft();
    } else if (const auto *pass = std::get_if<PassStart>(&event)) {
        pass_ = pass->pass;
        passClock_.start();
        clock_->start();
        showProgress(pass->pass, 0);
    } else if (const auto *value = std::get_if<Progress>(&event)) {
        showProgress(value->pass, value->percent);
        if (value->pass == UpdatePass::Verify && value->percent == 100)
            readBackWhole_ = true;
    } else if (const auto *attempt = std::get_if<AttemptStart>(&event)) {
        attemptNow_ = attempt->attempt;
        attempts_ = attempt->attempts;
        // A new attempt starts from the beginning: only its own erase counts from now on.
        sentToBootloader_ = erasing_ = readBackWhole_ = false;
        attempt_->setText(QStringLiteral("Attempt %1 of %2").arg(attemptNow_).arg(attempts_));
        describe();
    }
}

void RadioRow::addLine(const ConsoleLine &line)
{
    lines_.append(line.text);
    console_->appendPlainText(line.text);
    if (line.kind == LineKind::Error)
        lastError_ = line.text;
}

// Words beside the bar, which counts only the passes.
void RadioRow::showPhase(const QString &words)
{
    phaseWords_ = words;
    phase_->setText(words);
    bar_->setTextVisible(false);
    describe();
}

void RadioRow::showProgress(UpdatePass pass, int percent)
{
    percent_ = percent;
    bar_->setValue(percent);
    phaseWords_ = QStringLiteral("%1 %2%").arg(passWords(pass)).arg(percent);
    phase_->setText(phaseWords_);
    bar_->setTextVisible(true);
    showTimeLeft();
    describe();
}

// At the pass's own pace, once it has gone on for a second; the wait's countdown while it lasts.
void RadioRow::showTimeLeft()
{
    QString text;
    if (running_ && !waitEnds_.isForever() && !waitEnds_.hasExpired()) {
        text = aboutLeft((waitEnds_.remainingTime() + 999) / 1000);
    } else if (running_ && percent_ > 0 && percent_ < 100 && passClock_.isValid() &&
               passClock_.elapsed() >= 1000) {
        const qint64 elapsed = passClock_.elapsed();
        text = aboutLeft((elapsed * (100 - percent_) / percent_ + 999) / 1000);
    }
    timeLeft_->setText(text);
}

void RadioRow::ended(const UpdateOutcome &outcome)
{
    running_ = false;
    clock_->stop();
    timeLeft_->clear();
    outcome_ = outcome;
    endedAt_ = QDateTime::currentDateTime();
    // From the update's own lines, before the outcome's are added.
    const QString why = failureLine(outcome, lastError_);
    for (const ConsoleLine &line : endingLines(outcome, FrontEnd::Line))
        addLine(line);
    const bool barWasBusy = percent_ < 0;
    if (barWasBusy)
        bar_->setValue(0);
    if (outcome.kind == UpdateOutcome::Kind::Verified)
        bar_->setValue(100);
    bar_->setTextVisible(false);
    outcomeWords_ = outcomeBarWords(outcome, bar_->value(), barWasBusy);
    QFont bold = phase_->font();
    bold.setBold(true);
    phase_->setFont(bold);
    phase_->setText(outcomeWords_);
    why_->setText(why);
    why_->setVisible(!why.isEmpty());
    left_->setText(radioStateLine(outcome, FrontEnd::Line));
    left_->show();
    applyColours();
    describe();
}

void RadioRow::leftAlone(const QString &why)
{
    running_ = false;
    notTaken_ = why;
    outcomeWords_ = QStringLiteral("Not taken");
    QFont bold = phase_->font();
    bold.setBold(true);
    phase_->setFont(bold);
    phase_->setText(outcomeWords_);
    why_->setText(why);
    why_->show();
    left_->setText(QStringLiteral("This radio was not updated: it keeps the firmware it had."));
    left_->show();
    addLine({ LineKind::Error, why });
    applyColours();
    describe();
}

void RadioRow::unplug()
{
    if (unplugged_)
        return;
    unplugged_ = true;
    // The update ends on its own, with its port gone; its words say how.
    bar_->setEnabled(false);
    applyColours();
    describe();
}

void RadioRow::stopping()
{
    if (!running_)
        return;
    showPhase(QStringLiteral("Stopping at the next stop point"));
}

RunningStage RadioRow::stage() const
{
    if (readBackWhole_)
        return RunningStage::Verified;
    if (erasing_)
        return RunningStage::Erased;
    if (sentToBootloader_)
        return RunningStage::InBootloader;
    return RunningStage::NotErased;
}

void RadioRow::flash()
{
    flashesLeft_ = 2 * kFlashes;
    flasher_->start();
    applyColours();
}

QString RadioRow::phaseText() const
{
    return phaseWords_;
}

QString RadioRow::outcomeWords() const
{
    return outcomeWords_;
}

QString RadioRow::whyText() const
{
    return why_->text();
}

QString RadioRow::leftText() const
{
    return left_->text();
}

bool RadioRow::consoleShown() const
{
    return consoleButton_->isChecked();
}

QColor RadioRow::outcomeColour() const
{
    const QColor background = QApplication::palette(this).color(QPalette::Window);
    const bool verified = outcome_ && outcome_->kind == UpdateOutcome::Kind::Verified;
    return verified ? successColourOn(background) : failureColourOn(background);
}

// The row's colours: the palette's, the outcome's as the main window colours its console (both
// at 4.5:1 on the background), a readable grey once unplugged, and the outcome's colour as the
// background while the row flashes, with black or white text on it.
void RadioRow::applyColours()
{
    QPalette palette = QApplication::palette(this);
    const QColor background = palette.color(QPalette::Window);
    QColor text = palette.color(QPalette::WindowText);
    const bool done = outcome_.has_value() || !notTaken_.isEmpty();
    QColor outcome = done ? outcomeColour() : text;
    if (unplugged_) {
        text = readableOn(palette.color(QPalette::Disabled, QPalette::WindowText), background);
        outcome = text;
    }
    const bool flashOn = flashesLeft_ % 2 == 1;
    setAutoFillBackground(flashOn);
    if (flashOn) {
        palette.setColor(QPalette::Window, outcomeColour());
        text = textOn(outcomeColour());
        outcome = text;
    }
    palette.setColor(QPalette::WindowText, text);
    setPalette(palette);
    QPalette words = palette;
    words.setColor(QPalette::WindowText, outcome);
    for (QLabel *label : { why_, left_ })
        label->setPalette(words);
    phase_->setPalette(done ? words : palette);
    if (done) {
        QPalette barPalette = QApplication::palette(bar_);
        const QColor chunk = unplugged_ ? text : outcomeColour();
        barPalette.setColor(QPalette::Highlight, chunk);
        barPalette.setColor(QPalette::HighlightedText, textOn(chunk));
        bar_->setPalette(barPalette);
    }
    update();
}

// The row as a screen reader reads it: the port in its name, the rest in its description, and
// each change of the description announced as the main window announces its bar's.
void RadioRow::describe()
{
    QStringList parts;
    if (unplugged_)
        parts << QStringLiteral("Unplugged");
    if (!notTaken_.isEmpty()) {
        parts << QStringLiteral("Not taken: %1").arg(notTaken_);
    } else if (outcome_) {
        parts << outcomeWords_ << why_->text() << left_->text();
    } else if (attempts_ > 1) {
        parts << QStringLiteral("%1, attempt %2 of %3").arg(phaseWords_).arg(attemptNow_).arg(attempts_);
    } else {
        parts << phaseWords_;
    }
    // One sentence each, whether or not its words end in a full stop.
    QStringList sentences;
    for (QString part : qAsConst(parts)) {
        if (part.isEmpty())
            continue;
        if (!part.endsWith(QLatin1Char('.')))
            part += QLatin1Char('.');
        sentences << part;
    }
    const QString description = sentences.join(QLatin1Char(' '));
    bar_->setAccessibleDescription(outcome_ ? outcomeWords_ : phaseWords_);
    if (accessibleDescription() == description)
        return;
    setAccessibleDescription(description);
    QAccessibleEvent event(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

void RadioRow::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    if (!hasFocus())
        return;
    QStylePainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = rect().adjusted(2, 2, -2, -2);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
}

// Return, Enter or Space on a row shows or hides its console lines, as its button does.
void RadioRow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        consoleButton_->toggle();
        return;
    }
    QFrame::keyPressEvent(event);
}

void RadioRow::focusInEvent(QFocusEvent *event)
{
    QFrame::focusInEvent(event);
    update();
}

void RadioRow::focusOutEvent(QFocusEvent *event)
{
    QFrame::focusOutEvent(event);
    update();
}
