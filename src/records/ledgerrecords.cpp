/*
 * Sends a run's records to a Ledger and keeps what it cannot take in a LedgerQueue. begin() opens
 * the ledger and replays the queue. write() inserts each batch, holds back what was refused or not
 * sent, and replays after a batch goes through. retryAt() and retry() drive replays while the
 * ledger is down, and finish() makes a last try and reports what is held. down_ and downUntil_
 * gate every exchange, held_ counts the queue (-1 when unknown), and notices gather until
 * takeNotices() drains them.
 */
#include "ledgerrecords.h"

#include <QSet>

LedgerRecords::LedgerRecords(const LedgerAddress &address)
    : kind_(address.kind), ledger_(makeLedger(address)), queue_(address)
{
}

LedgerRecords::~LedgerRecords() = default;

QString LedgerRecords::check()
{
    // Only an SQLite ledger is opened here, with create set so that a missing file is made; any
    // other kind answers empty without a connection.
    if (kind_ != LedgerAddress::Kind::Sqlite)
        return {};
    return ledger_->open(true, Clock::now() + kLedgerPatience).text;
}

// Reached at once, off the radios' way: a ledger that cannot be used is said as the run starts,
// not as its first radio ends.
void LedgerRecords::begin()
{
    if (const LedgerError error = ledger_->open(true, deadlineWithin(kLedgerPatience)))
        unreachable(error);
    else
        replay();
}

QString LedgerRecords::hold(const QList<QJsonObject> &records)
{
    if (records.isEmpty())
        return {};
    // held_ grows only while it is known: 3 held plus 2 appended gives 5. An unknown count stays
    // -1, and a failed append leaves it as it was.
    QString error = queue_.append(records);
    if (error.isEmpty() && held_ >= 0)
        held_ += int(records.size());
    else if (error.isEmpty())
        held_ = -1;
    return error;
}

// Said once a run; the records go into the queue until the ledger answers again.
void LedgerRecords::unreachable(const LedgerError &error)
{
    // Every failure restarts the pause, even after the notice was given. A NewerSchema text stands
    // alone; any other comes after "cannot reach".
    down_ = true;
    downUntil_ = Clock::now() + kRetryPause;
    if (saidDown_)
        return;
    saidDown_ = true;
    notices_.append(QStringLiteral("%1; its records are held back in %2 until it takes them")
                        .arg(error.kind == LedgerError::Kind::NewerSchema
                                 ? error.text
                                 : QStringLiteral("cannot reach %1").arg(error.text),
                             queue_.path()));
}

// After an exchange that went through, with held_ not zero (unknown counts) and at least one
// record taken, replay() also resends what the queue holds, this batch's refusals included.
QStringList LedgerRecords::write(const std::vector<Entry> &entries)
{
    QList<QJsonObject> records;
    for (const Entry &entry : entries)
        records.append(entry.record);
    QStringList refusals;
    LedgerError error;
    // During the pause the ledger is not asked. A made-up Unreachable error sends the whole batch
    // to the queue without calling unreachable(), so downUntil_ is not pushed later.
    if (down_ && Clock::now() < downUntil_)
        error = { LedgerError::Kind::Unreachable, QString() };
    else if ((error = ledger_->insert(records, deadlineWithin(kLedgerPatience), &refusals)))
        unreachable(error);
    else
        down_ = false;
    QList<QJsonObject> refused;
    // refusals lines up with records, and an empty entry means taken; only the run's first refusal
    // becomes a notice.
    for (int k = 0; k < refusals.size(); ++k) {
        if (refusals.at(k).isEmpty())
            continue;
        refused.append(records.at(k));
        if (!saidRefused_)
            notices_.append(
                QStringLiteral("the ledger %1 refused the record of %2: %3; it is held back in %4")
                    .arg(queue_.ledger(), entries[size_t(k)].port, refusals.at(k), queue_.path()));
        saidRefused_ = true;
    }
    const QString holding = hold(error ? records : refused);
    QStringList errors;
    // There is one entry per record, empty unless the record was to be held and the queue could
    // not take it. Three records, the second refused and the append failing, give an empty, a loss
    // and an empty.
    for (int k = 0; k < records.size(); ++k) {
        const bool kept = error || (k < refusals.size() && !refusals.at(k).isEmpty());
        errors.append(
            kept && !holding.isEmpty()
                ? QStringLiteral("the record of %1 is lost: %2").arg(entries[size_t(k)].port, holding)
                : QString());
    }
    // The way is open: what earlier records left behind follows them.
    if (!error && held_ != 0 && refused.size() < records.size())
        replay();
    return errors;
}

QStringList LedgerRecords::takeNotices()
{
    QStringList taken;
    taken.swap(notices_);
    return taken;
}

RecordSink::Clock::time_point LedgerRecords::retryAt() const
{
    // A retry is due only while the ledger is down and the queue may hold something; otherwise the
    // answer is the latest time point, meaning never.
    return down_ && held_ != 0 ? downUntil_ : Clock::time_point::max();
}

void LedgerRecords::retry()
{
    replay();
}

LedgerRecords::Sent LedgerRecords::replay()
{
    Sent sent;
    QList<QJsonObject> records;
    // An empty queue read without error means nothing is held. A read error becomes a notice and
    // leaves held_ as it was.
    if ((sent.error = queue_.load(&records)).isEmpty() && records.isEmpty()) {
        held_ = 0;
        return sent;
    }
    if (!sent.error.isEmpty()) {
        notices_.append(sent.error);
        return sent;
    }
    sent.left = int(records.size());
    held_ = sent.left;
    QStringList refusals;
    if (const LedgerError error = ledger_->insert(records, deadlineWithin(kLedgerPatience), &refusals)) {
        unreachable(error);
        sent.error = error.text;
        return sent;
    }
    down_ = false;
    QSet<QString> gone;
    // Taken records are gathered by id for removal, and the first refusal becomes sent.error.
    // Records past the end of refusals are neither removed nor reported.
    for (int k = 0; k < records.size(); ++k)
        if (k < refusals.size() && refusals.at(k).isEmpty())
            gone.insert(records.at(k).value(QLatin1String("id")).toString());
        else if (k < refusals.size() && sent.error.isEmpty())
            sent.error =
                QStringLiteral("the ledger %1 refused a record: %2").arg(queue_.ledger(), refusals.at(k));
    // remove() sets sent.left to what stays; if it fails the count is unknown, -1, and held_ takes
    // that too.
    if (const QString error = queue_.remove(gone, &sent.left); !error.isEmpty()) {
        notices_.append(error);
        sent.error = error;
        sent.left = -1;
    }
    held_ = sent.left;
    sent.sent = int(gone.size());
    return sent;
}

RecordSink::HeldBack LedgerRecords::finish()
{
    // One more try on the way out, within what is left of the run's patience.
    if (held_ != 0 && down_ && Clock::now() >= downUntil_)
        replay();
    // With held_ unknown the queue is read to count it; if that read fails, the -1 is reported as
    // 0 by the max below.
    if (held_ < 0) {
        QList<QJsonObject> records;
        if (queue_.load(&records).isEmpty())
            held_ = int(records.size());
    }
    return { std::max(held_, 0), queue_.path(), queue_.ledger() };
}

LedgerRecords::Sent LedgerRecords::sendHeld()
{
    return replay();
}
