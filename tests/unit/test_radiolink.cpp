// Every frame, reply rule and read budget of the radio's two dialogues, on a fake port whose
// virtual clock makes a 10 s budget take microseconds.
#include "radio/bootloader.h"
#include "radio/radiolink.h"
#include "support/bytes.h"
#include "support/fakeport.h"
#include "support/radionotes.h"

#include <QtTest>

#include <functional>

namespace {

constexpr int I = PROTO_INSYNC;
constexpr int K = PROTO_OK;
// The fake port's clock counts microseconds, so this is one second of virtual time for arriveIn,
// replies and nowUs.
constexpr qint64 second = 1000000;

// One scripted reply: bytes that become readable `afterUs` after the frame was written.
struct Reply {
    // Counted from the moment the frame is written, not from the start of the test, so a reply at
    // 0 is already waiting for the first read.
    qint64 afterUs;
    QByteArray bytes;
};

// The fields are built in declaration order, so port, image and lines exist before the link is
// given them. Tests fill image after the link is built and still expect the link to see those
// bytes.
struct Harness {
    FakePort port;
    QByteArray image;
    QStringList lines;
    RadioLink link { &port, image, notesInto(lines) };

    // Replies to the next frame written, relative to the moment it is written.
    void replyWith(const QList<Reply> &replies)
    {
        // The replies are captured by value because the lambda runs long after replyWith returns.
        port.onWrite = [this, replies](const QByteArray &) {
            for (const Reply &r : replies)
                port.arriveIn(r.afterUs, r.bytes);
            // Clearing the hook makes the script one-shot: only the first frame gets these
            // replies, and anything written later meets silence.
            port.onWrite = nullptr;
        };
    }
    // Shorthand for a single reply that is readable at once.
    void replyWith(const QByteArray &reply) { replyWith({ { 0, reply } }); }
};

using Exchange = std::function<void(RadioLink &)>;

} // namespace

// QTest columns need these types registered before addColumn can carry them.
Q_DECLARE_METATYPE(QList<Reply>)
Q_DECLARE_METATYPE(Exchange)

class TestRadioLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void constantsHaveTheirValues();
    void framesOnTheWire_data();
    void framesOnTheWire();
    void everyCommandUsesThePreamble();
    void replyCountCheck_data();
    void replyCountCheck();
    void eraseToleratesEightSilentReads_data();
    void eraseToleratesEightSilentReads();
    void silentSyncFailsAfterTwoSecondsQuietly();
    void bytesWaitingBeforeACommandNeverCount();
    void replyPairCheck_data();
    void replyPairCheck();
    void readMulti_data();
    void readMulti();
    void rebootIgnoresWhateverComesBack_data();
    void rebootIgnoresWhateverComesBack();
    void atEscape_data();
    void atEscape();
    void atUpdateAlwaysSucceeds_data();
    void atUpdateAlwaysSucceeds();
    void brokenPreconditionsAreRefusedWithoutTouchingThePort();
    void serialFailuresPassThrough();
};

void TestRadioLink::constantsHaveTheirValues()
{
    // Each value is paired by position with the expected table below, so the two lists must keep
    // the same order and length.
    const int values[] = { PROTO_OK,
                           PROTO_FAILED,
                           PROTO_INSYNC,
                           PROTO_EOC,
                           PROTO_GET_SYNC,
                           PROTO_GET_DEVICE,
                           PROTO_CHIP_ERASE,
                           PROTO_LOAD_ADDRESS,
                           PROTO_PROG_FLASH,
                           PROTO_READ_FLASH,
                           PROTO_PROG_MULTI,
                           PROTO_READ_MULTI,
                           PROTO_PARAM_ERASE,
                           PROTO_REBOOT,
                           PROTO_DEBUG,
                           PROTO_PROG_MULTI_MAX,
                           PROTO_READ_MULTI_MAX };
    // The last two entries are the largest multi-write and multi-read counts, 248 and 255.
    const int expected[] = { 0x10, 0x11, 0x12, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                             0x26, 0x27, 0x28, 0x29, 0x30, 0x31, 248,  255 };
    for (size_t i = 0; i < std::size(values); ++i)
        QCOMPARE(values[i], expected[i]);
}

