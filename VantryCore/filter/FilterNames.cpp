/*
 * Builds the names under which the two ends of the control channel meet, and finds the version
 * those names end in. A service name is a fixed prefix plus the version, and a socket path is that
 * same name turned into one file name. The version comes from a property list beside an
 * executable, by way of a size check, a parse and two keys tried in order; a failure at one of
 * these steps gives "1" instead of an error.
 */
#include "filter/FilterNames.hpp"

#include <fstream>
#include <iterator>
#include <memory>

#include <plist/plist.h>

namespace vantry {
namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};

std::optional<std::string> textValue(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  // The text belongs to the node, so it is copied out here, before the caller's tree is freed.
  return std::string(text, length);
}

// Information dictionaries are a few kilobytes.
constexpr std::streamsize maxInfoBytes = 1 << 20;

}  // namespace

std::string FilterNames::machService(std::string_view version) {
  return std::string(machServicePrefix) + std::string(version);
}

std::filesystem::path FilterNames::socketPath(const std::filesystem::path& socketFolder,
                                              std::string_view version) {
  // The version comes from a file; whatever it holds, the socket stays a single name
  // inside the folder: "/", NUL and the escape character itself are written as %XX.
  std::string name;
  for (char c : machService(version)) {
    // Escaping "%" too keeps different versions apart: "a/b" becomes "a%2Fb", while a version that
    // already reads "a%2Fb" becomes "a%252Fb".
    if (c == '/' || c == '\0' || c == '%') {
      static constexpr char hex[] = "0123456789ABCDEF";
      name += '%';
      name += hex[static_cast<unsigned char>(c) >> 4];
      name += hex[static_cast<unsigned char>(c) & 0xF];
    } else {
      name += c;
    }
  }
  return socketFolder / name;
}

std::string FilterNames::ownVersion(std::string_view infoDictionary) {
  if (infoDictionary.empty() || infoDictionary.size() > static_cast<std::size_t>(maxInfoBytes)) {
    return "1";
  }
  plist_t raw = nullptr;
  plist_from_memory(infoDictionary.data(), static_cast<uint32_t>(infoDictionary.size()), &raw);
  // Takes ownership before the first return that follows the parse, so the tree is freed on each
  // way out; a failed parse leaves it null.
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return "1";
  if (auto version = textValue(root.get(), "VantryFilterVersion")) return *version;
  if (auto version = textValue(root.get(), "CFBundleVersion")) return *version;
  return "1";
}

std::string FilterNames::ownVersionBeside(const std::filesystem::path& executable) {
  std::ifstream file(executable.parent_path() / infoDictionaryName, std::ios::binary);
  if (!file) return "1";
  std::string contents;
  // One byte more than the limit: a longer file then yields 1,048,577 bytes, which ownVersion
  // refuses by size, instead of being cut off at the limit and parsed as if whole. A shorter file
  // ends the read early, and gcount gives its true length.
  contents.resize(static_cast<std::size_t>(maxInfoBytes) + 1);
  file.read(contents.data(), maxInfoBytes + 1);
  contents.resize(static_cast<std::size_t>(file.gcount()));
  return ownVersion(contents);
}

bool launchRefreshReplaces(std::string_view existingVersion, std::string_view newVersion) {
  return existingVersion != newVersion;
}

}  // namespace vantry
