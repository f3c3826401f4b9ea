#pragma once

#include "entryformat.h"
#include "journal.h"

#include <string>

// How an action of the audit trail is shown, the same by every face.
namespace format {

// "2026-12-17 09:30:01.250+08:00  open-door  door-open  front=10.0.0.5:65534
// root (local user, advisory) at desk-7  sent 36", the texts that others
// chose with their control bytes escaped.
std::string actionTextLine(const journal::Action& a);
// One JSON object: id, time, program, action, who, who_basis, origin,
// target, target_name, result ("" for an attempt without a result), sent
// (null where nothing was sent), detail.
std::string actionJsonLine(const journal::Action& a);
// The CSV header and one record (the fields of the JSON object, in order),
// formulas neutralised as for entries.
std::string actionCsvHeader();
std::string actionCsvLine(const journal::Action& a);
std::string formatActionLine(const journal::Action& a, Format format);

}  // namespace format
