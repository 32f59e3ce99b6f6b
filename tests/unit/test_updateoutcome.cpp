// The lines that the outcome adds at the end of every update, in the window and orvik-flash alike.
#include "serial/portname.h"
#include "support/endings.h"
#include "update/updateoutcome.h"
#include "words/words.h"

#include <QtTest>

#include <cerrno>

// Data-driven tests: each slot ending in _data adds one row per case under named columns, and
// QtTest then runs the matching slot once per row, which fetches those columns by the same names
// and compares what the outcome's wording functions return.
class TestUpdateOutcome : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void endingLines_data();
    void endingLines();
    void lineWords_data();
    void lineWords();
    void lineStopQuestion_data();
    void lineStopQuestion();
};

namespace {

// The fields are filled in this order by brace initialization, so { K::Stopped, S::Address,
// P::AtFirmware, true } sets erased alone and leaves written, verified and rebootConfirmed false;
// a row that names no path gets Bootloader.
struct Made {
    UpdateOutcome::Kind kind;
    UpdateOutcome::Stage stage;
    UpdateOutcome::Path path = UpdateOutcome::Path::Bootloader;
    bool erased = false;
    bool written = false;
    bool verified = false;
    bool rebootConfirmed = false;
};

// Copies a row's flags into an UpdateOutcome and, for three kinds only, adds the detail their
// words are built from: a port failure for DeviceError and PortUnavailable, and offset and bytes
// for VerifyMismatch. Every other kind leaves those members at UpdateOutcome's own defaults.
UpdateOutcome outcomeOf(const Made &m)
{
    UpdateOutcome o;
    o.kind = m.kind;
    o.stage = m.stage;
    o.path = m.path;
    o.flashErased = m.erased;
    o.written = m.written;
    o.verified = m.verified;
    o.rebootConfirmed = m.rebootConfirmed;
    // The port's failure as the port reports it: the words come from it.
    if (m.kind == UpdateOutcome::Kind::DeviceError)
        o.portFailure = SerialError(parsePortAddress(QStringLiteral("/dev/ttyUSB0")), QStringLiteral("write"),
                                    SerialError::Kind::Gone, EIO, SerialError::Cause::Disconnected);
    // This constructor call takes no SerialError::Kind and carries EBUSY with the InUse cause; the
    // "port in use" row expects the "In use by another program" line built from it.
    if (m.kind == UpdateOutcome::Kind::PortUnavailable)
        o.portFailure = SerialError(parsePortAddress(QStringLiteral("/dev/ttyUSB0")), QStringLiteral("open"),
                                    EBUSY, SerialError::Cause::InUse);
    // These three values reappear in the expected mismatch lines ("at byte 300: expected 0x5A,
    // found 0xA5"), so changing one here means changing those rows too.
    if (m.kind == UpdateOutcome::Kind::VerifyMismatch) {
        o.mismatchOffset = 300;
        o.mismatchExpected = 0x5A;
        o.mismatchFound = 0xA5;
    }
    return o;
}

} // namespace

