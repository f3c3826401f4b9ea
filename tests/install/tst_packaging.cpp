// The desktop entry and the installed icon say what the program itself
// says: its title and its window icon.

#include "application.h"

#include <QFile>
#include <QImage>
#include <QTest>

#include "icon.xpm"

namespace {

// Gives the text after the key and '=' on the first line that starts so, in whatever group it
// stands. A missing file or key comes back as a text in parentheses, so the comparison fails and
// shows why.
QString entryValue(const QString& key)
{
    QFile file(QStringLiteral(PACKAGING_DIR "/qm-tav-r8-sample.desktop"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return "(no desktop entry)";
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // The '=' belongs to the match: "Name" does not take a line "Name[de]=X", and from
        // "Name=X" mid(5) leaves "X".
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    }
    return "(no " + key + ")";
}

}  // namespace

class TestPackaging : public QObject {
    Q_OBJECT
private slots:
    void desktopEntryNamesTheProgram_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("name-is-the-application-title") << "Name" << QString::fromUtf8(ApplicationTitle);
        QTest::newRow("starts-the-installed-program") << "Exec" << "qm-tav-r8-sample";
        QTest::newRow("icon-as-installed") << "Icon" << "qm-tav-r8-sample";
        QTest::newRow("window-program-not-terminal") << "Terminal" << "false";
    }

    void desktopEntryNamesTheProgram()
    {
        QFETCH(QString, key);
        QTEST(entryValue(key), "value");
    }

    void installedIconIsTheWindowIcon()
    {
        const QImage installed(QStringLiteral(PACKAGING_DIR "/qm-tav-r8-sample.png"));
        const QImage window(icon_xpm);
        // An image that did not load has size 0x0 and stops the test here; equal sizes also keep
        // the loops within both images.
        QCOMPARE(installed.size(), window.size());
        // Premultiplied, fully transparent pixels are equal whatever colour they carry: 00ffffff
        // and 00000000 both become 0.
        for (int y = 0; y < window.height(); ++y)
            for (int x = 0; x < window.width(); ++x)
                if (qPremultiply(installed.pixel(x, y)) != qPremultiply(window.pixel(x, y)))
                    QFAIL(qPrintable(QString("pixel %1,%2: %3 installed, %4 in the window icon")
                                         .arg(x).arg(y)
                                         .arg(installed.pixel(x, y), 8, 16, QChar('0'))
                                         .arg(window.pixel(x, y), 8, 16, QChar('0'))));
    }
};

QTEST_APPLESS_MAIN(TestPackaging)
#include "tst_packaging.moc"
