#include "url/url.h"

#include <cstddef>
#include <vector>

#include "base/text.h"
#include "url/host.h"

namespace vulo::url {
namespace {

constexpr int kEof = -1;

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The percent-encode sets, each a superset of the one before it (the fragment
// set aside). Every byte outside printable ASCII is in all of them, so UTF-8
// text can be encoded byte by byte.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char b, EncodeSet set) {
  if (b <= 0x1F || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery: return in_set(b, EncodeSet::Query) || b == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

void append(std::string& out, int c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (in_set(b, set)) {
    detail::append_percent_encoded(out, b);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool is_single_dot(std::string_view s) { return s == "." || text::eq_ignore_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || text::eq_ignore_ascii_case(s, ".%2e") || text::eq_ignore_ascii_case(s, "%2e.") ||
         text::eq_ignore_ascii_case(s, "%2e%2e");
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The basic URL parser without base URL, URL object or state override, over
// UTF-8 bytes. Every code point the state machine looks at is ASCII, so bytes
// of other code points only ever pass through the percent-encoding.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  std::optional<Url> run() {
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    for (p_ = 0;; ++p_) {
      const int c = p_ < n ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p_)]) : kEof;
      if (!step(c)) return std::nullopt;
      if (p_ >= n) break;
    }
    if (url_.opaque_path) {
      url_.path = std::move(opaque_);
    } else {
      for (const auto& segment : segments_) url_.path += "/" + segment;
    }
    return std::move(url_);
  }

 private:
  bool remaining_starts_with(char c) const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() && in_[next] == c;
  }

  bool special() const { return special_; }

  void shorten_path() {
    if (url_.scheme == "file" && segments_.size() == 1 && is_normalized_windows_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  // One run of the state machine on `c`; false means the URL is invalid.
  bool step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (!is_alpha(c)) return false;  // no scheme, and no base URL to fall back on
        buffer_.push_back(text::ascii_lower(static_cast<char>(c)));
        state_ = State::Scheme;
        return true;

      case State::Scheme:
        if (is_alpha(c) || text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(text::ascii_lower(static_cast<char>(c)));
          return true;
        }
        if (c != ':') return false;
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        special_ = is_special_scheme(url_.scheme);
        if (url_.scheme == "file") {
          state_ = State::File;
        } else if (special_) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::PathOrAuthority;
          ++p_;
        } else {
          url_.opaque_path = true;
          state_ = State::OpaquePath;
        }
        return true;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return true;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return true;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return true;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (const char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(b),
                   EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          // Read the text after the last "@" again, as the host.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          if (!take_host()) return false;
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer_.empty()) return false;
          if (!take_host()) return false;
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::Port:
        if (text::is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
          return true;
        }
        if (c != kEof && c != '/' && c != '?' && c != '#' && !(special() && c == '\\')) return false;
        if (!buffer_.empty()) {
          long value = 0;
          for (const char d : buffer_) {
            value = value * 10 + (d - '0');
            if (value > 65535) return false;
          }
          if (value == default_port(url_.scheme)) {
            url_.port.reset();
          } else {
            url_.port = static_cast<std::uint16_t>(value);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --p_;
        return true;

      case State::File: url_.host = ""; return on_slash_go_to(State::FileSlash, c);

      case State::FileSlash: return on_slash_go_to(State::FileHost, c);

      case State::FileHost:
        if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
          buffer_.push_back(static_cast<char>(c));
          return true;
        }
        --p_;
        if (is_windows_drive_letter(buffer_)) {
          // "file://C:/x": the drive letter stays in the buffer and becomes
          // the first path segment.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          url_.host = "";
          state_ = State::PathStart;
        } else {
          if (!take_host()) return false;
          if (url_.host == "localhost") url_.host = "";
          state_ = State::PathStart;
        }
        return true;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (!begin_query_or_fragment(c) && c != kEof) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        return true;

      case State::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c != kEof && !slash && c != '?' && c != '#') {
          append(buffer_, c, EncodeSet::Path);
          return true;
        }
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash) segments_.emplace_back();
        } else if (is_single_dot(buffer_)) {
          if (!slash) segments_.emplace_back();
        } else {
          if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          segments_.push_back(std::move(buffer_));
        }
        buffer_.clear();
        begin_query_or_fragment(c);
        return true;
      }

      case State::OpaquePath:
        if (begin_query_or_fragment(c) || c == kEof) return true;
        if (c == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
          // Encoded so that the space survives when the query or fragment is
          // later removed.
          opaque_ += "%20";
        } else {
          append(opaque_, c, EncodeSet::C0Control);
        }
        return true;

      case State::Query:
        if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          append(*url_.query, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        return true;

      case State::Fragment:
        if (c != kEof) append(*url_.fragment, c, EncodeSet::Fragment);
        return true;
    }
    return false;
  }

  // File and file-slash states: a slash leads on, anything else starts the path.
  bool on_slash_go_to(State next, int c) {
    if (c == '/' || c == '\\') {
      state_ = next;
    } else {
      state_ = State::Path;
      --p_;
    }
    return true;
  }

  bool begin_query_or_fragment(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
      return true;
    }
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
      return true;
    }
    return false;
  }

  bool take_host() {
    auto host = detail::parse_host(buffer_, !special());
    if (!host) return false;
    url_.host = std::move(*host);
    buffer_.clear();
    return true;
  }

  std::string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  Url url_;
  bool special_ = false;
  std::vector<std::string> segments_;
  std::string opaque_;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  // Without a host, a path starting with an empty segment would read back as
  // an authority.
  if (!host && !opaque_path && path.starts_with("//")) out += "/.";
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view input) {
  if (!text::is_valid_utf8(input)) return std::nullopt;
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return Parser(std::move(cleaned)).run();
}

}  // namespace vulo::url
