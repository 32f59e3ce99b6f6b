// The update sequence and the transfer on a fake port whose replies come from the radio's
// device model, on a virtual clock; Cancel is pressed from the port's hook at exact exchanges.
#include "radio/bootloader.h"
#include "radiomodel.h"
#include "support/fakeport.h"
#include "support/images.h"
#include "support/radios.h"
#include "update/firmwareupdate.h"
#include "update/flashcopy.h"
#include "update/updatesession.h"
#include "words/imagewords.h"
#include "words/words.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cerrno>
#include <cstring>

namespace {

// Rig wires a FakePort to a RadioModel and collects what an updater says and sends. Its lambdas
// capture this, so a copied or moved Rig would leave them pointing at the original.
struct Rig {
    explicit Rig(RadioOptions radio = bootloaderRadio()) : model(radio)
    {
        // Each written frame is recorded first, then shown to the hook, and only then possibly
        // withheld from the model. A hook that sets swallowNext therefore drops the very frame
        // that triggered it, while framesOf still counts that frame.
        port.onWrite = [this](const QByteArray &frame) {
            frames.append(frame);
            if (hook)
                hook(frame);
            if (swallowNext) {
                swallowNext = false;
                return;
            }
            // The model answers with replies stamped by the virtual time of the write. Each
            // reply's delay in seconds becomes microseconds on the fake port, so a reply with a
            // 0.002 s delay arrives 2000 µs later.
            for (const auto &r : model.receive(frame, port.nowSeconds()))
                port.arriveIn(qint64(r.delay * 1e6), r.bytes);
        };
        // The virtual clock's wait.
        options.pause = [this](std::chrono::milliseconds time, SerialPort &, const StopToken &) {
            // Waits are logged in whole seconds by integer division, so a 1500 ms wait logs 1,
            // while the clock advances by the exact amount in microseconds. onSleep runs after the
            // clock has moved, so a hook there sees the time after the wait.
            sleeps.append(time.count() / 1000);
            port.advance(time.count() * 1000);
            if (onSleep)
                onSleep();
        };
    }

    // The transfer alone, of `image` as a raw image in memory: true when it was verified.
    bool transfer(const QByteArray &image)
    {
        // Raw format takes the bytes as they are. The reading is kept in the rig so that run can
        // hand it to the updater by reference.
        reading = std::make_shared<const ImageReading>(readFirmwareImage(image, ImageFormat::Raw));
        // Only Verified counts as success here. Every other kind, including Stopped and
        // VerifyMismatch, gives false, and the full result stays in outcome.
        return run(&FirmwareUpdater::transferFile).kind == UpdateOutcome::Kind::Verified;
    }
    // The whole sequence with the file at `file`, read as a front end reads it (unless the run's
    // reading was given).
    void update(const QString &file)
    {
        // A reading set beforehand wins, which lets several rigs share one reading. Otherwise the
        // path is read here, once, before any updater exists.
        if (!reading)
            reading = std::make_shared<const ImageReading>(readFirmwareFile(file));
        // Nothing is returned; tests inspect outcome, lines and frames afterwards.
        run(&FirmwareUpdater::updateFirmware);
    }
    // Builds a fresh updater on each call, runs the given member sequence on it and copies the
    // result into outcome. The returned reference therefore stays valid after the updater is
    // destroyed at the end of the call.
    const UpdateOutcome &run(const UpdateOutcome &(FirmwareUpdater::*sequence)())
    {
        // Used instead of the fake port when noPort is set. It lives only for this call, like the
        // updater that refers to it.
        ClosedPort none;
        FirmwareUpdater updater(
            noPort ? static_cast<SerialPort &>(none) : port, *reading, stop,
            [this](const UpdateEvent &e) { told(e); }, options);
        outcome = (updater.*sequence)();
        return outcome;
    }
    void told(const UpdateEvent &event)
    {
        // Steps are rendered as the terminal front end prints them. Progress values go in as they
        // come, with no deduplication. Pass starts are added, as -1 or -2, only when markPasses is
        // set.
        if (const auto *step = std::get_if<Step>(&event))
            lines.append(stepText(*step, FrontEnd::Terminal));
        else if (const auto *value = std::get_if<Progress>(&event))
            progress.append(value->percent);
        else if (const auto *pass = std::get_if<PassStart>(&event); pass && markPasses)
            progress.append(pass->pass == UpdatePass::Write ? -1 : -2);
    }

    // Frames of one kind, in order.
    QList<QByteArray> framesOf(quint8 code) const
    {
        QList<QByteArray> out;
        // Empty frames are skipped, so at(0) is read only on a frame that has a first byte.
        for (const QByteArray &f : frames)
            if (!f.isEmpty() && quint8(f.at(0)) == code)
                out.append(f);
        return out;
    }
    // Calls `action` when the n-th frame (from 1) with this code is written.
    void onFrame(quint8 code, int n, std::function<void()> action)
    {
        // Replaces any earlier hook, so a rig watches one code at a time. seen counts frames of
        // that code only, and because it only grows, action runs exactly once, when the count
        // reaches n.
        hook = [code, n, action, seen = 0](const QByteArray &f) mutable {
            if (quint8(f.at(0)) == code && ++seen == n)
                action();
        };
    }

