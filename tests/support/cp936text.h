#pragma once

#include "cp936.h"

#include <QByteArray>
#include <QString>

#include <string_view>

// GBK (code page 936) bytes as text, through the code page helper alone: for
// the tests of the parts without the window, which has its own fromGbk.
inline QString fromCp936(std::string_view bytes)
{
    return QString::fromStdString(cp936::toUtf8(bytes));
}
inline QString fromCp936(const QByteArray& bytes)
{
    return fromCp936(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}
