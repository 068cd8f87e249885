#pragma once
#include <QWidget>

class QLabel;

// Start-up window: tells the user to plug a unit in.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

private:
    QLabel *_waitLabel = nullptr;
};
