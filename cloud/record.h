#pragma once
// The JSON rules of every platform record, written once. A record lists its fields in a table
// (FieldsOf); encoding and decoding follow the table:
//   - encoding writes the keys in table order; an optional field is left out when empty (empty
//     text, zero, false, an absent value, an empty list or map); an optional<bool> is left out
//     only when it was not given; a list that is not optional and given as none is null;
//   - decoding ignores unknown keys, matches keys exactly first and then regardless of ASCII
//     letter case, leaves a field untouched for null (an optional or list becomes none), and
//     refuses a value of the wrong type;
//   - maps are written in ascending key order.
//
//   struct DisplaySize { int64_t Width = 0; int64_t Height = 0; };
//   inline const FieldList<DisplaySize>& FieldsOf(const DisplaySize*) {
//     static const FieldList<DisplaySize> f{Req("width", &DisplaySize::Width), ...};
//     return f;
//   }

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/timefmt.h"

namespace vostrel::cloud {

using json::Json;
using json::OrderedJson;

// The deepest nesting of arrays and objects a reply may have.
inline constexpr int kMaxJSONDepth = 512;

// One JSON value: exactly one, blanks around it allowed, nested at most kMaxJSONDepth deep.
Result<OrderedJson> ParseJSON(std::string_view text);
// Compact text; invalid UTF-8 is replaced.
std::string DumpJSON(const OrderedJson& j);

// True when a and b are equal regardless of ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

namespace detail {
// "json: cannot unmarshal <kind> into field <field> of type <want>".
Error TypeError(const OrderedJson& got, std::string_view field, std::string_view want);
}  // namespace detail

template <typename T>
struct Field {
  std::string_view key;
  bool optional = false;
  std::function<bool(const T&)> empty;
  std::function<Result<OrderedJson>(const T&)> put;
  std::function<Result<>(T&, const OrderedJson&)> get;
};

template <typename T>
using FieldList = std::vector<Field<T>>;

// A record is a type with a field table found by FieldsOf(const T*).
template <typename T>
concept Record = requires(const T* p) {
  { FieldsOf(p) } -> std::convertible_to<const FieldList<T>&>;
};

template <typename T>
struct Codec;

template <typename T>
Result<OrderedJson> Encode(const T& v) {
  return Codec<T>::Put(v);
}

template <typename T>
Result<> DecodeValue(const OrderedJson& j, T& out, std::string_view field = "") {
  return Codec<T>::Get(j, out, field);
}

// A Secret holding the bytes of a text, and a secret's bytes seen as text.
inline Secret SecretFromText(std::string_view text) {
  return Secret(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
inline std::string_view SecretText(const Secret& s) {
  return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
}

// --- Scalars ------------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static bool Empty(const std::string& v) { return v.empty(); }
  static Result<OrderedJson> Put(const std::string& v) { return OrderedJson(v); }
  static Result<> Get(const OrderedJson& j, std::string& out, std::string_view field) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return detail::TypeError(j, field, "string");
    out = j.get_ref<const std::string&>();
    return Ok();
  }
};

template <>
struct Codec<bool> {
  static bool Empty(bool v) { return !v; }
  static Result<OrderedJson> Put(bool v) { return OrderedJson(v); }
  static Result<> Get(const OrderedJson& j, bool& out, std::string_view field) {
    if (j.is_null()) return Ok();
    if (!j.is_boolean()) return detail::TypeError(j, field, "bool");
    out = j.get<bool>();
    return Ok();
  }
};

template <std::integral I>
requires(!std::is_same_v<I, bool>) struct Codec<I> {
  static bool Empty(I v) { return v == 0; }
  static Result<OrderedJson> Put(I v) { return OrderedJson(v); }
  static Result<> Get(const OrderedJson& j, I& out, std::string_view field) {
    constexpr std::string_view kName = std::is_signed_v<I> ? (sizeof(I) == 8 ? "int64" : "int32")
                                                           : (sizeof(I) == 8 ? "uint64" : "uint32");
    if (j.is_null()) return Ok();
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        return detail::TypeError(j, field, kName);
      }
      out = static_cast<I>(u);
      return Ok();
    }
    if (j.is_number_integer()) {
      int64_t i = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<I>::max()) {
          return detail::TypeError(j, field, kName);
        }
      } else {
        if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) {
          return detail::TypeError(j, field, kName);
        }
      }
      out = static_cast<I>(i);
      return Ok();
    }
    return detail::TypeError(j, field, kName);
  }
};

