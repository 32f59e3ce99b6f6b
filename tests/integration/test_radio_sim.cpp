// The radio link through the real POSIX port against the simulated radio on a pseudo-terminal.
#include "radio/bootloader.h"
#include "radio/radiolink.h"
#include "serial/posixserialport.h"
#include "simrunner.h"
#include "support/radionotes.h"
#include "support/radios.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// Exercises RadioLink through a real PosixSerialPort against a SimRunner radio on a
// pseudo-terminal, each test shaping the radio with RadioOptions. Hookup wires the three together,
// and each test drives the link's calls in protocol order: sync, erase, load address, then chunked
// writes or reads, checking both the results and the note lines the link produced. randomImage
// seeds its generator with the size, so the same size always gives the same bytes.
QByteArray randomImage(int size)
{
    QByteArray image(size, '\0');
    QRandomGenerator rng(size);
    for (char &c : image)
        c = char(rng.bounded(256));
    return image;
}

// The radio link through the real port to a simulated radio on its own thread.
struct Hookup {
    // The members are built in declaration order, so sim exists before openStarted starts it, and
    // the port is opened only once the simulator is running.
    explicit Hookup(const RadioOptions &options) : sim(options), port(openStarted(sim)) {}
    static std::unique_ptr<PosixSerialPort> openStarted(SimRunner &sim)
    {
        sim.start();
        return PosixSerialPort::open(sim.portPath());
    }
    QStringList lines;
    QByteArray image;
    SimRunner sim;
    std::unique_ptr<PosixSerialPort> port;
    // Declared last so that the port, image and lines it is given already exist; tests assign
    // image after construction and expect the link's writes to carry those bytes.
    RadioLink link { port.get(), image, notesInto(lines) };
};

} // namespace

class TestRadioSim : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writesAndReadsBackAnImage();
    void atFirmwareHandsOverToTheBootloader();
    void refusesJunkAndFramesWithoutTheirEnd();
    void corruptFlipsOneReadBackByte();
    void strayByteShiftsTheFirstReadBackOnly();
    void silentRadioFailsInRealTime();
    void unplugEndsTheExchangeWithSerialError();
    void unerasedFlashDoesNotTakeNewData();
};

void TestRadioSim::writesAndReadsBackAnImage()
{
    Hookup b(bootloaderRadio());
    b.image = randomImage(600);
    QVERIFY(b.link.isBootloaderModeActive());
    QVERIFY(b.link.eraseFlash());
    QVERIFY(b.link.loadAddress());
    // Each write sends at most PROTO_PROG_MULTI_MAX bytes; std::min trims the last chunk to what
    // is left of the 600.
    for (int index = 0; index < b.image.size(); index += PROTO_PROG_MULTI_MAX)
        QVERIFY(b.link.writeFlash_multi(index, std::min(PROTO_PROG_MULTI_MAX, int(b.image.size()) - index)));
    // The address is loaded again so the read starts back at the first byte written.
    QVERIFY(b.link.loadAddress());
    QByteArray back;
    for (int index = 0; index < b.image.size(); index += PROTO_PROG_MULTI_MAX) {
        const auto chunk =
            b.link.readFlash_multi(std::min(PROTO_PROG_MULTI_MAX, int(b.image.size()) - index));
        QVERIFY(chunk);
        back += *chunk;
    }
    QCOMPARE(back, b.image);
    b.link.reboot();
    // Empty notes mean the link reported no error during the whole exchange.
    QVERIFY(b.lines.isEmpty());
}

void TestRadioSim::atFirmwareHandsOverToTheBootloader()
{
    RadioOptions o;
    o.handoverDelay = 0.2;
    Hookup b(o);
    QVERIFY(b.link.ATCommandMode());
    QVERIFY(b.link.ATCommandUpdate());
    QVERIFY(b.link.isBootloaderModeActive());
    b.link.reboot();
    // Succeeding again after the reboot shows the radio left the bootloader for its firmware.
    QVERIFY(b.link.ATCommandMode()); // back in the firmware
}

void TestRadioSim::refusesJunkAndFramesWithoutTheirEnd()
{
    Hookup b(bootloaderRadio());
    // A bootloader answers the AT escape with one refusal per byte, at once.
    QElapsedTimer t;
    t.start();
    QVERIFY(!b.link.ATCommandMode());
    // Refusals come at once, so the failure arrives well before any reply timeout.
    QVERIFY(t.elapsed() < 900);
    // Pending refusals are dropped so that the next two bytes read are the reply to the sync
    // alone.
    b.port->discardInput();
    b.port->write(QByteArray("\x21\x00", 2)); // sync without its end byte
    QCOMPARE(b.port->read(2), QByteArray("\x12\x11"));
    // A normal sync still works afterwards, so the unterminated frame left no state behind.
    QVERIFY(b.link.isBootloaderModeActive());
}

