/*
 * Holds back the toolkit's messages while the application object is created, so that a fatal one
 * can end the program with a readable reason. WatchPlatformStart has to run before that creation
 * and PlatformStarted after it, which restores the earlier handler and prints what was held.
 */
#include "application.h"

#include "errorreport.h"
#include "startbox.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "icon.xpm"

namespace {

QStringList startMessages;  // what the toolkit said while starting
QtMessageHandler previousHandler = nullptr;

bool noDisplay()
{
    if (!DisplayFromEnvironment())
        return false;
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return false;
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void duringStart(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    startMessages << qFormatLogMessage(type, context, message);
    if (type != QtFatalMsg)
        return;
    // A display that is named but cannot be reached makes noDisplay() false, so the held messages
    // are searched as well.
    const bool unreachable = noDisplay() || startMessages.join('\n').contains("could not connect to display");
    if (unreachable) {
        std::fputs("qm-tav-r8-sample: no display to show the window on: set DISPLAY to a running "
                   "X display, or QT_QPA_PLATFORM=offscreen for a headless try.\n",
                   stderr);
    } else {
        for (const QString& line : startMessages)
            std::fprintf(stderr, "%s\n", qPrintable(line));
    }
    std::fflush(stderr);
    if (!unreachable)
        ShowStartFailureWithoutToolkit(startMessages.join('\n').toStdString());
    // Returning from a fatal message would let Qt abort. _Exit runs no destructors or exit
    // handlers, which suits a half-built application object.
    std::_Exit(1);
}

}  // namespace

void WatchPlatformStart()
{
    previousHandler = qInstallMessageHandler(duringStart);
}

void PlatformStarted()
{
    qInstallMessageHandler(previousHandler);
    for (const QString& line : std::exchange(startMessages, {}))
        std::fprintf(stderr, "%s\n", qPrintable(line));
}

void InitApplication()
{
    QApplication::setApplicationName(QString::fromUtf8(ApplicationTitle));
    QApplication::setWindowIcon(QIcon(QPixmap(icon_xpm)));
}