template <>
struct Codec<double> {
  static bool Empty(double v) { return v == 0; }
  static Result<OrderedJson> Put(double v) {
    if (!std::isfinite(v)) return Error(Sprintf("json: unsupported value: %v", v));
    // Whole numbers are written without a fraction, as 2 rather than 2.0.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return OrderedJson(static_cast<int64_t>(v));
    return OrderedJson(v);
  }
  static Result<> Get(const OrderedJson& j, double& out, std::string_view field) {
    if (j.is_null()) return Ok();
    if (!j.is_number()) return detail::TypeError(j, field, "float64");
    out = j.get<double>();
    return Ok();
  }
};

// A time as RFC 3339 text with the fraction to nanoseconds; the zero TimePoint is empty.
template <>
struct Codec<TimePoint> {
  static bool Empty(TimePoint v) { return v == TimePoint{}; }
  static Result<OrderedJson> Put(TimePoint v) { return OrderedJson(FormatRFC3339Nano(v)); }
  static Result<> Get(const OrderedJson& j, TimePoint& out, std::string_view field) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return detail::TypeError(j, field, "Time");
    auto t = ParseRFC3339(j.get_ref<const std::string&>());
    if (!t) return t.error();
    out = *t;
    return Ok();
  }
};

// A secret text (a password, key or token): written as a JSON string, empty when it has no
// bytes. Its value never reaches an error text: a value of the wrong type is reported by kind.
template <>
struct Codec<Secret> {
  static bool Empty(const Secret& v) { return v.empty(); }
  static Result<OrderedJson> Put(const Secret& v) {
    return OrderedJson(std::string(SecretText(v)));
  }
  static Result<> Get(const OrderedJson& j, Secret& out, std::string_view field) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) {
      return Error(
          Sprintf("json: cannot unmarshal a non-string into field %s of type string", field));
    }
    out = SecretFromText(j.get_ref<const std::string&>());
    return Ok();
  }
};

// A free-form value, kept as it came.
template <>
struct Codec<OrderedJson> {
  static bool Empty(const OrderedJson& v) { return v.is_null(); }
  static Result<OrderedJson> Put(const OrderedJson& v) { return v; }
  static Result<> Get(const OrderedJson& j, OrderedJson& out, std::string_view) {
    out = j;
    return Ok();
  }
};

// A bare object built on the spot: written with its keys in ascending order.
template <>
struct Codec<Json> {
  static bool Empty(const Json& v) { return v.is_null(); }
  static Result<OrderedJson> Put(const Json& v) {
    OrderedJson out = OrderedJson::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace),
                                         nullptr, /*allow_exceptions=*/false);
    if (out.is_discarded()) return Error("json: unsupported value");
    return out;
  }
  static Result<> Get(const OrderedJson& j, Json& out, std::string_view) {
    out = Json::parse(DumpJSON(j), nullptr, /*allow_exceptions=*/false);
    return Ok();
  }
};

// --- Wrappers -----------------------------------------------------------------------------------

// A value that may be absent: absent is empty; null decodes to absent.
template <typename T>
struct Codec<std::optional<T>> {
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static Result<OrderedJson> Put(const std::optional<T>& v) {
    if (!v) return OrderedJson(nullptr);
    return Codec<T>::Put(*v);
  }
  static Result<> Get(const OrderedJson& j, std::optional<T>& out, std::string_view field) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    T value = out ? *out : T{};
    VOSTREL_RETURN_IF_ERROR(Codec<T>::Get(j, value, field));
    out = std::move(value);
    return Ok();
  }
};