void TestRadioSim::corruptFlipsOneReadBackByte()
{
    RadioOptions o = bootloaderRadio();
    o.corruptOffset = 300;
    Hookup b(o);
    b.image = randomImage(496);
    QVERIFY(b.link.eraseFlash() && b.link.loadAddress());
    QVERIFY(b.link.writeFlash_multi(0, 248) && b.link.writeFlash_multi(248, 248));
    QVERIFY(b.link.loadAddress());
    QCOMPARE(*b.link.readFlash_multi(248), b.image.left(248));
    const QByteArray second = *b.link.readFlash_multi(248);
    // The corruption sits at offset 300, which is 300 − 248 = 52 into the second chunk, and comes
    // back with every bit inverted.
    QCOMPARE(second.at(52), char(~b.image.at(300)));
    QCOMPARE(second.left(52), b.image.mid(248, 52));
}

// The exact read refuses the shifted reply; read again, the same bytes come as they should.
void TestRadioSim::strayByteShiftsTheFirstReadBackOnly()
{
    RadioOptions o = bootloaderRadio();
    o.strayByteOffset = 300;
    Hookup b(o);
    b.image = randomImage(496);
    QVERIFY(b.link.eraseFlash() && b.link.loadAddress());
    QVERIFY(b.link.writeFlash_multi(0, 248) && b.link.writeFlash_multi(248, 248));
    QVERIFY(b.link.loadAddress());
    QCOMPARE(*b.link.readFlash_exact(248), b.image.left(248));
    // The stray byte at offset 300 falls in the second chunk, so its reply has the wrong length
    // and is refused with these two notes.
    QVERIFY(!b.link.readFlash_exact(248));
    QCOMPARE(b.lines, (QStringList { "Unexpected reply: not 248 bytes followed by INSYNC, OK", "Error" }));
    QVERIFY(b.link.loadAddress());
    // Reloading the address and reading again returns both chunks intact, so the stray byte
    // affected only the first read-back.
    QCOMPARE(*b.link.readFlash_exact(248), b.image.left(248));
    QCOMPARE(*b.link.readFlash_exact(248), b.image.mid(248));
}

void TestRadioSim::silentRadioFailsInRealTime()
{
    RadioOptions o;
    o.silent = true;
    Hookup b(o);
    QElapsedTimer t;
    t.start();
    QVERIFY(!b.link.isBootloaderModeActive());
    // A silent radio is given up on in real time, after at least 1.9 s and before 3 s, without
    // leaving a note.
    QVERIFY(t.elapsed() >= 1900 && t.elapsed() < 3000);
    QVERIFY(b.lines.isEmpty());
}

void TestRadioSim::unplugEndsTheExchangeWithSerialError()
{
    RadioOptions o = bootloaderRadio();
    o.unplugAfter = 2;
    Hookup b(o);
    QVERIFY(b.link.isBootloaderModeActive());
    QVERIFY(b.link.eraseFlash());
    QElapsedTimer t;
    t.start();
    try {
        b.link.loadAddress();
        b.link.loadAddress(); // the first may have been judged before the hang-up was seen
        QFAIL("an unplugged radio went unnoticed");
    } catch (const SerialError &e) {
        QCOMPARE(e.osError(), EIO);
    }
    // The unplug is detected quickly, not by waiting out a reply timeout.
    QVERIFY(t.elapsed() < 1500);
}

void TestRadioSim::unerasedFlashDoesNotTakeNewData()
{
    Hookup b(bootloaderRadio());
    b.image = QByteArray(4, '\x0f');
    QVERIFY(b.link.eraseFlash() && b.link.loadAddress() && b.link.writeFlash_multi(0, 4));
    b.image = QByteArray(4, '\xf0');
    QVERIFY(b.link.loadAddress() && b.link.writeFlash_multi(0, 4)); // no erase in between
    QVERIFY(b.link.loadAddress());
    // Without an erase, 0x0f followed by 0xf0 reads back as 0x0f & 0xf0 = 0, because the second
    // write can only clear bits that are still set.
    QCOMPARE(*b.link.readFlash_multi(4), QByteArray(4, '\0'));
}

QTEST_GUILESS_MAIN(TestRadioSim)
#include "test_radio_sim.moc"
