/*
 * Turns one pipeline snapshot, together with what the companion knows besides it, into either a
 * list of text lines or one JSON object. The table is built as three blocks, top, rows and bottom,
 * and the terminal's height is then shared out among them and the notices before they are joined.
 * The only state kept between calls is bands_, which table() renews and then hands to the sort, so
 * each call counts as one redraw. json() is static and leaves that memory alone. Both take an
 * application's status text from statusLine(), so the two outputs agree on it.
 */
#include "companion/SnapshotView.hpp"

#include <algorithm>
#include <sstream>

#include "presentation/Messages.hpp"
#include "presentation/PlanTexts.hpp"
#include "presentation/RowNames.hpp"
#include "presentation/RowSort.hpp"
#include "support/Format.hpp"
#include "support/Utf8.hpp"

namespace vantry {

namespace {

// A shown band changes only after the live band differed on this many redraws.
constexpr std::int64_t kBandSettle = 3;

// Gives a text exactly `width` characters, counted as characters and not bytes so that names
// outside ASCII keep the columns straight. A longer text loses its end to an ellipsis: "abcdef" at
// width 4 becomes "abc…". The width must be at least 1, because width - 1 is unsigned; the callers
// pass 12 or more.
std::string cell(const std::string& text, std::size_t width) {
  const std::size_t count = utf8::characterCount(text);
  if (count > width) return utf8::prefixCharacters(text, width - 1) + "…";
  return text + std::string(width - count, ' ');
}

// Unlike cell(), this never cuts. A number too long for its column pushes the rest of the line to
// the right, since a number with digits missing would read as another number.
std::string rightCell(const std::string& text, std::size_t width) {
  const std::size_t count = utf8::characterCount(text);
  if (count >= width) return text;
  return std::string(width - count, ' ') + text;
}

// With a rule, a temporary AppRule is put together from the row's action and caps, so the label
// comes from the same function that labels a rule. Without one only the action's own label is
// shown, and the caps play no part.
std::string limitText(const AppRow& row) {
  if (!row.hasRule) return std::string(Presentation::actionLabel(row.action));
  AppRule rule(row.action, true, std::nullopt, std::nullopt, row.dailyCapBytes);
  rule.cycleCapBytes = row.cycleCapBytes;
  return Presentation::limitMenuLabel(rule);
}

// With the filter running, the text also depends on the filter's status and on the burst that
// holds for this application. An entry in ownBursts wins over the general burstBytes: with
// 50,000,000 for all and 10,000,000 for this id, 10,000,000 is passed on. Without the filter the
// shorter form is used and no burst is looked up.
std::optional<std::string> statusLine(const AppRow& row, const PipelineSnapshot& snapshot,
                                      const ViewContext& context) {
  const bool atAllowance = snapshot.cappedApps.contains(row.id);
  if (context.filter) {
    const auto own = context.ownBursts.find(row.id);
    const std::uint64_t burst = own == context.ownBursts.end() ? context.burstBytes : own->second;
    return Presentation::rowStatusLine(row, atAllowance, *context.filter, burst);
  }
  return Presentation::rowStatusLine(row, atAllowance);
}

// These words go into the JSON output, so renaming one changes what its readers get. The switch
// has no default, which lets a compiler warn about a new kind; the return after it only serves
// values outside the enumeration.
std::string eventKindText(EngineEvent::Kind kind) {
  switch (kind) {
    case EngineEvent::Kind::limited: return "limited";
    case EngineEvent::Kind::quitRefused: return "quitRefused";
    case EngineEvent::Kind::customFailed: return "customFailed";
    case EngineEvent::Kind::customLeaveFailed: return "customLeaveFailed";
  }
  return "limited";
}

// An absent value becomes null and its key stays in the object, so a reader finds the same keys
// whether or not there is something to tell.
template <class T>
nlohmann::json optionalJson(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// The words are part of the JSON output. A value outside the enumeration falls through to
// "manual".
std::string reasonText(RestrictionReason reason) {
  switch (reason) {
    case RestrictionReason::lowDataMode: return "lowDataMode";
    case RestrictionReason::hotspot: return "hotspot";
    case RestrictionReason::manual: return "manual";
    case RestrictionReason::userMarked: return "userMarked";
    case RestrictionReason::planLimit: return "planLimit";
  }
  return "manual";
}

std::string statusKindText(const AppStatus& status) {
  switch (status.kind) {
    case AppStatus::Kind::customFailed: return "customFailed";
    case AppStatus::Kind::customLeaveFailed: return "customLeaveFailed";
    case AppStatus::Kind::unlimited: return "unlimited";
    case AppStatus::Kind::quit: return "quit";
    case AppStatus::Kind::paused: return "paused";
    case AppStatus::Kind::customActive: return "customActive";
    case AppStatus::Kind::allowed: return "allowed";
    case AppStatus::Kind::quitRefused: return "quitRefused";
    case AppStatus::Kind::partiallyLimited: return "partiallyLimited";
  }
  return "unlimited";
}

// Not const, because each call feeds the band memory: calling it twice for one picture would count
// as two redraws and let a band settle too early.
std::vector<std::string> SnapshotView::table(const PipelineSnapshot& snapshot, const ViewContext& context) {
  // The header says once whether limits are on and why; its detail text would repeat it.
  std::vector<std::string> top;
  top.push_back(Presentation::header(snapshot.enforcing, snapshot.reason, snapshot.planLimit));
  for (const auto& plan : context.planLines) top.push_back(plan);
  top.insert(top.end(), context.startLines.begin(), context.startLines.end());
  if (context.configProblem) top.push_back(*context.configProblem);
  top.insert(top.end(), context.ruleProblems.begin(), context.ruleProblems.end());
  // The gaps share one line, joined by commas, so two gaps "a" and "b" read "Not counted: a, b: "
  // followed by the one fix text. The reasons for each gap are given only in the JSON.
  if (!context.notCounted.empty()) {
    std::string what;
    for (const auto& gap : context.notCounted) what += (what.empty() ? "" : ", ") + gap.what;
    top.push_back("Not counted: " + what + ": " + usage::CountingGaps::kFix + ".");
  }
  if (context.storeNotice) top.push_back(*context.storeNotice);
  // The holder is tested first. When the filter obeys another companion, context.filter may well
  // be absent too, and "not running" would then be the wrong explanation.
  if (context.filterHolder) {
    top.push_back("Slow and Block: the filter obeys " + *context.filterHolder + ", not this one.");
  } else if (!context.filter) {
    top.push_back("Slow and Block: the filter is not running.");
  }
  top.push_back("");

  // Must come before the sort, which orders by these settled bands rather than by the live rates
  // alone. The old map goes in and the new one replaces it.
  bands_ = Presentation::settledBands(bands_, snapshot.rows, kBandSettle);
  const auto ordered = Presentation::sorted(snapshot.rows, Presentation::RowSort::now,
                                            Presentation::defaultAscending(Presentation::RowSort::now),
                                            false, bands_);
  // A narrow terminal takes its columns from the application names first.
  constexpr int kOtherColumns = 10 + 9 + 9 + 2 + 22;
  // The other columns add up to 52, so 80 columns leave 28 for the name. 60 would leave 8 and are
  // raised to 12, while 100 would leave 48 and are held at 34. Without a terminal size the full 34
  // are used.
  const std::size_t appWidth =
      context.terminal ? static_cast<std::size_t>(std::clamp(context.terminal->columns - kOtherColumns, 12, 34)) : 34;
  top.push_back(cell("App", appWidth) + rightCell("Now", 10) + rightCell("Today", 9) + rightCell("7 days", 9) +
                "  " + cell("Limit", 22) + "Status");
  std::vector<std::string> rows;
  // With a terminal every row is kept here, since the height decides further down how many are
  // shown. Without one nothing cuts the list later, so visibleRows shortens it now.
  for (const auto& row : context.terminal ? ordered : Presentation::visibleRows(ordered, kVisibleRows)) {
    rows.push_back(cell(Presentation::displayName(row), appWidth) + rightCell(Format::rate(row.rate), 10) +
                   rightCell(Format::bytes(row.today), 9) + rightCell(Format::bytes(row.week), 9) + "  " +
                   cell(limitText(row), 22) + statusLine(row, snapshot, context).value_or(""));
  }
  // Each part of this block brings its own blank line, so bottom.size() already includes the
  // spacing when the height is worked out below.
  std::vector<std::string> bottom;
  // The unsaved-usage line stays up for as long as usage waits, not only in the snapshot
  // of a failing block; that block's own error is then the same text and not repeated.
  std::optional<std::string> storeError = snapshot.storeError;
  if (snapshot.recordingError && storeError == snapshot.recordingError) storeError.reset();
  if (auto error = Presentation::errorLine({storeError, context.planError}, snapshot.samplingStalled)) {
    bottom.push_back("");
    bottom.push_back(*error);
  }
  if (snapshot.recordingError) {
    bottom.push_back("");
    bottom.push_back(Presentation::unsavedUsageLine(*snapshot.recordingError, snapshot.unsavedBytes));
  }
  if (context.limitsNote) {
    bottom.push_back("");
    bottom.push_back(*context.limitsNote);
  }
  // A copy, because notices may be dropped to save height and the context is not to be changed.
  std::vector<std::string> notices = context.notices;

  if (context.terminal) {
    // At least one line, so that a reported height of zero or less does not turn into a huge
    // unsigned number.
    const auto height = static_cast<std::size_t>(std::max(context.terminal->rows, 1));
    const auto fixed = top.size() + bottom.size();
    // The two extra lines are the blank line and the "Notices" heading. They go together with the
    // last notice, so dropping that one frees three lines at once.
    const auto noticeLines = [&] { return notices.empty() ? std::size_t{0} : notices.size() + 2; };
    // Rows come first: where every row fits once the notices are gone, the oldest notices
    // give way until they all do. Where rows are left out anyway, the notices keep their
    // place beside a few rows, down to none, so they are not hidden for good.
    const std::size_t rowsBesideNotices = fixed + rows.size() <= height ? rows.size() : std::min<std::size_t>(rows.size(), 3);
    // Take a height of 24, 8 fixed lines and 5 notices, which need 7 lines. With 10 rows the sum
    // is 25, so one notice goes and all rows fit. With 30 rows they can never all fit, so only 3
    // are asked for; the sum is 18 and every notice stays.
    while (!notices.empty() && fixed + noticeLines() + rowsBesideNotices > height) {
      notices.erase(notices.begin());
    }
    // Compared before subtracting, as the sizes are unsigned and would wrap when the fixed lines
    // alone are taller than the terminal.
    const auto room = height > fixed + noticeLines() ? height - fixed - noticeLines() : 0;
    if (rows.size() > room) {
      // One line of the room is given to the "+N more" line. With 30 rows and room for 9, 8 rows
      // are shown and the ninth line says "+22 more". With no room at all, neither rows nor that
      // line appear.
      const std::size_t shown = room > 0 ? room - 1 : 0;
      const std::size_t more = rows.size() - shown;
      rows.resize(shown);
      if (room > 0) rows.push_back("+" + std::to_string(more) + " more");
    }
  }

  std::vector<std::string> lines = std::move(top);
  lines.insert(lines.end(), rows.begin(), rows.end());
  if (!notices.empty()) {
    lines.push_back("");
    lines.push_back("Notices");
    lines.insert(lines.end(), notices.begin(), notices.end());
  }
  lines.insert(lines.end(), bottom.begin(), bottom.end());
  if (context.terminal) {
    const auto width = static_cast<std::size_t>(std::max(context.terminal->columns, 1));
    // Only needed when the fixed lines alone are too many. The cut is made at the end, so the
    // header stays and the bottom block is lost first.
    if (lines.size() > static_cast<std::size_t>(context.terminal->rows)) lines.resize(static_cast<std::size_t>(context.terminal->rows));
    for (auto& line : lines) {
      if (utf8::characterCount(line) > width) line = utf8::prefixCharacters(line, width);
    }
  }
  return lines;
}

// Nothing is sorted, shortened or formatted for width here: all rows are given, with rates and
// byte counts as plain numbers.
nlohmann::json SnapshotView::json(const PipelineSnapshot& snapshot, const ViewContext& context) {
  // Started as an explicit array, as are the other lists below, so that an empty one is written as
  // [] and not as null.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : snapshot.rows) {
    // The message key is left out when there is no message, unlike the optional fields of the row,
    // which are written as null.
    nlohmann::json status = {{"kind", statusKindText(row.status)}};
    if (!row.status.message.empty()) status["message"] = row.status.message;
    rows.push_back({{"id", row.id},
                    {"name", row.name},
                    {"isSystem", row.isSystem},
                    {"rate", row.rate},
                    {"today", row.today},
                    {"week", row.week},
                    {"todayRestricted", row.todayRestricted},
                    {"weekRestricted", row.weekRestricted},
                    {"action", std::string(jsonText(row.action))},
                    {"status", status},
                    {"hasRule", row.hasRule},
                    {"path", optionalJson(row.path)},
                    {"dailyCapBytes", optionalJson(row.dailyCapBytes)},
                    {"isRunning", row.isRunning},
                    {"statusLine", optionalJson(statusLine(row, snapshot, context))}});
  }
  nlohmann::json events = nlohmann::json::array();
  for (const auto& event : snapshot.events) {
    nlohmann::json entry = {{"kind", eventKindText(event.kind)}, {"appID", event.appID}};
    // The action is written for a `limited` event only, so readers must not expect the key on the
    // other kinds.
    if (event.kind == EngineEvent::Kind::limited) entry["action"] = std::string(jsonText(event.action));
    if (!event.message.empty()) entry["message"] = event.message;
    events.push_back(entry);
  }
  nlohmann::json alerts = nlohmann::json::array();
  for (const auto& alert : snapshot.alerts) {
    alerts.push_back({{"appID", alert.appID},
                      {"kind", std::string(rawValue(alert.kind))},
                      {"thresholdBytes", alert.thresholdBytes},
                      {"windowSeconds", alert.windowSeconds}});
  }
  // These are the cap notices of the snapshot, not the timed notice lines of the context. Those
  // lines, the start lines and the limits note appear in the table only.
  nlohmann::json notices = nlohmann::json::array();
  for (const auto& notice : snapshot.capNotices) notices.push_back({{"appID", notice.appID}, {"body", notice.body}});
  nlohmann::json notCounted = nlohmann::json::array();
  for (const auto& gap : context.notCounted) notCounted.push_back({{"what", gap.what}, {"reason", gap.reason}});
  nlohmann::json filter = nullptr;
  if (context.filter) filter = {{"slowed", context.filter->slowed}, {"blocked", context.filter->blocked}};
  // The JSON library turns a braced list into an object when every element is a pair that starts
  // with a string. An entry that breaks this pattern would turn the whole result into an array.
  return {{"enforcing", snapshot.enforcing},
          {"reason", snapshot.reason ? nlohmann::json(reasonText(*snapshot.reason)) : nlohmann::json(nullptr)},
          {"planLimit", snapshot.planLimit ? nlohmann::json{{"planID", snapshot.planLimit->planID},
                                                              {"planName", snapshot.planLimit->planName},
                                                              {"text", Presentation::planLimitText(*snapshot.planLimit)}}
                                           : nlohmann::json(nullptr)},
          {"sessionID", optionalJson(snapshot.sessionID)},
          {"header", Presentation::header(snapshot.enforcing, snapshot.reason, snapshot.planLimit)},
          {"rows", rows},
          {"events", events},
          {"alerts", alerts},
          {"storeError", optionalJson(snapshot.storeError)},
          {"recordingError", optionalJson(snapshot.recordingError)},
          {"unsavedBytes", snapshot.unsavedBytes},
          {"samplingStalled", snapshot.samplingStalled},
          {"sampleBytes", snapshot.sampleBytes},
          {"cappedApps", snapshot.cappedApps},
          {"capReached", snapshot.capReached},
          {"capNotices", notices},
          {"filter", filter},
          {"filterHolder", optionalJson(context.filterHolder)},
          {"notCounted", notCounted},
          {"storeNotice", optionalJson(context.storeNotice)},
          {"configProblem", optionalJson(context.configProblem)},
          {"ruleProblems", context.ruleProblems},
          {"plans", context.planLines},
          {"planError", optionalJson(context.planError)}};
}

}  // namespace vantry
