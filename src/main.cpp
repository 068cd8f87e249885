#include "app/appdir.h"
#include "app/mallocarenas.h"
#include "app/messagehandler.h"
#include "app/mysingleapp.h"
#include "app/quitsignal.h"
#include "app/screenadapt.h"
#include "app/settingmanage.h"
#include "app/startbanner.h"
#include "hid/hidupgradejob.h"
#include "net/partialdownload.h"
#include "package/myzip.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDebug>

#include <memory>

namespace {
constexpr int kExitAlreadyRunning = -1;
}

int main(int argc, char *argv[])
{
    app_limit_malloc_arenas();
    set_screen_auto_adapt();
    QApplication app(argc, argv);

    if (MySingleApp::get_instance()->isAppAlreadyRunning()) {
        QCoreApplication::quit();
        return kExitAlreadyRunning;
    }
    MySingleApp::get_instance()->Start();
    // From here on Ctrl-C and SIGTERM close the window as its close button
    // does, and no card waits for an answer on the way out. Until the window
    // exists a signal only waits in the watcher's socket.
    MainWindow *window = nullptr;
    auto quitOnSignal = std::make_unique<QuitSignalWatcher>([&window] {
        if (window)
            window->close_without_asking();
        QCoreApplication::quit();
    });
    qInstallMessageHandler(myMessageHandler);

    qDebug() << "\r\n" << start_banner() << "app build  time is " << __DATE__ << __TIME__ << "\r\n";
    // A package swap that a crash cut short is made whole again before any
    // card looks at the package.
    MyZip::recover_unfinished_at_start(app_dir_path() + QStringLiteral("/Upgrade"));
    // Downloads that a killed run left half written.
    sweep_partial_downloads(app_dir_path() + QStringLiteral("/Upgrade"));

    int result = 0;
    {
        MainWindow w;
        window = &w;
        w.show();
        result = app.exec();
        // A further signal while the device flow winds down ends the process
        // at once.
        quitOnSignal.reset();
        window = nullptr;
    }
    // Deletes deferred after the event loop had ended (objects the cards
    // released on their way out) would otherwise never run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A 2.4 GHz upgrade whose card has gone ends on its own; wait for it.
    hid_upgrade_job_release();
    // Write a changed setting (the language) back into the encoded file and
    // take the plain working copy away; end the heartbeat before the
    // application object goes, so no thread runs through the process exit.
    SettingManage::destroy_instance();
    MySingleApp::get_instance()->Stop();
    return result;
}