    // The device model that answers frames; writtenImage shows what ended up in its flash.
    RadioModel model;
    // The virtual-clock port; tests read nowUs and ops from it and the pause moves it with
    // advance.
    FakePort port;
    bool noPort = false; // the update gets no port at all
    // Shared with the updater. Tests request a stop from hooks, and nothing in the rig clears it.
    StopToken stop;
    // Mode and pause are set here before run passes them to the updater.
    FirmwareUpdater::Options options;
    // A shared pointer, so that two rigs can hold the same reading.
    std::shared_ptr<const ImageReading> reading;
    // Filled by run and read after the sequence returns.
    UpdateOutcome outcome;
    QStringList lines; // what the sequence and the radio layer said, in order
    QList<int> progress;
    bool markPasses = false; // each pass's start among the progress values: -1 write, -2 verify
    QList<qint64> sleeps;    // in seconds
    // Every frame written, including those that swallowNext kept from the model.
    QList<QByteArray> frames;
    // Called on each write before the model sees the frame; onFrame sets it.
    std::function<void(const QByteArray &)> hook;
    // Set by a hook to leave one frame unanswered; cleared as that frame is dropped.
    bool swallowNext = false;
    // Called after each virtual wait, with the clock already advanced.
    std::function<void()> onSleep;
};

// A marker standing for one whole line. sequenceOutcomes replaces it with the line the update
// prints for the file it read, which is computed from the reading at run time.
const QString kFileLine = QStringLiteral("<the line that names the firmware file>");

// The eight lines of a transfer that erases, writes and verifies without fault. mid(0, 7) keeps
// everything up to "Checking program..." for failed checks. mid(1) drops the size line, so
// transferOk(0).mid(1) depends on no size.
const QStringList transferOk(qint64 size)
{
    return { QStringLiteral("File size: %1 bytes").arg(size),
             "Erasing flash...",
             "Flash erased",
             "Address set",
             "Downloading program...",
             "Program flashed!",
             "Checking program...",
             "Program flashed correctly!" };
}

QString writeFile(QTemporaryDir &dir, const QByteArray &bytes)
{
    // Every call writes image.bin in the given folder, so a second call with the same folder
    // replaces the first file.
    return writeFile(dir.filePath(QStringLiteral("image.bin")), bytes);
}

using PortSetup = std::function<void(Rig &)>;
using FileMaker = std::function<QString(QTemporaryDir &)>;

} // namespace

// Registering these types lets QTest columns and QFETCH carry them.
Q_DECLARE_METATYPE(RadioOptions)
Q_DECLARE_METATYPE(UpdateOutcome::Stage)
Q_DECLARE_METATYPE(PortSetup)
Q_DECLARE_METATYPE(FileMaker)
Q_DECLARE_METATYPE(UpdateMode)
Q_DECLARE_METATYPE(UpdateOutcome::Kind)

class TestFirmwareUpdate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chunks_data();
    void chunks();
    void mismatch_data();
    void mismatch();
    void unansweredFrame_data();
    void unansweredFrame();
    void stopRequests_data();
    void stopRequests();
    void modes_data();
    void modes();
    void aStopAtTheComparisonsAddressIsAStop_data();
    void aStopAtTheComparisonsAddressIsAStop();
    void tenMegabyteImage();
    void sequenceOutcomes_data();
    void sequenceOutcomes();
    void unreadableFileKeepsTheOldImage();
    void radiosOfARunShareOneReading_data();
    void radiosOfARunShareOneReading();
    void cancelDuringTheWaitLeavesTheRadioAsItWas();
    void stopRequestedBeforeTheUpdateIsHonoured();
    void unplugEscapesTheSequence();
    void junkFloodEndsCleanly();
    void sessionSendsEachBarValueOnce_data();
    void sessionSendsEachBarValueOnce();
    void copyNotWrittenSaysWhy();
};

// Rows straddle the 248-byte chunk limit: 248 bytes fit one frame, and 249 need a second frame of
// 1 byte. Each percent is bytes done times 100 over the size, rounded down. For 600 bytes, 248
// gives 41, 496 gives 82 and 600 gives 100; for 249 bytes, 248 gives 99.
void TestFirmwareUpdate::chunks_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("lengths");
    QTest::addColumn<QList<int>>("percents");
    // An empty image sends no chunk and reports no percent in either pass.
    QTest::newRow("0") << 0 << QList<int> {} << QList<int> {};
    QTest::newRow("1") << 1 << QList<int> { 1 } << QList<int> { 100 };
    QTest::newRow("247") << 247 << QList<int> { 247 } << QList<int> { 100 };
    QTest::newRow("248") << 248 << QList<int> { 248 } << QList<int> { 100 };
    QTest::newRow("249") << 249 << QList<int> { 248, 1 } << QList<int> { 99, 100 };
    QTest::newRow("496") << 496 << QList<int> { 248, 248 } << QList<int> { 50, 100 };
    QTest::newRow("600") << 600 << QList<int> { 248, 248, 104 } << QList<int> { 41, 82, 100 };
}

void TestFirmwareUpdate::chunks()
{
    QFETCH(int, size);
    QFETCH(QList<int>, lengths);
    QFETCH(QList<int>, percents);
    Rig rig;
    // Pass markers let the test check that each pass starts its percentages afresh.
    rig.markPasses = true;
    const QByteArray image = imageOf(size);
    QVERIFY(rig.transfer(image));
    QCOMPARE(rig.lines, transferOk(size));
    // The leading 0 comes before the write marker. Then come the write percentages, the verify
    // marker, a fresh 0 and the same percentages again. For size 0 this is {0, -1, -2, 0}.
    QCOMPARE(rig.progress, (QList<int> { 0, -1 } + percents + QList<int> { -2, 0 } + percents));

    // One erase. The address is loaded twice: once before writing and once before reading back.
    QCOMPARE(rig.framesOf(PROTO_CHIP_ERASE).size(), 1);
    QCOMPARE(rig.framesOf(PROTO_LOAD_ADDRESS).size(), 2);
    const auto writes = rig.framesOf(PROTO_PROG_MULTI);
    const auto reads = rig.framesOf(PROTO_READ_MULTI);
    QCOMPARE(writes.size(), lengths.size());
    QCOMPARE(reads.size(), lengths.size());
    int offset = 0;
    for (int k = 0; k < lengths.size(); ++k) {
        // A write frame is the code, a length byte, that many image bytes from the running offset,
        // and the end marker. A read frame is the same without data. In every row each length is
        // at most 248, so it fits the one length byte.
        QCOMPARE(writes[k], QByteArray(1, char(PROTO_PROG_MULTI)) + char(lengths[k]) +
                                image.mid(offset, lengths[k]) + char(PROTO_EOC));
        QCOMPARE(reads[k], QByteArray(1, char(PROTO_READ_MULTI)) + char(lengths[k]) + char(PROTO_EOC));
        offset += lengths[k];
    }
    // The model's flash must equal the image byte for byte, so both chunk order and offsets are
    // checked.
    QCOMPARE(rig.model.writtenImage(), image);
}

// Offset 0 lies in the first read chunk. Offset 300 lies in the second chunk, which starts at 248.
void TestFirmwareUpdate::mismatch_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QList<int>>("readProgress");
    QTest::newRow("offset 0") << 0 << QList<int> {};
    QTest::newRow("offset 300") << 300 << QList<int> { 41 };
}

