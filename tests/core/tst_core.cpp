// The Qt-free core on its own: the socket layer, the door-open client, the
// report server and its listener, the code page 936 helper and the stand-in
// controller library through its C entries. No Qt, so that it
// also runs where only these parts are built (32-bit Windows).
//
//   tst_core                         every check below
//   tst_core --exit-with-service     starts the stand-in's service and leaves
//                                    main() with it running; must end by itself
#include "cp936.h"
#include "folderwatch.h"
#include "frame.h"
#include "listenerwaits.h"
#include "qmtav.h"
#include "socket.h"
#include "udpserver.h"
#include "udpsocket.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a stop takes when it comes just after the listener began one of
// its one-second waits: a listener that the stop did not wake would take
// that second. The bound, 900 ms, leaves most of it to a busy machine's
// scheduler.
std::chrono::milliseconds stopJustAfterAWaitBegan(TIdUDPServer& server)
{
    const unsigned long waits = ListenerWaits();
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (ListenerWaits() == waits && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    server.SetActive(false);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

int failures = 0;

#define CHECK(condition) check((condition), #condition, __FILE__, __LINE__)

bool check(bool ok, const char* what, const char* file, int line)
{
    if (!ok) {
        std::printf("FAIL %s:%d: %s\n", file, line, what);
        ++failures;
    }
    return ok;
}

std::string hex(std::string_view bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        char h[4];
        std::snprintf(h, sizeof h, "%02X", c);
        text += h;
    }
    return text;
}

// ---- socket layer --------------------------------------------------------

net::Endpoint localOf(const net::Socket& s)
{
    net::Endpoint local;
    net::localEndpoint(s.get(), local);
    return local;
}

long receiveWithin(const net::Socket& s, char* buffer, std::size_t size, net::Endpoint& from, int ms)
{
    std::vector<bool> ready;
    const net::Handle hs[] = {s.get()};
    if (net::waitReadable(hs, net::InvalidHandle, ms, ready) != 1 || !ready[0])
        return -2;
    return net::receiveFrom(s.get(), buffer, size, from);
}

void datagramsOnLoopback()
{
    const net::Socket receiver = net::openBound({net::loopbackAddress(), 0});
    const net::Socket sender = net::openBound({net::loopbackAddress(), 0});
    if (!CHECK(receiver.valid() && sender.valid()))
        return;
    const net::Endpoint to = localOf(receiver);
    CHECK(to.address == net::loopbackAddress() && to.port != 0);

    const std::string frame(36, '\x5A');
    CHECK(net::sendTo(sender.get(), frame.data(), 36, to) == 36);
    char buffer[100];
    net::Endpoint from;
    CHECK(receiveWithin(receiver, buffer, sizeof buffer, from, 2000) == 36);
    CHECK(std::memcmp(buffer, frame.data(), 36) == 0);
    CHECK(from.address == net::loopbackAddress() && from.port == localOf(sender).port);

    // A datagram longer than the buffer is consumed and reported as 10040;
    // the next one is whole.
    const std::string big(100, 'x');
    CHECK(net::sendTo(sender.get(), big.data(), 100, to) == 100);
    CHECK(net::sendTo(sender.get(), "ok", 2, to) == 2);
    CHECK(receiveWithin(receiver, buffer, 10, from, 2000) == -1);
    CHECK(net::lastError() == 10040);
    CHECK(receiveWithin(receiver, buffer, sizeof buffer, from, 2000) == 2);
    CHECK(std::string_view(buffer, 2) == "ok");

    // A connected socket sends to its peer.
    net::Socket client(net::openDatagram(net::UdpProtocol));
    CHECK(net::connect(client.get(), to));
    CHECK(net::send(client.get(), "abc", 3, 0) == 3);
    CHECK(receiveWithin(receiver, buffer, sizeof buffer, from, 2000) == 3);
}

void portInUseAndFreedByTheOwner()
{
    net::Endpoint taken;
    {
        const net::Socket first = net::openBound({net::loopbackAddress(), 0});
        taken = localOf(first);
        const net::Socket second = net::openBound(taken);
        CHECK(!second.valid());
        CHECK(net::lastError() == 10048);
        CHECK(std::string(net::errorText(10048)) == "Address already in use.");
    }
    // The owner closed the first socket: the port is free again.
    CHECK(net::openBound(taken).valid());
}

#ifdef _WIN32
// Windows grants a receive queue as asked.
int queueGranted(int asked)
{
    return asked;
}
#else
// Linux reports twice what it grants (the other half is for its
// bookkeeping). It grants what was asked to a process that may pass its
// ceiling (SO_RCVBUFFORCE, with CAP_NET_ADMIN), and to any other at most
// the ceiling, net.core.rmem_max.
int queueGranted(int asked)
{
    const net::Socket probe(net::openDatagram(net::UdpProtocol));
    if (net::setIntOption(probe.get(), SOL_SOCKET, SO_RCVBUFFORCE, 4096))
        return 2 * asked;
    long ceiling = asked;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%ld", &ceiling) != 1)
            ceiling = asked;
        std::fclose(f);
    }
    if (ceiling < asked)
        std::printf("  note: the receive queue is bounded by net.core.rmem_max, %ld, without root\n", ceiling);
    return 2 * int(std::min<long>(asked, ceiling));
}
#endif

