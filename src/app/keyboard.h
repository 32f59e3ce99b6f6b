#pragma once

#include <QList>
#include <QObject>

class QWidget;

// Tab goes from each widget of `order` to the next.
void setKeyboardOrder(const QList<QWidget *> &order);

// Return and Enter press a focused button of `window` as Space does; Qt's widgets leave that to
// dialogs. Installed on each button it is to act for. GUI thread only.
class ReturnPressesButtons : public QObject {
    Q_OBJECT
public:
    explicit ReturnPressesButtons(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *window_;
};
