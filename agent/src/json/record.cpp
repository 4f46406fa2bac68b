#include "json/record.h"

#include <limits>

namespace vulo::json {
namespace detail {

R<void> read_record_impl(Reader& r, const RecordNames& names, std::size_t count,
                         std::string_view (*key_of)(const void*, std::size_t),
                         bool (*required_of)(const void*, std::size_t, bool in_array),
                         R<void> (*read_field)(const void*, std::size_t, Reader&, void*), const void* fields,
                         void* out) {
  const Token& first = r.peek();
  if (first.kind == TokenKind::StartObject) {
    (void)r.next();
    std::vector<bool> seen(count, false);
    for (;;) {
      auto tok = r.next();
      if (!tok) return tok.error();
      const Token& key = **tok;
      if (key.kind == TokenKind::EndObject) {
        for (std::size_t i = 0; i < count; ++i) {
          if (required_of(fields, i, false) && !seen[i]) {
            return r.error_at(key, "missing field `" + std::string(key_of(fields, i)) + "`");
          }
        }
        return {};
      }
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (key_of(fields, i) == key.text) {
          index = i;
          break;
        }
      }
      if (index == count) {
        if (auto ok = r.skip_value(); !ok) return ok.error();
        continue;
      }
      if (seen[index]) return r.error_at(key, "duplicate field `" + std::string(key.text) + "`");
      seen[index] = true;
      if (auto ok = read_field(fields, index, r, out); !ok) return ok.error();
    }
  }
  if (first.kind == TokenKind::StartArray) {
    (void)r.next();
    for (std::size_t i = 0; i < count; ++i) {
      const Token& t = r.peek();
      if (t.kind == TokenKind::EndArray) {
        for (std::size_t j = i; j < count; ++j) {
          if (required_of(fields, j, true)) {
            const std::string_view record = names.record.empty() ? names.expecting : names.record;
            return r.error_at(t, "invalid length " + std::to_string(i) + ", expected " + std::string(record) +
                                     " with " + std::to_string(count) + (count == 1 ? " element" : " elements"));
          }
        }
        break;
      }
      if (auto ok = read_field(fields, i, r, out); !ok) return ok.error();
    }
    auto end = r.next();
    if (!end) return end.error();
    if ((*end)->kind != TokenKind::EndArray) return r.error_at(**end, "trailing characters");
    return {};
  }
  if (first.kind == TokenKind::Fault) return r.next().error();
  return r.invalid_type(first, names.expecting);
}

}  // namespace detail

