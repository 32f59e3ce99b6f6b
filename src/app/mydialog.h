#pragma once

#include <QDialog>

#include <memory>

class Ui_Dialog;

// The About dialog: title, version and the product's mark.
class MyDialog : public QDialog {
    Q_OBJECT
public:
    MyDialog();
    ~MyDialog() override;

private:
    std::unique_ptr<Ui_Dialog> ui;
};
