/*
 * Gives the bridge's tests real partners to work with: child processes, a mosquitto broker, an
 * MQTT subscriber and UDP sockets on loopback, each ended by the destructor of the object that
 * holds it. Waiting for a process goes through waitFor: Process::wait polls for the child's end,
 * Broker::tryStart for the text in its output that says it is running. Subscriber is filled by the
 * mosquitto library's thread and read by the test, so lock_ guards the members they share.
 */
#include "fixtures.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fixtures {

// The condition is asked at least once, even with a zero limit, and once more after the time is
// up, so a thread that slept too long still sees a condition that holds by then.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::int64_t voluntaryWakeUps(pid_t pid)
{
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    // -1 stays only if no thread's line is found. The first one found lifts it to 0 before adding,
    // so threads with 12 and 5 switches give 12 and then 17.
    std::int64_t sum = -1;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream status(readFile((task.path() / "status").string()));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                sum = std::max<std::int64_t>(sum, 0) + std::stoll(line.substr(line.find(':') + 1));
    }
    return sum;
}

// A file that cannot be opened gives an empty string, so a process's output can be polled before
// anything is written.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

ScratchDir::ScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-tav-r8-bridge-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("no scratch folder");
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Process::Process(const std::vector<std::string>& argv, const std::string& outputPath) : outputPath_(outputPath)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in order: stdout is opened first and stderr then becomes
    // a copy of it, so both share one file.
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process()
{
    if (running()) {
        ::kill(pid_, SIGKILL);
        // Also collects the killed child, which would otherwise stay as a zombie.
        wait(5s);
    }
}