namespace {

std::size_t find_name(const std::vector<std::string_view>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

// Reads the tag value: a string naming one of `tags`.
R<std::size_t> read_tag(Reader& r, const std::vector<std::string_view>& tags) {
  const Token& t = r.peek();
  if (t.kind != TokenKind::String) {
    if (t.kind == TokenKind::Fault) return r.next().error();
    return r.invalid_type(t, "variant identifier");
  }
  (void)r.next();
  // t is still used after next() has consumed it, so no further token may be requested before the
  // error below is built.
  const std::size_t index = find_name(tags, t.text);
  if (index == tags.size()) {
    return r.error_at(t, "unknown variant `" + std::string(t.text) + "`, expected " + expected_names(tags));
  }
  return index;
}

}  // namespace

// The members other than "type" (or the elements after the tag) are passed
// over once to find the tag, then read as the kind's record by a reader over
// the same value that leaves the tag out; nothing of them is held meanwhile.
R<void> read_tagged(Reader& r, std::string_view enum_expecting, const std::vector<std::string_view>& tags,
                    const std::function<R<void>(std::size_t, Reader&)>& read_kind) {
  const Token& first = r.peek();
  // Copied before the reader moves on, since the second pass starts from this offset.
  const std::uint32_t value_at = first.at;
  Omit omit;
  std::optional<std::size_t> tag;
  if (first.kind == TokenKind::StartObject) {
    (void)r.next();
    for (;;) {
      auto tok = r.next();
      if (!tok) return tok.error();
      const Token& key = **tok;
      if (key.kind == TokenKind::EndObject) {
        if (!tag) return r.error_at(key, "missing field `type`");
        break;
      }
      if (key.text == "type") {
        if (tag) return r.error_at(key, "duplicate field `type`");
        auto index = read_tag(r, tags);
        if (!index) return index.error();
        tag = *index;
        continue;
      }
      if (auto ok = r.skip_value(); !ok) return ok.error();
    }
    omit = {Omit::Member, "type"};
  } else if (first.kind == TokenKind::StartArray) {
    (void)r.next();
    if (r.peek().kind == TokenKind::EndArray) return r.error_at(**r.next(), "missing field `type`");
    auto index = read_tag(r, tags);
    if (!index) return index.error();
    tag = *index;
    while (r.peek().kind != TokenKind::EndArray) {
      if (auto ok = r.skip_value(); !ok) return ok.error();
    }
    (void)r.next();
    omit = {Omit::FirstElement, {}};
  } else {
    if (first.kind == TokenKind::Fault) return r.next().error();
    return r.invalid_type(first, enum_expecting);
  }
  // r has passed the whole choice by now, so its end offset is the choice's end; taken earlier it
  // would fall short. The caller can go on with r whatever read_kind does with payload.
  Reader payload(r.source(), value_at, r.end_offset(), omit);
  if (auto ok = read_kind(*tag, payload); !ok) return ok.error();
  return payload.finish();
}

R<void> read_plain_choice(Reader& r, const std::vector<std::string_view>& names, const std::vector<bool>& with_data,
                          const std::function<R<void>(std::size_t, Reader*)>& choose) {
  const Token& first = r.peek();
  if (first.kind == TokenKind::String) {
    (void)r.next();
    const std::size_t index = find_name(names, first.text);
    if (index == names.size()) {
      return r.error_at(first, "unknown variant `" + std::string(first.text) + "`, expected " + expected_names(names));
    }
    if (with_data[index]) return r.error_at(first, "invalid type: unit variant, expected struct variant");
    return choose(index, nullptr);
  }
  if (first.kind == TokenKind::StartObject) {
    (void)r.next();
    std::string name;
    std::uint32_t value_at = 0;
    std::size_t members = 0;
    for (;;) {
      auto tok = r.next();
      if (!tok) return tok.error();
      const Token& key = **tok;
      if (key.kind == TokenKind::EndObject) break;
      if (++members == 1) {
        // The first member's name and offset are copied because the loop moves on to count the
        // others and check their syntax.
        name = key.text;
        value_at = r.peek().at;
      }
      if (auto ok = r.skip_value(); !ok) return ok.error();
    }
    // Errors about the member are positioned at the end of the object.
    if (members != 1) return r.error_at_end("invalid value: map, expected map with a single key");
    const std::size_t index = find_name(names, name);
    if (index == names.size()) {
      return r.error_at_end("unknown variant `" + name + "`, expected " + expected_names(names));
    }
    Reader member(r.source(), value_at, r.end_offset());
    const Token& v = member.peek();
    // A variant without data accepts null alone, so `{"x": null}` means the same as `"x"`.
    if (!with_data[index]) {
      if (v.kind != TokenKind::Null) return member.invalid_type(v, "unit");
      return choose(index, nullptr);
    }
    if (v.kind != TokenKind::StartObject && v.kind != TokenKind::StartArray) {
      return member.invalid_type(v, "struct variant");
    }
    if (auto ok = choose(index, &member); !ok) return ok.error();
    return member.finish();
  }
  if (first.kind == TokenKind::Fault) return r.next().error();
  return r.invalid_type(first, "string or map");
}

R<void> read_string_list(Reader& r, std::vector<std::string>& out) {
  const Token& first = r.peek();
  if (first.kind != TokenKind::StartArray) {
    if (first.kind == TokenKind::Fault) return r.next().error();
    return r.invalid_type(first, "a sequence");
  }
  (void)r.next();
  // Cleared only once an array is certain, so a value of another type leaves the old list in
  // place.
  out.clear();
  while (r.peek().kind != TokenKind::EndArray) {
    auto s = r.read_string();
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  (void)r.next();
  return {};
}

namespace {
template <class T>
R<void> read_uint(Reader& r, T& out, std::string_view name) {
  auto v = r.read_unsigned(std::numeric_limits<T>::max(), name);
  if (!v) return v.error();
  // The cast loses nothing because read_unsigned was given T's maximum as its limit: 65536 for a
  // 16-bit field has already failed.
  out = static_cast<T>(*v);
  return {};
}
}  // namespace

R<void> read_into(Reader& r, std::uint8_t& out) { return read_uint(r, out, "u8"); }
R<void> read_into(Reader& r, std::uint16_t& out) { return read_uint(r, out, "u16"); }
R<void> read_into(Reader& r, std::uint32_t& out) { return read_uint(r, out, "u32"); }
R<void> read_into(Reader& r, std::uint64_t& out) { return read_uint(r, out, "u64"); }

R<void> read_into(Reader& r, uint128& out) {
  auto v = r.read_u128();
  if (!v) return v.error();
  out = *v;
  return {};
}

R<void> read_into(Reader& r, bool& out) {
  auto v = r.read_bool();
  if (!v) return v.error();
  out = *v;
  return {};
}

R<void> read_into(Reader& r, std::string& out) {
  auto v = r.read_string();
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

}  // namespace vulo::json
