#include "mydialog.h"

#include "fontscale.h"
#include "ui_dialog.h"

MyDialog::MyDialog() : QDialog(nullptr), ui(std::make_unique<Ui_Dialog>())
{
    ui->setupUi(this);
    const QList<QWidget *> form = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    scaleForm(this, form, captionScale(form));
    // It has no buttons: a screen reader's user is told how it closes.
    setAccessibleDescription(QStringLiteral("Press Escape to close this window"));
    ui->label_3->setAccessibleName(QStringLiteral("Orvik logo"));
}

MyDialog::~MyDialog() = default;
