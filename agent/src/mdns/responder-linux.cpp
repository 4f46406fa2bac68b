// Avahi's embeddable mDNS stack (avahi-core, without the daemon) as the
// agent's responder. It runs on Avahi's threaded poll with sockets of its
// own, which it shares with any other responder on port 5353 (it sets
// SO_REUSEADDR and SO_REUSEPORT); it joins the multicast group on interfaces
// as they come and go, probes, announces and answers queries.
//
// Avahi's own address publishing stays off: besides the host's address
// records it claims the reverse names (x.x.x.x.in-addr.arpa) of every
// address, which an avahi-daemon on the same computer claims for its own host
// name, and the two would rename their hosts in turn for good. So the
// addresses of the agent's host name are published here, without reverse
// names, one entry group per address, kept in step with the kernel through a
// netlink socket watched on Avahi's thread.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/os_error.h"
#include "log/log.h"
#include "log/targets.h"
#include "mdns/mdns.h"
#include "mdns/responder.h"

namespace vulo::mdns {
namespace {

constexpr std::string_view kLocalSuffix = ".local.";

void forward_avahi_log(AvahiLogLevel, const char* text) { log::debug(log::targets::kMdns, "Avahi", {{"text", text}}); }

// One address of one interface, as published under the host name.
struct InterfaceAddress {
  int index = 0;
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> bytes{};

