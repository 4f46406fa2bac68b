// The DNS-SD registration API of Windows (DnsServiceRegister in dnsapi.dll)
// as the agent's responder: the system's own mDNS responder in the DNS Client
// service probes, announces and answers for the registered instance, with the
// computer's addresses under the given host name, on every interface. The
// functions are looked up when the responder starts, so the agent still runs,
// without advertising, on a Windows that lacks them (before Windows 10
// version 1809).
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <windns.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/utf16.h"
#include "log/log.h"
#include "log/targets.h"
#include "mdns/mdns.h"
#include "mdns/responder.h"

namespace vulo::mdns {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

// DnsServiceRegister's answer once it has taken the request; the outcome
// comes later through the completion callback.
constexpr DWORD kDnsRequestPending = 9506;

using ConstructInstanceFn = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS, WORD, WORD, WORD,
                                                           DWORD, PCWSTR*, PCWSTR*);
using FreeInstanceFn = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);
using RegisterFn = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);

struct DnsSdApi {
  ConstructInstanceFn construct_instance = nullptr;
  FreeInstanceFn free_instance = nullptr;
  RegisterFn register_service = nullptr;
  RegisterFn deregister_service = nullptr;
};

template <class Fn>
bool look_up(HMODULE module, const char* name, Fn& out) {
  const FARPROC found = ::GetProcAddress(module, name);
  // Through void (*)() so the compiler takes the change of signature as meant.
  out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(found));
  return found != nullptr;
}

PCWSTR wide(const std::u16string& text) { return reinterpret_cast<PCWSTR>(text.c_str()); }

std::string without_final_dot(const std::string& name) {
  return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

// One registration with the system. Once handed over it stays alive until
// the process ends: the system may call back into it at any time.
struct Registration {
  DnsSdApi api;
  PDNS_SERVICE_INSTANCE instance = nullptr;
  DNS_SERVICE_REGISTER_REQUEST request{};

  explicit Registration(DnsSdApi a) : api(a) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (instance != nullptr) api.free_instance(instance);
  }
};

// Runs on a thread of the system's; the outcome of a registration that was
// taken is the system's own and is not reported further.
VOID WINAPI on_registered(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  auto* registration = static_cast<Registration*>(context);
  // The system's own copy; the request's instance stays with the registration.
  if (instance != nullptr && instance != registration->instance) registration->api.free_instance(instance);
  if (status != ERROR_SUCCESS) {
    log::debug(log::targets::kMdns, "The system's mDNS responder gave up the registration",
               {{"error", OsError::from_code(static_cast<int>(status)).display()}});
  }
}

class WindowsResponder final : public Responder {
 public:
  explicit WindowsResponder(DnsSdApi api) : api_(api) {}
  ~WindowsResponder() override {
    if (registration_) keep_until_exit(std::move(registration_));
  }
  WindowsResponder(const WindowsResponder&) = delete;
  WindowsResponder& operator=(const WindowsResponder&) = delete;

  Result<void, MdnsError> register_service(const ServiceRecord& record) override {
    if (registration_) return MdnsError::responder("the service is registered already");
    const std::u16string instance_name =
        utf16::from_utf8(record.instance_name + "." + without_final_dot(record.service_type));
    const std::u16string host = utf16::from_utf8(without_final_dot(record.host_name));
    std::vector<std::u16string> keys, values;
    for (const TxtProperty& p : record.txt) {
      keys.push_back(utf16::from_utf8(p.key));
      values.push_back(utf16::from_utf8(p.value));
    }
    std::vector<PCWSTR> key_ptrs, value_ptrs;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      key_ptrs.push_back(wide(keys[i]));
      value_ptrs.push_back(wide(values[i]));
    }

    auto registration = std::make_shared<Registration>(api_);
    // No addresses: the system answers with those of its interfaces.
    registration->instance =
        api_.construct_instance(wide(instance_name), wide(host), nullptr, nullptr, record.port, 0, 0,
                                static_cast<DWORD>(keys.size()), key_ptrs.data(), value_ptrs.data());
    if (registration->instance == nullptr) {
      return MdnsError::responder("the system could not build the service instance: " + OsError::last().display());
    }
    registration->request.Version = DNS_QUERY_REQUEST_VERSION1;
    registration->request.InterfaceIndex = 0;
    registration->request.pServiceInstance = registration->instance;
    registration->request.pRegisterCompletionCallback = &on_registered;
    registration->request.pQueryContext = registration.get();
    registration->request.hCredentials = nullptr;
    registration->request.unicastEnabled = FALSE;
    const DWORD status = api_.register_service(&registration->request, nullptr);
    if (status != kDnsRequestPending) {
      return MdnsError::responder(OsError::from_code(static_cast<int>(status)).display());
    }
    registration_ = std::move(registration);
    return {};
  }

  void shutdown() override {
    if (!registration_) return;
    api_.deregister_service(&registration_->request, nullptr);
    keep_until_exit(std::move(registration_));
  }

 private:
  DnsSdApi api_;
  std::shared_ptr<Registration> registration_;
};

class WindowsResponders final : public Responders {
 public:
  Result<std::unique_ptr<Responder>, MdnsError> start() override {
    // Stays loaded: registrations call back into it until the process ends.
    const HMODULE module = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return MdnsError::responder("dnsapi.dll: " + OsError::last().display());
    DnsSdApi api;
    if (!look_up(module, "DnsServiceConstructInstance", api.construct_instance) ||
        !look_up(module, "DnsServiceFreeInstance", api.free_instance) ||
        !look_up(module, "DnsServiceRegister", api.register_service) ||
        !look_up(module, "DnsServiceDeRegister", api.deregister_service)) {
      return MdnsError::responder("this Windows has no DNS-SD registration (DnsServiceRegister)");
    }
    return std::unique_ptr<Responder>(std::make_unique<WindowsResponder>(api));
  }
};

}  // namespace

Responders& system_responders() {
  static WindowsResponders responders;
  return responders;
}

}  // namespace vulo::mdns

#endif  // _WIN32
