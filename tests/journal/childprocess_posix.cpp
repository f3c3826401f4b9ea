/*
 * Runs this program's own executable again through fork and exec, its standard output led into a
 * pipe that the parent reads. The status is polled for, and fetching it also reaps the child.
 */
#include "childprocess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

bool ChildProcess::start(const std::vector<std::string>& arguments)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return false;
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    // The pointers in argv lead into these copies, made before the fork so that the child need not
    // allocate.
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execv(argv[0], argv.data());
        // _exit leaves alone the output buffers copied from the parent, which exit would write a
        // second time.
        _exit(127);
    }
    // While the parent held a write end, read() would never report the end of the output.
    close(pipeEnds[1]);
    if (pid_ < 0) {
        close(pipeEnds[0]);
        return false;
    }
    output_ = pipeEnds[0];
    return true;
}

long ChildProcess::readSome(char* buffer, unsigned long size)
{
    for (;;) {
        const ssize_t got = read(output_, buffer, size);
        if (got < 0 && errno == EINTR)
            continue;
        // A failed read counts as the end of the output.
        return got < 0 ? 0 : static_cast<long>(got);
    }
}

void ChildProcess::killProcess()
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

std::optional<int> ChildProcess::exitStatus(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        // An exit with 3 gives 3; a child ended by a signal gives -1.
        if (done == pid_)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // No way to wait for a child with a deadline but to look again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::closeHandles()
{
    if (output_ >= 0)
        close(output_);
    output_ = -1;
}