// The queue asked for where the system allows it, else as much as it
// allows: a smaller queue still works, so asking never fails.
void receiveQueue()
{
    constexpr int Asked = 1 << 20;
    const net::Socket s = net::openBound({net::loopbackAddress(), 0});
    CHECK(net::setReceiveBuffer(s.get(), Asked));
    const int granted = net::receiveBuffer(s.get());
    const int expected = queueGranted(Asked);
    if (!CHECK(granted >= expected))
        std::printf("  a receive queue of %d bytes asked, %d granted, %d expected\n", Asked, granted, expected);
    CHECK(net::setBroadcast(s.get(), 1));
}

void wakeUpEndsAWait()
{
    const net::Socket s = net::openBound({net::loopbackAddress(), 0});
    net::WakeUp wake;
    CHECK(wake.handle() != net::InvalidHandle);
    std::vector<bool> ready;
    const net::Handle hs[] = {s.get()};
    // Not signalled: the wait runs out.
    CHECK(net::waitReadable(hs, wake.handle(), 50, ready) == 0);
    const auto start = Clock::now();
    std::thread signaller([&] {
        std::this_thread::sleep_for(100ms);
        wake.signal();
    });
    const int r = net::waitReadable(hs, wake.handle(), 10000, ready);
    const auto waited = Clock::now() - start;
    signaller.join();
    CHECK(r == 0 && !ready[0]);
    CHECK(waited < 5s);
    // It stays signalled.
    CHECK(net::waitReadable(hs, wake.handle(), 10000, ready) == 0);
}

