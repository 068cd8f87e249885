#include "app/messagehandler.h"
#include "app/mysingleapp.h"
#include "app/screenadapt.h"
#include "app/settingmanage.h"
#include "app/startbanner.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDebug>

namespace {
constexpr int kExitAlreadyRunning = -1;
}

int main(int argc, char *argv[])
{
    set_screen_auto_adapt();
    QApplication app(argc, argv);

    if (MySingleApp::get_instance()->isAppAlreadyRunning()) {
        QCoreApplication::quit();
        return kExitAlreadyRunning;
    }
    MySingleApp::get_instance()->Start();
    qInstallMessageHandler(myMessageHandler);

    qDebug() << "\r\n" << start_banner() << "app build  time is " << __DATE__ << __TIME__ << "\r\n";

    int result = 0;
    {
        MainWindow w;
        w.show();
        result = app.exec();
    }
    // Write a changed setting (the language) back into the encoded file and
    // take the plain working copy away; end the heartbeat before the
    // application object goes, so no thread runs through the process exit.
    SettingManage::destroy_instance();
    MySingleApp::get_instance()->Stop();
    return result;
}
