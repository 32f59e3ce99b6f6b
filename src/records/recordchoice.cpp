/*
 * Turns a --record argument into a sink that is ready to use. The address is parsed, then a
 * JSON-lines file is opened or a ledger is checked, and the sink comes back only when that
 * succeeded.
 */
#include "recordchoice.h"

#include "ledger.h"
#include "ledgerrecords.h"
#include "record.h"

RecordChoice openRecordSink(const QString &ledger)
{
    const LedgerAddress address = parseLedgerAddress(ledger);
    if (!address.ok())
        return { nullptr, address.error };
    if (address.kind == LedgerAddress::Kind::JsonLines) {
        auto file = std::make_unique<RecordFile>(address.target);
        QString error = file->open();
        // On failure the sink is null and the file object is destroyed when this returns, so a
        // refused path leaves nothing open.
        return { error.isEmpty() ? std::move(file) : nullptr, error };
    }
    auto records = std::make_unique<LedgerRecords>(address);
    QString error = records->check();
    return { error.isEmpty() ? std::move(records) : nullptr, error };
}
