/*
 * Starts this program's executable again with its standard output on a pipe, and reads, ends and
 * waits for it through the pipe and process handles. Arguments go over as one command line, so
 * each is widened from UTF-8 and quoted first.
 */
#include "childprocess.h"

#include <windows.h>

namespace {

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument)
{
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote: one before a quote becomes three,
        // while the one in a\b stays single.
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

std::wstring wide(const std::string& utf8)
{
    // The first call only measures. An empty argument gives size 0 and an empty text, which
    // quoted() still passes on as a pair of quotes.
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

}  // namespace

bool ChildProcess::start(const std::vector<std::string>& arguments)
{
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0)
        return false;
    std::wstring commandLine = quoted(self);
    for (const std::string& a : arguments)
        commandLine += L" " + quoted(wide(a));

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    // Both ends were made inheritable; the child is to get only the write end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &startup, &info);
    // With this copy open, ReadFile would not fail once the child has ended, and the reader would
    // wait forever.
    CloseHandle(writeEnd);
    if (!ok) {
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    output_ = readEnd;
    return true;
}

long ChildProcess::readSome(char* buffer, unsigned long size)
{
    DWORD got = 0;
    if (!ReadFile(output_, buffer, size, &got, nullptr))
        return 0;
    return static_cast<long>(got);
}

void ChildProcess::killProcess()
{
    if (process_)
        TerminateProcess(process_, 137);
}

std::optional<int> ChildProcess::exitStatus(std::chrono::milliseconds timeout)
{
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    // 137 is the code killProcess() sets, so a child that exits with 137 by itself also gives -1.
    if (!GetExitCodeProcess(process_, &code) || code == 137)
        return -1;
    return static_cast<int>(code);
}

void ChildProcess::closeHandles()
{
    if (output_)
        CloseHandle(output_);
    if (process_)
        CloseHandle(process_);
    output_ = process_ = nullptr;
}