void TestFirmwareUpdate::mismatch()
{
    QFETCH(int, offset);
    QFETCH(QList<int>, readProgress);
    RadioOptions o = bootloaderRadio();
    // The model returns the byte at this offset inverted, so data_in shows the complement of the
    // image byte.
    o.corruptOffset = offset;
    Rig rig(o);
    const QByteArray image = imageOf(600);
    QVERIFY(!rig.transfer(image));
    const auto expected = quint8(image.at(offset));
    // The first seven lines are the usual transfer lines up to "Checking program...". After them
    // come the radio's byte, the file's byte, and the offset within the failing chunk: 300 % 248 =
    // 52.
    QCOMPARE(rig.lines.mid(7),
             (QStringList { QStringLiteral("data_in: %1").arg(quint8(~expected)),
                            QStringLiteral("fileData[%1]: %2").arg(offset).arg(expected),
                            "Byte error detected!", QStringLiteral("Offset: %1").arg(offset % 248) }));
    // The write pass ends at 100 as usual. The read pass reports 0, then a percent only for chunks
    // that matched before the bad one: offset 300 adds 41, and offset 0 adds nothing.
    QCOMPARE(rig.progress, QList<int>({ 0, 41, 82, 100, 0 }) + readProgress);
}

// Each row leaves the n-th frame of one code unanswered: the transfer ends there, retries nothing,
// and says so in that step's own lines.
void TestFirmwareUpdate::unansweredFrame_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("stopToo"); // a failure outranks a stop requested during the exchange
    QTest::addColumn<QStringList>("tail");
    QTest::addColumn<QList<int>>("progress");
    QTest::addColumn<UpdateOutcome::Stage>("stage");
    using S = UpdateOutcome::Stage;
    // The lines a failed read-back prints; the offset line after them differs per row.
    const QStringList readFails { "Timeout", "Timeout", "Timeout", "Error", "Byte error detected!" };
    // stopToo requests a stop in the same hook, and the result is still a failure at the failing
    // stage.
    QTest::newRow("erase") << int(PROTO_CHIP_ERASE) << 1 << 300 << true
                           << QStringList { "Erasing flash...", "Error. Could not erase flash." }
                           << QList<int> { 0 } << S::Erase;
    QTest::newRow("first address") << int(PROTO_LOAD_ADDRESS) << 1 << 300 << true
                                   << QStringList { "Flash erased", "Timeout",
                                                    "Error while setting memory address" }
                                   << QList<int> { 0 } << S::Address;
    QTest::newRow("first chunk write")
        << int(PROTO_PROG_MULTI) << 1 << 600 << false
        << QStringList { "Downloading program...", "Timeout", "Error while flashing" } << QList<int> { 0 }
        << S::Write;
    QTest::newRow("second address") << int(PROTO_LOAD_ADDRESS) << 2 << 300 << true
                                    << QStringList { "Program flashed!", "Checking program...", "Timeout",
                                                     "Error while setting memory address" }
                                    << QList<int> { 0, 82, 100, 0 } << S::Address;
    // A 10-byte image has one chunk, so the failing read is the only one and no byte has been
    // compared; its offset line reads none.
    QTest::newRow("first read-back, before any byte is compared")
        << int(PROTO_READ_MULTI) << 1 << 10 << false
        << QStringList { "Checking program..." } + readFails + QStringList { "Offset: none" }
        << QList<int> { 0, 100, 0 } << S::Verify;
    // With 600 bytes, the second read covers bytes 248 to 495. The write pass finished and the
    // first read reported 41 before the failure.
    QTest::newRow("second read-back")
        << int(PROTO_READ_MULTI) << 2 << 600 << false << readFails + QStringList { "Offset: 247" }
        << QList<int> { 0, 41, 82, 100, 0, 41 } << S::Verify;
}

void TestFirmwareUpdate::unansweredFrame()
{
    QFETCH(int, code);
    QFETCH(int, nth);
    QFETCH(int, size);
    QFETCH(bool, stopToo);
    QFETCH(QStringList, tail);
    QFETCH(QList<int>, progress);
    QFETCH(UpdateOutcome::Stage, stage);
    Rig rig;
    // The hook runs before the swallow check, so the nth frame itself is the one left unanswered.
    rig.onFrame(quint8(code), nth, [&] {
        rig.swallowNext = true;
        if (stopToo)
            rig.stop.request();
    });
    QVERIFY(!rig.transfer(imageOf(size)));
    // Only the last lines are compared; the earlier ones are the ordinary steps up to the failing
    // one.
    QCOMPARE(rig.lines.mid(rig.lines.size() - tail.size()), tail);
    QCOMPARE(rig.progress, progress);
    // The count of frames with this code equals nth, so the unanswered exchange is not sent again.
    QCOMPARE(rig.framesOf(quint8(code)).size(), nth); // no retry
    QCOMPARE(rig.outcome.kind, UpdateOutcome::Kind::Failed);
    QCOMPARE(rig.outcome.stage, stage);
    // The virtual clock stands at exactly 10 s, the erase's whole budget, after an unanswered
    // erase.
    if (code == PROTO_CHIP_ERASE)
        QCOMPARE(rig.port.nowUs(), 10 * 1000000); // the full erase budget
}

