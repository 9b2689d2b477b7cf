/*
 * Turns per-socket byte credits, grouped by block number, into a line-based text file and back,
 * and picks the group from which a successor run resumes. The text holds the form line, boot id,
 * save time and run line, then blocks of credit lines and a closing line; writer and readers must
 * keep to that same order. A malformed block or credit line makes the whole text unusable, so a
 * caller gets complete credits or none. Saving holds a lock file while it checks which run wrote
 * last and replaces the text.
 */
#include "usage/SocketCreditFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>

#include "support/AtomicFile.hpp"
#include "usage/CallerFile.hpp"

namespace vantry::usage {
namespace {

// Still read by parse, but never written; runOf does not accept it, as this form names no run.
constexpr const char* kFirstLineV1 = "vantry-usage socket credits 1";
constexpr const char* kFirstLine = "vantry-usage socket credits 2";
constexpr const char* kLastLine = "end";  // a file without it is not whole
constexpr std::string_view kRunPrefix = "run ";
constexpr std::string_view kBlockPrefix = "block ";

// cookie, bytes credited in and out, then the owner's pid and name (the rest of the line;
// names carry no control characters), or "-" without an owner.
void formatCredit(std::ostringstream& text, const SocketCredit& credit) {
  text << credit.cookie << ' ' << credit.creditedIn << ' ' << credit.creditedOut << ' ';
  if (credit.owner) {
    text << credit.owner->pid << ' ' << credit.owner->name << '\n';
  } else {
    text << "-\n";
  }
}

std::optional<SocketCredit> parseCredit(const std::string& line) {
  std::istringstream fields(line);
  SocketCredit credit;
  std::string pid;
  if (!(fields >> credit.cookie >> credit.creditedIn >> credit.creditedOut >> pid)) return std::nullopt;
  if (pid != "-") {
    Owner owner;
    try {
      std::size_t used = 0;
      owner.pid = std::stoi(pid, &used);
      // stoi stops at the first character that is no digit: "12x" gives 12 with 2 of 3 characters
      // used, and is refused here.
      if (used != pid.size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    fields.get();  // the space before the name
    // Reads to the end of the line rather than to the next blank, so a name with spaces comes back
    // whole.
    std::getline(fields, owner.name);
    credit.owner = std::move(owner);
  }
  return credit;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  // stoull alone would skip leading blanks and accept a sign, turning "-1" into the largest
  // number. A number too large for 64 bits passes this check and throws below.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  try {
    return std::stoull(std::string(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "run <name> <started at>"; the time may be missing.
std::optional<std::pair<std::string, double>> parseRunLine(const std::string& line) {
  if (!line.starts_with(kRunPrefix)) return std::nullopt;
  std::istringstream fields(line.substr(kRunPrefix.size()));
  std::pair<std::string, double> run{"", 0};
  fields >> run.first;
  // With a start of 0, save never takes the file's run for a later one.
  if (!(fields >> run.second)) run.second = 0;
  return run;
}

}  // namespace

std::vector<SocketCredit> SavedCredits::resumePoint(const std::optional<BlockReceipt>& stored) const {
  if (byBlock.empty()) return {};
  // Block numbers count within one run only, so a receipt of another run cannot select an entry
  // here.
  if (!stored || stored->run != run || run.empty()) return byBlock.begin()->second;
  const std::uint64_t sequence =
      std::clamp(stored->sequence, byBlock.begin()->first, byBlock.rbegin()->first);
  // The entries are consecutive, so the clamped block is one of them.
  const auto found = byBlock.find(sequence);
  return found != byBlock.end() ? found->second : byBlock.begin()->second;
}

void SavedCredits::forgetBefore(std::uint64_t sequence) {
  // Block `sequence` itself stays, since it is the point to resume from if the reader stores
  // nothing more: of 3, 4 and 5, forgetting before 4 leaves 4 and 5.
  byBlock.erase(byBlock.begin(), byBlock.lower_bound(sequence));
}

std::string SocketCreditFile::format(const SavedCredits& credits, const std::string& bootID, double savedAt) {
  std::ostringstream text;
  // 17 digits bring a double back exactly. The default 6 would write 123456.789 as 123457, a time
  // still to come, which parse refuses.
  text.precision(17);
  text << kFirstLine << '\n' << bootID << '\n' << savedAt << '\n' << kRunPrefix << credits.run << ' '
       << credits.startedAt << '\n';
  for (const auto& [block, sockets] : credits.byBlock) {
    text << kBlockPrefix << block << '\n';
    for (const SocketCredit& credit : sockets) formatCredit(text, credit);
  }
  text << kLastLine << '\n';
  return text.str();
}

std::optional<SavedCredits> SocketCreditFile::parse(const std::string& text, const std::string& bootID,
                                                    double now) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || (line != kFirstLine && line != kFirstLineV1)) return std::nullopt;
  const bool firstForm = line == kFirstLineV1;
  // An unreadable boot id is empty, and two empty ids matching would not prove the same boot.
  if (!std::getline(lines, line) || line != bootID || bootID.empty()) return std::nullopt;
  if (!std::getline(lines, line)) return std::nullopt;
  double savedAt = 0;
  std::istringstream time(line);
  // At 500, a file saved at 440 is still used and one saved at 439 is not. A save time after `now`
  // is refused too.
  if (!(time >> savedAt) || savedAt > now || now - savedAt > kMaxAgeSeconds) return std::nullopt;
  SavedCredits saved;
  // Where the current credit lines go; null until the first block line, so a credit before it
  // makes the text malformed.
  std::vector<SocketCredit>* block = nullptr;
  if (firstForm) {
    block = &saved.byBlock[0];
  } else {
    if (!std::getline(lines, line)) return std::nullopt;
    auto run = parseRunLine(line);
    if (!run) return std::nullopt;
    std::tie(saved.run, saved.startedAt) = *run;
  }
  bool whole = false;
  while (std::getline(lines, line)) {
    if (line == kLastLine) {
      whole = true;
      break;
    }
    if (!firstForm && line.starts_with(kBlockPrefix)) {
      auto number = parseNumber(std::string_view(line).substr(kBlockPrefix.size()));
      if (!number || saved.byBlock.contains(*number)) return std::nullopt;
      // Makes the entry even when no credits follow: a block without sockets is still a point to
      // resume from.
      block = &saved.byBlock[*number];
      continue;
    }
    auto credit = parseCredit(line);
    if (!credit || !block) return std::nullopt;
    block->push_back(std::move(*credit));
  }
  if (!whole) return std::nullopt;
  return saved;
}

std::optional<SavedCredits> SocketCreditFile::load(double now) const {
  const auto text = readCallersFile(path_);
  if (!text) return std::nullopt;
  return parse(*text, bootID(), now);
}

std::optional<std::pair<std::string, double>> SocketCreditFile::runOf(const std::string& text,
                                                                      const std::string& bootID) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFirstLine) return std::nullopt;
  if (!std::getline(lines, line) || line != bootID) return std::nullopt;
  // The first read skips the save time, as age does not matter here; the second gets the run line.
  if (!std::getline(lines, line) || !std::getline(lines, line)) return std::nullopt;
  return parseRunLine(line);
}

SocketCreditFile::SaveOutcome SocketCreditFile::save(const SavedCredits& credits, double now) const {
  // A run whose reader has gone can live on for a moment beside its successor (until its
  // guard notices); were it to save after the successor, a third run would resume from
  // its counts and count again what the successor's reader stored.
  createFolders(path_.parent_path());
  const std::string lockPath = path_.string() + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + lockPath);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // which also lets the lock go
  } closer{lock};
  // Waits for another saver to finish; a signal only restarts the wait. The lock must cover both
  // the check of the run and the write, or a later run could save between them and be overwritten.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot lock " + lockPath);
  }
  // Missing, unreadable or another user's: no run of ours saved it.
  const auto owner = runOf(readCallersFile(path_).value_or(""), bootID());
  // A run started at 850 gives way to a file from one started at 900, while the reverse overwrites
  // it. A run always replaces its own file, and equal start times do not stop a save.
  if (owner && owner->first != credits.run && owner->second > credits.startedAt) {
    return SaveOutcome::takenOver;
  }
  writeFileAtomically(path_, format(credits, bootID(), now));
  return SaveOutcome::saved;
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
