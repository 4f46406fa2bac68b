#include "json/writer.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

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
Writer& Writer::key(std::string_view k) {
  impl_->apply([k](auto& w) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); });
  return *this;
}
Writer& Writer::string(std::string_view s) {
  impl_->apply([s](auto& w) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); });
  return *this;
}
Writer& Writer::number(std::uint64_t v) {
  impl_->apply([v](auto& w) { w.Uint64(v); });
  return *this;
}
Writer& Writer::number(uint128 v) {
  const std::string text = to_decimal(v);
  impl_->apply([&text](auto& w) {
    w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
  });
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

}  // namespace vulo::json
