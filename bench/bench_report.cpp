// Report datagrams per second through the report listener (listener thread,
// hand-over, OnUdpReceived, ReceivedMsg) against two receivers measured in
// the same run: a plain recvfrom loop and a QUdpSocket on the UI thread that
// sets a QLineEdit's text per datagram. Then a paced run that must lose
// nothing, a burst during a stalled window, and how long the window takes to
// close while it listens. The datagrams come from a separate sender process,
// over loopback only. See README.md for the command.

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
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int ReportPort = 50000;
using Clock = std::chrono::steady_clock;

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
    double seconds() const { return std::chrono::duration<double>(last - first).count(); }
    double rate() const { return received > 1 ? (received - 1) / seconds() : 0.0; }
};

// Runs the UI thread's loop until the sender has ended and nothing has
// arrived for a while.
void runUntilQuiet(Sender& sender, const Count& count)
{
    QEventLoop loop;
    QTimer check;
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (!sender.finished())
            return;
        const auto lastEvent = std::max(sender.finishedAt(), count.received ? count.last : Clock::time_point());
        if (Clock::now() - lastEvent > std::chrono::milliseconds(300) || Clock::now() > deadline)
            loop.quit();
    });
    check.start(20);
    loop.exec();
}

Count rawLoop(long datagrams)
{
    const net::Handle h = net::openDatagram(0);
    net::bind(h, {net::inetAddr("127.0.0.1"), 0});
    net::Endpoint local;
    net::localEndpoint(h, local);
    Count count;
    Sender sender(net::fromNetworkPort(local.port), datagrams, 0);
    std::vector<bool> ready;
    const net::Handle hs[] = {h};
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(h, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n >= 0)
            count.add(QByteArray(buffer, int(n)));
        else if (net::waitReadable(hs, net::InvalidHandle, 300, ready) != 1 && sender.finished())
            break;
    }
    net::close(h);
    return count;
}

Count qtReceiver(long datagrams)
{
    QLineEdit edit;
    edit.show();
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    Count count;
    QObject::connect(&socket, &QUdpSocket::readyRead, [&] {
        while (socket.hasPendingDatagrams()) {
            QByteArray data(socket.pendingDatagramSize(), Qt::Uninitialized);
            socket.readDatagram(data.data(), data.size());
            edit.setText(QString::fromLatin1(data));
            count.add(data);
        }
    });
    Sender sender(socket.localPort(), datagrams, 0);
    runUntilQuiet(sender, count);
    return count;
}

bool reportPortFree()
{
    const net::Handle h = net::openDatagram(0);
    const bool free = net::bind(h, {0, net::toNetworkPort(ReportPort)});
    net::close(h);
    return free;
}

// The program's window, listening on port 50000.
std::unique_ptr<TForm1> listeningWindow()
{
    if (!reportPortFree()) {
        std::fprintf(stderr, "UDP port %d is in use; the benchmark needs it\n", ReportPort);
        std::exit(1);
    }
    auto form = std::make_unique<TForm1>();
    form->ip->setText("127.0.0.1");  // nothing here clicks the door-open button; loopback all the same
    form->show();
    form->StartListen->click();
    if (!form->server.Active()) {
        std::fprintf(stderr, "the window does not listen\n");
        std::exit(1);
    }
    return form;
}

Count throughWindow(TForm1& form, long datagrams, double rate, std::chrono::milliseconds stall = {})
{
    Count count;
    const auto connection = QObject::connect(form.ReceivedMsg, &QLineEdit::textChanged,
                                             [&](const QString& text) { count.add(text.toLatin1()); });
    Sender sender(ReportPort, datagrams, rate);
    if (stall.count() > 0)
        std::this_thread::sleep_for(stall);  // the window is held up, as by a slow name lookup
    runUntilQuiet(sender, count);
    QObject::disconnect(connection);
    return count;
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

void processEventsFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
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
    constexpr double PacedRate = 5000;
    constexpr long Burst = 10000;

    std::printf("Reports per second, %ld numbered datagrams from a sender process on loopback, unpaced:\n",
                datagrams);
    const Count raw = rawLoop(datagrams);
    std::printf("  plain recvfrom loop             %9.0f/s  (%ld received)\n", raw.rate(), raw.received);
    const Count qt = qtReceiver(datagrams);
    std::printf("  QUdpSocket readyRead + setText  %9.0f/s  (%ld received)\n", qt.rate(), qt.received);
    auto form = listeningWindow();
    const Count listener = throughWindow(*form, datagrams, 0);
    std::printf("  report listener -> ReceivedMsg  %9.0f/s  (%ld received)\n", listener.rate(),
                listener.received);
    std::printf("  listener / Qt readyRead  %.2f  (target >= 1)\n", listener.rate() / qt.rate());
    std::printf("  listener / recvfrom      %.2f\n", listener.rate() / raw.rate());
    std::printf("  Qt readyRead / recvfrom  %.2f\n", qt.rate() / raw.rate());
    std::fflush(stdout);

    const Count steady = throughWindow(*form, paced, PacedRate);
    std::printf("Paced %.0f/s, %ld datagrams through the window: %ld received, %ld lost, %ld out of order"
                " (target: none lost)\n",
                PacedRate, paced, steady.received, paced - steady.received, steady.outOfOrder);

    const Count burst = throughWindow(*form, Burst, 0, std::chrono::milliseconds(1000));
    std::printf("Burst of %ld sent while the window is held up for 1 s: %ld shown, %ld lost\n", Burst,
                burst.received, Burst - burst.received);
    std::fflush(stdout);

    std::vector<double> idle, busy;
    idle.push_back(closeMs(std::move(form)));
    for (int i = 0; i < 4; ++i) {
        auto f = listeningWindow();
        processEventsFor(50);
        idle.push_back(closeMs(std::move(f)));
    }
    for (int i = 0; i < 5; ++i) {
        auto f = listeningWindow();
        Sender sender(ReportPort, 1000000, 0);
        QElapsedTimer wait;
        wait.start();
        while (f->ReceivedMsg->text().isEmpty() && wait.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        busy.push_back(closeMs(std::move(f)));
    }
    const Spread i = spread(idle), b = spread(busy);
    std::printf("Window close while listening: idle median %.2f ms, max %.2f ms; datagrams arriving"
                " median %.2f ms, max %.2f ms (target < 100 ms)\n",
                i.median, i.max, b.median, b.max);
    return 0;
}
