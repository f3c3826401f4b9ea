#pragma once

#include <QString>

#include <string>
#include <string_view>

// Every text the program keeps is GBK bytes; widgets speak QString. These two
// are the only place the two meet.
QString fromGbk(std::string_view bytes);
std::string toGbk(const QString& text);
