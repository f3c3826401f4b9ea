#include "errorreport.h"
#include "tform1.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "icon.xpm"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(ApplicationTitle));
    QApplication::setWindowIcon(QIcon(QPixmap(icon_xpm)));
    try {
        TForm1 form;
        form.show();
        return app.exec();
    } catch (...) {
        ShowStartupFailure(std::current_exception());
        return 1;
    }
}
