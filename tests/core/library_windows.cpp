/*
 * Does this with LoadLibraryA, GetProcAddress and FreeLibrary, casting the header's void* handle
 * back to HMODULE where needed.
 */
#include "library.h"

#include <windows.h>

Library::Library(const char* path) : handle_(::LoadLibraryA(path)) {}

void* Library::entry(const char* name) const
{
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void Library::unload()
{
    if (handle_)
        ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}