// Each row presses Cancel when one exchange's frame is written, or before the transfer begins.
void TestFirmwareUpdate::stopRequests_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("code"); // 0: pending before the transfer
    QTest::addColumn<int>("nth");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("tail");
    QTest::addColumn<QList<int>>("progress");
    QTest::addColumn<int>("chunksWritten");
    // A stop during the erase or during the first address leaves these lines. The erase still
    // reports success, and the address step is where the transfer ends.
    const QStringList address { "Flash erased", "Error while setting memory address" };
    // The flash is erased only when the update is going to write it: a stop requested before the
    // erase leaves the radio as it was.
    QTest::newRow("pending") << 600 << 0 << 0 << false
                             << QStringList { "File size: 600 bytes",
                                              "Error. Update stopped before the flash was erased" }
                             << QList<int> {} << 0;
    // The erase frame's exchange completes, and the stop ends the transfer at the address, so no
    // chunk is written.
    QTest::newRow("during the erase")
        << 600 << int(PROTO_CHIP_ERASE) << 1 << false << address << QList<int> { 0 } << 0;
    QTest::newRow("during the first address")
        << 600 << int(PROTO_LOAD_ADDRESS) << 1 << false << address << QList<int> { 0 } << 0;
    // The chunk being sent when the stop comes is written (one frame), but its percent is never
    // reported.
    QTest::newRow("during the first chunk")
        << 600 << int(PROTO_PROG_MULTI) << 1 << false
        << QStringList { "Downloading program...", "Error while flashing" } << QList<int> { 0 } << 1;
    // All three chunks go out. The percentages stop at 82 because the third chunk's 100 is not
    // reported.
    QTest::newRow("during the last chunk")
        << 600 << int(PROTO_PROG_MULTI) << 3 << false << QStringList { "Error while flashing" }
        << QList<int> { 0, 41, 82 } << 3;
    QTest::newRow("during the second address")
        << 600 << int(PROTO_LOAD_ADDRESS) << 2 << false
        << QStringList { "Program flashed!", "Checking program...", "Error while setting memory address" }
        << QList<int> { 0, 41, 82, 100, 0 } << 3;
    // An empty image has no chunk. The two progress values are the erase's 0 and the check's
    // starting 0.
    QTest::newRow("empty image, second address")
        << 0 << int(PROTO_LOAD_ADDRESS) << 2 << false
        << QStringList { "Program flashed!", "Checking program...", "Error while setting memory address" }
        << QList<int> { 0, 0 } << 0;
    // No byte differed: the stop says it was one, in place of a byte error.
    QTest::newRow("during the first read-back")
        << 600 << int(PROTO_READ_MULTI) << 1 << false
        << QStringList { "Checking program...", "Error. The update was stopped on request during the verify" }
        << QList<int> { 0, 41, 82, 100, 0, 41 } << 3;
    // A stop at the third and last read still lets that read complete and be compared, so the
    // transfer ends verified.
    QTest::newRow("during the last read-back")
        << 600 << int(PROTO_READ_MULTI) << 3 << true << QStringList { "Program flashed correctly!" }
        << QList<int> { 0, 41, 82, 100, 0, 41, 82, 100 } << 3;
}

void TestFirmwareUpdate::stopRequests()
{
    QFETCH(int, size);
    QFETCH(int, code);
    QFETCH(int, nth);
    QFETCH(bool, ok);
    QFETCH(QStringList, tail);
    QFETCH(QList<int>, progress);
    QFETCH(int, chunksWritten);
    Rig rig;
    // Code 0 requests the stop before the transfer starts and sets no hook.
    if (code == 0)
        rig.stop.request();
    else
        rig.onFrame(quint8(code), nth, [&] { rig.stop.request(); });
    QCOMPARE(rig.transfer(imageOf(size)), ok);
    QCOMPARE(rig.lines.mid(rig.lines.size() - tail.size()), tail);
    QCOMPARE(rig.progress, progress);
    QCOMPARE(rig.framesOf(PROTO_PROG_MULTI).size(), chunksWritten);
    // An erase frame goes out in every row except the pending one.
    QCOMPARE(rig.framesOf(PROTO_CHIP_ERASE).size(), code == 0 ? 0 : 1);
    QCOMPARE(rig.stop.requested(), true); // the transfer never clears it
    const UpdateOutcome &outcome = rig.outcome;
    // A stop that did not prevent verification still yields Verified; every other row is Stopped
    // rather than Failed.
    QCOMPARE(outcome.kind, ok ? UpdateOutcome::Kind::Verified : UpdateOutcome::Kind::Stopped);
    // flashErased holds in every row with a hook, since each hook fires at or after the erase
    // frame.
    QCOMPARE(outcome.flashErased, code != 0);
}

void TestFirmwareUpdate::modes_data()
{
    QTest::addColumn<UpdateMode>("mode");
    QTest::addColumn<QByteArray>("held"); // the radio's flash before, from the load address
    QTest::addColumn<int>("stopAtRead");  // the read-back frame (from 1) during which Stop comes; 0: none
    QTest::addColumn<UpdateOutcome::Kind>("kind");
    QTest::addColumn<bool>("unchanged");
    QTest::addColumn<qint64>("mismatch");
    QTest::addColumn<int>("erases");
    QTest::addColumn<int>("chunksWritten");
    QTest::addColumn<QStringList>("tail");
    using K = UpdateOutcome::Kind;
    const QByteArray image = imageOf(600);
    QByteArray other = image;
    // The two images differ only at byte 300, inside the second chunk (bytes 248 to 495).
    other[300] = char(~other.at(300)); // in the second of three chunks
    const QString stopped = QStringLiteral("Error. Update stopped before the flash was erased");
    const QString comparing = QStringLiteral("Comparing the radio's flash with the image...");
    const QString differs = QStringLiteral("The radio's flash differs from the image at byte 300");

    // -1 is the mismatch offset where no differing byte is reported. A blank flash differs at byte
    // 0.
    QTest::newRow("verify-only, held")
        << UpdateMode::VerifyOnly << image << 0 << K::Verified << true << -1LL << 0 << 0
        << QStringList { "Checking program...", "The radio holds this image" };
    QTest::newRow("verify-only, another image")
        << UpdateMode::VerifyOnly << other << 0 << K::VerifyMismatch << false << 300LL << 0 << 0
        << QStringList { "Checking program..." };
    QTest::newRow("verify-only, blank flash")
        << UpdateMode::VerifyOnly << QByteArray() << 0 << K::VerifyMismatch << false << 0LL << 0 << 0
        << QStringList { "Checking program..." };
    // Verify-only never erases, so a stop during its read reports that the update stopped before
    // any erase.
    QTest::newRow("verify-only, stop during the read") << UpdateMode::VerifyOnly << image << 2 << K::Stopped
                                                       << false << -1LL << 0 << 0 << QStringList { stopped };
    QTest::newRow("skip-identical, held")
        << UpdateMode::SkipIdentical << image << 0 << K::Verified << true << -1LL << 0 << 0
        << QStringList { comparing, "The radio already holds this image" };
    // Skip-identical finds the difference at 300, then runs the full update: one erase and three
    // chunks, followed by the transfer lines without the size line.
    QTest::newRow("skip-identical, another image")
        << UpdateMode::SkipIdentical << other << 0 << K::Verified << false << -1LL << 1 << 3
        << QStringList { differs } + transferOk(0).mid(1);
    QTest::newRow("skip-identical, stop during the read")
        << UpdateMode::SkipIdentical << image << 1 << K::Stopped << false << -1LL << 0 << 0
        << QStringList { comparing, stopped };
    // The difference is found in the very read during which Stop comes: still no erase.
    QTest::newRow("skip-identical, stop as the difference is read")
        << UpdateMode::SkipIdentical << other << 2 << K::Stopped << false << -1LL << 0 << 0
        << QStringList { differs, stopped };
    // Update mode writes even an image the radio already holds, so unchanged stays false.
    QTest::newRow("update, held") << UpdateMode::Update << image << 0 << K::Verified << false << -1LL << 1
                                  << 3 << QStringList { "Program flashed correctly!" };
}

