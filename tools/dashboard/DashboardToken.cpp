/*
 * Makes, stores, reads back and compares the dashboard's access token, 32 random bytes written as
 * 64 lower-case hex digits. loadOrCreateToken keeps a token that readToken accepts and otherwise
 * replaces the file, so the token lasts from one run to the next.
 */
#include "dashboard/DashboardToken.hpp"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <system_error>

#include "support/AtomicFile.hpp"

namespace vantry {

namespace {

constexpr std::size_t kTokenBytes = 32;

bool isToken(const std::string& text) {
  if (text.size() != kTokenBytes * 2) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string newToken() {
  unsigned char bytes[kTokenBytes];
  std::ifstream random("/dev/urandom", std::ios::binary);
  // A short read throws, so no token is built from bytes that were never filled.
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read /dev/urandom");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace

DashboardFiles DashboardFiles::forPaths(const Paths& paths) {
  const auto folder = paths.database.parent_path();
  return {folder / "dashboard-token", folder / "dashboard-address"};
}

std::optional<std::string> readToken(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text) || !isToken(text)) return std::nullopt;
  return text;
}

std::string loadOrCreateToken(const std::filesystem::path& file) {
  struct stat info {};
  // Mode 0640 & 077 leaves 040, so such a file gets a new token; 0600 leaves 0 and its token is
  // read.
  if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) == 0) {
    if (auto token = readToken(file)) return *token;
  }
  std::string token = newToken();
  writeFileAtomically(file, token + "\n", 0600);
  return token;
}

bool tokensEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Differences are collected over the whole string; leaving at the first one would reveal by
  // timing how much matched.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace vantry
