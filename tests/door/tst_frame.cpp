/*
 * Compares the 36-byte datagram from BuildOpenDoorFrame with one spelled out by hand, and pins the
 * arithmetic of the two hex helpers, HexPairToByte and HexDigitValue. The helpers run over data
 * tables that also cover characters outside 0-9 and a-f, where the results wrap within a byte and
 * no error is raised.
 */
#include "frame.h"

#include <QTest>

class TestFrame : public QObject {
    Q_OBJECT
private slots:
    void frameIsTheDocumentedDatagram()
    {
        OpenDoorFrame expected{};
        for (int i = 0; i < 16; ++i) expected[i] = 0x55;
        for (int i = 16; i < 26; ++i) expected[i] = 0xFF;
        const std::uint8_t tail[] = {0x04, 0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0x01, 0x2C, 0x41};
        for (int i = 0; i < 10; ++i) expected[26 + i] = tail[i];

        // The buffers start with different contents, so a byte that BuildOpenDoorFrame left
        // unwritten would differ from expected in at least one of them.
        OpenDoorFrame first, second;
        first.fill(0xEE);
        second.fill(0x11);
        BuildOpenDoorFrame(first);
        BuildOpenDoorFrame(second);
        QCOMPARE(first, expected);
        QCOMPARE(second, first);
    }

    void hexPair_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("byte");
        QTest::newRow("2c") << QByteArray("2c") << 0x2C;
        QTest::newRow("41") << QByteArray("41") << 0x41;
        QTest::newRow("ff") << QByteArray("ff") << 0xFF;
        QTest::newRow("10") << QByteArray("10") << 0x10;
        QTest::newRow("00") << QByteArray("00") << 0x00;
        // By the digit rule below, A gives 234 and B gives 235; 234 * 16 + 235 = 3979 = 0xF8B, and
        // the low byte 0x8B stays.
        QTest::newRow("upper-case-not-hex") << QByteArray("AB") << 0x8B;
        QTest::newRow("only-two-characters-count") << QByteArray("559") << 0x55;
    }
    void hexPair()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, byte);
        QCOMPARE(int(HexPairToByte(std::string_view(text.constData(), text.size()))), byte);
    }

    void hexDigit_data()
    {
        QTest::addColumn<char>("ch");
        QTest::addColumn<int>("value");
        QTest::newRow("0") << '0' << 0;
        QTest::newRow("9") << '9' << 9;
        QTest::newRow("a") << 'a' << 10;
        QTest::newRow("f") << 'f' << 15;
        // 0x41 - 0x61 + 10 = -22, which is 234 in an unsigned byte.
        QTest::newRow("upper-A") << 'A' << 234;
        QTest::newRow("upper-F") << 'F' << 239;
        QTest::newRow("g-wraps-on") << 'g' << 16;
        QTest::newRow("byte-0xFF") << char(0xFF) << ((0xFF - 0x61 + 10) & 0xFF);
    }
    void hexDigit()
    {
        QFETCH(char, ch);
        QFETCH(int, value);
        QCOMPARE(int(HexDigitValue(ch)), value);
    }
};

QTEST_APPLESS_MAIN(TestFrame)
#include "tst_frame.moc"
