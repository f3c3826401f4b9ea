// Report datagrams per second through the report listener (listener thread,
// hand-over, OnUdpReceived, ReceivedMsg) against two receivers measured in
// the same run: a plain recv loop and a QUdpSocket on the UI thread that
// sets a QLineEdit's text per datagram. Then a ladder of paced rates, each
// sent to the listener and to the QUdpSocket that drains on readyRead, with
// the reports accepted per second and the process's CPU time per report;
// the CPU time of both while idle; a paced run that must lose nothing, a
// burst during a stalled window, and how long the window takes to close
// while it listens. The datagrams come from a separate sender process, over
// loopback only. See README.md for the command.

#include "socket.h"
#include "tform1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUdpSocket>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int QueueBytes = 8 * 1024 * 1024;  // every receiver gets the listener's queue size

// The sender process, ended by its id if it is still running at the end.
class Sender {
public:
    Sender(int port, long count, double rate)
    {
        const std::string path = QCoreApplication::applicationDirPath().toStdString() + "/report-sender";
        std::vector<std::string> args{path, std::to_string(port), std::to_string(count),
                                      std::to_string(rate)};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", path.c_str());
            std::exit(1);
        }
    }
    ~Sender()
    {
        if (!finished()) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool finished()
    {
        if (!finishedAt_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_)
            finishedAt_ = Clock::now();
        return finishedAt_.has_value();
    }
    void wait()
    {
        if (!finishedAt_) {
            ::waitpid(pid_, nullptr, 0);
            finishedAt_ = Clock::now();
        }
    }
    Clock::time_point finishedAt() const { return *finishedAt_; }

private:
    pid_t pid_ = 0;
    std::optional<Clock::time_point> finishedAt_;
};

// Counts the numbered datagrams ("r<n>") that a receiver handled.
struct Count {
    long received = 0;
    long lost = 0;        // numbers skipped over
    long outOfOrder = 0;  // numbers below one already seen
    long next = 0;
    Clock::time_point first, last;

    void add(const QByteArray& text)
    {
        const long n = text.mid(1).toLong();
        last = Clock::now();
        if (received++ == 0)
            first = last;
        if (n < next) {
            ++outOfOrder;
            return;
        }
        lost += n - next;
        next = n + 1;
    }
    void restart() { *this = Count(); }
    double seconds() const { return std::chrono::duration<double>(last - first).count(); }
    double rate() const { return received > 1 ? (received - 1) / seconds() : 0.0; }
};

// One way of receiving the datagrams. serve() handles what arrives until
// `until` holds or nothing has come for a while once the sender is done;
// those that run in the UI thread's loop look every `check` whether to end.
class Receiver {
public:
    virtual ~Receiver() = default;
    virtual int port() = 0;
    virtual void serve(Sender& sender, const std::function<bool()>& until,
                       std::chrono::milliseconds check = 1ms) = 0;
    Count count;
};

// CPU time of the whole process, every thread, user and system, in seconds.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool quiet(Sender& sender, const Count& count)
{
    if (!sender.finished())
        return false;
    const auto lastEvent = std::max(sender.finishedAt(), count.received ? count.last : Clock::time_point());
    return Clock::now() - lastEvent > 300ms;
}

// The UI thread's loop, for the two receivers that live in it.
void runLoop(Sender& sender, const Count& count, const std::function<bool()>& until,
             std::chrono::milliseconds every)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (until() || quiet(sender, count))
            loop.quit();
    });
    check.start(every);
    loop.exec();
}

class RawReceiver : public Receiver {
public:
    RawReceiver()
    {
        net::bind(h_, {net::inetAddr("127.0.0.1"), 0});
        net::setReceiveBuffer(h_, QueueBytes);
    }
    ~RawReceiver() override { net::close(h_); }
    int port() override
    {
        net::Endpoint local;
        net::localEndpoint(h_, local);
        return net::fromNetworkPort(local.port);
    }
    void serve(Sender& sender, const std::function<bool()>& until, std::chrono::milliseconds) override
    {
        std::vector<bool> ready;
        const net::Handle hs[] = {h_};
        char buffer[8192];
        while (!until()) {
            const ssize_t n = ::recv(h_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n >= 0)
                count.add(QByteArray(buffer, int(n)));
            else if (net::waitReadable(hs, net::InvalidHandle, 100, ready) != 1 && quiet(sender, count))
                break;
        }
    }

private:
    net::Handle h_ = net::openDatagram(0);
};

