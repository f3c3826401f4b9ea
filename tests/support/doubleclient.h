/*
 * Lets a test steer the qmtavDouble library and read back what it recorded, without linking to it.
 * resolve() fills the function pointers and must have returned true before anything else is used,
 * as they are null until then. events() copies the library's record through eventCount and
 * eventAt, and trace() turns that copy into text lines. Nothing is cached, so each call reads the
 * record afresh.
 */
#pragma once

#include "qmtavdouble.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "platform.h"

// The test library's control functions, found by name among the loaded
// libraries: if they are missing, the stand-in was loaded instead.
struct DoubleLibrary {
    // decltype takes each pointer's type from the header's declaration without needing the
    // function at link time.
    decltype(&qmtavDoubleReset) reset = nullptr;
    decltype(&qmtavDoubleAnswer) answer = nullptr;
    decltype(&qmtavDoublePushInCall) pushInCall = nullptr;
    decltype(&qmtavDoubleThreadsInCall) threadsInCall = nullptr;
    decltype(&qmtavDoubleStartThreads) startThreads = nullptr;
    decltype(&qmtavDoubleJoinThreads) joinThreads = nullptr;
    decltype(&qmtavDoubleEventCount) eventCount = nullptr;
    decltype(&qmtavDoubleEventAt) eventAt = nullptr;
    decltype(&qmtavDoubleOutstanding) outstanding = nullptr;
    decltype(&qmtavDoubleStalls) stalls = nullptr;
    decltype(&qmtavDoubleDelivered) delivered = nullptr;

    bool resolve()
    {
        // Stops at the first name not found and leaves the later pointers null, so after false
        // none of them should be called.
        return find(reset, "qmtavDoubleReset") && find(answer, "qmtavDoubleAnswer")
            && find(pushInCall, "qmtavDoublePushInCall") && find(threadsInCall, "qmtavDoubleThreadsInCall")
            && find(startThreads, "qmtavDoubleStartThreads") && find(joinThreads, "qmtavDoubleJoinThreads")
            && find(eventCount, "qmtavDoubleEventCount") && find(eventAt, "qmtavDoubleEventAt")
            && find(outstanding, "qmtavDoubleOutstanding") && find(stalls, "qmtavDoubleStalls")
            && find(delivered, "qmtavDoubleDelivered");
    }

    struct Event {
        QmtavDoubleEvent event;
        QByteArray bytes;
    };

    QList<Event> events() const
    {
        // The count is read once, so events recorded during the copying are left out.
        QList<Event> list;
        for (std::size_t i = 0, n = eventCount(); i < n; ++i) {
            Event e{};
            // Called without a buffer first, to learn the event's size; the second call then fills
            // an array of just that size.
            if (!eventAt(i, &e.event, nullptr, 0))
                break;
            e.bytes.resize(static_cast<qsizetype>(e.event.size));
            eventAt(i, &e.event, e.bytes.data(), e.event.size);
            list.append(e);
        }
        return list;
    }

    // The calls as readable lines: call <code> "<text>" -> #<answer>,
    // freeBuffer #<answer>, setCallback <name>.
    QStringList trace(const void* agentCallback) const
    {
        QStringList lines;
        for (const Event& e : events()) {
            const QmtavDoubleEvent& v = e.event;
            // Answers number from 0; -1 is a null answer, and other negative values read as
            // unknown.
            const QString answer = v.answer >= 0 ? QStringLiteral("#%1").arg(v.answer)
                                 : v.answer == -1 ? QStringLiteral("null")
                                                  : QStringLiteral("unknown");
            switch (v.entry) {
            case QmtavDoubleCall:
                // The text appears as hex, so the bytes 'a' 'b' give "6162" in quotes. A null text
                // has no quotes, which tells it from an empty one. Neither hex nor answer contains
                // a percent sign, so the chained arg() calls cannot mistake them for placeholders.
                lines << QStringLiteral("call %1 %2 -> %3")
                             .arg(v.code)
                             .arg(v.nullText ? QStringLiteral("null")
                                             : QLatin1Char('"') + QString::fromLatin1(e.bytes.toHex()) + QLatin1Char('"'))
                             .arg(answer);
                break;
            case QmtavDoubleFreeBuffer:
                lines << QStringLiteral("freeBuffer %1").arg(answer);
                break;
            default:
                lines << QStringLiteral("setCallback %1")
                             .arg(!v.pointer ? QStringLiteral("null")
                                  : v.pointer == agentCallback ? QStringLiteral("AgentCallback")
                                                               : QStringLiteral("other"));
            }
        }
        return lines;
    }

private:
    template <typename F>
    static bool find(F& f, const char* name)
    {
        // The compiler cannot check this cast: the name passed must be that of the function whose
        // type the pointer has.
        f = reinterpret_cast<F>(testplatform::loadedLibraryEntry(name));
        return f != nullptr;
    }
};
