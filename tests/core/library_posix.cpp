/*
 * Opens a library with dlopen and clears the handle on closing, so unload() can be repeated.
 */
#include "library.h"

#include <dlfcn.h>

Library::Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}

void* Library::entry(const char* name) const { return dlsym(handle_, name); }

void Library::unload()
{
    if (handle_)
        dlclose(handle_);
    handle_ = nullptr;
}