void TestFirmwareUpdate::modes()
{
    QFETCH(UpdateMode, mode);
    QFETCH(QByteArray, held);
    QFETCH(int, stopAtRead);
    QFETCH(UpdateOutcome::Kind, kind);
    QFETCH(bool, unchanged);
    QFETCH(qint64, mismatch);
    QFETCH(int, erases);
    QFETCH(int, chunksWritten);
    QFETCH(QStringList, tail);
    RadioOptions radio = bootloaderRadio();
    // preload fills the model's flash before the run, starting at the load address.
    radio.preload = held;
    Rig rig(radio);
    rig.options.mode = mode;
    if (stopAtRead > 0)
        rig.onFrame(PROTO_READ_MULTI, stopAtRead, [&] { rig.stop.request(); });
    const QByteArray image = imageOf(600);
    const bool verified = kind == UpdateOutcome::Kind::Verified;
    QCOMPARE(rig.transfer(image), verified);
    QCOMPARE(rig.lines.mid(rig.lines.size() - tail.size()), tail);
    QCOMPARE(rig.framesOf(PROTO_CHIP_ERASE).size(), erases);
    QCOMPARE(rig.framesOf(PROTO_PROG_MULTI).size(), chunksWritten);
    const UpdateOutcome &outcome = rig.outcome;
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.unchanged, unchanged);
    QCOMPARE(outcome.mismatchOffset, mismatch);
    QCOMPARE(outcome.flashErased, erases > 0);
    // A verified run leaves the radio verified in its bootloader. Every other row leaves it
    // untouched, and none of those rows erases.
    QCOMPARE(radioState(outcome), verified ? RadioState::VerifiedInBootloader : RadioState::Untouched);
    // The flash ends as the image when verified. Otherwise it stays as the preloaded bytes, which
    // for the blank row is an empty array.
    QCOMPARE(rig.model.writtenImage(), verified ? image : held);
}

void TestFirmwareUpdate::aStopAtTheComparisonsAddressIsAStop_data()
{
    QTest::addColumn<UpdateMode>("mode");
    QTest::addColumn<QString>("first");
    QTest::newRow("verify-only") << UpdateMode::VerifyOnly << "Checking program...";
    QTest::newRow("skip-identical") << UpdateMode::SkipIdentical
                                    << "Comparing the radio's flash with the image...";
}

// Nothing is erased yet: a stop that comes as the address is set says it was a stop, not that
// the address failed.
void TestFirmwareUpdate::aStopAtTheComparisonsAddressIsAStop()
{
    QFETCH(UpdateMode, mode);
    QFETCH(QString, first);
    Rig rig;
    rig.options.mode = mode;
    // The first address frame, in both modes, is the comparison's address, sent before any read.
    rig.onFrame(PROTO_LOAD_ADDRESS, 1, [&] { rig.stop.request(); });
    QVERIFY(!rig.transfer(imageOf(600)));
    QCOMPARE(rig.lines.mid(rig.lines.size() - 2),
             (QStringList { first, "Error. Update stopped before the flash was erased" }));
    QCOMPARE(rig.outcome.kind, UpdateOutcome::Kind::Stopped);
    QCOMPARE(radioState(rig.outcome), RadioState::Untouched);
    // No read frame follows the stop.
    QCOMPARE(rig.framesOf(PROTO_READ_MULTI).size(), 0);
}

void TestFirmwareUpdate::tenMegabyteImage()
{
    Rig rig;
    // 10,485,760 bytes make 42,281 full chunks of 248 plus one chunk of 72, so 42,282 write
    // frames.
    const QByteArray image = imageOf(10 * 1024 * 1024);
    QVERIFY(rig.transfer(image));
    QCOMPARE(rig.lines, transferOk(image.size())); // the console does not grow with the image
    // (size + 247) / 248 is the size over 248, rounded up.
    QCOMPARE(rig.framesOf(PROTO_PROG_MULTI).size(), (image.size() + 247) / 248);
    // Without pass markers, each pass gives a leading 0 and one value per chunk: 2 × (1 + 42,282)
    // = 84,566 values.
    QCOMPARE(rig.progress.size(), 2 * (1 + (image.size() + 247) / 248));
    QVERIFY(rig.model.writtenImage() == image);
}