// Each row runs one exchange against silence and names the single frame it must put on the wire.
void TestRadioLink::framesOnTheWire_data()
{
    QTest::addColumn<Exchange>("exchange");
    QTest::addColumn<QByteArray>("frame");
    QByteArray chunk;
    for (int i = 0; i < 248; ++i)
        chunk.append(char(i == 7 ? PROTO_EOC : i)); // an image byte 0x20 goes out unchanged
    QTest::newRow("sync") << Exchange([](RadioLink &l) { l.isBootloaderModeActive(); })
                          << bytes({ 0x21, 0x20 });
    QTest::newRow("reboot") << Exchange([](RadioLink &l) { l.reboot(); }) << bytes({ 0x30, 0x20 });
    QTest::newRow("erase") << Exchange([](RadioLink &l) { l.eraseFlash(); }) << bytes({ 0x23, 0x20 });
    // The load-address frame carries four fixed address bytes between the command and the
    // terminator; the caller gives no argument.
    QTest::newRow("address") << Exchange([](RadioLink &l) { l.loadAddress(); })
                             << bytes({ 0x24, 0x00, 0x78, 0x00, 0x08, 0x20 });
    // The count byte 0xF8 is 248, and both read flavours send the same three bytes.
    QTest::newRow("read-multi 248") << Exchange([](RadioLink &l) { l.readFlash_multi(248); })
                                    << bytes({ 0x28, 0xF8, 0x20 });
    QTest::newRow("exact read-multi 248")
        << Exchange([](RadioLink &l) { l.readFlash_exact(248); }) << bytes({ 0x28, 0xF8, 0x20 });
    // Command, count, 248 image bytes from offset 0, then the terminator; byte 7 is 0x20 and goes
    // out unchanged inside the data.
    QTest::newRow("program-multi 248") << Exchange([](RadioLink &l) { l.writeFlash_multi(0, 248); })
                                       << bytes({ 0x27, 0xF8 }) + chunk + bytes({ 0x20 });
    // Image byte 250 was set to 0x20, so the frame ends 0x20 0x20: one data byte, then the
    // terminator.
    QTest::newRow("program-multi 1") << Exchange([](RadioLink &l) { l.writeFlash_multi(250, 1); })
                                     << bytes({ 0x27, 0x01, 0x20, 0x20 });
    // The escape and the update command go out bare, with no terminator or line ending; AT&UPDATE
    // is 9 bytes.
    QTest::newRow("escape") << Exchange([](RadioLink &l) { l.ATCommandMode(); }) << QByteArray("+++++");
    QTest::newRow("update command") << Exchange([](RadioLink &l) { l.ATCommandUpdate(); })
                                    << QByteArray("AT&UPDATE");
}

void TestRadioLink::framesOnTheWire()
{
    QFETCH(Exchange, exchange);
    QFETCH(QByteArray, frame);
    Harness h;
    // 300 bytes cover offset 250 for the one-byte program row; bytes 7 and 250 are set to the
    // terminator value.
    for (int i = 0; i < 300; ++i)
        h.image.append(char(i == 7 || i == 250 ? PROTO_EOC : i));
    exchange(h.link);
    // Exactly one write per exchange: with no reply, nothing is resent.
    QCOMPARE(h.port.writes(), QList<QByteArray> { frame });
}

// Discard output, discard input, one write, drain; only then any read.
void TestRadioLink::everyCommandUsesThePreamble()
{
    Harness h;
    h.image = QByteArray(10, 'x');
    h.link.sendCommand_multi_file(PROTO_PROG_MULTI, 2, 5);
    using K = FakePort::Op;
    // K here is a local alias for FakePort::Op and hides the OK constant within this test.
    const QList<K::Kind> expected { K::DiscardOutput, K::DiscardInput, K::Write, K::Drain, K::Read };
    QCOMPARE(h.port.kinds(), expected);
    // Count 5, then 5 bytes from offset 2 of the image (all 'x'), then the terminator.
    QCOMPARE(h.port.writes().first(), QByteArray("\x27\x05xxxxx\x20"));
}

