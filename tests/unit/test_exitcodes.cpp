// orvik-flash's exit codes as a pure function of the outcomes.
#include "exitcodes.h"
#include "station.h"
#include "words/words.h"

#include <QJsonDocument>
#include <QtTest>

// QFETCH needs these types registered as metatypes because they are used as data columns.
Q_DECLARE_METATYPE(UpdateOutcome::Kind)
Q_DECLARE_METATYPE(RunEnd)

class TestExitCodes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oneUpdate_data();
    void oneUpdate();
    void radioLeftAsItWas_data();
    void radioLeftAsItWas();
    void severalPorts_data();
    void severalPorts();
    void stationMatches_data();
    void stationMatches();
    void resultHasOneShape_data();
    void resultHasOneShape();
};

void TestExitCodes::oneUpdate_data()
{
    QTest::addColumn<UpdateOutcome::Kind>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("verified") << UpdateOutcome::Kind::Verified << 0;
    QTest::newRow("failed") << UpdateOutcome::Kind::Failed << 1;
    // 130 is the shell's code for a process ended by SIGINT, 128 plus 2.
    QTest::newRow("stopped") << UpdateOutcome::Kind::Stopped << 130;
    QTest::newRow("device error") << UpdateOutcome::Kind::DeviceError << 4;
}

void TestExitCodes::oneUpdate()
{
    QFETCH(UpdateOutcome::Kind, kind);
    QFETCH(int, code);
    // Only kind is set, so these rows check the code with every other field at its default.
    UpdateOutcome outcome;
    outcome.kind = kind;
    QCOMPARE(exitCodeFor(outcome), code);
}

// Verify-only and skip-identical: a radio that held the image, or whose read-back was cut short.
void TestExitCodes::radioLeftAsItWas_data()
{
    QTest::addColumn<UpdateOutcome>("outcome");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("line");
    using K = UpdateOutcome::Kind;
    using S = UpdateOutcome::Stage;
    using P = UpdateOutcome::Path;
    // `held` sets verified, unchanged and rebootConfirmed together. Every row has the same reason,
    // which appears only where the text names a device error.
    const auto outcome = [](K kind, S stage, P path, bool held) {
        UpdateOutcome o;
        o.kind = kind;
        o.stage = stage;
        o.path = path;
        o.verified = o.unchanged = held;
        o.rebootConfirmed = held;
        o.reason = QStringLiteral("input/output error");
        return o;
    };
    // With a held image and kind Verified, the code is 0 and the text "identical" whatever the
    // stage. The path alone decides between "restarted" (AT firmware) and "bootloader".
    QTest::newRow("held, came from its AT firmware")
        << outcome(K::Verified, S::Compare, P::AtFirmware, true) << 0 << "identical"
        << "restarted"
        << "The radio holds this image, verified and unchanged, and has been restarted.";
    QTest::newRow("held, found in its bootloader")
        << outcome(K::Verified, S::Verify, P::Bootloader, true) << 0 << "identical"
        << "bootloader"
        << "The radio holds this image, verified and unchanged; it was found in its bootloader and was not "
           "restarted.";
    // A held image whose reboot failed still gives code 4, and the radio counts as in its
    // bootloader even though rebootConfirmed is true.
    QTest::newRow("held, restart failed")
        << outcome(K::DeviceError, S::Reboot, P::AtFirmware, true) << 4
        << "device error (reboot): input/output error"
        << "bootloader"
        << "The radio holds this image, verified and unchanged, but its restart failed.";
    // A stop during the compare leaves the radio untouched with code 130. Unlike the failed
    // compare below, its line tells the user to restart the radio to leave its bootloader.
    QTest::newRow("compare stopped")
        << outcome(K::Stopped, S::Compare, P::AtFirmware, false) << 130 << "stopped before the erase"
        << "untouched"
        << "The radio's flash was not erased: it keeps the firmware it had (restart "
           "the radio to leave its bootloader).";
    QTest::newRow("compare failed") << outcome(K::Failed, S::Compare, P::Bootloader, false) << 1
                                    << "failed (compare)"
                                    << "untouched"
                                    << "The radio was not changed: it keeps the firmware it had.";
}

