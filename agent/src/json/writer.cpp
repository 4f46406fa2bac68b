#include "json/writer.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace vulo::json {

struct Writer::Impl {
  rapidjson::StringBuffer buffer;
  std::unique_ptr<rapidjson::Writer<rapidjson::StringBuffer>> compact;
  std::unique_ptr<rapidjson::PrettyWriter<rapidjson::StringBuffer>> pretty;

  template <class F>
  void apply(F&& f) {
    if (pretty) {
      f(*pretty);
    } else {
      f(*compact);
    }
  }
};

Writer::Writer(Style style) : impl_(std::make_unique<Impl>()) {
  if (style == Style::Indented) {
    impl_->pretty = std::make_unique<rapidjson::PrettyWriter<rapidjson::StringBuffer>>(impl_->buffer);
    impl_->pretty->SetIndent(' ', 2);
  } else {
    impl_->compact = std::make_unique<rapidjson::Writer<rapidjson::StringBuffer>>(impl_->buffer);
  }
}

Writer::~Writer() = default;

Writer& Writer::begin_object() {
  impl_->apply([](auto& w) { w.StartObject(); });
  return *this;
}
Writer& Writer::end_object() {
  impl_->apply([](auto& w) { w.EndObject(); });
  return *this;
}
Writer& Writer::begin_array() {
  impl_->apply([](auto& w) { w.StartArray(); });
  return *this;
}
Writer& Writer::end_array() {
  impl_->apply([](auto& w) { w.EndArray(); });
  return *this;
}
// RapidJSON copies a string's bytes as they are; JSON text is UTF-8, so
// whatever is not becomes U+FFFD first, and the output is JSON whatever the
// caller hands in (a device's name, a file's text).
Writer& Writer::key(std::string_view k) {
  if (!text::is_valid_utf8(k)) {
    const std::string repaired = text::replace_invalid_utf8(k);
    return key(repaired);
  }
  impl_->apply([k](auto& w) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); });
  return *this;
}
Writer& Writer::string(std::string_view s) {
  if (!text::is_valid_utf8(s)) {
    const std::string repaired = text::replace_invalid_utf8(s);
    return string(repaired);
  }
  impl_->apply([s](auto& w) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); });
  return *this;
}
Writer& Writer::number(std::uint64_t v) {
  impl_->apply([v](auto& w) { w.Uint64(v); });
  return *this;
}
Writer& Writer::number(uint128 v) {
  const std::string text = to_decimal(v);
  impl_->apply([&text](auto& w) { w.RawValue(text.data(), text.size(), rapidjson::kNumberType); });
  return *this;
}
Writer& Writer::number(double v) {
  if (!std::isfinite(v)) return null();
  const std::string text = number_text(v);
  impl_->apply([&text](auto& w) { w.RawValue(text.data(), text.size(), rapidjson::kNumberType); });
  return *this;
}
Writer& Writer::boolean(bool b) {
  impl_->apply([b](auto& w) { w.Bool(b); });
  return *this;
}
Writer& Writer::null() {
  impl_->apply([](auto& w) { w.Null(); });
  return *this;
}

// RapidJSON writes \u escapes with upper-case hex digits; the agent's files
// have always used lower case, so the digits of each escape are folded here.
// Only a backslash that starts an escape is followed, so a literal "\\u00AB"
// in a string stays as it is.
std::string Writer::str() const {
  std::string out(impl_->buffer.GetString(), impl_->buffer.GetSize());
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    if (out[i + 1] == 'u') {
      for (std::size_t k = i + 2; k < i + 6 && k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'F') out[k] = static_cast<char>(out[k] - 'A' + 'a');
      }
    }
    ++i;  // skip the escaped character
  }
  return out;
}

std::string to_decimal(uint128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string number_text(double v) {
  // Room for a sign, 17 significant digits, a point and a three-digit
  // exponent in scientific form, and for the 21 digits of the largest plain
  // form below 1e16 plus a leading "0.0000".
  char buf[64];
  const auto scientific = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(scientific.ptr - buf));
  const std::size_t e = sci.find('e');
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (v == 0 || (exponent >= -5 && exponent < 16)) {
    const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, fixed.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  std::string out(sci.substr(0, e));
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

}  // namespace vulo::json