// What a Qt program would usually write: every datagram waiting is read at
// each readyRead, as Qt's own examples do; or, in the other common form, one
// datagram a readyRead, the signal coming again for the next. Each text is
// shown in the same window as the program's, a TForm1 that does not listen,
// and counted the same way, so that only the way in differs.
class QtReceiver : public Receiver {
public:
    explicit QtReceiver(bool allWaiting)
    {
        form_.ip->setText("127.0.0.1");  // nothing here clicks the door-open button; loopback all the same
        form_.show();
        socket_.bind(QHostAddress::LocalHost, 0);
        socket_.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QueueBytes);
        QObject::connect(&socket_, &QUdpSocket::readyRead, [this, allWaiting] {
            do {
                QByteArray data(socket_.pendingDatagramSize(), Qt::Uninitialized);
                socket_.readDatagram(data.data(), data.size());
                form_.ReceivedMsg->setText(QString::fromLatin1(data));
            } while (allWaiting && socket_.hasPendingDatagrams());
        });
        QObject::connect(form_.ReceivedMsg, &QLineEdit::textChanged,
                         [this](const QString& text) { count.add(text.toLatin1()); });
    }
    int port() override { return socket_.localPort(); }
    void serve(Sender& sender, const std::function<bool()>& until, std::chrono::milliseconds check) override
    {
        runLoop(sender, count, until, check);
    }

private:
    TForm1 form_;
    QUdpSocket socket_;
};

// The program's window, listening. Its server is bound to a port of its
// own on 127.0.0.1 rather than clicked onto 50000, so that the benchmark
// can run beside tests that hold that port; the path a datagram takes is
// the same. Every new text of ReceivedMsg counts.
std::unique_ptr<TForm1> listeningWindow()
{
    auto form = std::make_unique<TForm1>();
    form->ip->setText("127.0.0.1");  // nothing here clicks the door-open button; loopback all the same
    form->show();
    form->server.AddBinding().IP = "127.0.0.1";
    form->server.SetActive(true);
    return form;
}

class WindowReceiver : public Receiver {
public:
    WindowReceiver() : form_(listeningWindow())
    {
        QObject::connect(form_->ReceivedMsg, &QLineEdit::textChanged,
                         [this](const QString& text) { count.add(text.toLatin1()); });
    }
    int port() override { return form_->server.Binding(0).Port; }
    void serve(Sender& sender, const std::function<bool()>& until, std::chrono::milliseconds check) override
    {
        runLoop(sender, count, until, check);
    }
    std::unique_ptr<TForm1>& form() { return form_; }

private:
    std::unique_ptr<TForm1> form_;
};

// Bursts sent while the receiver is held up, then drained: the receiver's
// own rate, with no sender competing for the processors.
double queuedRate(Receiver& r, long rounds, long burst)
{
    r.count.restart();
    double seconds = 0;
    for (long i = 0; i < rounds; ++i) {
        Sender sender(r.port(), burst, 0);
        sender.wait();
        const auto start = Clock::now();
        const long target = r.count.received + burst;
        r.serve(sender, [&] { return r.count.received >= target; });
        seconds += std::chrono::duration<double>(r.count.last - start).count();
        r.count.next = 0;  // every burst numbers from 0 again
    }
    return r.count.received / seconds;
}

// The sender sends while the receiver receives.
Count live(Receiver& r, long datagrams, double rate, std::chrono::milliseconds stall = {})
{
    r.count.restart();
    Sender sender(r.port(), datagrams, rate);
    if (stall.count() > 0)
        std::this_thread::sleep_for(stall);  // the window is held up, as by a slow name lookup
    r.serve(sender, [] { return false; });
    return r.count;
}

// A paced run: what the receiver accepted and the process's CPU time over
// it, from the sender's start until nothing has come for a while.
struct PacedRun {
    Count count;
    long offered = 0;
    double cpuSeconds = 0;

    long lost() const { return offered - count.received; }
    double cpuMsPer1000() const { return count.received ? cpuSeconds * 1e6 / count.received : 0.0; }
};

PacedRun pacedRun(Receiver& r, long datagrams, double rate)
{
    r.count.restart();
    const double cpuBefore = processCpuSeconds();
    {
        Sender sender(r.port(), datagrams, rate);
        r.serve(sender, [] { return false; }, 20ms);
    }
    return {r.count, datagrams, processCpuSeconds() - cpuBefore};
}

// CPU time of the process over a span in which nothing arrives.
double idleCpuMs(std::chrono::milliseconds span)
{
    const double before = processCpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
    return (processCpuSeconds() - before) * 1000;
}

double closeMs(std::unique_ptr<TForm1> form)
{
    QElapsedTimer timer;
    timer.start();
    form->close();
    form.reset();
    return timer.nsecsElapsed() / 1e6;
}

