/*
 * Feeds port texts to ResolvePort and 32-bit limits to StrToInt. Each row of port_data() names a
 * text and the port in host byte order, or -1 where port() must see an EConvertError; ResolvePort
 * itself answers in network order, so its result is converted back before it is compared.
 */
#include "inttext.h"
#include "udpsocket.h"

#include <QTest>


class TestIntText : public QObject {
    Q_OBJECT
private slots:
    void port_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("port");  // -1: rejected
        QTest::newRow("plain") << QByteArray("65534") << 65534;
        QTest::newRow("wraps-65536") << QByteArray("65536") << 0;
        // Only the low 16 bits of the number become the port: 70000 - 65536 = 4464.
        QTest::newRow("wraps-70000") << QByteArray("70000") << 4464;
        QTest::newRow("minus-one") << QByteArray("-1") << 65535;
        QTest::newRow("hex-dollar") << QByteArray("$FFFE") << 65534;
        QTest::newRow("hex-0x-lower") << QByteArray("0xfffe") << 65534;
        QTest::newRow("hex-0X") << QByteArray("0XFFFE") << 65534;
        QTest::newRow("hex-x") << QByteArray("x1f") << 31;
        QTest::newRow("hex-X") << QByteArray("X1F") << 31;
        QTest::newRow("plus-sign") << QByteArray("+7") << 7;
        QTest::newRow("negative-hex") << QByteArray("-$1") << 65535;
        QTest::newRow("leading-blanks") << QByteArray("  12") << 12;
        QTest::newRow("empty-is-zero") << QByteArray("") << 0;
        // The value is 0x80000000, whose low 16 bits are zero; it is the smallest number accepted.
        QTest::newRow("int-min") << QByteArray("-2147483648") << 0;
        QTest::newRow("int-max") << QByteArray("2147483647") << 65535;
        // Hex text may fill all 32 bits, so this is -1 and gives port 65535, while decimal text
        // stops at 2147483647.
        QTest::newRow("hex-all-ones") << QByteArray("$FFFFFFFF") << 65535;
        QTest::newRow("service-name") << QByteArray("echo") << 7;
        QTest::newRow("trailing-blank-rejected") << QByteArray("12 ") << -1;
        QTest::newRow("letters-rejected") << QByteArray("abc") << -1;
        QTest::newRow("above-int-max-rejected") << QByteArray("2147483648") << -1;
        QTest::newRow("below-int-min-rejected") << QByteArray("-2147483649") << -1;
        QTest::newRow("hex-above-32-bits-rejected") << QByteArray("$100000000") << -1;
        QTest::newRow("sign-alone-rejected") << QByteArray("-") << -1;
        QTest::newRow("prefix-alone-rejected") << QByteArray("0x") << -1;
        QTest::newRow("dollar-alone-rejected") << QByteArray("$") << -1;
        QTest::newRow("blank-after-sign-rejected") << QByteArray("- 1") << -1;
        QTest::newRow("two-signs-rejected") << QByteArray("+-1") << -1;
        QTest::newRow("tab-not-a-blank") << QByteArray("\t12") << -1;
        // The literal is split because \0 followed by 3 would be read as one octal escape; the
        // length 4 keeps what follows the zero byte.
        QTest::newRow("nul-inside-rejected") << QByteArray("12\0" "3", 4) << -1;
    }
    void port()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, port);
        // Built with an explicit length so that a zero byte inside the text reaches ResolvePort.
        const std::string s(text.constData(), static_cast<std::size_t>(text.size()));
        if (port >= 0) {
            QCOMPARE(net::fromNetworkPort(ResolvePort(s)), port);
            return;
        }
        try {
            ResolvePort(s);
            QFAIL("no EConvertError");
        } catch (const EConvertError& e) {
            // The message quotes the text exactly as it was given, blanks and signs included.
            QCOMPARE(e.message(), "'" + s + "' is not a valid integer value");
            QCOMPARE(e.className(), "EConvertError");
        }
    }

    void strToIntValues()
    {
        QCOMPARE(StrToInt("-2147483648"), std::int32_t(INT32_MIN));
        // Eight hex digits are taken as the bit pattern of a signed 32-bit number, so all ones is
        // -1.
        QCOMPARE(StrToInt("$FFFFFFFF"), std::int32_t(-1));
        QCOMPARE(StrToInt("$80000000"), std::int32_t(INT32_MIN));
        QCOMPARE(StrToInt("-0x10"), std::int32_t(-16));
    }
};

QTEST_APPLESS_MAIN(TestIntText)
#include "tst_inttext.moc"
