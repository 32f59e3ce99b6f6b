// The background runner: outcomes, order of emissions, and delivery after the pool deleted it.
#include "support/capture.h"
#include "update/worker.h"

#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// Everything a worker emitted, as the GUI thread saw it by queued delivery.
struct Record : QObject {
    // One string per emission, in the order the queued calls reached this object.
    QStringList events;
    WorkerError failure;
    QVariant value;
    // Must be called before the worker is started, or early emissions are lost. The receiver is
    // this object, so emissions from a pool thread are queued and run only when this thread's
    // event loop turns.
    void attach(Worker *w)
    {
        connect(w->signals, &WorkerSignals::console, this,
                [this](const QString &l) { events << "console " + l; });
        connect(w->signals, &WorkerSignals::progress, this,
                [this](int v) { events << QStringLiteral("progress %1").arg(v); });
        connect(w->signals, &WorkerSignals::result, this, [this](const QVariant &v) {
            events << "result";
            value = v;
        });
        connect(w->signals, &WorkerSignals::error, this, [this](const WorkerError &e) {
            events << "error";
            failure = e;
        });
        connect(w->signals, &WorkerSignals::finished, this, [this] { events << "finished"; });
    }
};

// A thrown type whose message is reported as is; its name is expected to read "(anonymous
// namespace)::Failure".
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

class TestWorker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void normalReturnGivesResultThenFinished();
    void failureGivesErrorThenFinished_data();
    void failureGivesErrorThenFinished();
    void linesBeforeAFailureArriveInOrder();
    void emissionsArriveAfterThePoolDeletedTheWorker();
    void positionalArgumentsComeFirst();
    void aLaunchRunsEachWorkerOnce_data();
    void aLaunchRunsEachWorkerOnce();
};

// A job that returns normally gives result then finished, carries its return value, and writes
// nothing to standard error.
void TestWorker::normalReturnGivesResultThenFinished()
{
    QThreadPool pool;
    Record record;
    auto *worker = new Worker([](const ConsoleCallback &, const ProgressCallback &) { return 42; });
    record.attach(worker);
    StreamCapture err(2);
    pool.start(worker);
    QTRY_COMPARE(record.events, (QStringList { "result", "finished" }));
    QCOMPARE(record.value.toInt(), 42);
    QVERIFY(err.text().isEmpty());
}

// thrown picks what the job throws; kind and value are the WorkerError's type name and message;
// words is its description.
void TestWorker::failureGivesErrorThenFinished_data()
{
    QTest::addColumn<int>("thrown");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("words"); // on standard error: never the type's name
    QTest::newRow("a failure in words") << 0 << "(anonymous namespace)::Failure"
                                        << "the radio went away"
                                        << "the radio went away";
    QTest::newRow("out of memory") << 1 << "std::bad_alloc"
                                   << "std::bad_alloc"
                                   << "out of memory";
    // The library's message is kept in value but never shown: the description stays general.
    QTest::newRow("a fault of the program")
        << 2 << "std::out_of_range"
        << "vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)"
        << "an internal error of the program";
    // A thrown int has no message, so value reads "(no message)".
    QTest::newRow("anything else") << 3 << "int"
                                   << "(no message)"
                                   << "an internal error of the program";
}

void TestWorker::failureGivesErrorThenFinished()
{
    QFETCH(int, thrown);
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QString, words);
    QThreadPool pool;
    Record record;
    auto *worker = new Worker([thrown](const ConsoleCallback &, const ProgressCallback &) {
        switch (thrown) {
        case 0:
            throw Failure("the radio went away");
        case 1:
            throw std::bad_alloc();
        case 2: // as std::vector::at says it
            throw std::out_of_range("vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)");
        default:
            throw 7;
        }
    });
    record.attach(worker);
    StreamCapture err(2);
    pool.start(worker);
    // Error always comes before finished.
    QTRY_COMPARE(record.events, (QStringList { "error", "finished" }));
    QCOMPARE(record.failure.kind, kind);
    QCOMPARE(record.failure.value, value);
    QCOMPARE(record.failure.description, words);
    // Standard error gets the description alone, followed by a newline.
    QCOMPARE(err.text(), words + '\n');
}

// Console and progress lines emitted before the throw are delivered in order, ahead of finished.
void TestWorker::linesBeforeAFailureArriveInOrder()
{
    QThreadPool pool;
    Record record;
    auto *worker = new Worker([](const ConsoleCallback &console, const ProgressCallback &progress) {
        console(QStringLiteral("one"));
        progress(50);
        console(QStringLiteral("two"));
        console(QStringLiteral("three"));
        throw Failure("gone");
    });
    // Only these three are connected, as the window does: the failure shows as the end alone.
    connect(worker->signals, &WorkerSignals::console, &record, [&](const QString &l) { record.events << l; });
    connect(worker->signals, &WorkerSignals::progress, &record,
            [&](int v) { record.events << QString::number(v); });
    connect(worker->signals, &WorkerSignals::finished, &record, [&] { record.events << "finished"; });
    StreamCapture err(2);
    pool.start(worker);
    QTRY_COMPARE(record.events, (QStringList { "one", "50", "two", "three", "finished" }));
    // The failure is still written to standard error though no error slot is connected.
    QVERIFY(!err.text().isEmpty());
}

