#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time/duration.h"

namespace tevano {

// Document values: key order is kept, and integers and real numbers stay different kinds
// (is_number_integer vs is_number_float).
using Json = nlohmann::ordered_json;

// A required key is missing or a value has the wrong kind; the whole record is rejected.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Readers for fromJson factories. "Missing" is an absent key or null alike; a value of
// another kind throws TypeError with a message that names the key. Integers are the
// integer kind only: a real number is the wrong kind even without a fraction.
namespace json {

// "null", "flag", "integer", "real number", "text", "list" or "object".
std::string_view kindName(const Json& value);

// Checks of a value itself; what names it in the message.
const Json& expectObject(const Json& value, std::string_view what);
const Json& expectList(const Json& value, std::string_view what);
std::string expectText(const Json& value, std::string_view what);
bool expectFlag(const Json& value, std::string_view what);
std::int64_t expectInteger(const Json& value, std::string_view what);
// An integer or a real number.
double expectNumber(const Json& value, std::string_view what);

// The value under key, or nullptr when it is missing. object must be an object.
const Json* find(const Json& object, std::string_view key);

std::optional<std::string> optionalText(const Json& object, std::string_view key);
std::string textOr(const Json& object, std::string_view key, std::string_view fallback = "");
std::string requiredText(const Json& object, std::string_view key);

std::optional<bool> optionalFlag(const Json& object, std::string_view key);
bool flagOr(const Json& object, std::string_view key, bool fallback = false);
bool requiredFlag(const Json& object, std::string_view key);

std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key);
std::int64_t integerOr(const Json& object, std::string_view key, std::int64_t fallback = 0);
std::int64_t requiredInteger(const Json& object, std::string_view key);

std::optional<double> optionalNumber(const Json& object, std::string_view key);
double numberOr(const Json& object, std::string_view key, double fallback = 0);

// An integer count of milliseconds; counts too large for microseconds are a TypeError.
std::optional<Duration> optionalMilliseconds(const Json& object, std::string_view key);
Duration millisecondsOr(const Json& object, std::string_view key,
                        Duration fallback = Duration::zero());
// The written form of a duration: whole milliseconds, truncated toward zero.
std::int64_t wholeMilliseconds(Duration d);

// nullptr when missing.
const Json* optionalObject(const Json& object, std::string_view key);
const Json& requiredObject(const Json& object, std::string_view key);
const Json* optionalList(const Json& object, std::string_view key);
const Json& requiredList(const Json& object, std::string_view key);

// The list under key (missing: empty), each element an object (null included is the wrong
// kind) turned into a value by read.
template <class Read>
auto listOfObjects(const Json& object, std::string_view key, Read&& read)
    -> std::vector<std::decay_t<std::invoke_result_t<Read&, const Json&>>> {
  std::vector<std::decay_t<std::invoke_result_t<Read&, const Json&>>> values;
  if (const Json* list = optionalList(object, key)) {
    values.reserve(list->size());
    for (const Json& element : *list) {
      values.push_back(read(expectObject(element, "\"" + std::string(key) + "\" element")));
    }
  }
  return values;
}

}  // namespace json
}  // namespace tevano