void TestFirmwareUpdate::sequenceOutcomes_data()
{
    QTest::addColumn<RadioOptions>("radio");
    QTest::addColumn<PortSetup>("port");
    QTest::addColumn<FileMaker>("file");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("rebooted");
    // The lines of a sequence that reaches the bootloader through AT command mode. boot is the
    // shorter start where AT mode is not entered and bootloader mode is tried next.
    const QStringList at { "Updating firmware...", "Try AT Command mode", "Entered AT Command mode",
                           "Enabling bootlader" };
    const QStringList boot { "Updating firmware...", "Try AT Command mode", "Try bootloader mode" };
    // What a check prints when byte 0 reads back as 0 against the file's 255.
    const QStringList failedCheck { "data_in: 0", "fileData[0]: 255", "Byte error detected!", "Offset: 0" };
    // An update names the file it read before the size line; the body puts the real line in.
    const QStringList read { kFileLine };
    // A failed verify shows the file line, then the seven transfer lines up to "Checking
    // program...", then the mismatch.
    const QStringList verifyFail = read + transferOk(600).mid(0, 7) + failedCheck;
    const QStringList refused { "Updating firmware...",
                                "Error. Connect to serial port and select a file first" };
    // The reason follows, as Connect's failure has one.
    auto unreadable = [](const char *why) {
        return QStringList { "Updating firmware...", "Error. Could not open file", why };
    };

    // A default RadioOptions takes the AT path in these rows; bootloaderRadio() takes the
    // bootloader path.
    const RadioOptions atRadio;
    RadioOptions slowHandover;
    // With a handover delay of 10, the AT path ends in "Bootloader not detected".
    slowHandover.handoverDelay = 10;
    RadioOptions atCorrupt;
    atCorrupt.corruptOffset = 0;
    RadioOptions bootCorrupt = bootloaderRadio();
    bootCorrupt.corruptOffset = 0;
    RadioOptions silent;
    // With silent set, neither mode is entered, so the no-radio line follows.
    silent.silent = true;

    const PortSetup asConnected = [](Rig &) {};
    // The first byte is 0xFF, so that the corrupted byte reads back as 0.
    const FileMaker image = [](QTemporaryDir &dir) {
        QByteArray bytes = imageOf(600);
        bytes[0] = char(0xFF);
        return writeFile(dir, bytes);
    };
    // named returns the given name as the path, without touching the folder.
    auto named = [](const QString &name) { return FileMaker([name](QTemporaryDir &) { return name; }); };

    // With no port, or a closed one, the sequence refuses before reading the file, so only two
    // lines appear.
    QTest::newRow("no port") << atRadio << PortSetup([](Rig &r) { r.noPort = true; }) << image << refused
                             << false;
    QTest::newRow("closed port") << atRadio << PortSetup([](Rig &r) { r.port.close(); }) << image << refused
                                 << false;
    QTest::newRow("missing file") << atRadio << asConnected << FileMaker([](QTemporaryDir &dir) {
        return dir.filePath("nothing-here.bin");
    }) << unreadable("No such file: check its name and folder")
                                  << false;
    QTest::newRow("directory") << atRadio << asConnected
                               << FileMaker([](QTemporaryDir &dir) { return dir.path(); })
                               << unreadable("A folder, not a file: choose the image inside it") << false;
    QTest::newRow("larger than a buffer")
        << atRadio << asConnected << FileMaker([](QTemporaryDir &dir) {
               const QString path = writeFile(dir, {});
               // 3 × 1024³ = 3,221,225,472 bytes, the size the refusal quotes.
               QFile(path).resize(3LL * 1024 * 1024 * 1024); // sparse: takes no room on disk
               return path;
           })
        << QStringList { "Updating firmware...",
                         "Error. The image is 3,221,225,472 bytes, more than the 2,147,482,623 accepted" }
        << false;
    // /dev/zero exists, but it is not a regular file.
    QTest::newRow("endless device") << atRadio << asConnected << named("/dev/zero")
                                    << unreadable(
                                           "Not a regular file: a device, a pipe or a socket holds no image")
                                    << false;
    // Three blanks are taken as a file name as they stand, not trimmed to empty.
    QTest::newRow("blanks, untrimmed") << atRadio << asConnected << named("   ")
                                       << unreadable("No such file: check its name and folder") << false;
    // Only this row reboots the radio at the end; the bootloader path ends after the verify.
    QTest::newRow("AT path, verified")
        << atRadio << asConnected << image << at + read + transferOk(600) + QStringList { "Device reboot" }
        << true;
    // An empty image would erase the radio and leave it with nothing: refused before any frame.
    QTest::newRow("AT path, empty image")
        << atRadio << asConnected << FileMaker([](QTemporaryDir &dir) { return writeFile(dir, {}); })
        << QStringList { "Updating firmware...", "Error. The firmware file is empty" } << false;
    QTest::newRow("AT path, no bootloader") << slowHandover << asConnected << image
                                            << at + QStringList { "Error. Bootloader not detected" } << false;
    QTest::newRow("AT path, verify fails") << atCorrupt << asConnected << image << at + verifyFail << false;
    QTest::newRow("bootloader path, verified")
        << bootloaderRadio() << asConnected << image << boot + read + transferOk(600) << false;
    QTest::newRow("bootloader path, verify fails")
        << bootCorrupt << asConnected << image << boot + verifyFail << false;
    QTest::newRow("no radio") << silent << asConnected << image
                              << boot + QStringList { "Error. No Orvik Quorvel Telemetry radio detected." }
                              << false;
}

void TestFirmwareUpdate::sequenceOutcomes()
{
    QFETCH(RadioOptions, radio);
    QFETCH(PortSetup, port);
    QFETCH(FileMaker, file);
    QFETCH(QStringList, lines);
    QFETCH(bool, rebooted);
    Rig rig(radio);
    // The port setup runs after the rig is built, so it can mark the port absent or close it.
    port(rig);
    QTemporaryDir dir;

    const QString path = file(dir);
    rig.update(path);
    // The marker line is replaced by the line for this path's reading, taken from a fresh read of
    // the same path.
    lines.replaceInStrings(QRegularExpression(QStringLiteral("^%1$").arg(kFileLine)),
                           firmwareFileLine(readFirmwareFile(path)));
    QCOMPARE(rig.lines, lines);
    // Rows that never try AT mode must have sent nothing at all.
    if (!lines.contains(QStringLiteral("Try AT Command mode")))
        QVERIFY(rig.frames.isEmpty()); // refused before the radio is addressed
    QCOMPARE(rig.framesOf(PROTO_REBOOT).size(), rebooted ? 1 : 0);
    if (rebooted)
        QCOMPARE(rig.frames.last(), QByteArray("\x30\x20"));
    const bool atPath = lines.contains(QStringLiteral("Enabling bootlader"));
    // The AT path waits once, for 5 s; the other paths never call the pause.
    QCOMPARE(rig.sleeps, atPath ? QList<qint64> { 5 } : QList<qint64> {});
    if (atPath) {
        // The sync goes out right after the 5 s wait, which follows the AT command's 1 s read.
        const auto &ops = rig.port.ops;
        auto sync = std::find_if(ops.begin(), ops.end(), [](const FakePort::Op &op) {
            return op.kind == FakePort::Op::Write && op.data == QByteArray("\x21\x20");
        });
        QVERIFY(sync != ops.end());
        QCOMPARE(sync->atUs, 6 * 1000000);
    }
}

// A file that cannot be read is refused before the radio is addressed.
void TestFirmwareUpdate::unreadableFileKeepsTheOldImage()
{
    // The default rig is a bootloader radio that would answer if it were addressed.
    Rig rig;
    rig.update(QStringLiteral("/nonexistent/firmware.bin"));
    QCOMPARE(rig.outcome.kind, UpdateOutcome::Kind::RefusedFile);
    QVERIFY(rig.frames.isEmpty());
}

