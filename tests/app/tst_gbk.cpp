/*
 * Checks fromGbk and toGbk in both directions: a table of byte strings with their expected text,
 * then one mixed string sent there and back, and a character that GBK lacks.
 */
#include "gbk.h"

#include <QTest>

class TestGbk : public QObject {
    Q_OBJECT
private slots:
    void decode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii") << QByteArray("abc") << "abc";
        QTest::newRow("chinese") << QByteArray("\xD5\xC5\xC8\xFD") << QString::fromUtf8("张三");
        QTest::newRow("title") << QByteArray("\xD7\xDB\xBA\xCF") << QString::fromUtf8("综合");
        QTest::newRow("cut-off-character-kept-as-replacement")
            << QByteArray("ab\xD5") << QString("ab") + QChar(QChar::ReplacementCharacter);
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void decode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(fromGbk(std::string_view(bytes.constData(), std::size_t(bytes.size()))), text);
    }

    void roundTrip()
    {
        const QString text = QString::fromUtf8("综合门禁控制器qm-tav-r8范例-QUORBA");
        const std::string bytes = toGbk(text);
        // Nine Chinese characters of two bytes each and 16 ASCII characters of one byte give 18 +
        // 16 = 34.
        QCOMPARE(bytes.size(), std::size_t(34));
        QCOMPARE(fromGbk(bytes), text);
    }

    void characterOutsideGbkBecomesQuestionMark()
    {
        // The emoji is two UTF-16 units in the QString, yet must give one question mark, not two.
        QCOMPARE(toGbk(QString::fromUtf8("1😀2")), std::string("1?2"));
    }
};

QTEST_APPLESS_MAIN(TestGbk)
#include "tst_gbk.moc"
