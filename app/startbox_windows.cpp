/*
 * Shows the failure through the Windows API alone, without Qt.
 */
#include "startbox.h"

#include <windows.h>

void ShowStartFailureWithoutToolkit(const std::string& text)
{
    const int size = static_cast<int>(text.size());
    // This call only counts: the explicit size leaves the terminator out of n, and a failure gives
    // 0.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
    ::MessageBoxW(nullptr, wide.c_str(), L"Application Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

bool DisplayFromEnvironment() { return false; }
