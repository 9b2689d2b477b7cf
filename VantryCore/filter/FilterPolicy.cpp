/*
 * Turns filter policies and statuses into JSON text and back, and answers which burst and rates an
 * application is slowed with. Reading goes through small typed helpers that throw a Fault at the
 * first thing that does not fit; both fromJSON functions catch it and return its message, so a
 * caller gets either a complete value or one error. Policy text also passes a nesting check before
 * it is parsed. Per-application figures fall back one by one to the global ones, and releasesHolds
 * compares two policies field by field.
 */
#include "filter/FilterPolicy.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vantry {
namespace {

using nlohmann::json;

// Thrown only inside this file and turned into a JsonReadError before leaving it.
struct Fault {
  std::string message;
};

// The reference points into `object`, so it is good only while the parsed document lives; both
// readers keep that in a local until they return. A key holding null counts as present and is left
// to the typed check that follows.
const json& member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw Fault{std::string("missing \"") + key + "\""};
  return *it;
}

// An unsigned 64-bit integer. An integral floating value is accepted only while it is
// exactly representable (up to 2^53), so a rounded text never turns into another number.
std::uint64_t unsignedValue(const json& value, const char* key) {
  // The parser stores a whole number without a minus sign as unsigned, so the full 64-bit range
  // passes here, while -5 is signed and matches neither branch. 1e3 arrives as a float and is read
  // as 1000; 1.5 fails the trunc test. An integer too large for 64 bits also becomes a float, far
  // above 2^53, and is refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && d >= 0 && d <= 9007199254740992.0 && std::trunc(d) == d) {
      return static_cast<std::uint64_t>(d);
    }
  }
  throw Fault{std::string("\"") + key + "\" is not an unsigned 64-bit integer"};
}

bool boolValue(const json& value, const char* key) {
  if (!value.is_boolean()) throw Fault{std::string("\"") + key + "\" is not a boolean"};
  return value.get<bool>();
}

const json& objectValue(const json& value, const char* key) {
  if (!value.is_object()) throw Fault{std::string("\"") + key + "\" is not an object"};
  return value;
}

// One item that is not a text refuses the whole list; an empty list is accepted.
std::vector<std::string> textList(const json& value, const char* key) {
  if (!value.is_array()) throw Fault{std::string("\"") + key + "\" is not a list"};
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) throw Fault{std::string("\"") + key + "\" holds a non-text"};
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// A policy nests three levels deep; a text nesting far deeper is refused by this one pass
// before the JSON reader would build (and tear down) every level of it, which for a
// frame-sized text of brackets holds up the control queue for a noticeable time.
constexpr int maxPolicyNesting = 32;

