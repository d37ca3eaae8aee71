#include "core/model/CameraConfig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolly {
namespace {

using nlohmann::json;

const UUID kId = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

TEST(CameraConfigTest, EncodesOnlyPresentFields) {
  EXPECT_EQ(json(CameraConfig{kId, "Nursery", "rtsp://cam/main"}),
            json::parse(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Nursery",
                            "url":"rtsp://cam/main"})"));
  const CameraConfig full{kId, "Nursery", "rtsp://cam/main", "admin", "rtsp://cam/sub"};
  EXPECT_EQ(json(full).dump(),
            R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Nursery",)"
            R"("substreamURL":"rtsp://cam/sub","url":"rtsp://cam/main","username":"admin"})");
  EXPECT_EQ(json(full).get<CameraConfig>(), full);
}

TEST(CameraConfigTest, DecodesNullOptionalsAsAbsentAndLowerCaseIds) {
  const auto camera = json::parse(R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"A",
      "url":"rtsp://x","username":null,"substreamURL":null,"extra":1})").get<CameraConfig>();
  EXPECT_EQ(camera, (CameraConfig{kId, "A", "rtsp://x"}));
}

TEST(CameraConfigTest, RefusesMissingOrMistypedFields) {
  const struct { const char* name; const char* text; } kBad[] = {
      {"no url", R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"A"})"},
      {"null name", R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":null,"url":"u"})"},
      {"bad id", R"({"id":"not-a-uuid","name":"A","url":"u"})"},
      {"numeric user", R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"A","url":"u","username":7})"},
      {"array", R"([])"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_ANY_THROW(json::parse(c.text).get<CameraConfig>());
  }
}

}  // namespace
}  // namespace tolly
