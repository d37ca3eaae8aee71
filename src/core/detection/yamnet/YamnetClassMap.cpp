/*
 * Reads the class map CSV beside a model into one display name per output index, and checks those
 * names against the detector's own table. besideModel gives no value only when the file is absent.
 * A file that is present gives a map whose names come, through displayName, from every line after
 * the first. mismatch checks the name count first, then each label the calibration reads, and
 * returns the first disagreement as a message.
 */
#include "core/detection/yamnet/YamnetClassMap.h"

#include "core/detection/yamnet/YamnetClasses.h"

#include <fstream>

namespace tolly {

namespace {

// The display name of one "index,mid,display_name" line.
std::string displayName(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::size_t first = line.find(',');
  // With one comma or none, second is npos and the line yields an empty name, which matches no
  // real class name.
  const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
  if (second == std::string::npos) return {};
  std::string name = line.substr(second + 1);
  // A quoted name such as "Baby cry, infant cry" loses its quotes but keeps its inner comma,
  // because only the first two commas split the line.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

std::optional<YamnetClassMap> YamnetClassMap::besideModel(const std::filesystem::path& model) {
  YamnetClassMap map;
  map.path = model.parent_path() / fileName;
  std::error_code ec;
  if (!std::filesystem::exists(map.path, ec)) return std::nullopt;
  std::ifstream in(map.path);
  std::string line;
  if (!std::getline(in, line)) return map;  // Not even a header.
  while (std::getline(in, line)) map.names.push_back(displayName(line));
  return map;
}

std::optional<std::string> YamnetClassMap::mismatch(const std::filesystem::path& model,
                                                    const std::vector<int>& labels) const {
  const std::string refused =
      "The sound model " + model.string() + " does not match the detector's label table: ";
  if (names.size() != static_cast<std::size_t>(YamnetClasses::count)) {
    return refused + path.string() + " names " + std::to_string(names.size()) + " classes, not " +
           std::to_string(YamnetClasses::count);
  }
  for (int label : labels) {
    const auto& have = names[static_cast<std::size_t>(label)];
    const std::string_view want = YamnetClasses::names[static_cast<std::size_t>(label)];
    if (have != want) {
      return refused + "output " + std::to_string(label) + " is \"" + have + "\" in " + path.string() +
             ", not \"" + std::string(want) + "\"";
    }
  }
  return std::nullopt;
}

}  // namespace tolly
