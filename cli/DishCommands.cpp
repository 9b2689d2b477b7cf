/*
 * Reads the dish once for each command and prints the answer as text or as one line of JSON. Both
 * commands build the dish from the optional address, then do the reading and printing inside
 * readDish, which turns the dish's errors into a message and a failure status. A malformed address
 * is raised before that, as UsageError, and passes through to the caller. The dish reports bits
 * per second, so the rates shown as text and the history's totals are divided by eight, while the
 * JSON rates stay in bits.
 */
#include "cli/DishCommands.hpp"

#include <cmath>
#include <iomanip>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/CommandError.hpp"
#include "dish/CurlDishTransport.hpp"
#include "dish/DishError.hpp"
#include "dish/StarlinkDish.hpp"
#include "support/Format.hpp"

namespace vantry {

namespace {

// The same endpoint goes to the transport and to the dish, so the two cannot disagree about the
// address.
StarlinkDish makeDish(const std::optional<std::string>& address) {
  const DishEndpoint endpoint = address ? parseDishAddress(*address) : DishEndpoint::standard();
  return StarlinkDish(std::make_shared<CurlDishTransport>(endpoint), endpoint);
}

// What went wrong in the user's words, and what to try.
std::string dishFailureText(const DishError& error) {
  switch (error.kind()) {
    case DishError::Kind::transport:
      return "the dish could not be read (" + error.text() +
             "); check that this machine is on the dish's network, or give its address with --address HOST:PORT";
    case DishError::Kind::missingField:
      return "the dish's answer lacks its " + error.text() + "; the dish's software may be newer than this version knows";
    case DishError::Kind::badFrame:
    case DishError::Kind::noMessage:
    case DishError::Kind::badHistory:
      return "the dish's answer could not be understood; check that --address names a dish, not another device";
    case DishError::Kind::disabled:
      return "reading the dish is switched off";
  }
  return "the dish could not be read";
}

// Catches only the two dish errors; others pass through. The readers print after their read has
// returned, so a failed read leaves standard output empty.
template <class Read>
int readDish(Read read, std::ostream& err) {
  try {
    read();
    return kExitOK;
  } catch (const DishError& error) {
    err << "vantry: " << dishFailureText(error) << "\n";
  } catch (const DishCancelled&) {
    err << "vantry: the dish read was cancelled\n";
  }
  return kExitFailure;
}

// For example 80,000,000 bits per second is passed to Format::rate as 10,000,000 bytes. An empty
// text from it is shown as a rate too small to print, which differs from an absent or non-finite
// one.
std::string bitsText(const std::optional<float>& bps) {
  if (!bps || !std::isfinite(*bps)) return "unknown";
  const std::string rate = Format::rate(static_cast<double>(*bps) / 8);
  return rate.empty() ? "under 1 KB/s" : rate;
}

}  // namespace

DishEndpoint parseDishAddress(const std::string& text) {
  auto endpoint = DishEndpoint::parse(text);
  if (!endpoint) throw UsageError("the dish address " + text + " is not HOST, HOST:PORT or [IPv6]:PORT");
  return *endpoint;
}

int dishStatus(const std::optional<std::string>& address, bool json, std::ostream& out, std::ostream& err) {
  StarlinkDish dish = makeDish(address);
  return readDish([&] {
    const DishStatus status = dish.readStatus();
    if (json) {
      nlohmann::json document = {{"id", status.id}};
      // An absent value keeps its key with null, so a reader of the JSON finds the same keys each
      // time; the text form drops the line instead.
      document["hardwareVersion"] = status.hardwareVersion ? nlohmann::json(*status.hardwareVersion) : nullptr;
      document["softwareVersion"] = status.softwareVersion ? nlohmann::json(*status.softwareVersion) : nullptr;
      document["downlinkBps"] = status.downlinkBps ? nlohmann::json(*status.downlinkBps) : nullptr;
      document["uplinkBps"] = status.uplinkBps ? nlohmann::json(*status.uplinkBps) : nullptr;
      out << document.dump() << "\n";
      return;
    }
    out << "Dish " << status.id << "\n";
    if (status.hardwareVersion) out << "Hardware " << *status.hardwareVersion << "\n";
    if (status.softwareVersion) out << "Software " << *status.softwareVersion << "\n";
    out << "Down " << bitsText(status.downlinkBps) << ", up " << bitsText(status.uplinkBps) << "\n";
  }, err);
}

int dishHistory(const std::optional<std::string>& address, bool json, std::ostream& out, std::ostream& err) {
  StarlinkDish dish = makeDish(address);
  return readDish([&] {
    const DishHistory history = dish.readHistory();
    // The ring's samples are one second each, in bits per second: their sum over eight is
    // the bytes moved while the ring covered.
    double down = 0, up = 0;
    std::size_t samples = 0;
    // Until the ring has filled once, only its first slots are written: with `current` at 40 and a
    // longer ring, slots 0 to 39 are read. After that the whole ring counts, and a sum needs no
    // starting point.
    const std::size_t filled = static_cast<std::size_t>(std::min<std::uint64_t>(history.current, DishHistory::ringSize));
    for (std::size_t i = 0; i < filled && i < history.downlinkBps.size() && i < history.uplinkBps.size(); ++i) {
      // A single NaN would spoil the whole sum and its cast to an integer below. Skipped values
      // still count as a second in `samples`; a sample of 8,000,000 adds 1,000,000 bytes.
      if (std::isfinite(history.downlinkBps[i]) && history.downlinkBps[i] > 0) down += history.downlinkBps[i] / 8.0;
      if (std::isfinite(history.uplinkBps[i]) && history.uplinkBps[i] > 0) up += history.uplinkBps[i] / 8.0;
      ++samples;
    }
    if (json) {
      out << nlohmann::json{{"current", history.current},
                            {"samples", samples},
                            {"downloadBytes", static_cast<std::uint64_t>(down)},
                            {"uploadBytes", static_cast<std::uint64_t>(up)}}
                 .dump()
          << "\n";
      return;
    }
    out << "Samples written " << history.current << "; the last " << samples << " seconds moved "
        << Format::bytes(static_cast<std::uint64_t>(down)) << " down and "
        << Format::bytes(static_cast<std::uint64_t>(up)) << " up\n";
  }, err);
}

}  // namespace vantry