  auto operator<=>(const InterfaceAddress&) const = default;
};

struct IfAddrs {
  ifaddrs* list = nullptr;
  IfAddrs() {
    if (getifaddrs(&list) != 0) list = nullptr;
  }
  ~IfAddrs() {
    if (list != nullptr) freeifaddrs(list);
  }
  IfAddrs(const IfAddrs&) = delete;
  IfAddrs& operator=(const IfAddrs&) = delete;
};

// Loopback reaches no other computer, and an interface without multicast
// reaches none by mDNS.
bool carries_multicast(const ifaddrs& a) { return (a.ifa_flags & IFF_MULTICAST) && !(a.ifa_flags & IFF_LOOPBACK); }

// True while some interface could carry the announcements once it is up,
// whether or not it is up yet.
bool has_multicast_interface() {
  IfAddrs all;
  for (const ifaddrs* a = all.list; a != nullptr; a = a->ifa_next) {
    if (carries_multicast(*a)) return true;
  }
  return false;
}

// The addresses of the interfaces that are up and carry multicast, and of
// loopback, where they answer browsers on this computer (each address is
// published on its own interface only).
std::set<InterfaceAddress> current_addresses() {
  std::set<InterfaceAddress> found;
  IfAddrs all;
  for (const ifaddrs* a = all.list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || !(a->ifa_flags & IFF_UP)) continue;
    if (!carries_multicast(*a) && !(a->ifa_flags & IFF_LOOPBACK)) continue;
    InterfaceAddress entry;
    entry.index = static_cast<int>(if_nametoindex(a->ifa_name));
    entry.family = a->ifa_addr->sa_family;
    if (entry.index == 0) continue;
    if (entry.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(static_cast<const void*>(a->ifa_addr));
      std::memcpy(entry.bytes.data(), &in->sin_addr, 4);
    } else if (entry.family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(static_cast<const void*>(a->ifa_addr));
      std::memcpy(entry.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    found.insert(entry);
  }
  return found;
}

AvahiAddress avahi_address(const InterfaceAddress& a) {
  AvahiAddress out{};
  if (a.family == AF_INET) {
    out.proto = AVAHI_PROTO_INET;
    std::memcpy(&out.data.ipv4.address, a.bytes.data(), 4);
  } else {
    out.proto = AVAHI_PROTO_INET6;
    std::memcpy(out.data.ipv6.address, a.bytes.data(), 16);
  }
  return out;
}

std::string without_local(std::string_view name) {
  return std::string(name.substr(0, name.size() - kLocalSuffix.size()));
}

// Everything one responder runs on. Its callbacks run on Avahi's thread
// with the poll's lock held; other threads take the lock before touching it.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Stops the thread first, so nothing runs while the rest is freed.
  ~Engine() {
    if (running_) avahi_threaded_poll_stop(poll_);
    if (service_group_ != nullptr) avahi_s_entry_group_free(service_group_);
    for (auto& [address, group] : address_groups_) avahi_s_entry_group_free(group);
    if (rename_ != nullptr) api()->timeout_free(rename_);
    if (netlink_watch_ != nullptr) api()->watch_free(netlink_watch_);
    if (netlink_ >= 0) ::close(netlink_);
    if (server_ != nullptr) avahi_server_free(server_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  Result<void, MdnsError> start() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return MdnsError::responder("cannot create the responder's event loop");

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.add_service_cookie = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;
    int error = 0;
    server_ = avahi_server_new(
        api(), &config, [](AvahiServer*, AvahiServerState, void*) {}, this, &error);
    avahi_server_config_free(&config);
    if (server_ == nullptr) return MdnsError::responder(avahi_strerror(error));

    if (!has_multicast_interface()) return MdnsError::responder("no network interface can carry multicast");

    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (netlink_ < 0 || ::bind(netlink_, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
      return MdnsError::responder("cannot watch the network interfaces: " + OsError::last().display());
    }
    netlink_watch_ = api()->watch_new(
        api(), netlink_, AVAHI_WATCH_IN,
        [](AvahiWatch*, int, AvahiWatchEvent, void* self) { static_cast<Engine*>(self)->interfaces_changed(); }, this);
    if (netlink_watch_ == nullptr) return MdnsError::responder("cannot watch the network interfaces");

    if (avahi_threaded_poll_start(poll_) < 0) return MdnsError::responder("cannot start the responder's thread");
    running_ = true;
    return {};
  }

  Result<void, MdnsError> register_service(const ServiceRecord& record) {
    Lock lock(poll_);
    if (avahi_server_get_state(server_) == AVAHI_SERVER_FAILURE) {
      return MdnsError::responder("the responder is no longer running");
    }
    if (!type_.empty()) return MdnsError::responder("a service is registered already");
    type_ = without_local(record.service_type);
    host_label_ = without_local(record.host_name);
    service_name_ = record.instance_name;
    port_ = record.port;
    // Each entry goes to the front of Avahi's list, which Avahi writes from
    // the back: the record's order holds on the wire.
    AvahiStringList* txt = nullptr;
    for (const TxtProperty& p : record.txt) {
      const std::string entry = p.key + "=" + p.value;
      txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size());
    }
    txt_.reset(txt);
    if (const int error = add_service(); error < 0) {
      type_.clear();
      return MdnsError::responder(avahi_strerror(error));
    }
    sync_addresses();
    return {};
  }

 private:
  struct Lock {
    explicit Lock(AvahiThreadedPoll* p) : poll(p) { avahi_threaded_poll_lock(poll); }
    ~Lock() { avahi_threaded_poll_unlock(poll); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    AvahiThreadedPoll* poll;
  };
  struct FreeList {
    void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
  };

  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }
  std::string host() const { return host_label_ + ".local"; }

  // A negative Avahi error code when the server refuses the service.
  int add_service() {
    service_group_ = avahi_s_entry_group_new(server_, &Engine::on_service_group, this);
    if (service_group_ == nullptr) return avahi_server_errno(server_);
    int error = avahi_server_add_service_strlst(server_, service_group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                AVAHI_PUBLISH_NO_COOKIE, service_name_.c_str(), type_.c_str(), "local",
                                                host().c_str(), port_, txt_.get());
    if (error >= 0) error = avahi_s_entry_group_commit(service_group_);
    if (error < 0) {
      avahi_s_entry_group_free(service_group_);
      service_group_ = nullptr;
    }
    return error;
  }

  // Publishes the addresses that came and withdraws those that went.
  void sync_addresses() {
    if (type_.empty()) return;
    const std::set<InterfaceAddress> now = current_addresses();
    for (auto it = address_groups_.begin(); it != address_groups_.end();) {
      if (now.contains(it->first)) {
        ++it;
        continue;
      }
      avahi_s_entry_group_free(it->second);
      it = address_groups_.erase(it);
    }
    for (const InterfaceAddress& a : now) {
      if (address_groups_.contains(a)) continue;
      AvahiSEntryGroup* group = avahi_s_entry_group_new(server_, &Engine::on_address_group, this);
      if (group == nullptr) continue;
      // As Avahi's own publishing does: A records over IPv4 only, AAAA over
      // both, for browsers that ask over IPv4 alone.
      AvahiAddress address = avahi_address(a);
      const AvahiProtocol over = address.proto == AVAHI_PROTO_INET6 ? AVAHI_PROTO_UNSPEC : AVAHI_PROTO_INET;
      int error =
          avahi_server_add_address(server_, group, a.index, over, AVAHI_PUBLISH_NO_REVERSE, host().c_str(), &address);
      if (error >= 0) error = avahi_s_entry_group_commit(group);
      if (error < 0) {
        log::debug(log::targets::kMdns, "Address not published", {{"error", avahi_strerror(error)}});
        avahi_s_entry_group_free(group);
        continue;
      }
      address_groups_.emplace(a, group);
    }
  }

  void interfaces_changed() {
    // The messages only say that something changed; the list is read anew.
    char buffer[8192];
    while (::recv(netlink_, buffer, sizeof buffer, 0) > 0) {
    }
    sync_addresses();
  }

  static void on_service_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* self) {
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    static_cast<Engine*>(self)->service_collided_ = true;
    static_cast<Engine*>(self)->schedule_rename();
  }
  static void on_address_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* self) {
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    static_cast<Engine*>(self)->host_collided_ = true;
    static_cast<Engine*>(self)->schedule_rename();
  }