struct Spread {
    double median, max;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

void processEventsFor(std::chrono::milliseconds span, const std::function<bool()>& until = [] { return false; })
{
    const auto end = Clock::now() + span;
    while (Clock::now() < end && !until())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void printRates(const char* title, double raw, double qt, double window, double qtOne)
{
    std::printf("%s\n", title);
    std::printf("  plain recv loop                  %9.0f/s\n", raw);
    std::printf("  QUdpSocket readyRead + setText   %9.0f/s\n", qt);
    std::printf("  report listener -> ReceivedMsg   %9.0f/s\n", window);
    std::printf("  listener / QUdpSocket %.2f (target >= 1), listener / recv %.2f, QUdpSocket / recv %.2f\n",
                window / qt, window / raw, qt / raw);
    std::printf("  (QUdpSocket taking one datagram a readyRead: %.0f/s; listener / that %.2f)\n", qtOne,
                window / qtOne);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const long datagrams = args.size() > 1 ? args[1].toLong() : 200000;
    const long paced = args.size() > 2 ? args[2].toLong() : 200000;
    constexpr long Burst = 8000;  // well inside what the receive queue keeps
    constexpr double PacedRate = 5000;
    constexpr long StallBurst = 10000;
    constexpr double LadderSeconds = 4;

    RawReceiver raw;
    QtReceiver qt(true);
    QtReceiver qtOne(false);
    WindowReceiver window;

    const long rounds = std::max(1L, datagrams / Burst);
    const double rawQueued = queuedRate(raw, rounds, Burst);
    const double qtQueued = queuedRate(qt, rounds, Burst);
    const double windowQueued = queuedRate(window, rounds, Burst);
    const double qtOneQueued = queuedRate(qtOne, rounds, Burst);
    char title[200];
    std::snprintf(title, sizeof title,
                  "Datagrams per second, %ld bursts of %ld queued while the receiver waits, then drained:",
                  rounds, Burst);
    printRates(title, rawQueued, qtQueued, windowQueued, qtOneQueued);

    const Count rawLive = live(raw, datagrams, 0);
    const Count qtLive = live(qt, datagrams, 0);
    const Count windowLive = live(window, datagrams, 0);
    const Count qtOneLive = live(qtOne, datagrams, 0);
    std::snprintf(title, sizeof title,
                  "Datagrams per second while a sender sends %ld as fast as it can (received: %ld, %ld, %ld):",
                  datagrams, rawLive.received, qtLive.received, windowLive.received);
    printRates(title, rawLive.rate(), qtLive.rate(), windowLive.rate(), qtOneLive.rate());

    // The ladder: each rate sent for LadderSeconds, to the QUdpSocket that
    // drains on readyRead and to the window, one after the other.
    std::printf("Paced rates, %.0f s each; CPU: the whole process, every thread, per 1,000 reports accepted:\n"
                "  offered/s  receiver                          accepted/s      lost  out-of-order  CPU ms/1000\n",
                LadderSeconds);
    for (const double rate : {2000.0, 20000.0, 40000.0, 80000.0}) {
        const long n = long(rate * LadderSeconds);
        const PacedRun q = pacedRun(qt, n, rate);
        const PacedRun w = pacedRun(window, n, rate);
        const auto line = [rate](const char* name, const PacedRun& p) {
            std::printf("  %9.0f  %-32s  %10.0f  %8ld  %12ld  %11.2f\n", rate, name, p.count.rate(), p.lost(),
                        p.count.outOfOrder, p.cpuMsPer1000());
        };
        line("QUdpSocket readyRead, drains", q);
        line("report listener -> ReceivedMsg", w);
        std::printf("             listener / QUdpSocket: accepted %.2f (target >= 1), CPU a report %.2f"
                    " (target <= 1)\n",
                    w.count.rate() / q.count.rate(), w.cpuMsPer1000() / q.cpuMsPer1000());
        std::fflush(stdout);
    }
    std::printf("Idle, nothing arriving, 3 s: the whole process (the window listening, the QUdpSocket bound)"
                " %.1f ms CPU\n",
                idleCpuMs(3s));

    const Count steady = live(window, paced, PacedRate);
    std::printf("Paced %.0f/s, %ld datagrams through the window: %ld received, %ld lost, %ld out of order"
                " (target: none lost)\n",
                PacedRate, paced, steady.received, paced - steady.received, steady.outOfOrder);

    const Count stalled = live(window, StallBurst, 0, 1000ms);
    std::printf("Burst of %ld sent while the window is held up for 1 s: %ld shown, %ld lost\n", StallBurst,
                stalled.received, StallBurst - stalled.received);
    std::fflush(stdout);

    std::vector<double> idle, busy;
    idle.push_back(closeMs(std::move(window.form())));
    for (int i = 0; i < 4; ++i) {
        auto f = listeningWindow();
        processEventsFor(50ms);
        idle.push_back(closeMs(std::move(f)));
    }
    for (int i = 0; i < 5; ++i) {
        auto f = listeningWindow();
        Sender sender(f->server.Binding(0).Port, 1000000, 0);
        processEventsFor(5s, [&] { return !f->ReceivedMsg->text().isEmpty(); });
        busy.push_back(closeMs(std::move(f)));
    }
    const Spread i = spread(idle), b = spread(busy);
    std::printf("Window close while listening: idle median %.2f ms, max %.2f ms; datagrams arriving"
                " median %.2f ms, max %.2f ms (target < 100 ms)\n",
                i.median, i.max, b.median, b.max);
    return 0;
}