// Counts open brackets without building anything. With a limit of 32 the 32nd open level still
// passes and the 33rd ends the scan. Mismatched or unclosed brackets are not reported here; the
// parser refuses them afterwards.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inText = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside a text are not nesting: {"a":"[["} reaches depth 1 only. The character after
    // a backslash is skipped, so an escaped quote does not end the text early.
    if (inText) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<json> parseObject(std::string_view text) {
  // With exceptions off, bad syntax comes back as a discarded value instead of a throw, so it ends
  // as nullopt just like a valid non-object such as [1].
  json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string dump(const json& value) {
  // Invalid UTF-8 in an app id (a repaired path should not have any) is replaced rather
  // than failing the whole payload.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::uint64_t FilterPolicy::burstFor(std::string_view appID) const {
  // An entry may set only some figures, so finding one is not enough: for an application with just
  // an upload rate of its own, the global burst is still returned.
  auto it = rates.find(appID);
  return it != rates.end() && it->second.burstBytes ? *it->second.burstBytes : burstBytes;
}

std::uint64_t FilterPolicy::rateFor(std::string_view appID) const {
  auto it = rates.find(appID);
  return it != rates.end() && it->second.slowBytesPerSecond ? *it->second.slowBytesPerSecond
                                                            : slowBytesPerSecond;
}

std::optional<std::uint64_t> FilterPolicy::uploadRateFor(std::string_view appID) const {
  auto it = rates.find(appID);
  if (it != rates.end() && it->second.uploadBytesPerSecond) return it->second.uploadBytesPerSecond;
  return uploadBytesPerSecond;
}

// The first policy has nothing to compare with and answers false, even when it is active.
bool FilterPolicy::releasesHolds(const std::optional<FilterPolicy>& from, const FilterPolicy& to) {
  return from && releasesHolds(*from, to);
}

bool FilterPolicy::releasesHolds(const FilterPolicy& from, const FilterPolicy& to) {
  // The fields are listed by hand: unlike the defaulted ==, this comparison does not pick up a
  // field added to the policy later.
  return from.active != to.active || from.choices != to.choices ||
         from.frontAppID != to.frontAppID || from.burstBytes != to.burstBytes ||
         from.slowBytesPerSecond != to.slowBytesPerSecond || from.rates != to.rates ||
         from.uploadBytesPerSecond != to.uploadBytesPerSecond;
}

std::variant<FilterPolicy, JsonReadError> FilterPolicy::fromJSON(std::string_view text) {
  if (nestsDeeperThan(text, maxPolicyNesting)) return JsonReadError{"nested too deeply"};
  auto parsed = parseObject(text);
  if (!parsed) return JsonReadError{"not a JSON object"};
  const json& object = *parsed;
  try {
    // Filled step by step and returned only at the end. A Fault on the way discards it, so a
    // default never stands in for a missing required key.
    FilterPolicy policy;
    policy.active = boolValue(member(object, "active"), "active");
    for (const auto& [appID, value] : objectValue(member(object, "choices"), "choices").items()) {
      std::optional<AppChoice> choice;
      // A value that is not a text leaves `choice` empty just as an unknown word does, so both end
      // in the same fault below.
      if (value.is_string()) choice = appChoiceFromText(value.get_ref<const std::string&>());
      if (!choice) throw Fault{"choice for \"" + appID + "\" is not allow, slow or block"};
      policy.choices.insert_or_assign(appID, *choice);
    }
    for (const auto& [path, value] :
         objectValue(member(object, "idsByPath"), "idsByPath").items()) {
      if (!value.is_string()) throw Fault{"id for path \"" + path + "\" is not a text"};
      policy.idsByPath.insert_or_assign(path, value.get<std::string>());
    }
    if (auto it = object.find("frontAppID"); it != object.end() && !it->is_null()) {
      if (!it->is_string()) throw Fault{"\"frontAppID\" is not a text"};
      policy.frontAppID = it->get<std::string>();
    }
    policy.burstBytes = unsignedValue(member(object, "burstBytes"), "burstBytes");
    policy.slowBytesPerSecond =
        unsignedValue(member(object, "slowBytesPerSecond"), "slowBytesPerSecond");
    // Unlike "frontAppID", a null here does not count as absent: objectValue refuses it.
    if (auto it = object.find("rates"); it != object.end()) {
      for (const auto& item : objectValue(*it, "rates").items()) {
        // Named copies rather than a structured binding: lambdas capture them in every
        // compiler we build with.
        const std::string& appID = item.key();
        const auto& value = item.value();
        objectValue(value, "rates");
        AppRate rate;
        // A bucket needs some capacity and some refill: 0 is as wrong as a text.
        auto figure = [&](const char* key) -> std::optional<std::uint64_t> {
          // A missing figure stays absent, but one that is present as null reaches unsignedValue
          // and is a fault.
          auto found = value.find(key);
          if (found == value.end()) return std::nullopt;
          const std::uint64_t read = unsignedValue(*found, key);
          if (read == 0) throw Fault{"rate \"" + std::string(key) + "\" for \"" + appID + "\" is 0"};
          return read;
        };
        rate.burstBytes = figure("burstBytes");
        rate.slowBytesPerSecond = figure("slowBytesPerSecond");
        rate.uploadBytesPerSecond = figure("uploadBytesPerSecond");
        // An application with no figure of its own, as in {"rates":{"a":{}}}, gets no entry. Its
        // figures would be the same with one, but releasesHolds would see a difference from a
        // policy that leaves it out.
        if (rate != AppRate{}) policy.rates.insert_or_assign(appID, rate);
      }
    }
    if (auto it = object.find("uploadBytesPerSecond"); it != object.end() && !it->is_null()) {
      policy.uploadBytesPerSecond = unsignedValue(*it, "uploadBytesPerSecond");
      if (*policy.uploadBytesPerSecond == 0) throw Fault{"\"uploadBytesPerSecond\" is 0"};
    }
    return policy;
  } catch (const Fault& fault) {
    return JsonReadError{fault.message};
  }
}

std::string FilterPolicy::toJSON() const {
  // The library keeps object keys sorted, so equal policies give equal text whatever the order of
  // the assignments below.
  json object = json::object();
  object["active"] = active;
  json choiceObject = json::object();
  for (const auto& [appID, choice] : choices) choiceObject[appID] = std::string(toText(choice));
  object["choices"] = std::move(choiceObject);
  json pathObject = json::object();
  for (const auto& [path, appID] : idsByPath) pathObject[path] = appID;
  object["idsByPath"] = std::move(pathObject);
  if (frontAppID) object["frontAppID"] = *frontAppID;
  // Written as integers, so the reader's unsigned branch takes back the whole 64-bit range without
  // rounding.
  object["burstBytes"] = burstBytes;
  object["slowBytesPerSecond"] = slowBytesPerSecond;
  if (!rates.empty()) {
    json rateObject = json::object();
    for (const auto& [appID, rate] : rates) {
      json figures = json::object();
      // Absent figures are left out rather than written as null, which fromJSON would refuse
      // inside "rates".
      if (rate.burstBytes) figures["burstBytes"] = *rate.burstBytes;
      if (rate.slowBytesPerSecond) figures["slowBytesPerSecond"] = *rate.slowBytesPerSecond;
      if (rate.uploadBytesPerSecond) figures["uploadBytesPerSecond"] = *rate.uploadBytesPerSecond;
      rateObject[appID] = std::move(figures);
    }
    object["rates"] = std::move(rateObject);
  }
  if (uploadBytesPerSecond) object["uploadBytesPerSecond"] = *uploadBytesPerSecond;
  return dump(object);
}

std::variant<FilterStatus, JsonReadError> FilterStatus::fromJSON(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed) return JsonReadError{"not a JSON object"};
  try {
    FilterStatus status;
    // The lists are taken as sent: their order and repeated ids are not checked.
    status.slowed = textList(member(*parsed, "slowed"), "slowed");
    status.blocked = textList(member(*parsed, "blocked"), "blocked");
    return status;
  } catch (const Fault& fault) {
    return JsonReadError{fault.message};
  }
}

std::string FilterStatus::toJSON() const {
  json object = json::object();
  // An empty list is still written, as [], because fromJSON requires both keys.
  object["slowed"] = slowed;
  object["blocked"] = blocked;
  return dump(object);
}

}  // namespace vantry