using Rewrite = std::function<void(const QString &path)>;
// Registered so that rows can carry an action on the file.
Q_DECLARE_METATYPE(Rewrite)

void TestFirmwareUpdate::radiosOfARunShareOneReading_data()
{
    QTest::addColumn<Rewrite>("meanwhile"); // done to the file while the first radio writes
    // Same size as the original, with different first four bytes.
    const QByteArray other = imageOf(600).replace(0, 4, "\x01\x02\x03\x04");
    QTest::newRow("left alone") << Rewrite([](const QString &) {});
    // Within the same tick of the file system's clock: only the bytes would tell.
    QTest::newRow("rewritten in place, same size")
        << Rewrite([other](const QString &path) { writeFile(path, other); });
    QTest::newRow("grown") << Rewrite([](const QString &path) { writeFile(path, imageOf(900)); });
    QTest::newRow("shrunk") << Rewrite([](const QString &path) { writeFile(path, imageOf(100)); });
    QTest::newRow("removed") << Rewrite([](const QString &path) { QFile::remove(path); });
}

// Every radio of a run is written and verified against the run's one reading, in one copy,
// whatever becomes of the file after it was read.
void TestFirmwareUpdate::radiosOfARunShareOneReading()
{
    QFETCH(Rewrite, meanwhile);
    QTemporaryDir dir;
    const QString path = writeFile(dir, imageOf(600));
    // The file is read once, before either radio starts.
    const auto reading = std::make_shared<const ImageReading>(readFirmwareFile(path));
    QVERIFY(reading->ok());
    Rig one;
    Rig two;
    for (Rig *rig : { &one, &two })
        rig->reading = reading;
    // During the first radio's second chunk, the file is changed and the second radio runs its
    // whole update, nested inside the first one's write.
    one.onFrame(PROTO_PROG_MULTI, 2, [&] {
        meanwhile(path);
        two.update(path);
    });
    one.update(path);

    for (Rig *rig : { &one, &two }) {
        QCOMPARE(rig->outcome.kind, UpdateOutcome::Kind::Verified);
        // Both radios hold the original 600 bytes, whatever was done to the file.
        QCOMPARE(rig->model.writtenImage(), imageOf(600));
        // Each radio names the file as it was read, not as it is now.
        QVERIFY(rig->lines.contains(firmwareFileLine(*reading)));
    }
}

// A stop ends the wait, and nothing more is sent: the radio is on its way into its bootloader
// with the firmware it had.
void TestFirmwareUpdate::cancelDuringTheWaitLeavesTheRadioAsItWas()
{
    // The default radio goes through AT mode, so the sequence reaches the 5 s wait.
    Rig rig(RadioOptions {});
    // The stop is requested from within the wait, after the clock has advanced.
    rig.onSleep = [&] { rig.stop.request(); };
    QTemporaryDir dir;
    rig.update(writeFile(dir, imageOf(600)));
    QCOMPARE(rig.lines.mid(rig.lines.size() - 2),
             (QStringList { "Enabling bootlader", "Error. Update stopped before the flash was erased" }));
    QCOMPARE(rig.outcome.kind, UpdateOutcome::Kind::Stopped);
    QCOMPARE(radioState(rig.outcome), RadioState::Untouched);
    // No bootloader frame follows, not even a sync.
    QCOMPARE(rig.framesOf(PROTO_GET_SYNC).size(), 0);
    QCOMPARE(rig.framesOf(PROTO_CHIP_ERASE).size(), 0);
    QCOMPARE(rig.framesOf(PROTO_REBOOT).size(), 0);
    QVERIFY(!rig.outcome.flashErased);
    QVERIFY(!rig.outcome.verified);
}

// Nothing clears a stop request: one made before the update starts is honoured before the erase.
void TestFirmwareUpdate::stopRequestedBeforeTheUpdateIsHonoured()
{
    Rig rig;
    // Requested before any updater exists.
    rig.stop.request();
    QTemporaryDir dir;
    rig.update(writeFile(dir, imageOf(300)));
    QCOMPARE(rig.lines.last(), QStringLiteral("Error. Update stopped before the flash was erased"));
    QCOMPARE(rig.framesOf(PROTO_CHIP_ERASE).size(), 0);
    QCOMPARE(rig.outcome.kind, UpdateOutcome::Kind::Stopped);
}

// An unplugged radio ends the sequence at once, as a device error where it was.
void TestFirmwareUpdate::unplugEscapesTheSequence()
{
    Rig rig;
    rig.onFrame(PROTO_PROG_MULTI, 2, [&] {
        // The hook throws from inside the port's write, so the error leaves through the updater at
        // the second chunk.
        throw SerialError(rig.port.address(), QStringLiteral("write"), SerialError::Kind::Gone, EIO,
                          SerialError::Cause::Disconnected);
    });
    QTemporaryDir dir;
    rig.update(writeFile(dir, imageOf(600)));
    // No failure line is printed after the write step began.
    QCOMPARE(rig.lines.last(), QStringLiteral("Downloading program..."));
    QCOMPARE(rig.outcome.kind, UpdateOutcome::Kind::DeviceError);
    QCOMPARE(rig.outcome.stage, UpdateOutcome::Stage::Write);
    QVERIFY(rig.outcome.portFailure);
    QCOMPARE(rig.outcome.portFailure->cause(), SerialError::Cause::Disconnected);
    QCOMPARE(rig.outcome.portFailure->operation(), QStringLiteral("write"));
    // The error names the port the updater had.
    QCOMPARE(rig.outcome.portFailure->port(), rig.port.name());
    QCOMPARE(*rig.outcome.portError, SerialError::Kind::Gone);
    QVERIFY(rig.outcome.flashErased);
}

