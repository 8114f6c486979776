/*
 * Strict, typed readers over an nlohmann ordered_json document. Each keyed reader takes one path:
 * find (which treats an absent key and null the same), then an expect check of the value's kind,
 * then an optional, fallback or required wrapper. Every kind mismatch throws TypeError. Messages
 * name the key in quotes, for example "\"name\": expected text, got integer".
 */
#include "base/json.h"

#include <chrono>
#include <limits>

namespace tevano::json {

namespace {

// Builds the whole message from what, the expected kind and kindName of the actual value, then
// throws; it never returns.
[[noreturn]] void wrongKind(const Json& value, std::string_view what, std::string_view expected) {
  throw TypeError(std::string(what) + ": expected " + std::string(expected) + ", got " +
                  std::string(kindName(value)));
}

std::string quoted(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

}  // namespace

// discarded breaks out of the switch and reaches the return after it, so every enumerator yields a
// name.
std::string_view kindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "flag";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "real number";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      break;
  }
  return "discarded";
}

const Json& expectObject(const Json& value, std::string_view what) {
  if (!value.is_object()) wrongKind(value, what, "object");
  return value;
}

const Json& expectList(const Json& value, std::string_view what) {
  if (!value.is_array()) wrongKind(value, what, "list");
  return value;
}

std::string expectText(const Json& value, std::string_view what) {
  if (!value.is_string()) wrongKind(value, what, "text");
  // Copies the stored string out, so the result does not depend on the document staying alive.
  return value.get_ref<const Json::string_t&>();
}

bool expectFlag(const Json& value, std::string_view what) {
  if (!value.is_boolean()) wrongKind(value, what, "flag");
  return value.get<bool>();
}

std::int64_t expectInteger(const Json& value, std::string_view what) {
  // The library keeps non-negative parsed integers as unsigned. 9223372036854775807 converts to
  // int64; 9223372036854775808 throws "integer out of range".
  if (value.is_number_unsigned()) {
    // Parsed integers above the signed range are kept unsigned; they cannot be held.
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw TypeError(std::string(what) + ": integer out of range");
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (!value.is_number_integer()) wrongKind(value, what, "integer");
  return value.get<std::int64_t>();
}

double expectNumber(const Json& value, std::string_view what) {
  // Accepts both integer kinds and floats, and integers are converted to double, so 3 reads as
  // 3.0.
  if (!value.is_number()) wrongKind(value, what, "number");
  return value.get<double>();
}

const Json* find(const Json& object, std::string_view key) {
  // Passing a non-object throws TypeError naming "document", never the key.
  expectObject(object, "document");
  const auto it = object.find(std::string(key));
  // A null value counts as missing, so the optional readers give nullopt and the required readers
  // throw "missing" rather than a kind error.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> optionalText(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return expectText(*value, quoted(key));
}

std::string textOr(const Json& object, std::string_view key, std::string_view fallback) {
  auto text = optionalText(object, key);
  // Both a missing and a null key yield the fallback; an empty string that is present stays empty.
  return text ? std::move(*text) : std::string(fallback);
}

std::string requiredText(const Json& object, std::string_view key) {
  auto text = optionalText(object, key);
  if (!text) throw TypeError(quoted(key) + ": required text is missing");
  return std::move(*text);
}

std::optional<bool> optionalFlag(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return expectFlag(*value, quoted(key));
}

bool flagOr(const Json& object, std::string_view key, bool fallback) {
  return optionalFlag(object, key).value_or(fallback);
}

bool requiredFlag(const Json& object, std::string_view key) {
  const auto flag = optionalFlag(object, key);
  if (!flag) throw TypeError(quoted(key) + ": required flag is missing");
  return *flag;
}

std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return expectInteger(*value, quoted(key));
}

std::int64_t integerOr(const Json& object, std::string_view key, std::int64_t fallback) {
  return optionalInteger(object, key).value_or(fallback);
}

std::int64_t requiredInteger(const Json& object, std::string_view key) {
  const auto integer = optionalInteger(object, key);
  if (!integer) throw TypeError(quoted(key) + ": required integer is missing");
  return *integer;
}

std::optional<double> optionalNumber(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return expectNumber(*value, quoted(key));
}

double numberOr(const Json& object, std::string_view key, double fallback) {
  return optionalNumber(object, key).value_or(fallback);
}

std::optional<Duration> optionalMilliseconds(const Json& object, std::string_view key) {
  // A real number such as 1.5 is a kind error here, because only integer counts are accepted.
  const auto ms = optionalInteger(object, key);
  if (!ms) return std::nullopt;
  std::int64_t micros = 0;
  // Multiplies by 1000 to get microseconds. 1500 ms becomes 1,500,000, and a count whose product
  // leaves the int64 range throws instead of wrapping.
  if (__builtin_mul_overflow(*ms, 1000, &micros)) {
    throw TypeError(quoted(key) + ": milliseconds out of range");
  }
  return Duration(micros);
}

Duration millisecondsOr(const Json& object, std::string_view key, Duration fallback) {
  return optionalMilliseconds(object, key).value_or(fallback);
}

std::int64_t wholeMilliseconds(Duration d) {
  // duration_cast truncates toward zero, so -1500 microseconds gives -1 and 1999 microseconds
  // gives 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

const Json* optionalObject(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  // The kind check runs only for a present, non-null value; its result is discarded because it
  // throws on failure.
  if (value != nullptr) expectObject(*value, quoted(key));
  return value;
}

const Json& requiredObject(const Json& object, std::string_view key) {
  const Json* value = optionalObject(object, key);
  if (value == nullptr) throw TypeError(quoted(key) + ": required object is missing");
  return *value;
}

const Json* optionalList(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value != nullptr) expectList(*value, quoted(key));
  return value;
}

const Json& requiredList(const Json& object, std::string_view key) {
  const Json* value = optionalList(object, key);
  if (value == nullptr) throw TypeError(quoted(key) + ": required list is missing");
  return *value;
}

}  // namespace tevano::json
