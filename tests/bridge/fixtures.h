#pragma once

// What the bridge's tests share: a scratch folder, child processes, a real
// mosquitto broker on a port of the test's own on 127.0.0.1, a subscriber,
// and datagrams on loopback.

#include "socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace fixtures {

using namespace std::chrono_literals;

// Looks at condition every few milliseconds until it holds; false if it did
// not within limit.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// A folder of its own under the system's temporary folder, removed at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process with its stdout and stderr in files.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& outputPath);
    ~Process();  // SIGKILL if still running
    bool running();
    void signal(int number);
    // Waits for the end; the exit status, or nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds limit);
    const std::string& outputPath() const { return outputPath_; }
    pid_t pid() const { return pid_; }
    std::string output() const { return readFile(outputPath_); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outputPath_;
};

// The mosquitto program, or empty when it is not installed.
std::string mosquittoProgram();

// A broker on 127.0.0.1 at a port of its own: `port` for plain MQTT, and
// with TLS files given `tlsPort` too. extra goes into its config.
class Broker {
public:
    struct Options {
        std::string extra;        // more config lines
        std::string caFile, certFile, keyFile;  // a TLS listener when given
        bool persistence = false; // keeps sessions across a restart
    };
    Broker(const ScratchDir& dir, Options options);
    ~Broker();
    void start();  // on the same ports as before, once chosen
    void stop();   // SIGTERM, and waits
    void reload(); // SIGHUP: rereads its password file
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    std::string log() const;

private:
    bool tryStart();
    const ScratchDir& dir_;
    Options options_;
    int port_ = 0;
    int tlsPort_ = 0;
    int starts_ = 0;
    std::unique_ptr<Process> process_;
};

// One message as a subscriber got it.
struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A subscriber with a session kept on the broker (QoS 1), that reconnects by
// itself, as a consumer of the bridge's topics would.
class Subscriber {
public:
    Subscriber(int port, const std::string& topic, const std::string& clientId = "watcher",
               const std::string& username = "", const std::string& password = "");
    ~Subscriber();
    std::vector<Message> messages(const std::string& topic = "") const;
    std::size_t count(const std::string& topic) const { return messages(topic).size(); }
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);
    bool subscribed() const;

private:
    static void onConnect(mosquitto*, void*, int);
    static void onSubscribe(mosquitto*, void*, int, int, const int*);
    static void onMessage(mosquitto*, void*, const mosquitto_message*);
    mosquitto* mosq_ = nullptr;
    std::string topic_;
    mutable std::mutex lock_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

// How often a process has gone to sleep of its own accord: the
// voluntary_ctxt_switches of /proc/PID/task/*/status summed over its threads
// (each wait that blocks is one). -1 when /proc cannot tell (not Linux).
std::int64_t voluntaryWakeUps(pid_t pid);

// A free UDP port on 127.0.0.1 (free when asked).
int freeUdpPort();

// Datagrams to 127.0.0.1 from a socket of its own.
class Sender {
public:
    Sender();
    ~Sender();
    int send(int port, const std::string& bytes);

private:
    net::Handle h_;
};

// A UDP socket on 127.0.0.1 that takes datagrams (the door-open target).
class Catcher {
public:
    Catcher();
    ~Catcher();
    int port() const { return port_; }
    // The next datagram within limit, or nothing.
    std::optional<std::string> take(std::chrono::milliseconds limit);

private:
    net::Handle h_;
    int port_ = 0;
};

// The "text" member of a report's JSON, and its "id".
std::string jsonText(const std::string& json);
std::int64_t jsonId(const std::string& json);

}  // namespace fixtures
