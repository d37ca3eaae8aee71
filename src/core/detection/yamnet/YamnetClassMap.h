#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

// The class names a YAMNet file's outputs carry, from the class map that comes
// with it (yamnet_class_map.csv beside the model: "index,mid,display_name"
// lines, a name quoted when it holds a comma). The calibration reads scores by
// output index, so a model whose outputs are other classes would turn, say, a
// bark into crying: such a model is refused, not run. A plain value; any thread.
struct YamnetClassMap {
  static constexpr const char* fileName = "yamnet_class_map.csv";

  std::filesystem::path path;
  std::vector<std::string> names;  // By output index.

  // The class map beside `model`, or none when there is no such file (the
  // model is then taken as it is). A file that is there but unreadable has
  // no names, so it matches nothing.
  static std::optional<YamnetClassMap> besideModel(const std::filesystem::path& model);

  // Why these names do not fit the detector's table, as the user-facing
  // reason, or none when they do: each output in `labels` (YamnetClasses
  // indexes the table reads) must carry the name the table means by it.
  std::optional<std::string> mismatch(const std::filesystem::path& model, const std::vector<int>& labels) const;
};

}  // namespace tolly
