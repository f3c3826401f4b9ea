/*
 * Renders one audit action as a text line, a JSON object or a CSV record, with formatActionLine()
 * choosing among them. The text form words the user and the outcome through whoText() and
 * resultText(), while JSON and CSV carry the raw fields under fixed names. Header, CSV record and
 * JSON object share one field order, so a new field has to go into all three at the same place.
 */
#include "actionformat.h"

#include "csv.h"
#include "wallclock.h"

#include <nlohmann/json.hpp>

namespace format {

namespace {

std::string whoText(const journal::Action& a)
{
    const std::string who = a.who.empty() ? "(no name)" : escapeControls(a.who);
    if (a.whoBasis == "local-user")
        return who + " (local user, advisory)";
    if (a.whoBasis == "sender-given")
        return who + " (given by the sender, not verified)";
    if (a.whoBasis == "login")
        return who + " (logged in)";
    // An unknown basis adds no remark, so the name stands without a claim about how it was
    // established.
    return who;
}

std::string resultText(const journal::Action& a)
{
    const std::string detail = a.detail.empty() ? std::string() : ": " + escapeControls(a.detail);
    // Tested first, since an attempt whose result was never written has no outcome to word.
    if (a.result.empty())
        return "attempted, no result recorded (the program ended during the send)";
    // The count follows the result, as in "sent 36" or "failed -1: " and the detail. A refusal has
    // no count and reads "refused: " and the reason.
    if (a.sent)
        return a.result + " " + std::to_string(*a.sent) + detail;
    return a.result + detail;
}

}  // namespace

std::string actionTextLine(const journal::Action& a)
{
    std::string line = wallclock::localTimeText(a.timeMs, true, true) + "  " + a.program + "  " + a.action + "  ";
    if (!a.target.empty())
        line += (a.targetName.empty() ? "" : a.targetName + "=") + escapeControls(a.target) + "  ";
    line += whoText(a);
    if (!a.origin.empty())
        line += " at " + escapeControls(a.origin);
    return line + "  " + resultText(a);
}

std::string actionJsonLine(const journal::Action& a)
{
    nlohmann::ordered_json j;
    j["id"] = a.id;
    j["time"] = wallclock::isoTimeText(a.timeMs);
    j["program"] = a.program;
    j["action"] = a.action;
    j["who"] = a.who;
    j["who_basis"] = a.whoBasis;
    j["origin"] = a.origin;
    j["target"] = a.target;
    j["target_name"] = a.targetName;
    j["result"] = a.result;
    // Null keeps "nothing was sent" apart from a send that returned -1 or 0.
    if (a.sent)
        j["sent"] = *a.sent;
    else
        j["sent"] = nullptr;
    j["detail"] = a.detail;
    // An indent of -1 keeps the object on one line. The replace handler puts U+FFFD for bytes that
    // are not valid UTF-8, where the default handler would throw and lose the row.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string actionCsvHeader()
{
    return "id,time,program,action,who,who_basis,origin,target,target_name,result,sent,detail";
}

std::string actionCsvLine(const journal::Action& a)
{
    std::string line = std::to_string(a.id) + ',' + csvField(wallclock::isoTimeText(a.timeMs));
    // This list must follow the order of actionCsvHeader(), from program to result.
    for (const std::string* text : {&a.program, &a.action, &a.who, &a.whoBasis, &a.origin, &a.target, &a.targetName,
                                    &a.result})
        line += ',' + csvTextField(*text);
    // Without a count the field stays empty but its comma is still written, so detail keeps its
    // column.
    line += ',' + (a.sent ? std::to_string(*a.sent) : std::string());
    return line + ',' + csvTextField(a.detail);
}

std::string formatActionLine(const journal::Action& a, Format format)
{
    switch (format) {
    case Format::Jsonl:
        return actionJsonLine(a);
    case Format::Csv:
        return actionCsvLine(a);
    case Format::Text:
        break;
    }
    // The text form is returned after the switch, so a value outside the enumerators still gets a
    // line.
    return actionTextLine(a);
}

}  // namespace format