// A watch on a file's folder: quiet while nothing changes, readable once the
// file is replaced whole (written aside, then renamed over it), as the users
// file is; where the system names the files, a change to another file wakes
// the wait but does not count.
void folderWatchSeesAReplacedFile()
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("tst_core-watch-" + std::to_string(Clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
    const auto write = [](const fs::path& path, const char* text) {
        std::FILE* f = std::fopen(path.string().c_str(), "wb");
        CHECK(f != nullptr);
        if (f) {
            std::fputs(text, f);
            std::fclose(f);
        }
    };
    write(folder / "users", "before\n");
    {
        const std::u8string users = (folder / "users").u8string();
        net::FolderWatch watch(std::string(users.begin(), users.end()));
        CHECK(watch.watching());
        net::Waited waits[] = {{watch.handle()}};
        CHECK(net::wait(waits, 100) == 0);
#ifndef _WIN32
        write(folder / "users.sessions", "another file\n");
        CHECK(net::wait(waits, 5000) == 1 && !watch.drain());
#endif
        write(folder / "users.new", "after\n");
        fs::rename(folder / "users.new", folder / "users");
        CHECK(net::wait(waits, 5000) == 1 && watch.drain());
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Sends one datagram from sender to each of targets, then one to control,
// and waits for that one: on loopback, by then each of the others has been
// delivered or dropped.
void sendStrays(const net::Socket& sender, const std::vector<net::Endpoint>& targets, const net::Socket& control)
{
    for (const net::Endpoint& to : targets)
        CHECK(net::sendTo(sender.get(), "stray", 5, to) == 5);
    CHECK(net::sendTo(sender.get(), "last", 4, localOf(control)) == 4);
    char buffer[16];
    net::Endpoint from;
    CHECK(receiveWithin(control, buffer, sizeof buffer, from, 5000) == 4);
}

// The wake-up is readable after a signal until it is drained, and only a
// signal makes it so: a datagram from anyone else (where the handle is a
// socket) never reaches it.
void wakeUpTakesOnlyItsOwnSignal()
{
    net::WakeUp wake;
    std::vector<bool> ready;
    bool woken = true;
    const auto readable = [&](int ms) {
        return net::waitReadable({}, wake.handle(), ms, ready, &woken) == 0 && woken;
    };
    CHECK(!readable(0));
    for (int signals = 1; signals <= 3; ++signals) {
        for (int i = 0; i < signals; ++i)
            wake.signal();
        CHECK(readable(10000));
        wake.drain();
        CHECK(!readable(0));
    }

    net::Endpoint at;
    if (!net::localEndpoint(wake.handle(), at)) {
        std::printf("  (the wake-up is no socket here: no datagram can reach it)\n");
        return;
    }
    const net::Socket sender = net::openBound({net::loopbackAddress(), 0});
    const net::Socket control = net::openBound({net::loopbackAddress(), 0});
    sendStrays(sender, {at}, control);
    CHECK(!readable(0));
    // And it still takes its own.
    wake.signal();
    CHECK(readable(10000));
}

void addressTexts()
{
    struct Row {
        const char* text;
        bool ok;
        unsigned char bytes[4];
    };
    const Row rows[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}},      {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}}, {"192.168.0.111", true, {192, 168, 0, 111}},
        {"127.0.0.256", false, {}},                {"127.1", false, {}},
        {"01.2.3.4", false, {}},                   {"1.2.3.4 ", false, {}},
        {"1.2.3.4.5", false, {}},                  {"", false, {}},
        {"1..2.3", false, {}},                     {"1234.1.1.1", false, {}},
    };
    for (const Row& row : rows) {
        std::uint32_t address = 0;
        const bool ok = net::parseDotted(row.text, address);
        if (!check(ok == row.ok, row.text, __FILE__, __LINE__) || !ok)
            continue;
        check(std::memcmp(&address, row.bytes, 4) == 0, row.text, __FILE__, __LINE__);
        CHECK(net::dotted(address) == row.text);
        CHECK(net::inetAddr(row.text) == address || address == net::AddressNone);
    }
    CHECK(net::inetAddr("no address") == net::AddressNone);
    const std::uint16_t port = net::toNetworkPort(65534);
    unsigned char bytes[2];
    std::memcpy(bytes, &port, 2);
    CHECK(bytes[0] == 0xFF && bytes[1] == 0xFE);
    CHECK(net::fromNetworkPort(port) == 65534);
}

// ---- door-open client and report server ----------------------------------

