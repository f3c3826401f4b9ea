#include "gbk.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace {

// Whether the text ends in the first byte of a two-byte character with no
// second byte after it.
bool endsInLoneLeadByte(std::string_view bytes)
{
    bool lone = false;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const bool twoBytes = lead >= 0x81 && lead <= 0xFE;
        lone = twoBytes && i + 1 == bytes.size();
        i += twoBytes ? 2 : 1;
    }
    return lone;
}

}  // namespace

QString fromGbk(std::string_view bytes)
{
    QStringDecoder decoder("GBK");
    QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // The decoder keeps a cut-off character back for more input that never
    // comes; show it as a replacement rather than lose it.
    if (endsInLoneLeadByte(bytes))
        text += QChar::ReplacementCharacter;
    return text;
}

std::string toGbk(const QString& text)
{
    QStringEncoder encoder("GBK");
    const QByteArray bytes = encoder.encode(text);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}