// A list: empty when it has no elements; written as an array (never null).
template <typename T>
struct Codec<std::vector<T>> {
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static Result<OrderedJson> Put(const std::vector<T>& v) {
    OrderedJson out = OrderedJson::array();
    for (const T& e : v) {
      auto j = Codec<T>::Put(e);
      if (!j) return j.error();
      out.push_back(std::move(*j));
    }
    return out;
  }
  static Result<> Get(const OrderedJson& j, std::vector<T>& out, std::string_view field) {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_array()) return detail::TypeError(j, field, "array");
    std::vector<T> items;
    items.reserve(j.size());
    for (const auto& e : j) {
      T item{};
      VOSTREL_RETURN_IF_ERROR(Codec<T>::Get(e, item, field));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return Ok();
  }
};

// A map with text keys, written in ascending key order.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static Result<OrderedJson> Put(const std::map<std::string, T>& v) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, e] : v) {
      auto j = Codec<T>::Put(e);
      if (!j) return j.error();
      out[k] = std::move(*j);
    }
    return out;
  }
  static Result<> Get(const OrderedJson& j, std::map<std::string, T>& out, std::string_view field) {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_object()) return detail::TypeError(j, field, "object");
    for (const auto& [k, e] : j.items()) {
      T item{};
      VOSTREL_RETURN_IF_ERROR(Codec<T>::Get(e, item, field));
      out[k] = std::move(item);
    }
    return Ok();
  }
};

// --- Records ------------------------------------------------------------------------------------

template <Record T>
struct Codec<T> {
  static bool Empty(const T&) { return false; }  // a present record is never left out
  static Result<OrderedJson> Put(const T& v) {
    OrderedJson out = OrderedJson::object();
    for (const Field<T>& f : FieldsOf(static_cast<const T*>(nullptr))) {
      if (f.optional && f.empty(v)) continue;
      auto j = f.put(v);
      if (!j) return j.error();
      out[std::string(f.key)] = std::move(*j);
    }
    return out;
  }
  static Result<> Get(const OrderedJson& j, T& out, std::string_view field) {
    if (j.is_null()) return Ok();
    if (!j.is_object()) return detail::TypeError(j, field.empty() ? "(record)" : field, "object");
    const FieldList<T>& fields = FieldsOf(static_cast<const T*>(nullptr));
    for (const auto& [key, value] : j.items()) {
      const Field<T>* match = nullptr;
      for (const Field<T>& f : fields) {
        if (f.key == key) {
          match = &f;
          break;
        }
      }
      if (!match) {
        for (const Field<T>& f : fields) {
          if (EqualFold(f.key, key)) {
            match = &f;
            break;
          }
        }
      }
      if (match) VOSTREL_RETURN_IF_ERROR(match->get(out, value));
    }
    return Ok();
  }
};

// --- Field makers -------------------------------------------------------------------------------

// A field that is always written.
template <typename T, typename M>
Field<T> Req(std::string_view key, M T::*member) {
  return Field<T>{
      key,
      false,
      [member](const T& v) { return Codec<M>::Empty(v.*member); },
      [member](const T& v) { return Codec<M>::Put(v.*member); },
      [member, key](T& v, const OrderedJson& j) { return Codec<M>::Get(j, v.*member, key); },
  };
}

// A field left out when empty.
template <typename T, typename M>
Field<T> Opt(std::string_view key, M T::*member) {
  Field<T> f = Req(key, member);
  f.optional = true;
  return f;
}

// The reply body decoded into a value (a record, list, map or free-form JSON).
template <typename T>
Result<> DecodeJSON(std::string_view text, T& out) {
  auto j = ParseJSON(text);
  if (!j) return j.error();
  return DecodeValue(*j, out);
}

// A value encoded as JSON text.
template <typename T>
Result<std::string> EncodeJSON(const T& v) {
  auto j = Encode(v);
  if (!j) return j.error();
  return DumpJSON(*j);
}

}  // namespace vostrel::cloud