void doorClientSendsTheFrame()
{
    const net::Socket receiver = net::openBound({net::loopbackAddress(), 0});
    const int port = net::fromNetworkPort(localOf(receiver).port);
    OpenDoorFrame frame;
    BuildOpenDoorFrame(frame);

    TUdpSocket udp;
    udp.SetRemoteHost("127.0.0.1");
    udp.SetRemotePort(std::to_string(port));
    udp.SetActive(true);
    CHECK(udp.Connected());
    CHECK(udp.SendBytes(frame.data(), int(frame.size()), 0) == 36);
    char buffer[100];
    net::Endpoint from;
    CHECK(receiveWithin(receiver, buffer, sizeof buffer, from, 2000) == 36);
    CHECK(std::memcmp(buffer, frame.data(), 36) == 0);

    // Port 0 names no peer: the send returns -1, on every system alike.
    TUdpSocket nowhere;
    nowhere.SetRemoteHost("127.0.0.1");
    nowhere.SetRemotePort("0");
    nowhere.SetActive(true);
    CHECK(nowhere.SendBytes(frame.data(), int(frame.size()), 0) == -1);
    CHECK(ResolveHost("localhost") == net::loopbackAddress());
    CHECK(ResolveHost("127.0.0.256") == net::AddressNone);
}

// A thread that serves a hand-over queue as the window's UI thread does:
// woken, it runs what was handed over.
class UiThread {
public:
    UiThread()
    {
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return attached_; });
    }
    ~UiThread()
    {
        thread_.request_stop();
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        changed_.notify_all();
    }
    HandOver queue;

private:
    void serve(std::stop_token stop)
    {
        queue.attach([this] {
            std::lock_guard lock(mutex_);
            woken_ = true;
            changed_.notify_all();
        });
        {
            std::lock_guard lock(mutex_);
            attached_ = true;
        }
        changed_.notify_all();
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return woken_; });
                woken_ = false;
            }
            queue.run();
        }
        queue.detach();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool attached_ = false;
    bool woken_ = false;
    std::jthread thread_;  // last: it goes first
};

void reportServerListens()
{
    UiThread ui;
    TIdUDPServer server(ui.queue);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> texts;
    std::string peer;
    server.OnUDPRead = [&](TIdUDPServer*, std::span<const std::uint8_t> data, TIdSocketHandle* binding) {
        std::lock_guard lock(mutex);
        texts.emplace_back(data.begin(), data.end());
        peer = binding->PeerIP;
        arrived.notify_all();
    };
    TIdSocketHandle& binding = server.AddBinding();
    binding.IP = "127.0.0.1";
    server.SetActive(true);
    if (!CHECK(server.Active() && binding.Port != 0))
        return;

    const net::Socket sender = net::openBound({net::loopbackAddress(), 0});
    const net::Endpoint to{net::loopbackAddress(), net::toNetworkPort(binding.Port)};
    const std::string report = "\xC3\xC5\xD2\xD1\xB4\xF2\xBF\xAA";  // 门已打开
    CHECK(net::sendTo(sender.get(), report.data(), int(report.size()), to) == int(report.size()));
    {
        std::unique_lock lock(mutex);
        CHECK(arrived.wait_for(lock, 3s, [&] { return !texts.empty(); }));
        CHECK(!texts.empty() && texts[0] == report);
        CHECK(peer == "127.0.0.1");
    }

    // A second server cannot take the port.
    TIdUDPServer second(ui.queue);
    TIdSocketHandle& taken = second.AddBinding();
    taken.IP = "127.0.0.1";
    taken.Port = binding.Port;
    std::string message;
    try {
        second.SetActive(true);
    } catch (const EIdCouldNotBindSocket& e) {
        message = e.message();
    }
    CHECK(message == "Could not bind socket. Address and port are already in use.");

    // The stop request wakes the listener at once rather than at the end of
    // its one-second wait.
    CHECK(stopJustAfterAWaitBegan(server) < 900ms);
    CHECK(!server.Active());
}

// Every IPv4 loopback socket of this program (whatever opened it) but those
// on the ports given: what another program on this machine could send to.
// A new socket takes one of the lowest free numbers (on Windows a handle, a
// multiple of four), so those opened before `newest` lie below it or within
// the margin looked at above it.
std::vector<net::Endpoint> loopbackSocketsBut(net::Handle newest, std::initializer_list<int> ports)
{
#ifdef _WIN32
    const net::Handle step = 4;
#else
    const net::Handle step = 1;
#endif
    std::vector<net::Endpoint> found;
    for (net::Handle h = 0; h < newest + 256 * step; h += step) {
        net::Endpoint e;
        if (!net::localEndpoint(h, e) || e.address != net::loopbackAddress() || e.port == 0)
            continue;
        const int port = net::fromNetworkPort(e.port);
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            found.push_back(e);
    }
    return found;
}

