/*
 * Tests the json helper functions over Json documents. A key counts as missing when it is absent
 * or null: the Or readers then give their fallback, the optional readers give nullopt or nullptr,
 * and the required readers throw TypeError. A value of the wrong kind is a TypeError whose message
 * names the quoted key, and integers must be of integer kind and fit in 64 bits. Parsing keeps key
 * order and the difference between integer and floating numbers.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tevano {
namespace {

using namespace std::chrono_literals;

// Whether reading key of object with read throws TypeError, and what it reads otherwise.
template <class Read>
void expectTypeError(const Json& object, Read read, const char* key) {
  // If read returns normally the helper reports a failure; if it throws TypeError, the message
  // must contain key.
  try {
    read(object);
    ADD_FAILURE() << "no TypeError for " << object.dump();
  } catch (const TypeError& error) {
    EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
  }
}

TEST(JsonTest, MissingMeansAbsentOrNull) {
  // An absent key and an explicit null go through the same checks.
  for (const char* text : {R"({})", R"({"k": null})"}) {
    const Json object = Json::parse(text);
    SCOPED_TRACE(text);
    EXPECT_EQ(json::find(object, "k"), nullptr);
    EXPECT_EQ(json::textOr(object, "k", "fallback"), "fallback");
    EXPECT_EQ(json::optionalText(object, "k"), std::nullopt);
    EXPECT_TRUE(json::flagOr(object, "k", true));
    EXPECT_EQ(json::integerOr(object, "k", 7), 7);
    // With no fallback given, millisecondsOr gives zero.
    EXPECT_EQ(json::millisecondsOr(object, "k"), Duration::zero());
    EXPECT_EQ(json::optionalObject(object, "k"), nullptr);
    // For a missing list, listOfObjects returns an empty result without calling the element
    // reader.
    EXPECT_TRUE(json::listOfObjects(object, "k", [](const Json&) { return 0; }).empty());
    expectTypeError(
        object, [](const Json& o) { return json::requiredText(o, "k"); }, "\"k\"");
    expectTypeError(
        object, [](const Json& o) { return json::requiredInteger(o, "k"); }, "\"k\"");
    expectTypeError(
        object, [](const Json& o) { return json::requiredObject(o, "k"); }, "\"k\"");
  }
}

TEST(JsonTest, WrongKindsAreTypeErrorsNamingTheKey) {
  using Reader = std::function<void(const Json&)>;
  // The cases show the strictness: 0.0 and 5.0 are refused where integers are read, though their
  // values are whole; a text or a boolean never stands for another kind; 2^64-1 does not fit;
  // INT64_MAX is accepted as an integer but refused as milliseconds; and one null or number among
  // the list elements fails the whole list.
  const struct {
    const char* document;
    Reader read;
  } cases[] = {
      {R"({"k": 1})", [](const Json& o) { json::textOr(o, "k"); }},
      {R"({"k": "true"})", [](const Json& o) { json::flagOr(o, "k"); }},
      {R"({"k": 0.0})", [](const Json& o) { json::integerOr(o, "k"); }},
      {R"({"k": 5.0})", [](const Json& o) { json::millisecondsOr(o, "k"); }},
      {R"({"k": "5"})", [](const Json& o) { json::integerOr(o, "k"); }},
      {R"({"k": true})", [](const Json& o) { json::numberOr(o, "k"); }},
      {R"({"k": 18446744073709551615})", [](const Json& o) { json::integerOr(o, "k"); }},
      {R"({"k": 9223372036854775807})", [](const Json& o) { json::millisecondsOr(o, "k"); }},
      {R"({"k": []})", [](const Json& o) { json::optionalObject(o, "k"); }},
      {R"({"k": {}})", [](const Json& o) { json::optionalList(o, "k"); }},
      {R"({"k": [{}, null]})",
       [](const Json& o) { json::listOfObjects(o, "k", [](const Json&) { return 0; }); }},
      {R"({"k": [{}, 3]})",
       [](const Json& o) { json::listOfObjects(o, "k", [](const Json&) { return 0; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    expectTypeError(Json::parse(c.document), c.read, "\"k\"");
  }
  // find on a value that is not an object is a TypeError too.
  EXPECT_THROW(json::find(Json::array(), "k"), TypeError);
}

TEST(JsonTest, ReadsValuesOfTheRightKind) {
  // Non-ASCII text is read back byte for byte.
  const Json object = Json::parse(
      R"({"text": "Şube İçi", "flag": false, "int": -42, "big": 9223372036854775807,
          "real": 1.5, "ms": 500, "list": [{"n": 1}, {"n": 2}]})");
  EXPECT_EQ(json::requiredText(object, "text"), "Şube İçi");
  EXPECT_FALSE(json::requiredFlag(object, "flag"));
  EXPECT_EQ(json::requiredInteger(object, "int"), -42);
  EXPECT_EQ(json::requiredInteger(object, "big"), INT64_MAX);
  EXPECT_EQ(json::numberOr(object, "real"), 1.5);
  // numberOr also accepts an integer-kind value, returning it as a double.
  EXPECT_EQ(json::numberOr(object, "int"), -42.0);
  EXPECT_EQ(json::millisecondsOr(object, "ms"), 500ms);
  EXPECT_EQ(json::listOfObjects(object, "list",
                                [](const Json& e) { return json::requiredInteger(e, "n"); }),
            (std::vector<std::int64_t>{1, 2}));
}

TEST(JsonTest, KeepsKeyOrderAndNumberKinds) {
  const Json object = Json::parse(R"({"z": 1, "a": 1.0, "m": null})");
  // dump keeps the keys in document order, and 1.0 stays a float instead of becoming 1.
  EXPECT_EQ(object.dump(), R"({"z":1,"a":1.0,"m":null})");
  EXPECT_TRUE(object["z"].is_number_integer());
  EXPECT_TRUE(object["a"].is_number_float());
}

TEST(JsonTest, WholeMillisecondsTruncateTowardZero) {
  // 1999 µs gives 1 and -1999 µs gives -1, so the conversion cuts toward zero rather than rounding
  // down.
  EXPECT_EQ(json::wholeMilliseconds(1999us), 1);
  EXPECT_EQ(json::wholeMilliseconds(-1999us), -1);
}

}  // namespace
}  // namespace tevano
