/*
 * Feeds byte strings straight to ReportText, with no socket or window involved. Each table row
 * pairs a datagram with the text expected from it, or with an empty optional when the report is to
 * be ignored, and the test function runs once per row.
 */
#include "pattern.h"
#include "reporttext.h"

#include <QTest>

#include <optional>
#include <string>

Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

// The explicit size keeps zero bytes: bytes("ab\0cd", 5) holds all five, while a string made from
// the literal alone would end at "ab".
std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

}  // namespace

class TestReportText : public QObject {
    Q_OBJECT
private slots:
    void textOfADatagram_data()
    {
        QTest::addColumn<std::string>("datagram");
        QTest::addColumn<std::optional<std::string>>("text");

        // shown("") holds an empty text, which is a different result from ignored, which holds
        // none.
        const auto shown = [](std::string text) { return std::optional<std::string>(std::move(text)); };
        const std::optional<std::string> ignored;
        const auto letters = [](int size) { return pattern(size).toStdString(); };

        QTest::newRow("ascii") << std::string("abc") << shown("abc");
        QTest::newRow("empty") << std::string() << shown("");
        QTest::newRow("zero-led") << bytes("\0abc", 4) << shown("");
        QTest::newRow("third-byte-zero") << bytes("ab\0cd", 5) << shown("ab");
        // The literal is split because a hex escape would otherwise take a, b and c as further
        // digits.
        QTest::newRow("c8-led") << std::string("\xC8" "abc") << ignored;
        QTest::newRow("c8-alone") << std::string("\xC8") << ignored;
        QTest::newRow("c8-led-then-zero") << bytes("\xC8\0", 2) << ignored;
        QTest::newRow("gbk-lead-byte-c8") << std::string("\xC8\xCB\xD4\xB1") << ignored;
        QTest::newRow("c8-second-byte-shown") << std::string("a\xC8") << shown("a\xC8");
        QTest::newRow("gbk-text-as-bytes") << std::string("\xC3\xC5\xBD\xFB") << shown("\xC3\xC5\xBD\xFB");
        QTest::newRow("1024-bytes-whole") << letters(1024) << shown(letters(1024));
        QTest::newRow("1025-bytes-first-1024") << letters(1025) << shown(letters(1024));
        QTest::newRow("1500-bytes-first-1024") << letters(1500) << shown(letters(1024));
        QTest::newRow("8192-bytes-first-1024") << letters(8192) << shown(letters(1024));
        // The zero is at index 1024, just past the cut; in the next row it is at 1023, the last
        // index inside it.
        QTest::newRow("zero-after-1024-not-reached") << letters(1024) + '\0' + "tail"
                                                     << shown(letters(1024));
        QTest::newRow("zero-at-1023") << letters(1023) + '\0' + "x" << shown(letters(1023));
    }

    void textOfADatagram()
    {
        QFETCH(std::string, datagram);
        QFETCH(std::optional<std::string>, text);
        const auto* data = reinterpret_cast<const std::uint8_t*>(datagram.data());
        const auto result = ReportText({data, datagram.size()});
        // A mismatch returns here, so *result below is read only when it holds a text.
        QCOMPARE(result.has_value(), text.has_value());
        if (text)
            QCOMPARE(QByteArray::fromStdString(*result), QByteArray::fromStdString(*text));
    }
};

QTEST_APPLESS_MAIN(TestReportText)
#include "tst_reporttext.moc"
