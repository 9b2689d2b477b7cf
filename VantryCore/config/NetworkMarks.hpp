// The networks the user named as always limited or never limited, by Wi-Fi name or by
// connection name or uuid. A plain value kept in the configuration; callers serialise
// edits of one instance.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantry {

// limited: a session starts on this network; unlimited: never one because of the network.
enum class NetworkMark { limited, unlimited };

// "limited" or "unlimited".
std::string_view jsonText(NetworkMark mark);
// The mark with that JSON text; absent for any other text.
std::optional<NetworkMark> networkMarkFromJsonText(std::string_view text);

struct NetworkMarks {
  std::map<std::string, NetworkMark> marks;  // by the name the user gave

  // Marks the network. Refuses an empty name. Returns true iff `marks` changed.
  bool mark(const std::string& name, NetworkMark mark);
  // Forgets the network's mark. Returns true iff there was one.
  bool forget(const std::string& name);
  // The mark of the first of `names` (most specific first) that has one; absent when none.
  std::optional<NetworkMark> markFor(const std::vector<std::string>& names) const;

  // {"<name>": "limited" | "unlimited", ...}.
  nlohmann::json toJson() const;
  // Lenient: an entry with an empty name or anything but a known mark text is dropped;
  // anything but an object reads as no marks.
  static NetworkMarks fromJson(const nlohmann::json& json);

  friend bool operator==(const NetworkMarks&, const NetworkMarks&) = default;
};

}  // namespace vantry
