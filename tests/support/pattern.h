#pragma once

#include <QByteArray>

// `size` bytes of a b c ... z a b ...: a datagram or text whose length shows
// in it, and no zero byte.
inline QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}
