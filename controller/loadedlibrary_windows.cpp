#include "loadedlibrary.h"

#include <windows.h>

#include <string>

namespace {

std::string toUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(std::size_t(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::wstring fromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(size > 0 ? size : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

// The system's text for an error number, without its line end.
std::string systemText(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD size = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = size && text ? std::wstring(text, size) : L"error " + std::to_wstring(error);
    if (text)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    return toUtf8(message);
}

}  // namespace

const char* LoadedLibrary::fileName()
{
    return "qmtav.dll";
}

// Beside the program only: the Windows packages put the library there, as
// the window's loader finds it.
std::vector<std::string> LoadedLibrary::places()
{
    std::wstring program(MAX_PATH, L'\0');
    while (true) {
        const DWORD size = ::GetModuleFileNameW(nullptr, program.data(), DWORD(program.size()));
        if (size == 0)
            throw LibraryLoadError("the controller library cannot be looked for: the program's own path is unknown ("
                                   + systemText(::GetLastError()) + ")");
        if (size < program.size()) {
            program.resize(size);
            break;
        }
        program.resize(program.size() * 2);
    }
    const std::size_t slash = program.find_last_of(L"\\/");
    return {toUtf8(slash == std::wstring::npos ? L"." : program.substr(0, slash))};
}

void LoadedLibrary::open()
{
    // By its full path, so that no other qmtav.dll on the search path
    // stands in for it; a library that cannot load is reported here, not in
    // a box of the system's.
    DWORD oldMode = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    handle_ = ::LoadLibraryW(fromUtf8(path_).c_str());
    const DWORD error = ::GetLastError();
    ::SetThreadErrorMode(oldMode, nullptr);
    if (!handle_)
        throw LibraryLoadError("the controller library " + path_ + " cannot be loaded: " + systemText(error));
}

void* LoadedLibrary::entry(const char* name) const
{
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}
