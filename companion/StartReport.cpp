/*
 * Writes the start-up report by choosing, for each part of the companion, one sentence that fits
 * the given facts. In each group the tests run from the strongest reason to the weakest and the
 * first match wins, so their order decides what the user reads. lines() and firstStartLines() work
 * on their arguments and fixed texts alone and keep no state, while hasFileCapabilities() asks the
 * file system.
 */
#include "companion/StartReport.hpp"

#include <sys/xattr.h>

#include "cli/NetworkCommands.hpp"

namespace vantry {

std::vector<std::string> StartReport::lines(const StartFacts& facts) {
  std::vector<std::string> lines;
  // An absent optional is unequal to any text, so this test is false without another source and
  // the chain goes on to the usage tool. "none" has to be tested before the general case, which
  // would take it for the path of a recorded log.
  if (facts.otherSource == "none") {
    lines.push_back("Counting: off: --source none; nothing is counted.");
  } else if (facts.otherSource) {
    lines.push_back("Counting: replayed: the usage comes from the recorded log " + *facts.otherSource +
                    "; the usage tool is not run.");
  } else if (!facts.usageToolRuns) {
    // An empty problem counts as a missing tool, so the sentence never has a gap. The same choice
    // picks the ending: a missing tool has to be put in place, while one that is there but may not
    // run needs permission.
    const bool missing = facts.usageToolProblem.empty() || facts.usageToolProblem == "is missing";
    lines.push_back("Counting: off: the usage tool " + facts.usageTool + " " +
                    (missing ? std::string("is missing") : facts.usageToolProblem) + "; nothing is counted until " +
                    (missing ? "it is there." : "it may be run (see cli/README.md)."));
  } else if (facts.countsEveryone) {
    lines.push_back("Counting: on: " + facts.usageTool + " counts every process's traffic.");
  } else {
    lines.push_back("Counting: partial: " + facts.usageTool + " runs without privileges, so UDP, "
                    "the shortest connections and other users' processes may not be counted; "
                    "run as root or give the tool its capabilities (see cli/README.md).");
  }
  // Tested before filterAnswers, because a filter that obeys another companion may still answer,
  // and the line would then say "on" although this companion's limits are not applied.
  if (facts.filterHolder) {
    lines.push_back("Slow and Block: off: the filter obeys " + *facts.filterHolder +
                    "; this companion's limits are not applied until that one ends.");
  } else if (facts.filterAnswers) {
    lines.push_back("Slow and Block: on: the filter answers on " + facts.filterSocket + ".");
  } else {
    lines.push_back("Slow and Block: off: no filter answers on " + facts.filterSocket +
                    "; start it with `sudo bash scripts/run.sh` or `systemctl enable --now vantry-filter`.");
  }
  if (facts.asRoot) {
    lines.push_back("Pause and Quit: on for every user's programs except root's.");
  } else {
    lines.push_back("Pause and Quit: on for the programs of " + facts.userName +
                    " only; other users' programs are never paused or quit.");
  }
  // Empty when no network is up and also when the network has no interface name. In both cases the
  // advice below uses the placeholder NAME instead of a real interface.
  const auto interface = facts.network.connected ? facts.network.identity.interfaceName : std::nullopt;
  if (facts.networkManager) {
    lines.push_back("Networks: NetworkManager tells metered connections and phone hotspots apart; " +
                    (facts.network.connected ? "the current network is " + describeNetwork(facts.network.identity) + "."
                                             : std::string("no network is up now.")));
  } else {
    lines.push_back(std::string("Networks: no NetworkManager answers, so no network is known to be metered or a phone "
                                "hotspot and none switches limits on by itself; switch them on with `vantry limits on`") +
                    (interface ? ", or mark this network by its interface: `vantry network limit " + *interface + "`."
                               : ", or mark a network by its interface: `vantry network limit NAME`."));
  }
  lines.push_back(facts.desktopNotifications ? "Notices: on the desktop."
                                             : "Notices: no desktop session reachable; they go to the log.");
  // The only part that may have no line at all; the others each add exactly one.
  if (facts.loginStart) lines.push_back("Start at login: " + *facts.loginStart + ".");
  if (!facts.sessionBus) {
    // Without a session bus the problem text explains why none is used, with a general sentence
    // when it is empty. With a bus, the same field tells what is wrong with the tray icon or the
    // API.
    lines.push_back("Desktop: " + (facts.desktopProblems.empty() ? std::string("no session bus answers") : facts.desktopProblems) +
                    "; no tray icon and no D-Bus API.");
  } else if (!facts.desktopProblems.empty()) {
    lines.push_back("Desktop: " + facts.desktopProblems + ".");
  } else {
    lines.push_back("Desktop: the tray icon and the D-Bus API (org.vantry.Companion) are on the session bus.");
  }
  return lines;
}

// Fixed statements about behaviour that is decided elsewhere, such as the address ranges that are
// spared and the treatment of root's processes. They have to be changed along with that behaviour.
std::vector<std::string> StartReport::firstStartLines() {
  return {
      "First start. What Vantry can and cannot do here:",
      "- It counts and limits only in the network namespace it runs in; containers and other "
      "namespaces are not counted.",
      "- Traffic to the local network (10/8, 172.16/12, 192.168/16, link-local, loopback, "
      "multicast) is never slowed or blocked.",
      "- Processes owned by root are never paused or quit; \"Cannot be fully limited\" means exactly that.",
      "- Applications are named proc:NAME after their executable's file name (one started from "
      "the desktop, as a Flatpak or as a snap by its desktop id, Flatpak id or snap name); system services "
      "(system.slice, users 1 to 999) are never slowed or blocked.",
  };
}

// With a size of 0, getxattr copies nothing and only returns the attribute's length. It returns -1
// for a missing file, a missing attribute or a file system without such attributes, and all of
// these read as false. Which capabilities are set is not looked at.
bool StartReport::hasFileCapabilities(const std::string& tool) {
  return ::getxattr(tool.c_str(), "security.capability", nullptr, 0) > 0;
}

}  // namespace vantry
