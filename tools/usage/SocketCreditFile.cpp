/*
 * Writes per-socket credits as lines of text and reads them back, all or nothing. save() has
 * format() stamp them with the boot identifier and the given time, then hands the text to
 * writeFileAtomically(). load() passes the whole file to parse(), which checks the first line, the
 * boot and the age before it reads any credit. The times given to save() and load() must come from
 * the same clock, as bootClock() provides, or the age check means nothing.
 */
#include "usage/SocketCreditFile.hpp"

#include <time.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "support/AtomicFile.hpp"

namespace vantry::usage {
namespace {

constexpr const char* kFirstLine = "vantry-usage socket credits 1";
constexpr const char* kLastLine = "end";  // a file without it is not whole

}  // namespace

std::string SocketCreditFile::format(const std::vector<SocketCredit>& credits, const std::string& bootID,
                                     double savedAt) {
  std::ostringstream text;
  // 17 digits bring a double back exactly. With the default six, 123456.789 would be written as
  // 123457, and a load at 123456.9 would refuse it as lying in the future.
  text.precision(17);
  text << kFirstLine << '\n' << bootID << '\n' << savedAt << '\n';
  // cookie, bytes credited in and out, then the owner's pid and name (the rest of the
  // line; names carry no control characters), or "-" without an owner.
  for (const SocketCredit& credit : credits) {
    text << credit.cookie << ' ' << credit.creditedIn << ' ' << credit.creditedOut << ' ';
    if (credit.owner) {
      text << credit.owner->pid << ' ' << credit.owner->name << '\n';
    } else {
      text << "-\n";
    }
  }
  text << kLastLine << '\n';
  return text.str();
}

std::optional<std::vector<SocketCredit>> SocketCreditFile::parse(const std::string& text, const std::string& bootID,
                                                                 double now) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFirstLine) return std::nullopt;
  // An unreadable boot identifier is empty, and without the last test it would match a file that
  // was saved without one.
  if (!std::getline(lines, line) || line != bootID || bootID.empty()) return std::nullopt;
  if (!std::getline(lines, line)) return std::nullopt;
  double savedAt = 0;
  std::istringstream time(line);
  // A file saved at 100 is accepted up to 160 and refused at 161.
  if (!(time >> savedAt) || savedAt > now || now - savedAt > kMaxAgeSeconds) return std::nullopt;
  std::vector<SocketCredit> credits;
  bool whole = false;
  while (std::getline(lines, line)) {
    if (line == kLastLine) {
      whole = true;
      break;
    }
    std::istringstream fields(line);
    SocketCredit credit;
    std::string pid;
    if (!(fields >> credit.cookie >> credit.creditedIn >> credit.creditedOut >> pid)) return std::nullopt;
    if (pid != "-") {
      Owner owner;
      try {
        std::size_t used = 0;
        owner.pid = std::stoi(pid, &used);
        // stoi() stops at the first character that is no digit, so "12x" would pass as 12 without
        // this check.
        if (used != pid.size()) return std::nullopt;
      } catch (const std::exception&) {
        return std::nullopt;
      }
      fields.get();  // the space before the name
      // Reads to the end of the line, since a name may contain spaces.
      std::getline(fields, owner.name);
      credit.owner = std::move(owner);
    }
    credits.push_back(std::move(credit));
  }
  if (!whole) return std::nullopt;
  return credits;
}

std::optional<std::vector<SocketCredit>> SocketCreditFile::load(double now) const {
  std::ifstream file(path_);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return parse(text.str(), bootID(), now);
}

void SocketCreditFile::save(const std::vector<SocketCredit>& credits, double now) const {
  writeFileAtomically(path_, format(credits, bootID(), now));
}

std::string SocketCreditFile::bootID() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(file, id);
  return id;
}

double SocketCreditFile::bootClock() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace vantry::usage
