/*
 * Chains the tab order pairwise and turns Return or Enter on a focused push button of one window
 * into a click.
 */
#include "keyboard.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

void setKeyboardOrder(const QList<QWidget *> &order)
{
    // Each pair is linked in turn, so a list of fewer than two widgets changes nothing.
    for (int k = 1; k < order.size(); ++k)
        QWidget::setTabOrder(order[k - 1], order[k]);
}

ReturnPressesButtons::ReturnPressesButtons(QWidget *window) : QObject(window), window_(window) {}

bool ReturnPressesButtons::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    auto *button = qobject_cast<QPushButton *>(watched);
    const auto *key = static_cast<QKeyEvent *>(event);
    // Auto-repeat is skipped so a held key clicks only once, and buttons of other windows keep
    // their own handling.
    if (!button || button->window() != window_ || key->isAutoRepeat() ||
        (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter))
        return QObject::eventFilter(watched, event);
    button->click();
    return true;
}
