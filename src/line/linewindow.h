#pragma once

#include "platform/mailbox.h"
#include "records/recordsink.h"
#include "serial/portScanner.h"
#include "update/firmwareimage.h"
#include "update/radiowatch.h"
#include "update/updatemode.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QTreeWidget;
class QVBoxLayout;
class RadioRow;
class RecordWriter;
class UpdateSession;

// orvik-line's window: a production line for the people at the bench. It names the one image it
// flashes (read once; chosen before Start and never changed while the line runs), flashes every
// radio that is plugged in once Start is pressed, as orvik-flash --station does, and shows one
// row a radio until the radio is unplugged; then the row is greyed, and after a while it goes to
// the history below. Stop lets the running updates reach their next stop point; closing the
// window during an update asks first. A tally counts the radios verified, failed and running;
// every radio's record goes where --record says, as the station writes it. GUI thread only.
class LineWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Options {
        QString firmware; // as given; empty: chosen in the window
        QStringList match;
        int attempts = 1;
        // --record as given, and what it opened; null for no records.
        QString recordName;
        std::unique_ptr<RecordSink> record;
        // How long an unplugged radio's row stays, greyed, before it goes to the history.
        std::chrono::milliseconds forgetAfter { 15000 };
        std::chrono::milliseconds interval { 500 }; // how often the ports are looked at
        PauseFunction pause;                        // default: the update's own waits
    };

    explicit LineWindow(Options options);
    // Stops the running updates at their next stop point and waits for them.
    ~LineWindow() override;

    // The image the line flashes; null before a file was read.
    const ImageReading *image() const { return image_.get(); }
    bool lineRunning() const { return watch_->taking(); }
    int runningUpdates() const;
    QList<RadioRow *> rows() const;
    QTreeWidget *history() const { return history_; }
    QString tallyText() const;
    QString statusText() const;
    QString recordsText() const;

public Q_SLOTS:
    void start();
    void stop();
    void chooseFirmware();
    // Reads `path` as the line's image, off the GUI thread; imageRead() follows.
    void readFirmware(const QString &path);
    // The program is asked to end (a signal): the running updates are stopped without asking,
    // and readyToQuit follows once they have ended and the records are written.
    void endProgram(int exitCode);

Q_SIGNALS:
    // The file named last was read (or refused), and the window shows it.
    void imageRead();
    // A radio's update has ended and its row says how.
    void radioEnded(RadioRow *row);
    void readyToQuit(int exitCode);

protected:
    // While updates run, asks first; a confirmed close stops them and closes once they have
    // ended and their records are written.
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Radio;
    enum class AfterUpdates { Nothing, Close, Quit };

    void buildTitleArea(QVBoxLayout *layout);
    void buildControls(QVBoxLayout *layout);
    void buildRadios(QVBoxLayout *layout);
    void describeForAssistiveTechnology();
    void showImage(std::shared_ptr<const ImageReading> reading);
    void appeared(UpdateSession *session, const PortDescription &port);
    void leftAlone(const PortDescription &port, const RadioShortage &shortage);
    void vanished(const QString &port);
    void sessionEnded(UpdateSession *session);
    void cue(RadioRow *row);
    void forget(RadioRow *row);
    void addRow(RadioRow *row);
    void recordFailed(const QString &port, const QString &error);
    void setButtons();
    void showStatus(const QString &text);
    void showTally();
    void showRecords(const QString &note = {}, bool failure = false);
    QString stopQuestion() const;
    bool confirmStop();
    void afterUpdatesEnd();
    void finishRecords();
    void sayHeldBack();

    Options options_;
    std::shared_ptr<const ImageReading> image_;
    QString firmware_; // the file's name as given or chosen, for the records
    std::unique_ptr<RadioWatch> watch_;
    std::unique_ptr<RecordWriter> writer_; // null for no records
    // Each radio whose update runs: its session and its row.
    std::map<UpdateSession *, RadioRow *> sessions_;

    QLabel *firmwareLabel_ = nullptr;
    QLabel *announcement_ = nullptr;
    QPushButton *chooseButton_ = nullptr;
    QPushButton *startButton_ = nullptr;
    QPushButton *stopButton_ = nullptr;
    QLabel *tally_ = nullptr;
    QCheckBox *bell_ = nullptr;
    QCheckBox *flash_ = nullptr;
    QLabel *records_ = nullptr;
    QLabel *status_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QWidget *rowsBox_ = nullptr;
    QVBoxLayout *rowsLayout_ = nullptr;
    QLabel *noRadio_ = nullptr;
    QTreeWidget *history_ = nullptr;
    QPointer<QMessageBox> question_;

    int verified_ = 0;
    int failed_ = 0;
    int stopped_ = 0;
    bool reading_ = false;
    bool recordBroken_ = false;
    bool recordsFinishing_ = false;
    AfterUpdates after_ = AfterUpdates::Nothing;
    int exitCode_ = 0;
    // The file is read off the GUI thread; its reading comes back through the mailbox.
    Mailbox mailbox_;
    std::thread reader_;
};