// A budget of 2 reads stands for sync and 10 for erase; reads is how many port reads the check
// makes, and a failing row spends the whole budget.
void TestRadioLink::replyCountCheck_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("reads");
    const QByteArray F = bytes({ PROTO_FAILED });
    for (int budget : { 2, 10 }) {
        const QByteArray tag = budget == 2 ? "sync: " : "erase: ";
        QTest::newRow(tag + "I K") << budget << bytes({ I, K }) << true << 2;
        QTest::newRow(tag + "K I") << budget << bytes({ K, I }) << true << 2;
        // Three INSYNCs pass only with the erase budget, after a third read; sync gives up after
        // its two.
        QTest::newRow(tag + "I I I") << budget << bytes({ I, I, I }) << (budget == 10)
                                     << (budget == 10 ? 3 : 2);
        // Two INSYNCs before the OK fail and still use every read of the budget.
        QTest::newRow(tag + "I I K") << budget << bytes({ I, I, K }) << false << budget;
        QTest::newRow(tag + "K K") << budget << bytes({ K, K }) << false << budget;
        QTest::newRow(tag + "I alone") << budget << bytes({ I }) << false << budget;
        QTest::newRow(tag + "K alone") << budget << bytes({ K }) << false << budget;
        QTest::newRow(tag + "no I or K") << budget << bytes({ 0x00, 0x41, PROTO_FAILED }) << false << budget;
        // A leading FAILED pushes the pair one read later, which only the erase budget reaches.
        QTest::newRow(tag + "FAILED I K")
            << budget << F + bytes({ I, K }) << (budget == 10) << (budget == 10 ? 3 : 2);
        QTest::newRow(tag + "nothing") << budget << QByteArray() << false << budget;
    }
}

void TestRadioLink::replyCountCheck()
{
    QFETCH(int, budget);
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(int, reads);
    Harness h;
    h.replyWith(reply);
    // The budget column picks the call: 2 runs the sync check, 10 the erase.
    const bool result = budget == 2 ? h.link.isBootloaderModeActive() : h.link.eraseFlash();
    QCOMPARE(result, ok);
    QCOMPARE(h.port.kinds().count(FakePort::Op::Read), reads);
    QVERIFY(h.lines.isEmpty()); // both are silent
}

void TestRadioLink::eraseToleratesEightSilentReads_data()
{
    QTest::addColumn<int>("silentReads");
    QTest::addColumn<bool>("ok");
    // With each silent read taking 1 s, eight still leave room for the answer and nine do not.
    QTest::newRow("8 silent reads") << 8 << true;
    QTest::newRow("9 silent reads") << 9 << false;
}

void TestRadioLink::eraseToleratesEightSilentReads()
{
    QFETCH(int, silentReads);
    QFETCH(bool, ok);
    Harness h;
    // Each silent read takes the full 1 s time-out; the answer comes just after.
    h.replyWith({ { silentReads * second + 1000, bytes({ I, K }) } });
    // The successful read returns when the bytes arrive, so the clock stops at their arrival time
    // rather than at a time-out.
    QCOMPARE(h.link.eraseFlash(), ok);
    // Nine silent reads leave one read for the INSYNC, and the budget ends on it.
    QCOMPARE(h.port.nowUs(), silentReads * second + 1000);
}

void TestRadioLink::silentSyncFailsAfterTwoSecondsQuietly()
{
    Harness h;
    QVERIFY(!h.link.isBootloaderModeActive());
    // Two silent reads of 1 s each are the whole sync budget.
    QCOMPARE(h.port.nowUs(), 2 * second);
    QVERIFY(h.lines.isEmpty());
}

void TestRadioLink::bytesWaitingBeforeACommandNeverCount()
{
    Harness h;
    // arriveAt uses the absolute clock; these bytes are already waiting when the preamble discards
    // input, so sync sees nothing.
    h.port.arriveAt(0, bytes({ I, K })); // a late answer to an earlier exchange
    QVERIFY(!h.link.isBootloaderModeActive());
    // arriveIn(0) lands at the current time, still before loadAddress writes its frame, so these
    // bytes are discarded too; unlike sync, loadAddress notes the time-out.
    h.port.arriveIn(0, bytes({ I, K }));
    QVERIFY(!h.link.loadAddress());
    QCOMPARE(h.lines, QStringList { "Timeout" });
}

