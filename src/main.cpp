#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QLabel w(QStringLiteral("请连接设备"));
    w.show();
    return app.exec();
}
