/*
 * Converts between GBK and QString, with UTF-8 in between.
 */
#include "gbk.h"

#include "cp936.h"

QString fromGbk(std::string_view bytes)
{
    return QString::fromStdString(cp936::toUtf8(bytes));
}

std::string toGbk(const QString& text)
{
    return cp936::fromUtf8(text.toStdString());
}