// A listener with nothing to do sleeps through its wait period, also after
// a datagram to each of the program's other loopback sockets (the
// listener's wake-up among them where that is a socket), and it still
// takes reports and stops at once.
void listenerSleepsThroughStrayDatagrams()
{
    UiThread ui;
    TIdUDPServer server(ui.queue);
    std::atomic<int> reports{0};
    server.OnUDPRead = [&](TIdUDPServer*, std::span<const std::uint8_t>, TIdSocketHandle*) { ++reports; };
    TIdSocketHandle& binding = server.AddBinding();
    binding.IP = "127.0.0.1";
    server.SetActive(true);
    if (!CHECK(server.Active()))
        return;
    const net::Socket sender = net::openBound({net::loopbackAddress(), 0});
    const net::Socket control = net::openBound({net::loopbackAddress(), 0});
    const std::vector<net::Endpoint> others
        = loopbackSocketsBut(control.get(), {binding.Port, net::fromNetworkPort(localOf(sender).port),
                                             net::fromNetworkPort(localOf(control).port)});
#ifdef _WIN32
    CHECK(others.size() >= 1);  // the wake-up's reader, at least
#endif
    sendStrays(sender, others, control);

    // The window is the measure: the listener's one-second wait returns
    // twice in it, three times at most.
    const unsigned long before = ListenerWaits();
    std::this_thread::sleep_for(2s);
    const unsigned long waits = ListenerWaits() - before;
    std::printf("  %zu other loopback socket(s) sent to; %lu wait(s) in 2 s\n", others.size(), waits);
    CHECK(waits <= 4);
    CHECK(reports == 0);

    CHECK(net::sendTo(sender.get(), "report", 6, {net::loopbackAddress(), net::toNetworkPort(binding.Port)}) == 6);
    const auto deadline = Clock::now() + 5s;
    while (reports == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    CHECK(reports == 1);
    const auto stopped = stopJustAfterAWaitBegan(server);
    if (!CHECK(stopped < 900ms))
        std::printf("  the stop took %lld ms\n", static_cast<long long>(stopped.count()));
}

// ---- code page 936 ------------------------------------------------------

void codePage936()
{
    struct Row {
        std::string_view gbk;
        std::string_view utf8;
    };
    const Row both[] = {
        {"abc", "abc"},
        {"\xD5\xC5\xC8\xFD", "张三"},
        {"\xD7\xDB\xBA\xCF\xC3\xC5\xBD\xFB\xBF\xD8\xD6\xC6\xC6\xF7qm-tav-r8\xB7\xB6\xC0\xFD-QUORBA",
         "综合门禁控制器qm-tav-r8范例-QUORBA"},
        {"\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xA3\xBA\xBF\xAA\xCA\xBC\xB9\xA4\xD7\xF7", "控制器服务：开始工作"},
        {"\x80", "€"},
        {"", ""},
    };
    for (const Row& row : both) {
        check(cp936::toUtf8(row.gbk) == row.utf8, std::string(row.utf8).c_str(), __FILE__, __LINE__);
        check(cp936::fromUtf8(row.utf8) == row.gbk, hex(cp936::fromUtf8(row.utf8)).c_str(), __FILE__, __LINE__);
        check(cp936::fromUtf8Exact(row.utf8) == std::string(row.gbk), std::string(row.utf8).c_str(), __FILE__,
              __LINE__);
    }
    // Bytes that make no character: each lead byte without its trail byte.
    CHECK(cp936::toUtf8("ab\xD5") == "ab\xEF\xBF\xBD");
    CHECK(cp936::toUtf8("\x81 x") == "\xEF\xBF\xBD x");
    CHECK(cp936::toUtf8("\xD5\xC5\xD5") == "张\xEF\xBF\xBD");
    // Characters GBK lacks.
    CHECK(cp936::fromUtf8("1😀2") == "1?2");
    CHECK(!cp936::fromUtf8Exact("1😀2"));
    CHECK(!cp936::fromUtf8Exact("\xFF"));
    // A long text converts whole (the error box shows pasted mebibytes).
    std::string longText;
    for (int i = 0; i < 100000; ++i)
        longText += "门a";
    const std::string gbk = cp936::fromUtf8(longText);
    CHECK(gbk.size() == 300000);
    CHECK(cp936::toUtf8(gbk) == longText);
}

// ---- the stand-in controller library -------------------------------------

struct Pushed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
} pushed;

