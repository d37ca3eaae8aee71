#include "server/storage/EventRecord.h"

#include "core/model/JsonFields.h"

#include <array>
#include <utility>

namespace tolly {
namespace {

constexpr std::array<std::pair<EventRecord::Kind, std::string_view>, 4> kKinds{{
    {EventRecord::Kind::cry, "cry"},
    {EventRecord::Kind::voice, "voice"},
    {EventRecord::Kind::cameraDown, "cameraDown"},
    {EventRecord::Kind::classifierStalled, "classifierStalled"},
}};

}  // namespace

std::string_view kindName(EventRecord::Kind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  return "cry";
}

std::optional<EventRecord::Kind> parseEventKind(std::string_view text) {
  for (const auto& [k, name] : kKinds) {
    if (name == text) return k;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& json, const EventRecord& event) {
  json = nlohmann::json::object();
  json["id"] = event.id.string();
  json["cameraID"] = event.cameraID.string();
  json["cameraName"] = event.cameraName;
  json["kind"] = kindName(event.kind);
  json["startedAt"] = isoDate(event.startedAt);
  if (event.endedAt) json["endedAt"] = isoDate(*event.endedAt);
}

void from_json(const nlohmann::json& json, EventRecord& event) {
  event.id = jsonFields::uuid(json, "id");
  event.cameraID = jsonFields::uuid(json, "cameraID");
  event.cameraName = jsonFields::string(json, "cameraName");
  const auto kind = parseEventKind(jsonFields::string(json, "kind"));
  if (!kind) throw JsonDecodeError("unknown event kind");
  event.kind = *kind;
  event.startedAt = jsonFields::date(json, "startedAt");
  event.endedAt = jsonFields::optionalDate(json, "endedAt");
}

}  // namespace tolly
