// Operation log benchmark: see README.md.
//
// A thread calls the program's callback as the controller library's own
// thread would, with GBK status texts of 60 bytes, as fast as it can; the
// window hands them to its UI thread and appends them to the log. Timed
// from the first append, with a stamp after every 1000 lines, once with the
// window's own append and once with the literal read-join-replace (the
// whole text read, the line and CR LF joined to it, the whole text set).
// Then the resident memory that each line of the stand-in's heartbeat adds
// to the log.
#include "agentcallback.h"
#include "gbk.h"
#include "tform1.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Block = 1000;
constexpr std::size_t TextSize = 60;

std::string text(int n)
{
    // 控制器服务：运行中，心跳 n, padded to 60 bytes
    std::string t = "\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xA3\xBA\xD4\xCB\xD0\xD0\xD6\xD0\xA3\xAC\xD0\xC4\xCC\xF8 "
        + std::to_string(n) + " ";
    t.resize(TextSize, '.');
    return t;
}

struct Result {
    int lines = 0;
    double seconds = 0;
    std::vector<double> blockMicros;  // cost per line of each block of 1000
    double repaintMs = 0;
    bool sameAsJoin = false;
};

using Append = std::function<void(TForm1&, const std::string&)>;

Result run(int lines, const Append& append)
{
    TForm1 form;
    form.show();
    QCoreApplication::processEvents();

    Result r;
    r.lines = lines;
    std::vector<Clock::time_point> stamps;
    int appended = 0;
    // The window's own feed and wake-up, timed around each line.
    AttachAgentLog([&](const std::string& line) {
        if (appended % Block == 0)
            stamps.push_back(Clock::now());
        append(form, line);
        if (++appended == lines) {
            stamps.push_back(Clock::now());
            QCoreApplication::exit();
        }
    });

    std::thread library([lines] {
        for (int n = 0; n < lines; ++n)
            AgentCallback(0, text(n).c_str());
    });
    QApplication::exec();
    library.join();

    r.seconds = std::chrono::duration<double>(stamps.back() - stamps.front()).count();
    for (std::size_t i = 1; i < stamps.size(); ++i)
        r.blockMicros.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count() / Block);

    const auto paint = Clock::now();
    form.Memo1->viewport()->repaint();
    r.repaintMs = std::chrono::duration<double, std::milli>(Clock::now() - paint).count();

    std::string expected = "Memo1\r\n";
    for (int n = 0; n < lines; ++n)
        expected += text(n) + "\r\n";
    r.sameAsJoin = form.LogText() == expected;
    return r;
}

void print(const char* name, const Result& r)
{
    const double first = r.blockMicros.front(), last = r.blockMicros.back();
    std::printf("%s\n", name);
    std::printf("  %d lines of %zu bytes in %.2f s: %.0f lines/s\n", r.lines, TextSize, r.seconds,
                r.lines / r.seconds);
    std::printf("  cost per line, first 1000: %.1f us, last 1000: %.1f us, last/first: %.2fx\n", first, last,
                last / first);
    std::printf("  cost per line by thousands:");
    const std::size_t step = std::max<std::size_t>(1, r.blockMicros.size() / 10);
    for (std::size_t i = 0; i < r.blockMicros.size(); i += step)
        std::printf(" %zuk:%.1f", (i + 1), r.blockMicros[i]);
    std::printf(" us\n  repaint of the memo afterwards: %.1f ms\n", r.repaintMs);
    std::printf("  log text = \"Memo1\" CR LF + every line + CR LF: %s\n", r.sameAsJoin ? "yes" : "NO");
}

// The stand-in's heartbeat, as it reports it: 控制器服务：运行中，心跳 n
std::string heartbeat(int n)
{
    return "\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xA3\xBA\xD4\xCB\xD0\xD0\xD6\xD0\xA3\xAC\xD0\xC4\xCC\xF8 "
        + std::to_string(n);
}

// Resident bytes of this process, after what malloc holds free has gone
// back to the system. Linux only: -1 elsewhere.
long long residentBytes()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = -1;
    if (!(statm >> size >> resident))
        return -1;
    return resident * sysconf(_SC_PAGESIZE);
}

// N heartbeat lines appended to the log of a shown window, one at a time as
// the window's UI thread appends them, the window's events (its repaints)
// served after every line: the growth of the resident memory per line, at
// every fifth of the run.
void resident(int lines)
{
    TForm1 form;
    form.show();
    QCoreApplication::processEvents();
    // Warm up: the first lines bring the fonts, the layout code and the
    // caches, which a long log pays for once.
    for (int n = 0; n < 200; ++n) {
        form.AppendLogLine(heartbeat(n));
        QCoreApplication::processEvents();
    }
    const long long before = residentBytes();
    if (before < 0) {
        std::printf("resident memory per line: not measured (no /proc/self/statm)\n");
        return;
    }
    std::printf("resident memory per heartbeat line (%zu bytes of GBK, \"%s\" ...):\n", heartbeat(1).size(),
                fromGbk(heartbeat(1)).toUtf8().constData());
    const int step = lines / 5;
    const auto start = Clock::now();
    for (int n = 1; n <= lines; ++n) {
        form.AppendLogLine(heartbeat(n));
        QCoreApplication::processEvents();
        if (n % step == 0) {
            const double perLine = double(residentBytes() - before) / n;
            std::printf("  after %6d lines: %6.0f bytes/line\n", n, perLine);
        }
    }
    const double perLine = double(residentBytes() - before) / lines;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  %d lines in %.1f s; at %.0f bytes/line a line a second is %.0f MB a week, "
                "a line a minute %.1f MB a week\n",
                lines, seconds, perLine, perLine * 7 * 24 * 3600 / 1e6, perLine * 7 * 24 * 60 / 1e6);
    std::printf("  blocks of the log's document: %d\n", form.Memo1->document()->blockCount());
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const bool residentOnly = args.value(0) == QLatin1String("--resident");
    const auto number = [&](int i, int otherwise) { return i < args.size() ? args[i].toInt() : otherwise; };
    const int lines = residentOnly ? Block : number(0, 100000);
    const int literalLines = residentOnly ? Block : number(1, 10000);
    const int residentLines = number(residentOnly ? 1 : 2, 100000);
    if (lines < Block || literalLines < Block || residentLines < Block) {
        std::fprintf(stderr, "usage: bench_operationlog [LINES [LITERAL_LINES [RESIDENT_LINES]]], each at least %d\n"
                     "       bench_operationlog --resident [RESIDENT_LINES]\n", Block);
        return 2;
    }

    if (!residentOnly) {
        print("append at the end (the window's AppendLogLine)",
              run(lines, [](TForm1& form, const std::string& line) { form.AppendLogLine(line); }));
        std::fflush(stdout);
        print("read-join-replace of the whole text (literal)",
              run(literalLines, [](TForm1& form, const std::string& line) {
                  form.Memo1->setPlainText(fromGbk(form.LogText() + line + "\r\n"));
              }));
        std::fflush(stdout);
    }
    resident(residentLines);
    return 0;
}
