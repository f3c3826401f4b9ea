#include "errorreport.h"

#include "application.h"
#include "exception.h"
#include "gbk.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>

std::string WithFullStop(const std::string& message)
{
    if (message.empty())
        return message;
    // Walk the GBK characters to learn whether the last one is a single byte.
    std::size_t last = 0;
    for (std::size_t i = 0; i < message.size();) {
        last = i;
        const auto lead = static_cast<unsigned char>(message[i]);
        i += (lead >= 0x81 && lead <= 0xFE && i + 1 < message.size()) ? 2 : 1;
    }
    const bool singleByte = last + 1 == message.size();
    if (singleByte && static_cast<unsigned char>(message[last]) <= '.')
        return message;
    return message + '.';
}

QString ErrorBoxText(const std::string& gbkMessage)
{
    const QString text = fromGbk(WithFullStop(gbkMessage));
    if (text.size() <= 2 * BoxTextEnds + 1)
        return text;
    // GBK has no characters outside the BMP, so no surrogate pair is cut.
    return text.left(BoxTextEnds) + QChar(0x2026) + text.right(BoxTextEnds);
}

namespace {

struct Described {
    std::string className;
    std::string message;  // GBK
};

Described describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return {e.className(), e.message()};
    } catch (const std::exception& e) {
        return {"std::exception", e.what()};
    } catch (...) {
        return {"unknown", "Unknown error"};
    }
}

void showBox(const QString& caption, const QString& text)
{
    // The window that was active gets the focus back where it was, with or
    // without a window manager to do it.
    const QPointer<QWidget> active = QApplication::activeWindow();
    const QPointer<QWidget> focus = QApplication::focusWidget();
    QMessageBox box(QMessageBox::Critical, caption, QString(), QMessageBox::Ok, active);
    // Messages carry what the user typed: never let them be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    if (active)
        active->activateWindow();
    if (focus)
        focus->setFocus();
}

}  // namespace

void ShowException(std::exception_ptr error)
{
    try {
        showBox(QString::fromUtf8(ApplicationTitle), ErrorBoxText(describe(error).message));
    } catch (...) {
        // A failure to show the box must not unwind into the event loop.
    }
}

void ShowStartupFailure(std::exception_ptr error)
{
    const Described d = describe(error);
    showBox(QStringLiteral("Application Error"),
            QStringLiteral("Exception %1: %2")
                .arg(QString::fromLatin1(d.className.c_str()), ErrorBoxText(d.message)));
}