extern "C" int32_t QMTAV_CALL collect(int32_t, const char* text)
{
    {
        std::lock_guard lock(pushed.mutex);
        pushed.texts.emplace_back(text);
    }
    pushed.changed.notify_all();
    return 0;
}

std::string callText(int32_t code, const char* text)
{
    char* answer = call(code, text);
    const std::string copy = answer ? answer : "(null)";
    CHECK(freeBuffer(answer) == 0);
    return copy;
}

bool pushedWithin(std::string_view wanted, std::chrono::milliseconds limit)
{
    std::unique_lock lock(pushed.mutex);
    return pushed.changed.wait_for(lock, limit, [&] {
        for (const std::string& t : pushed.texts)
            if (t.find(wanted) != std::string::npos)
                return true;
        return false;
    });
}

const std::string StartWork = "\xBF\xAA\xCA\xBC\xB9\xA4\xD7\xF7";  // 开始工作

void standInLibrary()
{
    CHECK(setCallback(collect) == 0);
    CHECK(cp936::toUtf8(callText(0, "")) == "控制器服务已启动");
    CHECK(cp936::toUtf8(callText(0, "")) == "控制器服务已在运行");
    CHECK(pushedWithin(StartWork, 3s));
    CHECK(cp936::toUtf8(callText(7, "")) == "未知命令：7");
    CHECK(freeBuffer(nullptr) == 0);
    char notOurs[] = "x";
    CHECK(freeBuffer(notOurs) == -1);
    CHECK(cp936::toUtf8(callText(1, "")) == "控制器服务已停止");
    CHECK(cp936::toUtf8(callText(1, "")) == "控制器服务未运行");
    CHECK(setCallback(nullptr) == 0);
}

int exitWithService()
{
    setCallback(collect);
    callText(0, "");
    if (!pushedWithin(StartWork, 3s)) {
        std::printf("FAIL: the service never reported\n");
        return 1;
    }
    std::printf("leaving main() with the service running\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--exit-with-service")
        return exitWithService();
    if (!mode.empty()) {
        std::printf("usage: tst_core [--exit-with-service]\n");
        return 2;
    }

    const struct {
        const char* name;
        void (*run)();
    } tests[] = {
        {"datagramsOnLoopback", datagramsOnLoopback},
        {"portInUseAndFreedByTheOwner", portInUseAndFreedByTheOwner},
        {"receiveQueue", receiveQueue},
        {"wakeUpEndsAWait", wakeUpEndsAWait},
        {"wakeUpTakesOnlyItsOwnSignal", wakeUpTakesOnlyItsOwnSignal},
        {"folderWatchSeesAReplacedFile", folderWatchSeesAReplacedFile},
        {"addressTexts", addressTexts},
        {"doorClientSendsTheFrame", doorClientSendsTheFrame},
        {"reportServerListens", reportServerListens},
        {"listenerSleepsThroughStrayDatagrams", listenerSleepsThroughStrayDatagrams},
        {"codePage936", codePage936},
        {"standInLibrary", standInLibrary},
    };
    for (const auto& t : tests) {
        const int before = failures;
        t.run();
        std::printf("%s %s\n", failures == before ? "PASS" : "FAIL", t.name);
    }
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
