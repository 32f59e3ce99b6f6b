#pragma once

#include "ui_dialog.h"

#include <QDialog>

// The About dialog: title, version and the product's mark.
class MyDialog : public QDialog {
    Q_OBJECT
public:
    MyDialog();

    Ui_Dialog ui;
};