// Columns: the outcome, the error lines expected from outcomeErrorLines under FrontEnd::Terminal,
// and the radio-state line expected from radioStateLine.
void TestUpdateOutcome::endingLines_data()
{
    QTest::addColumn<UpdateOutcome>("outcome");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QString>("last");
    using K = UpdateOutcome::Kind;
    using S = UpdateOutcome::Stage;
    using P = UpdateOutcome::Path;

    // A stop after the erase is named, with the phase the user saw; before it, the stop point's
    // own line already says so.
    QTest::newRow("stop seen at the first address: during the erase")
        << outcomeOf({ K::Stopped, S::Address, P::AtFirmware, true })
        << QStringList { Ending::stoppedDuring("erase") } << Ending::erased;
    // At the Write stage with only erased set, the stop is named as during the write and the radio
    // is left erased.
    QTest::newRow("stop seen after a chunk")
        << outcomeOf({ K::Stopped, S::Write, P::Bootloader, true })
        << QStringList { Ending::stoppedDuring("write") } << Ending::erased;
    // Same Address stage as the first row, but with written also set: the named phase moves from
    // erase to verify and the state from erased to writtenNotVerified, so the flags, not the stage
    // alone, choose the words.
    QTest::newRow("stop seen at the second address: during the verify")
        << outcomeOf({ K::Stopped, S::Address, P::Bootloader, true, true })
        << QStringList { Ending::stoppedDuring("verify") } << Ending::writtenNotVerified;
    // The read-back's own stop line stands in for a byte error it never found.
    QTest::newRow("stop seen in the read-back")
        << outcomeOf({ K::Stopped, S::Verify, P::Bootloader, true, true }) << QStringList {}
        << Ending::writtenNotVerified;
    // Here erased and written are set but verified is not, and the expected state is
    // Ending::erased rather than writtenNotVerified.
    QTest::newRow("mismatch: written, but not as the image")
        << outcomeOf({ K::VerifyMismatch, S::Verify, P::Bootloader, true, true })
        << QStringList { "Error. The image read back differs from the file at byte 300: expected 0x5A, "
                         "found 0xA5" }
        << Ending::erased;
    // A failed read-back adds no error line here; only the state line tells the radio was written
    // but not verified.
    QTest::newRow("read-back failed after the write")
        << outcomeOf({ K::Failed, S::Verify, P::Bootloader, true, true }) << QStringList {}
        << Ending::writtenNotVerified;
    // With erased false and the radio at its firmware path, the state is untouchedInBootloader and
    // no error line is added.
    QTest::newRow("stop before the erase") << outcomeOf({ K::Stopped, S::Erase, P::AtFirmware })
                                           << QStringList {} << Ending::untouchedInBootloader;
    // A stop at Open, before any path, does add an error line, unlike the stop before the erase
    // above.
    QTest::newRow("stop while the port opens")
        << outcomeOf({ K::Stopped, S::Open, P::None })
        << QStringList { "Error. Update stopped before the radio was addressed" } << Ending::notReached;

    // An update that never reached a radio claims nothing about it.
    QTest::newRow("refused before the radio")
        << outcomeOf({ K::RefusedFile, S::Setup, P::None }) << QStringList {} << Ending::notReached;
    // The hint of what to check is the error line; the state line makes no claim about a radio.
    QTest::newRow("no radio answered, and what to check")
        << outcomeOf({ K::NoRadio, S::Bootloader, P::None }) << QStringList { Ending::noRadioHint }
        << Ending::notReached;
    QTest::newRow("failure in the erase")
        << outcomeOf({ K::Failed, S::Erase, P::Bootloader, true }) << QStringList {} << Ending::erased;
    // "device disconnected" comes from the Disconnected cause that outcomeOf sets on the port
    // failure.
    QTest::newRow("device failure after the erase")
        << outcomeOf({ K::DeviceError, S::Write, P::Bootloader, true })
        << QStringList { "Error. The radio's port failed: device disconnected" }
        << Ending::erasedAfterDeviceFailure;
    // A port that would not open, as Connect says it: what failed, then why and what to do; a
    // remote radio's machine said why in its own words.
    QTest::newRow("port in use") << outcomeOf({ K::PortUnavailable, S::Open, P::None })
                                 << QStringList { "Error. Unable to open port",
                                                  "In use by another program: close it (ModemManager may be "
                                                  "probing a newly plugged adapter; wait a few seconds or "
                                                  "stop it)" }
                                 << Ending::notReached;
    // Dropping the port failure and setting a reason makes the second line the reason itself, with
    // its first letter raised: "no such port" becomes "No such port".
    UpdateOutcome remote = outcomeOf({ K::PortUnavailable, S::Open, P::None });
    remote.portFailure.reset();
    remote.reason = QStringLiteral("no such port: the radio is unplugged or the name is wrong");
    QTest::newRow("remote port missing")
        << remote
        << QStringList { "Error. Unable to open port",
                         "No such port: the radio is unplugged or the name is wrong" }
        << Ending::notReached;

    // The restart is claimed only when the radio acknowledged it.
    QTest::newRow("restart acknowledged")
        << outcomeOf({ K::Verified, S::Verify, P::AtFirmware, true, true, true, true }) << QStringList {}
        << Ending::restarted;
    // Only rebootConfirmed differs from the row above, and it switches the state line from
    // Ending::restarted to this text.
    QTest::newRow("restart not acknowledged")
        << outcomeOf({ K::Verified, S::Verify, P::AtFirmware, true, true, true, false }) << QStringList {}
        << QStringLiteral("The radio holds the new image, verified; the restart was requested; the radio did "
                          "not confirm it.");
}