void TestRadioLink::replyPairCheck_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("lines");
    // The pair must come in order, INSYNC then OK; only complete silence is noted as a Timeout,
    // and every other refusal stays quiet.
    QTest::newRow("INSYNC OK") << bytes({ I, K }) << true << QStringList();
    QTest::newRow("OK INSYNC") << bytes({ K, I }) << false << QStringList();
    QTest::newRow("single INSYNC, then silence") << bytes({ I }) << false << QStringList();
    QTest::newRow("INSYNC FAILED") << bytes({ I, PROTO_FAILED }) << false << QStringList();
    QTest::newRow("FAILED OK") << bytes({ PROTO_FAILED, K }) << false << QStringList();
    QTest::newRow("nothing") << QByteArray() << false << QStringList { "Timeout" };
}

void TestRadioLink::replyPairCheck()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(QStringList, lines);
    // Both calls share one pair check, so each row is run through loadAddress and through a 4-byte
    // program of the 4-byte image.
    for (bool program : { false, true }) {
        Harness h;
        h.image = QByteArray(4, '\0');
        h.replyWith(reply);
        QCOMPARE(program ? h.link.writeFlash_multi(0, 4) : h.link.loadAddress(), ok);
        QCOMPARE(h.lines, lines);
        // Each exchange ends within one second of virtual time.
        QVERIFY(h.port.nowUs() <= second);
    }
}

// Each reply through both exchanges: the count check of every read-back, and the exact layout
// that a copy of the flash needs, where no compare follows.
void TestRadioLink::readMulti_data()
{
    // ok and lines describe readFlash_multi; exact and exactLines describe readFlash_exact on the
    // same replies.
    QTest::addColumn<QList<Reply>>("replies");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("exact");
    QTest::addColumn<QStringList>("exactLines");
    const QByteArray data(248, '\x5a');
    // The two lines readFlash_exact notes for any reply that is not the exact layout.
    const QStringList unexpected { "Unexpected reply: not 248 bytes followed by INSYNC, OK", "Error" };
    QTest::newRow("n bytes, INSYNC, OK")
        << QList<Reply> { { 0, data + bytes({ I, K }) } } << true << QStringList() << true << QStringList();
    // The count check reads on after the data and notes two time-outs; the exact read notes only
    // one.
    QTest::newRow("n bytes, then silence")
        << QList<Reply> { { 0, data } } << false << QStringList { "Timeout", "Timeout", "Error" } << false
        << QStringList { "Timeout", "Error" };
    // Silence costs the count check three time-outs and the exact read one, within the 3 s and 2 s
    // bounds checked below.
    QTest::newRow("nothing at all") << QList<Reply> {} << false
                                    << QStringList { "Timeout", "Timeout", "Timeout", "Error" } << false
                                    << QStringList { "Timeout", "Error" };
    // The pair comes 1.1 s after the partial chunk; the count check still refuses it and notes
    // only Error.
    QTest::newRow("fewer than n, then the pair")
        << QList<Reply> { { 0, data.left(100) }, { 1100000, bytes({ I, K }) } } << false
        << QStringList { "Error" } << false << unexpected;
    QTest::newRow("fewer than n, then silence")
        << QList<Reply> { { 0, data.left(100) } } << false << QStringList { "Timeout", "Timeout", "Error" }
        << false << unexpected;
    // The count check accepts the pair in either order; the exact read does not.
    QTest::newRow("n bytes, OK, INSYNC")
        << QList<Reply> { { 0, data + bytes({ K, I }) } } << true << QStringList() << false << unexpected;
    QTest::newRow("n bytes, INSYNC, FAILED") << QList<Reply> { { 0, data + bytes({ I, PROTO_FAILED }) } }
                                             << false << QStringList { "Error" } << false << unexpected;
    QTest::newRow("n bytes, INSYNC, then silence")
        << QList<Reply> { { 0, data + bytes({ I }) } } << false << QStringList { "Timeout", "Error" } << false
        << unexpected;
    // The count check takes it when the chunk's last byte weighs as an OK: the data shift by one.
    QTest::newRow("a stray byte in front, the chunk ending in 0x10")
        << QList<Reply> { { 0, bytes({ 0x00 }) + data.left(247) + bytes({ K, I, K }) } } << true
        << QStringList() << false << unexpected;
    // With a correct 248-byte chunk, one extra leading byte fails the count check.
    QTest::newRow("a stray byte in front") << QList<Reply> { { 0, bytes({ 0x00 }) + data + bytes({ I, K }) } }
                                           << false << QStringList { "Error" } << false << unexpected;
    QTest::newRow("a byte more than asked for") << QList<Reply> { { 0, data + bytes({ 0x5a, I, K }) } }
                                                << false << QStringList { "Error" } << false << unexpected;
    // A trailing byte or a repeated pair still passes the count check, but the exact read requires
    // nothing after the pair in its reply.
    QTest::newRow("a byte after the pair") << QList<Reply> { { 0, data + bytes({ I, K, 0x00 }) } } << true
                                           << QStringList() << false << unexpected;
    QTest::newRow("the pair twice") << QList<Reply> { { 0, data + bytes({ I, K, I, K }) } } << true
                                    << QStringList() << false << unexpected;
    // What comes once the exchange is over is the next preamble's to discard.
    QTest::newRow("a late byte after the pair")
        << QList<Reply> { { 0, data + bytes({ I, K }) }, { 5000, bytes({ 0x00 }) } } << true << QStringList()
        << true << QStringList();
}

