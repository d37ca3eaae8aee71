/*
 * Maps each alert kind to its fixed text name and back by scanning one four-entry table that both
 * directions share.
 */
#include "server/alerts/Alert.h"

#include <array>
#include <utility>

namespace tolly {
namespace {

constexpr std::array<std::pair<Alert::Kind, std::string_view>, 4> kNames{{
    {Alert::Kind::cry, "cry"},
    {Alert::Kind::stillCrying, "stillCrying"},
    {Alert::Kind::cameraDown, "cameraDown"},
    {Alert::Kind::classifierStalled, "classifierStalled"},
}};

}  // namespace

std::string_view rawValue(Alert::Kind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  // Reached only for a value missing from the table, which then reads as "cry".
  return "cry";
}

std::optional<Alert::Kind> alertKindFromRaw(std::string_view raw) {
  for (const auto& [k, name] : kNames) {
    if (name == raw) return k;
  }
  return std::nullopt;
}

}  // namespace tolly
