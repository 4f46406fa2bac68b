// Readers for the shapes every agent record takes: records (object or array
// form), internally tagged choices ("type" beside the payload), plain choices
// (a name, or an object with a single member), text-keyed maps and lists.
//
// A record is described by a table of fields in declaration order; that order
// is the element order of the array form and the order in which a missing
// required key is reported.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader.h"

namespace vulo::json {

template <class T>
struct Field {
  std::string_view key;
  bool required;
  R<void> (*read)(Reader&, T&);
  // An optional value without a default (null or absent in the object form)
  // that the array form must still hold, like a `revokedAtUnixMs`.
  bool required_in_array = false;
};

struct RecordNames {
  std::string_view expecting;  // "struct Limits": for a value of the wrong type
  // What a short array is said to lack, followed by " with N elements" from
  // the table's length; `expecting` when empty.
  std::string_view record = {};
};

namespace detail {
R<void> read_record_impl(Reader& r, const RecordNames& names, std::size_t count,
                         std::string_view (*key_of)(const void*, std::size_t),
                         bool (*required_of)(const void*, std::size_t, bool in_array),
                         R<void> (*read_field)(const void*, std::size_t, Reader&, void*), const void* fields,
                         void* out);
}  // namespace detail

// Reads a record: an object (unknown keys skipped, repeated keys refused, the
// first missing required key named) or an array of values in field order.
// Fields absent from the input keep the value they have in `out`.
template <class T, std::size_t N>
R<void> read_record(Reader& r, T& out, const std::array<Field<T>, N>& fields, const RecordNames& names) {
  return detail::read_record_impl(
      r, names, N, [](const void* f, std::size_t i) { return static_cast<const Field<T>*>(f)[i].key; },
      [](const void* f, std::size_t i, bool in_array) {
        const Field<T>& field = static_cast<const Field<T>*>(f)[i];
        return field.required || (in_array && field.required_in_array);
      },
      [](const void* f, std::size_t i, Reader& rr, void* o) {
        return static_cast<const Field<T>*>(f)[i].read(rr, *static_cast<T*>(o));
      },
      fields.data(), &out);
}

// An internally tagged choice. `tags` lists the kinds; `read_kind` reads the
// kind at the given index from a reader over the payload (an object of the
// remaining members, or an array of the remaining elements).
R<void> read_tagged(Reader& r, std::string_view enum_expecting, const std::vector<std::string_view>& tags,
                    const std::function<R<void>(std::size_t, Reader&)>& read_kind);

// A plain choice: the variant's name as a string, or an object with exactly
// one member named after it. `with_data[i]` tells which variants carry a
// record; `read_data` reads that record from the member's value.
R<void> read_plain_choice(Reader& r, const std::vector<std::string_view>& names, const std::vector<bool>& with_data,
                          const std::function<R<void>(std::size_t, Reader*)>& choose);

// A JSON object read as a byte-wise ordered map; a repeated name replaces the
// earlier entry.
template <class V, class ReadValue>
R<void> read_map(Reader& r, std::map<std::string, V>& out, ReadValue&& read_value) {
  const Token& t = r.peek();
  if (t.kind == TokenKind::Fault) return r.next().error();
  if (t.kind != TokenKind::StartObject) {
    auto e = r.invalid_type(t, "a map");
    return e;
  }
  (void)r.next();
  out.clear();
  for (;;) {
    auto tok = r.next();
    if (!tok) return tok.error();
    if ((*tok)->kind == TokenKind::EndObject) return {};
    std::string key((*tok)->text);
    V value{};
    if (auto ok = read_value(r, value); !ok) return ok.error();
    out.insert_or_assign(std::move(key), std::move(value));
  }
}

// A JSON array of strings.
R<void> read_string_list(Reader& r, std::vector<std::string>& out);

// Field readers for the common value types.
R<void> read_into(Reader& r, std::uint8_t& out);
R<void> read_into(Reader& r, std::uint16_t& out);
R<void> read_into(Reader& r, std::uint32_t& out);
R<void> read_into(Reader& r, std::uint64_t& out);
R<void> read_into(Reader& r, uint128& out);
R<void> read_into(Reader& r, bool& out);
R<void> read_into(Reader& r, std::string& out);

// Null reads as nothing; anything else through `read_value`.
template <class V, class ReadValue>
R<void> read_optional(Reader& r, std::optional<V>& out, ReadValue&& read_value) {
  const Token& t = r.peek();
  if (t.kind == TokenKind::Null) {
    (void)r.next();
    out.reset();
    return {};
  }
  V value{};
  if (auto ok = read_value(r, value); !ok) return ok.error();
  out = std::move(value);
  return {};
}

// Null reads as nothing; anything else as a `V`.
template <class V>
R<void> read_into(Reader& r, std::optional<V>& out) {
  return read_optional(r, out, [](Reader& rr, V& v) { return read_into(rr, v); });
}

// Field readers for a map or an optional value whose values another reader
// reads: json::field<&AgentConfig::printers, json::map_of<read_printer>>.
template <auto ReadValue = nullptr>
struct MapOf {
  template <class V>
  R<void> operator()(Reader& r, std::map<std::string, V>& out) const {
    if constexpr (std::is_null_pointer_v<decltype(ReadValue)>) {
      return read_map(r, out, [](Reader& rr, V& v) { return read_into(rr, v); });
    } else {
      return read_map(r, out, ReadValue);
    }
  }
};
template <auto ReadValue = nullptr>
inline constexpr MapOf<ReadValue> map_of{};

template <auto ReadValue>
struct OptionalOf {
  template <class V>
  R<void> operator()(Reader& r, std::optional<V>& out) const {
    return read_optional(r, out, ReadValue);
  }
};
template <auto ReadValue>
inline constexpr OptionalOf<ReadValue> optional_of{};

namespace detail {
template <class P>
struct MemberPointer;
template <class T, class V>
struct MemberPointer<V T::*> {
  using Record = T;
};
template <auto Member>
using RecordOf = typename MemberPointer<decltype(Member)>::Record;

template <auto Member, auto Read>
R<void> read_member(Reader& r, RecordOf<Member>& out) {
  if constexpr (std::is_null_pointer_v<decltype(Read)>) {
    return read_into(r, out.*Member);
  } else {
    return Read(r, out.*Member);
  }
}
}  // namespace detail

// The table entry for the member `Member` under `key`, read by `Read`
// (`read_into` for its type when not given):
//   json::field<&Limits::max_pages>("maxPages", false)
template <auto Member, auto Read = nullptr>
constexpr Field<detail::RecordOf<Member>> field(std::string_view key, bool required, bool required_in_array = false) {
  return {key, required, &detail::read_member<Member, Read>, required_in_array};
}

}  // namespace vulo::json
