#include "mydialog.h"

#include "ui_dialog.h"

MyDialog::MyDialog() : QDialog(nullptr), ui(std::make_unique<Ui_Dialog>())
{
    ui->setupUi(this);
}

MyDialog::~MyDialog() = default;
