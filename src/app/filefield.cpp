/*
 * Binds a line edit to the firmware path. choose fills it from Qt's non-native dialog, and an
 * event filter on each drop target catches drag enter, move and drop events that carry a local
 * file. Accepting enter and move with a copy action is what lets the drag reach its drop, and only
 * the drop writes the path. A drag with no local file falls through to the target's own handling.
 */
#include "filefield.h"

#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

namespace {

// The local file a drag brings, or nothing: addresses of other kinds are not ours to fetch.
QString droppedFile(const QMimeData *data)
{
    if (!data || !data->hasUrls() || data->urls().isEmpty())
        return {};
    // Only the first URL counts: dropping several files takes the first and ignores the rest.
    const QUrl url = data->urls().first();
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

} // namespace

FileField::FileField(QLineEdit *field, QWidget *window) : QObject(field), field_(field), window_(window)
{
    field_->setAccessibleName(QStringLiteral("Firmware file"));
    field_->setAccessibleDescription(QStringLiteral("The path of the firmware image to write"));
}

QString FileField::text() const
{
    return field_->text();
}

QString FileField::choose()
{
    QString name = QFileDialog::getOpenFileName(window_, QStringLiteral("QFileDialog.getOpenFileName()"),
                                                QString(), QStringLiteral("All Files (*);;Bin Files (*.bin)"),
                                                nullptr, QFileDialog::DontUseNativeDialog);
    // A cancelled dialog returns empty, and the field keeps its text.
    if (!name.isEmpty())
        field_->setText(name);
    return name;
}

void FileField::takeDropsOn(const QList<QObject *> &targets)
{
    for (QObject *target : targets)
        target->installEventFilter(this);
}

void FileField::setLocked(bool locked)
{
    locked_ = locked;
    field_->setEnabled(!locked);
}

bool FileField::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        if (takeDrop(event))
            return true;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

bool FileField::takeDrop(QEvent *event)
{
    auto *drop = static_cast<QDropEvent *>(event); // a drag's enter and move events are drop events
    const QString file = droppedFile(drop->mimeData());
    if (file.isEmpty())
        return false;
    // When locked, the drop is refused but still consumed, so the target's own drop handling
    // cannot take the file either.
    if (locked_) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (event->type() == QEvent::Drop)
        field_->setText(file);
    return true;
}
