/*
 * Maps EventRecord kinds to and from their stored names through one table, and converts records to
 * and from JSON using those names.
 */
#include "server/storage/EventRecord.h"

#include "core/model/EnumNames.h"
#include "core/model/JsonFields.h"

namespace tolly {
namespace {

// A single table serves both directions, so a kind added here is written and read under the same
// name.
constexpr auto kKinds = enumNames<EventRecord::Kind>({
    {EventRecord::Kind::cry, "cry"},
    {EventRecord::Kind::voice, "voice"},
    {EventRecord::Kind::cameraDown, "cameraDown"},
    {EventRecord::Kind::classifierStalled, "classifierStalled"},
});

}  // namespace

// "cry" is the fallback for a value that is not in the table.
std::string_view kindName(EventRecord::Kind kind) { return kKinds.name(kind, "cry"); }

// Text that is not in the table gives none.
std::optional<EventRecord::Kind> parseEventKind(std::string_view text) { return kKinds.parse(text); }

void to_json(nlohmann::json& json, const EventRecord& event) {
  json = nlohmann::json::object();
  json["id"] = event.id.string();
  json["cameraID"] = event.cameraID.string();
  json["cameraName"] = event.cameraName;
  json["kind"] = kindName(event.kind);
  json["startedAt"] = isoDate(event.startedAt);
  // An open event is written without an "endedAt" key, and reads back with endedAt absent.
  if (event.endedAt) json["endedAt"] = isoDate(*event.endedAt);
}

void from_json(const nlohmann::json& json, EventRecord& event) {
  event.id = jsonFields::uuid(json, "id");
  event.cameraID = jsonFields::uuid(json, "cameraID");
  event.cameraName = jsonFields::string(json, "cameraName");
  const auto kind = parseEventKind(jsonFields::string(json, "kind"));
  // An unknown name throws instead of falling back to cry, so a wrong kind never reads back as a
  // cry.
  if (!kind) throw JsonDecodeError("unknown event kind");
  event.kind = *kind;
  event.startedAt = jsonFields::date(json, "startedAt");
  event.endedAt = jsonFields::optionalDate(json, "endedAt");
}

}  // namespace tolly