void TestRadioLink::readMulti()
{
    QFETCH(QList<Reply>, replies);
    QFETCH(bool, ok);
    QFETCH(QStringList, lines);
    QFETCH(bool, exact);
    QFETCH(QStringList, exactLines);
    Harness h;
    h.replyWith(replies);
    // On success the count check yields exactly the 248 requested bytes.
    const std::optional<QByteArray> got = h.link.readFlash_multi(248);
    QCOMPARE(got.has_value(), ok);
    if (ok)
        QCOMPARE(got->size(), 248);
    QCOMPARE(h.lines, lines);
    QVERIFY(h.port.nowUs() <= 3 * second);

    // A fresh harness is needed because the reply hook is one-shot and the first exchange has
    // already moved the clock.
    Harness e;
    e.replyWith(replies);
    const std::optional<QByteArray> strict = e.link.readFlash_exact(248);
    QCOMPARE(strict.has_value(), exact);
    if (exact)
        QCOMPARE(*strict, QByteArray(248, '\x5a'));
    QCOMPARE(e.lines, exactLines);
    QVERIFY(e.port.nowUs() <= 2 * second);
}

void TestRadioLink::rebootIgnoresWhateverComesBack_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("INSYNC OK") << bytes({ I, K });
    // The reply is never inspected: valid bytes, junk and silence all end without a note.
    QTest::newRow("junk") << QByteArray("garbage");
    QTest::newRow("nothing") << QByteArray();
}

void TestRadioLink::rebootIgnoresWhateverComesBack()
{
    QFETCH(QByteArray, reply);
    Harness h;
    h.replyWith(reply);
    h.link.reboot();
    QVERIFY(h.lines.isEmpty());
    QVERIFY(h.port.nowUs() <= 2 * second);
}

void TestRadioLink::atEscape_data()
{
    QTest::addColumn<QList<Reply>>("replies");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("reads");
    // A single read holding OK is enough, so the exchange stops after one read.
    QTest::newRow("OK CR LF") << QList<Reply> { { 0, "OK\r\n" } } << true << 1;
    // The same bytes in the other order take a second read before the OK counts.
    QTest::newRow("CR LF then OK") << QList<Reply> { { 0, "\r\nOK" } } << true << 2;
    // Each read is checked on its own, so an OK split across two reads is not found.
    QTest::newRow("OK across two reads") << QList<Reply> { { 0, "xO" }, { 10, "K\r\n" } } << false << 2;
    QTest::newRow("lower-case ok") << QList<Reply> { { 0, "ok" } } << false << 2;
    QTest::newRow("single O") << QList<Reply> { { 0, "O" } } << false << 2;
    QTest::newRow("silent") << QList<Reply> {} << false << 2;
}

