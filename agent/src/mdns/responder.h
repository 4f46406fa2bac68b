// The mDNS / DNS-SD responder as the agent uses it: start one, register one
// service record with it, and shut it down when advertising is given up.
// Abstract so tests can script every failure; the system's responder stands
// beside it (Avahi's embeddable stack on Linux, the DNS-SD registration API
// of Windows).
//
// A started responder runs on its own thread with its own sockets; once a
// record is registered it probes for the names, announces them, answers
// queries and follows the computer's interfaces by itself. The agent calls a
// Responder from one thread only (start-up's) and shares nothing with it
// after registration.
#pragma once

#include <memory>

#include "base/result.h"
#include "mdns/error.h"
#include "mdns/service_record.h"

namespace vulo::mdns {

class Responder {
 public:
  // Destroying a responder is the release of the agent's hold on it:
  // nothing is sent and a running responder goes on answering until the
  // process ends.
  virtual ~Responder() = default;

  // Hands the record over; from then on the responder announces it. Fails
  // when the responder no longer runs or refuses the record.
  virtual Result<void, MdnsError> register_service(const ServiceRecord& record) = 0;

  // Tells the responder to stop. Whatever stopping meets is not reported.
  virtual void shutdown() = 0;
};

class Responders {
 public:
  virtual ~Responders() = default;
  // Fails when the responder's thread or sockets cannot be set up, or the
  // computer has no network on which it could announce anything.
  virtual Result<std::unique_ptr<Responder>, MdnsError> start() = 0;
};

// This computer's responder.
Responders& system_responders();

// Keeps what a released responder runs on alive until the process ends,
// and reachable, so that leak checkers do not count it as lost.
void keep_until_exit(std::shared_ptr<void> state);

}  // namespace vulo::mdns
