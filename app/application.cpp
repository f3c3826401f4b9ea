#include "application.h"

#include "errorreport.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "icon.xpm"

void InitApplication()
{
    QApplication::setApplicationName(QString::fromUtf8(ApplicationTitle));
    QApplication::setWindowIcon(QIcon(QPixmap(icon_xpm)));
}