void TestExitCodes::radioLeftAsItWas()
{
    QFETCH(UpdateOutcome, outcome);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QString, radio);
    QFETCH(QString, line);
    QCOMPARE(exitCodeFor(outcome), code);
    QCOMPARE(outcomeText(outcome), text);
    QCOMPARE(radioStateName(outcome), radio);
    // The state line is checked only for the terminal front end.
    QCOMPARE(radioStateLine(outcome, FrontEnd::Terminal), line);
}

void TestExitCodes::severalPorts_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("combined");
    // An empty list combines to 0.
    QTest::newRow("none") << QList<int> {} << 0;
    QTest::newRow("all verified") << QList<int> { 0, 0, 0 } << 0;
    QTest::newRow("one failed") << QList<int> { 0, 1, 0 } << 1;
    // The rows fix the ranking 4 over 3 over 1 over 130 over 0, so a stop counts for less than a
    // failure: {130, 1} gives 1, and {1, 3, 130} gives 3.
    QTest::newRow("stopped and failed") << QList<int> { 130, 1 } << 1;
    QTest::newRow("stopped") << QList<int> { 0, 130 } << 130;
    QTest::newRow("busy outranks failed") << QList<int> { 1, 3, 130 } << 3;
    QTest::newRow("device outranks all") << QList<int> { 3, 4, 1, 130 } << 4;
}

void TestExitCodes::severalPorts()
{
    QFETCH(QList<int>, codes);
    QFETCH(int, combined);
    QCOMPARE(mostSerious(codes), combined);
}

void TestExitCodes::stationMatches_data()
{
    QTest::addColumn<QStringList>("patterns");
    QTest::addColumn<bool>("usb");
    QTest::addColumn<bool>("counts");
    // With no pattern, every port counts. A USB id pattern needs a port that has ids, and a name
    // pattern is matched against the port's name as a glob.
    QTest::newRow("no pattern") << QStringList {} << false << true;
    QTest::newRow("USB id") << QStringList { "0403:6001" } << true << true;
    // The case of the hex digits is ignored: "600A" matches product id 0x600a.
    QTest::newRow("USB id, upper case hex") << QStringList { "0403:600A" } << true << true;
    QTest::newRow("other USB id") << QStringList { "10c4:ea60" } << true << false;
    QTest::newRow("USB id, port without one") << QStringList { "0403:6001" } << false << false;
    QTest::newRow("name pattern") << QStringList { "/dev/ttyUSB*" } << false << true;
    // Patterns are alternatives, so one match is enough; here "*USB1" matches /dev/ttyUSB1
    // although the USB id does not.
    QTest::newRow("either") << QStringList { "10c4:ea60", "*USB1" } << true << true;
    QTest::newRow("neither") << QStringList { "10c4:ea60", "/dev/ttyACM*" } << true << false;
}

void TestExitCodes::stationMatches()
{
    QFETCH(QStringList, patterns);
    QFETCH(bool, usb);
    QFETCH(bool, counts);
    PortDescription port;
    port.name = "/dev/ttyUSB1";
    port.hasIds = usb;
    port.vendorId = 0x0403;
    // The product id follows the row's pattern, so the upper-case row gets a port whose id really
    // is 0x600a.
    port.productId = patterns.contains("0403:600A") ? 0x600a : 0x6001;
    QCOMPARE(RadioWatch::matches(patterns, port), counts);
}

