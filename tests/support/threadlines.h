#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>

#include <string>

// Lines <prefix><thread>-<n> of a log with CR LF line ends, as library
// threads numbered 0..threads-1 pushed them: every thread's lines whole, each
// once, in order and without gaps. Returns how many there were, or -1 with
// the fault in *error.
inline int threadLines(const std::string& log, const QString& prefix, int threads, QString* error)
{
    const QRegularExpression shape(QStringLiteral("^%1(\\d+)-(\\d+)$").arg(prefix));
    QList<int> next(threads, 0);
    int count = 0;
    for (const QString& line : QString::fromStdString(log).split(QStringLiteral("\r\n"))) {
        if (!line.startsWith(prefix))
            continue;
        const auto m = shape.match(line);
        const int t = m.hasMatch() ? m.captured(1).toInt() : -1;
        if (t < 0 || t >= threads || next[t] != m.captured(2).toInt()) {
            *error = QStringLiteral("line \"%1\" after %2 lines").arg(line).arg(count);
            return -1;
        }
        ++next[t];
        ++count;
    }
    return count;
}
