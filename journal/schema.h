#pragma once
#include <cstdint>
#include <span>

namespace journal {

// Marks a database as a journal of this program (PRAGMA application_id).
constexpr std::int32_t ApplicationId = 0x716d7438;  // "qmt8"

// The steps from one schema version to the next: step v takes a journal of
// version v to version v + 1 (step 0 creates it). A later version appends a
// step and never changes one that has shipped.
std::span<const char* const> schemaSteps();

}  // namespace journal
