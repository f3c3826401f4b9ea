#include "secretinput.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>

namespace cli {

namespace {

termios saved;

// A signal that ends the program while the echo is off: the terminal as it
// was, then the signal's own end.
void restoreAndRaise(int number)
{
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::signal(number, SIG_DFL);
    std::raise(number);
}

constexpr std::initializer_list<int> Ending = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

bool inputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> readHiddenLine(std::string_view prompt)
{
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
        std::fwrite(prompt.data(), 1, prompt.size(), stderr);
        return readLine(stdin, 4096);
    }
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;  // the line end shows, the password not
    struct sigaction restore {}, before[4];
    restore.sa_handler = restoreAndRaise;
    int i = 0;
    for (int number : Ending)
        ::sigaction(number, &restore, &before[i++]);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    // The prompt once the echo is off: what is typed after it never shows.
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    std::optional<std::string> line = readLine(stdin, 4096);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    i = 0;
    for (int number : Ending)
        ::sigaction(number, &before[i++], nullptr);
    if (!line)
        std::fputc('\n', stderr);  // at the end of input no line end was typed
    return line;
}

}  // namespace cli