// Whatever the run, its result has the same fields: the one port's name and machine fields at the
// top only in a run of one port, the tally only in one that takes radios, each port's end in `ports`.
void TestExitCodes::resultHasOneShape_data()
{
    QTest::addColumn<RunEnd>("end");
    QTest::addColumn<QString>("expected"); // the result, its keys in JSON's order
    // Every port result carries the same mismatch fields: offset 300, expected 0xf7 (247 in JSON)
    // and found 8. Only a mismatch shows them; the verified port's JSON has all three as null.
    const auto ended = [](const QString &port, int code, UpdateOutcome::Kind kind, const QString &serial) {
        UpdateOutcome outcome;
        outcome.kind = kind;
        outcome.mismatchOffset = 300;
        outcome.mismatchExpected = 0xf7;
        outcome.mismatchFound = 8;
        // seconds is 1.5 for each port, and radioStateName gives "untouched" for both kinds
        // because nothing else of the outcome is set.
        return PortResult { port,  code, kindName(kind), radioStateName(outcome), 1.5, outcomeFields(outcome),
                            serial };
    };
    const PortResult mismatch = ended("/dev/ttyUSB0", 1, UpdateOutcome::Kind::VerifyMismatch, "A10K3F2Q");
    const PortResult verified = ended("/dev/ttyUSB1", 0, UpdateOutcome::Kind::Verified, {});
    // A usage error has exit 2, no port and no tally, so port, flashed, verified and notReached
    // are null and ports is empty.
    QTest::newRow("usage error")
        << RunEnd { 2, {}, {}, {} }
        << R"({"cause":null,"event":"result","exit":2,"expected":null,"flashed":null,"found":null,"kind":null,)"
           R"("notReached":null,"offset":null,"ok":false,"port":null,"ports":[],"verified":null})";
    // A one-port run that stopped early puts the port name at the top, and its zeroed tally prints
    // as 0 rather than null; ports stays empty because no end was recorded.
    QTest::newRow("one port, stopped before its end")
        << RunEnd { 130, QString("/dev/ttyUSB0"), {}, Tally { 0, 0, 0 } }
        << R"({"cause":null,"event":"result","exit":130,"expected":null,"flashed":0,"found":null,"kind":null,)"
           R"("notReached":0,"offset":null,"ok":false,"port":"/dev/ttyUSB0","ports":[],"verified":0})";
    // With a single port, its kind and mismatch fields appear at the top as well as inside ports.
    QTest::newRow("one port, a mismatch")
        << RunEnd { 1, QString("/dev/ttyUSB0"), { mismatch }, Tally { 1, 0, 0 } }
        << R"({"cause":null,"event":"result","exit":1,"expected":247,"flashed":1,"found":8,"kind":"mismatch",)"
           R"("notReached":0,"offset":300,"ok":false,"port":"/dev/ttyUSB0","ports":[{"cause":null,"exit":1,)"
           R"("expected":247,"found":8,"kind":"mismatch","offset":300,"outcome":"mismatch",)"
           R"("port":"/dev/ttyUSB0","radio":"untouched","seconds":1.5,"serial":"A10K3F2Q"}],"verified":0})";
    // With several ports there is no top port, so the top kind, offset, expected and found stay
    // null; ok is false because exit is 1.
    QTest::newRow("several ports")
        << RunEnd { 1, {}, { mismatch, verified }, Tally { 2, 1, 0 } }
        << R"({"cause":null,"event":"result","exit":1,"expected":null,"flashed":2,"found":null,"kind":null,)"
           R"("notReached":0,"offset":null,"ok":false,"port":null,"ports":[{"cause":null,"exit":1,)"
           R"("expected":247,"found":8,"kind":"mismatch","offset":300,"outcome":"mismatch",)"
           R"("port":"/dev/ttyUSB0","radio":"untouched","seconds":1.5,"serial":"A10K3F2Q"},{"cause":null,)"
           R"("exit":0,"expected":null,"found":null,"kind":"verified","offset":null,"outcome":"verified",)"
           R"("port":"/dev/ttyUSB1","radio":"untouched","seconds":1.5,"serial":null}],"verified":1})";
    // A station run has a tally but no per-port ends; it is the only row with exit 0 and ok true.
    QTest::newRow("station")
        << RunEnd { 0, {}, {}, Tally { 3, 3, 0 } }
        << R"({"cause":null,"event":"result","exit":0,"expected":null,"flashed":3,"found":null,"kind":null,)"
           R"("notReached":0,"offset":null,"ok":true,"port":null,"ports":[],"verified":3})";
}

void TestExitCodes::resultHasOneShape()
{
    QFETCH(RunEnd, end);
    QFETCH(QString, expected);
    // QJsonObject keeps its keys sorted, so the compact JSON lists them alphabetically, as the
    // expected strings do.
    QCOMPARE(QString::fromUtf8(QJsonDocument(resultJson(end)).toJson(QJsonDocument::Compact)), expected);
}

QTEST_GUILESS_MAIN(TestExitCodes)
#include "test_exitcodes.moc"