// Both functions are called on the same outcome with the Terminal front end; QCOMPARE on the list
// checks the count and the order of the error lines as well.
void TestUpdateOutcome::endingLines()
{
    QFETCH(UpdateOutcome, outcome);
    QFETCH(QStringList, errors);
    QFETCH(QString, last);
    QCOMPARE(outcomeErrorLines(outcome, FrontEnd::Terminal), errors);
    QCOMPARE(radioStateLine(outcome, FrontEnd::Terminal), last);
}

// A row of orvik-line: why in one line, and where the radio is left in the line's own terms (no
// button of the main window's).
void TestUpdateOutcome::lineWords_data()
{
    // lastError is what failureLine is given as the update's last error line; why is the line it
    // must return; left is radioStateLine under FrontEnd::Line.
    QTest::addColumn<UpdateOutcome>("outcome");
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("left");
    using K = UpdateOutcome::Kind;
    using S = UpdateOutcome::Stage;
    using P = UpdateOutcome::Path;

    // The port failure from outcomeOf stays set alongside the reason; the expected line joins the
    // opening's first line and the reason with ": ", keeping the reason's lowercase start.
    UpdateOutcome busy = outcomeOf({ K::PortUnavailable, S::Open, P::None });
    busy.reason = QStringLiteral("in use by cat (pid 4242): close it first");
    QTest::newRow("port in use: the opening's two lines in one")
        << busy << QString()
        << QStringLiteral("Error. Unable to open port: in use by cat (pid 4242): close it first")
        << Ending::notReached;
    // failureLine returns the given last error unchanged, and the no-radio hint is not used.
    QTest::newRow("no radio: the update's own line, not the hint")
        << outcomeOf({ K::NoRadio, S::Bootloader, P::None })
        << QStringLiteral("Error. No Orvik Quorvel Telemetry radio detected.")
        << QStringLiteral("Error. No Orvik Quorvel Telemetry radio detected.") << Ending::notReached;
    // The given last error "Offset: 52" is passed over in favour of the outcome's own mismatch
    // line with its offset of 300.
    QTest::newRow("mismatch: the outcome's line")
        << outcomeOf({ K::VerifyMismatch, S::Verify, P::Bootloader, true, true })
        << QStringLiteral("Offset: 52")
        << QStringLiteral(
               "Error. The image read back differs from the file at byte 300: expected 0x5A, found 0xA5")
        << Ending::erasedOnTheLine;
    QTest::newRow("erase refused: the update's last error line")
        << outcomeOf({ K::Failed, S::Erase, P::Bootloader, true })
        << QStringLiteral("Error. Could not erase flash.") << QStringLiteral("Error. Could not erase flash.")
        << Ending::erasedOnTheLine;
    // The port's own words replace the generic last error line.
    QTest::newRow("unplugged during the write")
        << outcomeOf({ K::DeviceError, S::Write, P::Bootloader, true })
        << QStringLiteral("Error while flashing")
        << QStringLiteral("Error. The radio's port failed: device disconnected")
        << Ending::erasedAfterDeviceFailureOnTheLine;
    // A stop is named by its phase even though a last error line was given.
    QTest::newRow("stopped during the write: named a stop, not a fault")
        << outcomeOf({ K::Stopped, S::Write, P::Bootloader, true }) << QStringLiteral("Error while flashing")
        << Ending::stoppedDuring("write") << Ending::erasedOnTheLine;
    // With an empty last error, the why is built from the stage: Failed at Reboot with
    // rebootConfirmed false.
    QTest::newRow("nothing said: the status's words")
        << outcomeOf({ K::Failed, S::Reboot, P::AtFirmware, true, true, true }) << QString()
        << QStringLiteral("Update failed while restarting the radio")
        << QStringLiteral("The radio holds the new image, verified, but its restart failed.");
    // A verified outcome gives an empty why whatever the last error is.
    QTest::newRow("verified: no why")
        << outcomeOf({ K::Verified, S::Verify, P::AtFirmware, true, true, true, true }) << QString()
        << QString() << Ending::restarted;
}