// Collects the child once it has ended and keeps its status. After that the pid must not be used
// again, since the system may give it to another process.
bool Process::running()
{
    if (status_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child ended by a signal gives 128 plus the signal's number, as shells do: SIGKILL, 9,
        // gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void Process::signal(int number)
{
    if (running())
        ::kill(pid_, number);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit)
{
    waitFor([this] { return !running(); }, limit);
    return status_;
}

std::string mosquittoProgram()
{
    for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

// Keeps a reference to dir, which must outlive the broker. A port that is taken makes tryStart
// fail, and the next try draws another.
Broker::Broker(const ScratchDir& dir, Options options) : dir_(dir), options_(std::move(options))
{
    std::random_device random;
    for (int tries = 0; tries < 20; ++tries) {
        // Not 1883 or 8883, where a broker of the system's may listen.
        port_ = 20000 + static_cast<int>(random() % 20000);
        tlsPort_ = port_ + 1;
        if (tryStart())
            return;
    }
    throw std::runtime_error("no port for the broker: " + log());
}

Broker::~Broker()
{
    stop();
}

bool Broker::tryStart()
{
    std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (!options_.certFile.empty())
        config += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\ncafile " + options_.caFile + "\ncertfile " +
                  options_.certFile + "\nkeyfile " + options_.keyFile + "\n";
    config += "log_dest stderr\nlog_type all\nmax_queued_messages 0\n";
    if (options_.persistence)
        config += "persistence true\npersistence_location " + dir_.path() + "/\n";
    // As root, mosquitto would otherwise drop to a user of its own, which
    // cannot read the test's files.
    if (geteuid() == 0)
        config += "user root\n";
    // extra takes the place of allow_anonymous, so a test that passes its own lines must also
    // settle who may connect.
    config += options_.extra.empty() ? "allow_anonymous true\n" : options_.extra + "\n";
    const std::string configPath = dir_.file("mosquitto.conf");
    writeFile(configPath, config);
    // Each start gets a new log file: the running line of an earlier start would otherwise satisfy
    // the wait below at once.
    ++starts_;
    process_ = std::make_unique<Process>(std::vector<std::string>{mosquittoProgram(), "-c", configPath},
                                         dir_.file("mosquitto-" + std::to_string(starts_) + ".log"));
    // The wait also ends when the process does, for example on a port in use, so running() is
    // asked again to tell the two apart.
    return waitFor([this] { return !process_->running() || process_->output().find(" running") != std::string::npos; },
                   10s) &&
           process_->running();
}

void Broker::start()
{
    for (int tries = 0; tries < 50; ++tries) {
        if (tryStart())
            return;
        std::this_thread::sleep_for(100ms);  // the port still held by the old one
    }
    throw std::runtime_error("the broker does not start again: " + log());
}

void Broker::stop()
{
    if (!process_)
        return;
    // SIGTERM lets mosquitto save its sessions when persistence is on. If it takes longer than the
    // 10 seconds, reset() destroys the Process, which kills it.
    process_->signal(SIGTERM);
    process_->wait(10s);
    process_.reset();
}

void Broker::reload()
{
    if (process_)
        process_->signal(SIGHUP);
}

std::string Broker::log() const
{
    return process_ ? process_->output() : std::string();
}

Subscriber::Subscriber(int port, const std::string& topic, const std::string& clientId, const std::string& username,
                       const std::string& password)
    : topic_(topic)
{
    mosquitto_lib_init();
    // The false asks for a session that the broker keeps, which needs a fixed client id. The
    // callbacks are set before mosquitto_loop_start, because its thread calls them.
    mosq_ = mosquitto_new(clientId.c_str(), false, this);
    mosquitto_connect_callback_set(mosq_, onConnect);
    mosquitto_subscribe_callback_set(mosq_, onSubscribe);
    mosquitto_message_callback_set(mosq_, onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (!username.empty())
        mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str());
    mosquitto_connect(mosq_, "127.0.0.1", port, 10);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber()
{
    // mosquitto_loop_stop without force waits for the library's thread, which needs the disconnect
    // to end. Only then may the client be destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

// Subscribes on each accepted connection, so also after a reconnect to a broker that kept no
// session.
void Subscriber::onConnect(mosquitto* mosq, void* self, int code)
{
    if (code == 0)
        mosquitto_subscribe(mosq, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1);
}

void Subscriber::onSubscribe(mosquitto*, void* self, int, int, const int*)
{
    auto* subscriber = static_cast<Subscriber*>(self);
    std::lock_guard lock(subscriber->lock_);
    subscriber->subscribed_ = true;
}

// The library frees the message after the callback, so topic and payload are copied. payloadlen
// sets the length, so zero bytes in the payload survive.
void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* subscriber = static_cast<Subscriber*>(self);
    std::lock_guard lock(subscriber->lock_);
    subscriber->messages_.push_back(
        {message->topic, std::string(static_cast<const char*>(message->payload), message->payloadlen), message->retain});
}

std::vector<Message> Subscriber::messages(const std::string& topic) const
{
    std::lock_guard lock(lock_);
    if (topic.empty())
        return messages_;
    std::vector<Message> some;
    for (const auto& message : messages_)
        if (message.topic == topic)
            some.push_back(message);
    return some;
}

// True means that the library took the message, not that the broker has it.
bool Subscriber::publish(const std::string& topic, const std::string& payload, bool retain)
{
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                             retain) == MOSQ_ERR_SUCCESS;
}

bool Subscriber::subscribed() const
{
    std::lock_guard lock(lock_);
    return subscribed_;
}

// Below the systems' ranges of ports given out for the asking (Linux from
// 32768, Windows from 49152): a port freed here is not taken at once by a
// socket that the program under test opens for itself (on Windows its
// wake-ups are loopback sockets).
int freeUdpPort()
{
    static std::mt19937 random(std::random_device{}());
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = 20000 + static_cast<int>(random() % 12000);
        if (net::openBound({0, net::toNetworkPort(port)}).valid())
            return port;
    }
    return 0;
}

Sender::Sender() : h_(net::openDatagram(0)) {}

Sender::~Sender()
{
    net::close(h_);
}

int Sender::send(int port, const std::string& bytes)
{
    return net::sendTo(h_, bytes.data(), static_cast<int>(bytes.size()),
                       {net::loopbackAddress(), net::toNetworkPort(port)});
}

Catcher::Catcher() : h_(net::openDatagram(0))
{
    // Port 0 lets the system choose; localEndpoint then tells which port it was.
    net::bind(h_, {net::loopbackAddress(), 0});
    net::Endpoint local;
    net::localEndpoint(h_, local);
    port_ = net::fromNetworkPort(local.port);
}

Catcher::~Catcher()
{
    net::close(h_);
}

// An empty datagram gives an empty string, while a timeout or a failed read gives nothing.
std::optional<std::string> Catcher::take(std::chrono::milliseconds limit)
{
    std::vector<bool> ready;
    const net::Handle handles[] = {h_};
    if (net::waitReadable(handles, net::InvalidHandle, static_cast<int>(limit.count()), ready) != 1)
        return std::nullopt;
    char buffer[2048];
    net::Endpoint from;
    const long n = net::receiveFrom(h_, buffer, sizeof buffer, from);
    if (n < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Throws when the text is not JSON, or when the member is missing or not a string.
std::string jsonText(const std::string& json)
{
    const auto parsed = nlohmann::json::parse(json);
    return parsed.at("text").get<std::string>();
}

std::int64_t jsonId(const std::string& json)
{
    return nlohmann::json::parse(json).at("id").get<std::int64_t>();
}

}  // namespace fixtures