void TestRadioLink::atEscape()
{
    QFETCH(QList<Reply>, replies);
    QFETCH(bool, ok);
    QFETCH(int, reads);
    Harness h;
    h.replyWith(replies);
    QCOMPARE(h.link.ATCommandMode(), ok);
    QCOMPARE(h.port.kinds().count(FakePort::Op::Read), reads);
    QCOMPARE(h.port.writes(), QList<QByteArray> { "+++++" }); // sent once, never repeated
    if (replies.isEmpty())
        QCOMPARE(h.port.nowUs(), 2 * second);
    QVERIFY(h.lines.isEmpty());
}

void TestRadioLink::atUpdateAlwaysSucceeds_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("OK") << QByteArray("OK\r\n");
    QTest::newRow("error text") << QByteArray("ERROR\r\n");
    QTest::newRow("echo") << QByteArray("AT&UPDATE");
}

void TestRadioLink::atUpdateAlwaysSucceeds()
{
    QFETCH(QByteArray, reply);
    Harness h;
    h.replyWith(reply);
    QVERIFY(h.link.ATCommandUpdate());
    // The final read asks for 9 bytes, the length of AT&UPDATE, and its content never changes the
    // result.
    QCOMPARE(h.port.ops.last().requested, 9);
    QCOMPARE(h.port.nowUs(), reply.size() == 9 ? 0 : second); // an echo of 9 bytes ends the read early
    QVERIFY(h.lines.isEmpty());
}

void TestRadioLink::brokenPreconditionsAreRefusedWithoutTouchingThePort()
{
    QByteArray image(100, 'x');
    QStringList lines;
    FakePort port;
    RadioLink link(&port, image, notesInto(lines));
    // Counts of 0 and 256 are refused, so a write carries 1 to 255 bytes.
    QVERIFY(!link.writeFlash_multi(0, 0));
    QVERIFY(!link.writeFlash_multi(0, 256));
    QVERIFY(!link.writeFlash_multi(-1, 10));
    // 95 + 6 = 101 runs one byte past the 100-byte image; 95 + 5 would fit.
    QVERIFY(!link.writeFlash_multi(95, 6)); // beyond the image
    QVERIFY(!link.sendCommand_3_return(PROTO_READ_MULTI, 0));
    QVERIFY(!link.readFlash_multi(256));
    QVERIFY(!link.readFlash_exact(0));
    // Three data bytes against a declared count of 4 are refused before anything is sent.
    QVERIFY(!link.sendCommand_multi(PROTO_LOAD_ADDRESS, QByteArray(3, 0), 4));
    QVERIFY(port.ops.isEmpty());

    port.close();
    // Clearing after close means only what the link does from here on is checked.
    port.ops.clear();
    QVERIFY(!link.isBootloaderModeActive());
    QVERIFY(!link.eraseFlash());
    QVERIFY(!link.ATCommandMode());
    QVERIFY(!link.readFlash_multi(1));
    QVERIFY(!link.readFlash_exact(1));
    link.reboot();
    // A link with no port at all refuses as well, without noting anything.
    RadioLink absent(nullptr, image, notesInto(lines));
    QVERIFY(!absent.loadAddress());
    QVERIFY(!absent.ATCommandUpdate());
    QVERIFY(port.ops.isEmpty());
    QVERIFY(lines.isEmpty());
}

void TestRadioLink::serialFailuresPassThrough()
{
    Harness h;
    // Every write throws, so the error must come out of eraseFlash instead of being turned into a
    // false result.
    h.port.onWrite = [&](const QByteArray &) {
        throw SerialError(h.port.address(), QStringLiteral("write"), SerialError::Kind::Gone, EIO,
                          SerialError::Cause::Disconnected);
    };
    QVERIFY_EXCEPTION_THROWN(h.link.eraseFlash(), SerialError);
}

// Q_OBJECT in a .cpp file needs the generated moc file included after the class.
QTEST_GUILESS_MAIN(TestRadioLink)
#include "test_radiolink.moc"
