#include "core/model/JsonFields.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolly {
namespace {

using nlohmann::json;

// Every refusal names the key at fault and never quotes the value.
TEST(JsonFieldsTest, RefusalsNameTheKeyAtFault) {
  const json object = {{"name", 7},     {"secret", "hunter2"}, {"on", "yes"},
                       {"id", "nope"},  {"at", "hunter2"},     {"gone", nullptr}};
  const struct {
    const char* name;
    std::function<void()> read;
    const char* want;
  } kCases[] = {
      {"not an object", [] { jsonFields::string(json::array(), "name"); }, "expected an object"},
      {"missing", [&] { jsonFields::string(object, "absent"); }, "missing \"absent\""},
      {"null is missing", [&] { jsonFields::string(object, "gone"); }, "missing \"gone\""},
      {"not a string", [&] { jsonFields::string(object, "name"); }, "\"name\" is not a string"},
      {"optional, not a string", [&] { jsonFields::optionalString(object, "name"); }, "\"name\" is not a string"},
      {"not a boolean", [&] { jsonFields::boolean(object, "on"); }, "\"on\" is not a boolean"},
      {"optional, not a boolean", [&] { jsonFields::optionalBool(object, "on"); }, "\"on\" is not a boolean"},
      {"not a UUID", [&] { jsonFields::uuid(object, "id"); }, "\"id\" is not a UUID"},
      {"UUID not a string", [&] { jsonFields::uuid(object, "name"); }, "\"name\" is not a string"},
      {"not a date", [&] { jsonFields::date(object, "at"); }, "\"at\" is not an ISO 8601 date"},
      {"date not a string", [&] { jsonFields::optionalDate(object, "name"); }, "\"name\" is not a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "accepted";
    } catch (const JsonDecodeError& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  EXPECT_EQ(jsonFields::optionalString(object, "gone"), std::nullopt);
  EXPECT_EQ(jsonFields::optionalBool(object, "absent"), std::nullopt);
  EXPECT_EQ(jsonFields::string(object, "secret"), "hunter2");
}

}  // namespace
}  // namespace tolly
