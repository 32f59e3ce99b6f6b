#include "mydialog.h"

MyDialog::MyDialog() : QDialog(nullptr)
{
    ui.setupUi(this);
}
