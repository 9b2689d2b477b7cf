/*
 * Makes, stores, reads back and compares the dashboard's access token, and builds the address and
 * launcher page that carry it. createToken writes the token as one line of 64 lowercase hex
 * digits, and readToken accepts a first line only in that form. dashboardTokenURL puts the token
 * into the address that writeLauncher can then place in a page.
 */
#include "dashboard/DashboardToken.hpp"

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
  // A short read fails the stream too, so no token is made from a partly filled array.
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read /dev/urandom");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    // The high half comes first: 0xA7 becomes "a7", so 32 bytes give 64 digits.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace

DashboardFiles DashboardFiles::forPaths(const Paths& paths) {
  const auto folder = paths.database.parent_path();
  return {folder / "dashboard-token", folder / "dashboard-address", folder / "dashboard-open.html"};
}

std::optional<std::string> readToken(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  // getline drops the newline createToken adds; a missing, empty or malformed file gives an absent
  // token.
  if (!in || !std::getline(in, text) || !isToken(text)) return std::nullopt;
  return text;
}

std::string createToken(const std::filesystem::path& file) {
  std::string token = newToken();
  writeFileAtomically(file, token + "\n", 0600);
  return token;
}

std::string dashboardTokenURL(int port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

void writeLauncher(const std::filesystem::path& file, const std::string& url) {
  // The address holds only digits, hex and ASCII punctuation: nothing to escape.
  const std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n<title>Vantry</title></head>\n"
      "<body><p><a href=\"" + url + "\">Open the Vantry dashboard</a></p></body></html>\n";
  writeFileAtomically(file, page, 0600);
}

bool tokensEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Differences are gathered over the full length instead of stopping at the first, so the number
  // of loop rounds does not show how many leading characters match.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace vantry
