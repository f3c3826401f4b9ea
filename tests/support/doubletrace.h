#pragma once

#include "qmtavdouble.h"

#include <cstdio>
#include <string>

// One event of the library double as a line of its trace:
// call <code> "<hex>" -> #<answer>|null, freeBuffer #<answer>|null|unknown,
// setCallback set|null.
inline std::string doubleTraceLine(const QmtavDoubleEvent& v, const std::string& bytes)
{
    const std::string answer = v.answer >= 0 ? "#" + std::to_string(v.answer) : v.answer == -1 ? "null" : "unknown";
    switch (v.entry) {
    case QmtavDoubleCall: {
        std::string hex;
        for (unsigned char c : bytes) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", c);
            hex += h;
        }
        return "call " + std::to_string(v.code) + (v.nullText ? " null" : " \"" + hex + "\"") + " -> " + answer;
    }
    case QmtavDoubleFreeBuffer:
        return "freeBuffer " + answer;
    default:
        return std::string("setCallback ") + (v.pointer ? "set" : "null");
    }
}
