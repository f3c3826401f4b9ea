#pragma once

#include "controllerlibrary.h"

// The window's controller library: the entries it imports when it is
// loaded, its texts through AgentCallback to the log (AttachAgentLog),
// flushed on the UI thread before each answer.
const QmtavEntries& ImportedEntries();
ControllerLibrary ImportedLibrary();