  // Groups are not freed inside their own callbacks: the rename runs as a
  // timeout of its own, at once.
  void schedule_rename() {
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    if (rename_ != nullptr) {
      api()->timeout_update(rename_, &now);
    } else {
      rename_ = api()->timeout_new(
          api(), &now, [](AvahiTimeout*, void* self) { static_cast<Engine*>(self)->rename(); }, this);
    }
  }

  // Another host already holds one of the names: take the next free-looking
  // one ("name-2", "name #2") and publish again.
  void rename() {
    api()->timeout_update(rename_, nullptr);
    if (service_group_ != nullptr) {
      avahi_s_entry_group_free(service_group_);
      service_group_ = nullptr;
    }
    if (host_collided_) {
      for (auto& [address, group] : address_groups_) avahi_s_entry_group_free(group);
      address_groups_.clear();
      replace(host_label_, avahi_alternative_host_name(host_label_.c_str()));
    }
    if (service_collided_) replace(service_name_, avahi_alternative_service_name(service_name_.c_str()));
    log::debug(log::targets::kMdns, "Names taken on the network; publishing under others",
               {{"host", host()}, {"instance", service_name_}});
    host_collided_ = false;
    service_collided_ = false;
    if (const int error = add_service(); error < 0) {
      log::debug(log::targets::kMdns, "Service not published again", {{"error", avahi_strerror(error)}});
    }
    sync_addresses();
  }

  static void replace(std::string& name, char* alternative) {
    if (alternative == nullptr) return;
    name = alternative;
    avahi_free(alternative);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  int netlink_ = -1;
  AvahiWatch* netlink_watch_ = nullptr;
  AvahiTimeout* rename_ = nullptr;
  bool running_ = false;

  // What register_service was given; type_ stays empty until then.
  std::string type_;
  std::string host_label_;
  std::string service_name_;
  std::uint16_t port_ = 0;
  std::unique_ptr<AvahiStringList, FreeList> txt_;

  AvahiSEntryGroup* service_group_ = nullptr;
  std::map<InterfaceAddress, AvahiSEntryGroup*> address_groups_;
  bool host_collided_ = false;
  bool service_collided_ = false;
};

class AvahiResponder final : public Responder {
 public:
  explicit AvahiResponder(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~AvahiResponder() override {
    if (engine_) keep_until_exit(std::move(engine_));
  }
  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;

  Result<void, MdnsError> register_service(const ServiceRecord& record) override {
    if (!engine_) return MdnsError::responder("the responder is no longer running");
    return engine_->register_service(record);
  }

  void shutdown() override { engine_.reset(); }

 private:
  std::shared_ptr<Engine> engine_;
};

class AvahiResponders final : public Responders {
 public:
  Result<std::unique_ptr<Responder>, MdnsError> start() override {
    static std::once_flag quiet;
    std::call_once(quiet, [] { avahi_set_log_function(forward_avahi_log); });
    auto engine = std::make_shared<Engine>();
    if (auto started = engine->start(); !started) return started.error();
    return std::unique_ptr<Responder>(std::make_unique<AvahiResponder>(std::move(engine)));
  }
};

}  // namespace

Responders& system_responders() {
  static AvahiResponders responders;
  return responders;
}

}  // namespace vulo::mdns