// The job captures alive, so the job is the last owner of the int and dies only with the worker.
void TestWorker::emissionsArriveAfterThePoolDeletedTheWorker()
{
    QThreadPool pool;
    Record record;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    auto *worker = new Worker([alive](const ConsoleCallback &console, const ProgressCallback &progress) {
        for (int i = 0; i < 100; ++i) {
            console(QString::number(i));
            progress(i);
        }
    });
    alive.reset(); // the job now holds the only reference: it dies with the worker
    record.attach(worker);
    QVERIFY(worker->autoDelete());
    pool.start(worker);
    QVERIFY(pool.waitForDone(5000));
    QVERIFY(watch.expired()); // the pool deleted the worker before anything was delivered
    // Nothing has been delivered yet because this thread's event loop has not run since the start.
    QVERIFY(record.events.isEmpty());
    // 100 console lines plus 100 progress values, plus result and finished, make 202; they
    // alternate, so index 2i+1 is progress i and index 199 is progress 99.
    QTRY_COMPARE(record.events.size(), 202);
    QCOMPARE(record.events.first(), QStringLiteral("console 0"));
    QCOMPARE(record.events.at(199), QStringLiteral("progress 99"));
    QCOMPARE(record.events.mid(200), (QStringList { "result", "finished" }));
}

void TestWorker::positionalArgumentsComeFirst()
{
    QThreadPool pool;
    Record record;
    auto job = [](const QString &name, int count, const ConsoleCallback &console, const ProgressCallback &) {
        console(name.repeated(count));
    };
    // The arguments after the job go to it ahead of the two callbacks: "ab" repeated 3 times gives
    // "ababab".
    auto *worker = new Worker(job, QStringLiteral("ab"), 3);
    record.attach(worker);
    pool.start(worker);
    QTRY_COMPARE(record.events, (QStringList { "console ababab", "result", "finished" }));
    // A job returning void still emits result, with an invalid QVariant.
    QVERIFY(!record.value.isValid()); // a job returning nothing gives an empty value
}

void TestWorker::aLaunchRunsEachWorkerOnce_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("pools");
    // None, a lone root, a full tree, one short of full, one past it, many; on one pool and
    // dealt out to three.
    for (int pools : { 1, 3 })
        for (int count : { 0, 1, 7, 6, 8, 300 })
            QTest::addRow("%d on %d", count, pools) << count << pools;
}

// Each pool gets enough threads for its share: 300 over 3 pools gives 101 each; max keeps 0
// workers at one thread.
void TestWorker::aLaunchRunsEachWorkerOnce()
{
    QFETCH(int, count);
    QFETCH(int, pools);
    std::vector<std::unique_ptr<QThreadPool>> owned;
    std::vector<QThreadPool *> given;
    for (int k = 0; k < pools; ++k) {
        owned.push_back(std::make_unique<QThreadPool>());
        owned.back()->setMaxThreadCount(std::max(1, count / pools + 1));
        given.push_back(owned.back().get());
    }
    Record record;
    // One counter per worker; each job increments only its own index, and all jobs share ownership
    // of the vector.
    auto runs = std::make_shared<std::vector<std::atomic_int>>(std::size_t(count));
    std::weak_ptr<std::vector<std::atomic_int>> watch = runs;
    PoolLaunch launch(given);
    for (int k = 0; k < count; ++k) {
        auto *worker =
            new Worker([runs, k](const ConsoleCallback &, const ProgressCallback &) { ++(*runs)[k]; });
        record.attach(worker);
        worker->startIn(launch);
    }
    const std::vector<std::atomic_int> &seen = *runs;
    launch.start();
    // Counting finished events waits for every worker, then waitForDone waits for the pools
    // themselves.
    QTRY_COMPARE(record.events.count(QStringLiteral("finished")), count);
    for (const auto &pool : owned)
        QVERIFY(pool->waitForDone(5000));
    // Each counter equal to 1 means no worker was skipped and none ran twice.
    for (int k = 0; k < count; ++k)
        QCOMPARE(seen[k].load(), 1);
    // Once this reference is dropped, only the jobs own the vector, so watch expires only after
    // every worker has been deleted.
    runs.reset();
    QTRY_VERIFY(watch.expired()); // every worker deleted, as the pool deletes its own
}

// No GUI application is needed: the core event loop that QTRY_ macros spin is enough for queued
// delivery.
QTEST_GUILESS_MAIN(TestWorker)
#include "test_worker.moc"