// A radio that answers every frame with a stream of noise: every check fails within its budget.
void TestFirmwareUpdate::junkFloodEndsCleanly()
{
    Rig rig;
    // Replaces the rig's writer, so the model is bypassed and frames stays empty. Every write gets
    // 64 KiB of one repeated byte at once.
    rig.port.onWrite = [&](const QByteArray &) { rig.port.arriveIn(0, QByteArray(64 * 1024, '\x55')); };
    QTemporaryDir dir;
    rig.update(writeFile(dir, imageOf(600)));
    QCOMPARE(rig.lines, (QStringList { "Updating firmware...", "Try AT Command mode", "Try bootloader mode",
                                       "Error. No Orvik Quorvel Telemetry radio detected." }));
    // Nothing waited but for the quiet line after the escape's answer that was not OK.
    QCOMPARE(rig.port.nowUs(), 20000);

    // Noise once the bootloader has answered: the erase fails after its ten reads.
    Rig later;
    // At the erase frame, the model's answer is dropped and noise is queued in its place.
    later.onFrame(PROTO_CHIP_ERASE, 1, [&] {
        later.swallowNext = true;
        later.port.arriveIn(0, QByteArray(64 * 1024, '\x55'));
    });
    QVERIFY(!later.transfer(imageOf(600)));
    QCOMPARE(later.lines.last(), QStringLiteral("Error. Could not erase flash."));
}

void TestFirmwareUpdate::sessionSendsEachBarValueOnce_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("written");
    QTest::addColumn<QList<int>>("verified");
    // The erase's 0 comes before the write pass and is not its value; the check starts from 0.
    QTest::newRow("a value per chunk") << 600 << QList<int> { 41, 82, 100 } << QList<int> { 0, 41, 82, 100 };
    QList<int> everyPercent;
    // Every value from 0 to 100 once, in order.
    for (int v = 0; v <= 100; ++v)
        everyPercent.append(v);
    // 200 chunks: each percent comes from two chunks in a row, and the check's first 0 from its
    // start as well.
    QTest::newRow("two chunks a percent") << 200 * 248 << everyPercent << everyPercent;
}

// The session passes a value on only when it moves the bar.
void TestFirmwareUpdate::sessionSendsEachBarValueOnce()
{
    QFETCH(int, size);
    QFETCH(QList<int>, written);
    QFETCH(QList<int>, verified);
    QTemporaryDir dir;
    RadioModel model(bootloaderRadio());
    UpdateSession::Options options;
    options.port = parsePortAddress(QStringLiteral("/dev/ttyFAKE0"));
    options.image = std::make_shared<const ImageReading>(
        readFirmwareFile(writeFile(dir.filePath(QStringLiteral("firmware.bin")), imageOf(size))));
    // Each open makes a new fake port wired straight to the shared model, without the Rig's hooks
    // or recording.
    options.open = [&model](const PortAddress &address, const StopToken &) -> std::unique_ptr<SerialPort> {
        auto port = std::make_unique<FakePort>(address.name);
        FakePort *p = port.get();
        p->onWrite = [&model, p](const QByteArray &frame) {
            for (const auto &r : model.receive(frame, p->nowSeconds()))
                p->arriveIn(qint64(r.delay * 1e6), r.bytes);
        };
        return port;
    };
    UpdateSession session(options);
    // Keyed by pass, with values in the order received.
    QMap<UpdatePass, QList<int>> sent;
    connect(&session, &UpdateSession::event, this, [&sent](const UpdateEvent &event) {
        if (const auto *value = std::get_if<Progress>(&event))
            sent[value->pass].append(value->percent);
    });
    QSignalSpy finished(&session, &UpdateSession::finished);
    // The session is started on this local pool rather than the global one.
    QThreadPool pool;
    session.start(&pool);
    // Real time, 30 s; the fake port's clock is virtual.
    QVERIFY(finished.wait(30000));
    QCOMPARE(session.outcome().kind, UpdateOutcome::Kind::Verified);
    QCOMPARE(sent.value(UpdatePass::Write), written);
    QCOMPARE(sent.value(UpdatePass::Verify), verified);
}

// A read whose file cannot be written says which file and why, as data and in words.
void TestFirmwareUpdate::copyNotWrittenSaysWhy()
{
    QTemporaryDir dir;
    RadioModel model(bootloaderRadio());
    UpdateSession::Options options;
    options.port = parsePortAddress(QStringLiteral("/dev/ttyFAKE0"));
    options.mode = UpdateMode::Read;
    // The gone folder is never created, so writing the copy into it fails.
    options.flashCopy = dir.filePath(QStringLiteral("gone/copy.bin"));
    // The copy is to hold 600 bytes of the radio's flash.
    options.flashCopyLength = 600;
    options.open = [&model](const PortAddress &address, const StopToken &) -> std::unique_ptr<SerialPort> {
        auto port = std::make_unique<FakePort>(address.name);
        FakePort *p = port.get();
        p->onWrite = [&model, p](const QByteArray &frame) {
            for (const auto &r : model.receive(frame, p->nowSeconds()))
                p->arriveIn(qint64(r.delay * 1e6), r.bytes);
        };
        return port;
    };
    UpdateSession session(options);
    std::optional<Step> notWritten;
    connect(&session, &UpdateSession::event, this, [&notWritten](const UpdateEvent &event) {
        // Keeps the last CopyNotWritten step seen.
        if (const auto *step = std::get_if<Step>(&event); step && step->id == StepId::CopyNotWritten)
            notWritten = *step;
    });
    QSignalSpy finished(&session, &UpdateSession::finished);
    QThreadPool pool;
    session.start(&pool);
    QVERIFY(finished.wait(30000));
    QCOMPARE(session.outcome().kind, UpdateOutcome::Kind::Failed);
    QVERIFY(notWritten && notWritten->copyProblem);
    QCOMPARE(notWritten->text, options.flashCopy);
    QCOMPARE(notWritten->copyProblem->kind, CopyProblem::Kind::FolderUnreachable);
    QCOMPARE(notWritten->copyProblem->osError, ENOENT);
    QCOMPARE(notWritten->copyProblem->other, dir.filePath(QStringLiteral("gone")));
    // strerror gives the system's text in the local encoding; its first letter is lowered to match
    // the terminal line.
    QString why = QString::fromLocal8Bit(std::strerror(ENOENT));
    why[0] = why.at(0).toLower();
    QCOMPARE(stepText(*notWritten, FrontEnd::Terminal),
             QStringLiteral("Error. cannot write %1: the folder %2: %3")
                 .arg(options.flashCopy, dir.filePath(QStringLiteral("gone")), why));
}

// Runs the slots without creating a GUI application.
QTEST_GUILESS_MAIN(TestFirmwareUpdate)
#include "test_firmwareupdate.moc"