// Besides the two comparisons, checks that no line of the Line front end's ending refers to the
// window's controls; QVERIFY2 prints the offending line.
void TestUpdateOutcome::lineWords()
{
    QFETCH(UpdateOutcome, outcome);
    QFETCH(QString, lastError);
    QFETCH(QString, why);
    QFETCH(QString, left);
    QCOMPARE(failureLine(outcome, lastError), why);
    QCOMPARE(radioStateLine(outcome, FrontEnd::Line), left);
    // The leading :: reaches the free function endingLines, which the slot of the same name would
    // otherwise hide inside this class.
    for (const ConsoleLine &line : ::endingLines(outcome, FrontEnd::Line))
        QVERIFY2(!line.text.contains(QLatin1String("press Update")) &&
                     !line.text.contains(QLatin1String("Connect")),
                 qPrintable(line.text));
}

// What Yes does, said for every running update by how far it has gone.
void TestUpdateOutcome::lineStopQuestion_data()
{
    // Counts of running radios at each of four stages, and the phrases the stop question must
    // contain.
    QTest::addColumn<int>("notErased");
    QTest::addColumn<int>("inBootloader");
    QTest::addColumn<int>("erased");
    QTest::addColumn<int>("verified");
    QTest::addColumn<QStringList>("says");
    // With one radio, the heading and stage line take the singular forms.
    QTest::newRow("one, before the erase")
        << 1 << 0 << 0 << 0
        << QStringList { "1 radio is being updated. Stop its update and close?",
                         "1 radio's flash has not been erased yet: its update stops before the erase" };
    // The heading's 3 is the sum of the four counts, and each stage with one radio gets its own
    // line.
    QTest::newRow("three at three stages")
        << 0 << 1 << 1 << 1
        << QStringList { "3 radios are being updated. Stop their updates and close?",
                         "1 radio has been switched to its bootloader, its flash not erased",
                         "1 radio's flash has been erased: it stays in its bootloader",
                         "1 radio holds its new image, verified: only its restart is left" };
    // Two erased radios give the plural possessive and "they stay in their bootloader".
    QTest::newRow("several erased") << 0 << 0 << 2 << 0
                                    << QStringList {
                                           "2 radios' flash has been erased: they stay in their bootloader"
                                       };
}

void TestUpdateOutcome::lineStopQuestion()
{
    QFETCH(int, notErased);
    QFETCH(int, inBootloader);
    QFETCH(int, erased);
    QFETCH(int, verified);
    QFETCH(QStringList, says);
    // The :: again selects the free function over the slot named lineStopQuestion; the braces pass
    // the counts in column order.
    const QString question = ::lineStopQuestion({ notErased, inBootloader, erased, verified });
    for (const QString &words : says)
        QVERIFY2(question.contains(words), qPrintable(question));
    QVERIFY2(question.endsWith(QLatin1String("The window closes once every update has stopped.")),
             qPrintable(question));
    // Only the stages that some radio is at.
    QCOMPARE(question.contains(QLatin1String("not been erased yet")), notErased > 0);
    // The inBootloader line says "its flash not erased", which matches neither phrase, so these
    // two checks hold for every row.
    QCOMPARE(question.contains(QLatin1String("flash has been erased")), erased > 0);
}

// QTEST_MAIN generates main, which runs the private slots, each _data slot before its partner.
QTEST_MAIN(TestUpdateOutcome)
#include "test_updateoutcome.moc"
