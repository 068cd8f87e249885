#include "ui/mainwindow.h"

#include <QLabel>
#include <QVBoxLayout>

MainWindow::MainWindow(QWidget *parent)
    : QWidget(parent)
    , _waitLabel(new QLabel(tr("请连接设备"), this))
{
    setObjectName(QStringLiteral("MainWindow"));
    _waitLabel->setObjectName(QStringLiteral("lb_Wait"));
    _waitLabel->setAlignment(Qt::AlignCenter);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_waitLabel);
}
