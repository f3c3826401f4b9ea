#pragma once

#include "controllerlibrary.h"

#include <functional>
#include <string>

// One run of the library's controller service, for a program that starts it
// and keeps it running until it is done (agent run, the bridge): the
// callback registered, then the service started, so that what the service
// says while it starts comes ahead of the start's answer; at the end the
// service stopped, the stop's answer handed over, the callback cleared and
// every text pushed until then delivered. stop() ends it; the destructor
// does the same for a run that an error cut short, so that the service is
// never left running.
class ServiceSession {
public:
    // Where the start's and the stop's answers go (GBK), in their turn
    // after the texts the library pushed meanwhile.
    using Answer = std::function<void(const std::string& gbk)>;

    // Starts the service. The library outlives the session.
    ServiceSession(ControllerLibrary& library, Answer answer);
    ~ServiceSession();
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // Stops the service once; later calls do nothing.
    void stop();

private:
    ControllerLibrary& library_;
    Answer answer_;
    bool running_ = false;
};
