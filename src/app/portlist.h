#pragma once

#include "serial/portScanner.h"

#include <QList>
#include <QObject>
#include <QString>

class QComboBox;

// The port list: the names Refresh found, each with a tooltip that tells which device it is, the
// likeliest radio chosen; a name the scan cannot find (a by-id path, a network port) is typed
// in. While nobody types in it, its field shows a long name cut in the middle, since the end of
// a long name is what tells ports apart; the text stays whole.
//
// GUI thread only.
class PortList : public QObject {
    Q_OBJECT
public:
    // Attached to `list`, which owns it.
    explicit PortList(QComboBox *list);

    // What Connect opens: the name the field shows, listed or typed.
    QString currentName() const;
    // The list replaced by `ports`, in their order. `inUse` (the port open or under update, or
    // empty) stays the current entry, so that a new list never seems to say that another port is
    // in use than the one that is.
    void show(const QList<PortDescription> &ports, const QString &inUse);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void keepVisible(const QString &inUse);
    void showCurrentTooltip();
    bool paintName();

    QComboBox *list_;
};
