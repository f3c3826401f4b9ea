#pragma once

#include <QObject>

// A control of the window by its object name; a missing one ends the test.
template <typename T>
T* child(QObject& form, const char* name)
{
    T* w = form.findChild<T*>(name);
    if (!w)
        qFatal("no control %s", name);
    return w;
}
