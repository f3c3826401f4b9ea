/*
 * Gathers the entries linked into the program in one table and pairs them with AgentCallback and
 * FlushAgentLog.
 */
#include "importedlibrary.h"

#include "agentcallback.h"

const QmtavEntries& ImportedEntries()
{
    static const QmtavEntries entries{&call, &freeBuffer, &setCallback};
    return entries;
}

ControllerLibrary ImportedLibrary()
{
    return ControllerLibrary(ImportedEntries(), AgentCallback, FlushAgentLog);
}
