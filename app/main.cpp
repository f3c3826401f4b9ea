/*
 * Starts the toolkit under watch, then runs the window; an exception from building or showing it
 * gives exit code 1.
 */
#include "application.h"
#include "errorreport.h"
#include "tform1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    WatchPlatformStart();
    QApplication app(argc, argv);
    PlatformStarted();
    InitApplication();
    try {
        TForm1 form;
        form.show();
        return app.exec();
    } catch (...) {
        ShowStartupFailure(std::current_exception());
        return 1;
    }
}
