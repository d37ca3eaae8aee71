/*
 * Converts a DeviceRecord to and from its JSON object, writing dates through isoDate and reading
 * each field through the jsonFields readers.
 */
#include "server/storage/DeviceRecord.h"

#include "core/model/JsonFields.h"

namespace tolly {

void to_json(nlohmann::json& json, const DeviceRecord& device) {
  // Replaces whatever `json` held, so no stale keys survive from an earlier value.
  json = nlohmann::json::object();
  json["id"] = device.id.string();
  json["name"] = device.name;
  json["tokenHash"] = device.tokenHash;
  // An absent token, like an absent lastSeenAt below, leaves no key at all, not a null.
  if (device.apnsToken) json["apnsToken"] = *device.apnsToken;
  json["apnsSandbox"] = device.apnsSandbox;
  json["pairedAt"] = isoDate(device.pairedAt);
  if (device.lastSeenAt) json["lastSeenAt"] = isoDate(*device.lastSeenAt);
}

void from_json(const nlohmann::json& json, DeviceRecord& device) {
  device.id = jsonFields::uuid(json, "id");
  device.name = jsonFields::string(json, "name");
  device.tokenHash = jsonFields::string(json, "tokenHash");
  // Optional fields go through the optional readers, matching the keys that to_json leaves out.
  device.apnsToken = jsonFields::optionalString(json, "apnsToken");
  device.apnsSandbox = jsonFields::boolean(json, "apnsSandbox");
  device.pairedAt = jsonFields::date(json, "pairedAt");
  device.lastSeenAt = jsonFields::optionalDate(json, "lastSeenAt");
}

}  // namespace tolly
