#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QLineEdit;
class QWidget;

// The firmware file's field: typed in, chosen through Select file's dialog, or filled by a file
// dropped from a file manager anywhere it is taken (the window, and fields that take text drops of
// their own pass a file on to this rule). Locked while an update runs: the file is the update's
// from Update to its end, and its name stays beside the outcome.
//
// GUI thread only.
class FileField : public QObject {
    Q_OBJECT
public:
    // Attached to `field`, which owns it; `window` is what the file dialog is modal over.
    FileField(QLineEdit *field, QWidget *window);

    QString text() const;
    // Qt's own open-file dialog (Select file): the full path chosen, which then replaces the
    // field's text, or empty when the dialog was cancelled, and the field keeps its text.
    QString choose();
    // A file dropped on each of `targets` fills the field.
    void takeDropsOn(const QList<QObject *> &targets);
    // Locked, the field is greyed and a drop is refused.
    void setLocked(bool locked);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool takeDrop(QEvent *event);

    QLineEdit *field_;
    QWidget *window_;
    bool locked_ = false;
};
