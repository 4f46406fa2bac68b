// MdnsError: why the mDNS advertisement could not be set up: a name or TXT
// entry that breaks the DNS-SD rules (found by the record builder), or the
// responder's own failure with the platform's text. A plain value; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vulo::mdns {

class MdnsError {
 public:
  enum class Kind {
    ServiceType,     // does not end in "._tcp.local." or "._udp.local."
    HostName,        // does not end in ".local."
    HostNameLength,  // longer than 255 bytes
    TxtKey,          // not ASCII, or holds "="
    TxtEntryLength,  // key, "=" and value longer than 255 bytes
    Responder,       // the responder failed; the platform's text
  };

  MdnsError() = default;  // result<T, E> needs it; never returned as such
  MdnsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // The responder's failure, `text` as the platform words it.
  static MdnsError responder(std::string text) { return {Kind::Responder, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text logged in a warning's `error` field.
  const std::string& display() const { return text_; }

 private:
  Kind kind_ = Kind::Responder;
  std::string text_;
};

}  // namespace vulo::mdns
