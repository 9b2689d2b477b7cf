/*
 * Answers the dashboard's HTTP requests: the page itself, JSON views, metrics text and edits.
 * Samples come in through publish() and are stored under mutex_; handlers copy what they need and
 * build their answers without the lock. Changes to the running pipeline go the other way: a
 * handler queues a DashboardCommand, calls the wake function and waits on a future until the
 * command is finished or cancelled. Edits of the saved configuration run inside the handler, one
 * at a time under editMutex_, and then wait in the same manner for the companion to apply them.
 */
#include "dashboard/Dashboard.hpp"

#include <httplib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <sstream>

#include "cli/CommandError.hpp"
#include "cli/HostsReport.hpp"
#include "cli/ConfigCommands.hpp"
#include "cli/ConfigurationService.hpp"
#include "cli/NetworkCommands.hpp"
#include "Pipeline.hpp"
#include "cli/PlanCommands.hpp"
#include "dashboard/DashboardAccess.hpp"
#include "dashboard/DashboardAssets.hpp"
#include "dashboard/MetricsText.hpp"
#include "presentation/Conversions.hpp"
#include "presentation/Messages.hpp"
#include "plans/PlanLimit.hpp"
#include "presentation/PlanTexts.hpp"
#include "presentation/RowNames.hpp"
#include "presentation/RowSort.hpp"
#include "presentation/SettingsForm.hpp"
#include "support/AtomicFile.hpp"
#include "support/Format.hpp"

namespace vantry {

namespace {

constexpr std::size_t kKeptNotices = 30;
constexpr std::int64_t kBandSettle = 3;  // as the terminal table settles its bands
// Bounds both waits of a request thread on the companion: for a queued command and for a saved
// edit to be applied.
constexpr auto kCommandWait = std::chrono::seconds(10);

// Keeps a header that is absent apart from one that is empty, which get_header_value alone would
// both give as an empty string.
std::optional<std::string> header(const httplib::Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

void sendJson(httplib::Response& response, const nlohmann::json& value, int status = 200) {
  response.status = status;
  // Names and paths come from the store and may hold bytes that are not UTF-8.
  response.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response& response, int status, const std::string& message) {
  sendJson(response, {{"error", message}}, status);
}

// `now` is the time of the published sample, not of the request, so pace, lift and limit are
// judged at the same moment as the usage they stand beside.
nlohmann::json planJson(const PlanUsage& usage, Date now, const Calendar& calendar) {
  const std::uint64_t cap = usage.plan.capBytes();
  nlohmann::json plan = {{"id", usage.plan.id},
                         {"name", usage.plan.name},
                         {"usedBytes", usage.usedBytes},
                         {"capBytes", cap},
                         {"thisComputerBytes", usage.macBytes},
                         {"macBytes", usage.macBytes},  // the same, under its earlier key
                         {"otherBytes", usage.otherBytes},
                         {"todayBytes", usage.todayBytes},
                         {"isCurrent", usage.isCurrent},
                         {"daysUntilReset", usage.daysUntilReset},
                         {"resetDay", usage.plan.resetDay},
                         {"cycleStart", usage.cycle.start.seconds},
                         {"cycleEnd", usage.cycle.end.seconds},
                         {"figures", Presentation::planFigures(usage.usedBytes, cap, usage.daysUntilReset)},
                         {"split", Presentation::planSplit(usage.macBytes, usage.otherBytes, usage.plan.attachment)},
                         {"attachment", Presentation::planAttachmentLabel(usage.plan.attachment)},
                         {"lastCorrected", Presentation::lastCorrected(usage.lastCorrection, now, calendar)}};
  // The pace line: where the usage would be at this moment if the cap were spread evenly
  // over the cycle.
  const double length = usage.cycle.end - usage.cycle.start;
  // With a 300 GB cap, 10 days into a 30-day cycle the pace is 100 GB; before the cycle it is 0
  // and after it the whole cap. The inner max keeps the clamp's bounds in order when the length is
  // negative, and the next line then gives 0 instead of dividing.
  const double elapsed = std::clamp(now - usage.cycle.start, 0.0, std::max(length, 0.0));
  plan["paceBytes"] = length > 0 ? static_cast<double>(cap) * elapsed / length : 0.0;
  if (auto gaps = Presentation::gapSummary(usage.gaps, usage.cycle)) plan["gaps"] = *gaps;
  if (usage.lastCorrection) {
    plan["correction"] = {{"at", usage.lastCorrection->at.seconds}, {"usedBytes", usage.lastCorrection->usedBytes}};
  }
  const auto budget = Presentation::dailyBudgetBytes(usage);
  // The budget and limit keys are present with null when there is no value, whereas `gaps` and
  // `correction` are left out altogether.
  plan["dailyBudgetBytes"] = budget ? nlohmann::json(*budget) : nlohmann::json(nullptr);
  plan["dailyBudget"] = budget ? nlohmann::json(Format::bytes(*budget) + " a day until the reset") : nlohmann::json(nullptr);
  plan["alertPercents"] = usage.plan.alertPercents;
  plan["limitAtPercent"] = usage.plan.limitAtPercent ? nlohmann::json(*usage.plan.limitAtPercent) : nlohmann::json(nullptr);
  plan["limitWhenAhead"] = usage.plan.limitWhenAhead;
  // A lift ends at the stated moment itself, and the next line reports it only for a plan that has
  // a limit to lift.
  const bool lifted = usage.plan.limitLiftedUntil && now < *usage.plan.limitLiftedUntil;
  plan["limitLifted"] = lifted && usage.plan.limits();
  const auto limit = PlanLimits::evaluate(usage.plan, usage.usedBytes, usage.cycle, now);
  plan["limiting"] = limit ? nlohmann::json(Presentation::planLimitText(*limit)) : nlohmann::json(nullptr);
  return plan;
}

// The network the machine is on, the name the page marks it by and the mark that decides
// it, then every marked network. The page marks the current network by the name a user
// knows it by: its Wi-Fi name, else its connection's name, else the connection's uuid.
nlohmann::json networksJson(const std::optional<NetworkCondition>& network, const NetworkMarks& marks) {
  nlohmann::json current = nullptr;
  if (network && network->connected) {
    const NetworkIdentity& identity = network->identity;
    // A network nothing names (no NetworkManager, a plain cable) is known by its interface,
    // which a mark can name as well.
    const std::optional<std::string>& named =
        identity.wifiName ? identity.wifiName : identity.connectionName ? identity.connectionName : identity.connectionUUID;
    // The interface is the last resort for a name, and `byInterface` tells the page when that is
    // what it shows. With no name at all, `name` is null.
    const std::optional<std::string>& shown = named ? named : identity.interfaceName;
    const auto mark = marks.markFor(identity.names());
    std::optional<std::string> markedAs;
    // One network can answer to several names, and the first in the order of names() that carries
    // a mark is reported. It may differ from the name shown.
    for (const auto& name : identity.names()) {
      if (marks.marks.contains(name)) {
        markedAs = name;
        break;
      }
    }
    current = {{"name", shown ? nlohmann::json(*shown) : nlohmann::json(nullptr)},
               {"mark", mark ? nlohmann::json(std::string(jsonText(*mark))) : nlohmann::json(nullptr)},
               {"markedAs", markedAs ? nlohmann::json(*markedAs) : nlohmann::json(nullptr)},
               {"reportsLimited", network->constrained || network->expensive},
               {"byInterface", !named && shown.has_value()}};
  }
  nlohmann::json marked = nlohmann::json::array();
  // Marks are listed even while disconnected; `current` is then false for each of them.
  for (const auto& [name, mark] : marks.marks) {
    marked.push_back({{"name", name},
                      {"mark", std::string(jsonText(mark))},
                      {"current", network && network->connected && network->identity.answersTo(name)}});
  }
  return {{"current", std::move(current)}, {"marked", std::move(marked)}};
}

// Runs one of the edit commands, the same code `vantry rule`, `vantry plan` and the
// others run, with its texts as the answer's. A command that did not do its work (the
// file cannot be read or written) raises CommandFailure with its own words, as its exit
// status says to a shell.
// An edit's answer as the page takes it: its output as the message, a warning beside it;
// an edit the command would exit on is raised with its words (400 for wrong input, 409
// for work that could not be done).
nlohmann::json editAnswer(const ConfigEditResult& result) {
  if (result.exitCode == kExitUsage) throw UsageError(result.words());
  if (!result.ok()) throw CommandFailure(result.words());
  nlohmann::json answer = {{"message", result.output}};
  if (!result.diagnostics.empty()) answer["warning"] = result.diagnostics;
  return answer;
}

// A value of another type counts as missing, but an empty string is passed on. The contains test
// must come first, since reading an absent key of a const object is undefined.
std::string text(const nlohmann::json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) throw UsageError(std::string("missing ") + key);
  return body[key].get<std::string>();
}

// The `day` of a history request: seconds since 1970, the whole text a finite number
// from 1970 to the end of year 9999. Absent otherwise ("nan", "1e18", "12abc").
std::optional<double> historyDay(const std::string& text) {
  constexpr double kLastSecond = 253402300799.0;  // 9999-12-31 23:59:59 UTC
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so comparing `stop` with `end` is what
  // refuses trailing text. It also reads "nan" without an error, and a NaN would slip through both
  // range comparisons, hence isfinite.
  if (error != std::errc() || stop != end || !std::isfinite(value) || value < 0 || value > kLastSecond) {
    return std::nullopt;
  }
  return value;
}

// An empty string counts as absent here, unlike in text(), so a form field left blank leaves the
// request's field unset.
std::optional<std::string> optionalText(const nlohmann::json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string() || body[key].get<std::string>().empty()) return std::nullopt;
  return body[key].get<std::string>();
}

}  // namespace

// Which members matter depends on the kind: `on_` for setLimits, `appID_` for the other two. The
// snapshot returned is the kind of value finish() takes.
PipelineSnapshot DashboardCommand::apply(Pipeline& pipeline) const {
  switch (kind_) {
    case Kind::setLimits: return pipeline.setManual(on_);
    case Kind::allow: return pipeline.allow(appID_);
    case Kind::revokeAllow: return pipeline.revokeAllow(appID_);
  }
  return pipeline.tick();
}

// finish() and cancel() settle the same promise, so a command may get one of them, once; settling
// it a second time throws std::future_error.
void DashboardCommand::finish(const PipelineSnapshot& snapshot) { done_.set_value(snapshot.enforcing); }

void DashboardCommand::cancel() {
  // answerCommand catches std::runtime_error from the future and answers 503 with this text, so
  // the type thrown here must stay within that family.
  done_.set_exception(std::make_exception_ptr(std::runtime_error("the companion is stopping")));
}

// The routes are registered and the port bound before start(), so no request meets a server
// without handlers. `port_` then holds the port actually bound, which the launcher's address, the
// access check and the cookie's name rely on.
Dashboard::Dashboard(const Paths& paths, int port, Calendar calendar, DashboardLimits limits)
    : paths_(paths),
      files_(DashboardFiles::forPaths(paths)),
      token_(createToken(files_.token)),
      server_(std::make_unique<DashboardServer>(limits, static_cast<std::uint32_t>(geteuid()))),
      history_(paths.database, std::move(calendar)) {
  route();
  const auto bound = server_->bind(port);
  // Throwing here means the destructor will not run, but neither the launcher nor the address file
  // has been written yet, so there is none to remove.
  if (!bound) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  port_ = *bound;
  // Written before the listener starts: a failure here leaves no thread behind.
  writeLauncher(files_.launcher, dashboardTokenURL(port_, token_));
  writeFileAtomically(files_.address, "127.0.0.1:" + std::to_string(port_) + "\n", 0600);
  server_->start();
}

Dashboard::~Dashboard() {
  {
    // answerCommand and configEdit test `stopping_` under this same lock before they queue
    // anything, so each request is either released here or turned back there. Commands already
    // handed out by takeCommands() are no longer in the list: whoever took them must still finish
    // or cancel them, or their handlers wait out the full ten seconds.
    MutexLock lock(mutex_);
    stopping_ = true;
    for (auto& command : commands_) command->cancel();
    commands_.clear();
    // The edits are saved: their answers go out now rather than after the bound.
    for (auto& edit : savedEdits_) edit.set_value();
    savedEdits_.clear();
  }
  // Called with mutex_ released, because handlers still running may need to lock it before they
  // can end.
  server_->shutdown();
  std::error_code ignored;
  // The overload with an error code does not throw for a failed removal, which matters in a
  // destructor. The token file is left in place.
  std::filesystem::remove(files_.address, ignored);
  std::filesystem::remove(files_.launcher, ignored);
}

void Dashboard::publish(const DashboardLiveInputs& inputs, Date now) {
  // Bands settle per sample, as the terminal table's do, whether or not a page looks.
  bands_ = Presentation::settledBands(bands_, inputs.snapshot.rows, kBandSettle);
  // The copy is made before locking, so readers wait for no more than a move. `bands_` is used
  // without the lock, so publish() must not run on two threads at once.
  Published published{inputs.snapshot, inputs.context, inputs.plans, inputs.config, inputs.network, bands_, now};
  MutexLock lock(mutex_);
  published_ = std::move(published);
}

// Counters add up while publish() replaces, so each sample belongs here once; handing in the same
// snapshot again would count its bytes twice.
void Dashboard::countSample(const PipelineSnapshot& snapshot) {
  MutexLock lock(mutex_);
  counters_.add(snapshot.sampleByApp, snapshot.sampleRestricted);
}

void Dashboard::addNotice(const std::string& text, Date at) {
  MutexLock lock(mutex_);
  // The list runs newest first, so the thirty-first notice pushes out the oldest one at the back.
  notices_.push_front({{"at", at.seconds}, {"text", text}});
  while (notices_.size() > kKeptNotices) notices_.pop_back();
}

// Works on the caller's copy alone and needs no lock. It starts from SnapshotView::json and then
// replaces the rows and adds the texts and settings the page needs.
nlohmann::json Dashboard::liveView(const Published& published) {
  const PipelineSnapshot& snapshot = published.snapshot;
  const ViewContext& context = published.context;
  const Config& config = published.config;
  nlohmann::json view = SnapshotView::json(snapshot, context);

  // Rows in the terminal table's order: by settled rate band, so a jittering rate does
  // not reorder the page on every sample.
  const auto ordered = Presentation::sorted(snapshot.rows, Presentation::RowSort::now,
                                            Presentation::defaultAscending(Presentation::RowSort::now), false,
                                            published.bands);
  // These pointers lead into `view["rows"]`, so that array must not change until the loop below
  // has taken its entries and the new array replaces it.
  std::map<std::string, nlohmann::json*> byID;
  for (auto& row : view["rows"]) byID[row["id"].get<std::string>()] = &row;
  const auto& ignored = config.ignoredAlertApps;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : ordered) {
    // Moves the entry out instead of copying it. This counts on SnapshotView::json having given
    // one row for each snapshot row under the same id, and on ids being unique, since a second
    // take would find an emptied value.
    nlohmann::json entry = std::move(*byID[row.id]);
    entry["displayName"] = Presentation::displayName(row);
    entry["rateText"] = Format::rate(row.rate);
    entry["todayText"] = Format::bytes(row.today);
    entry["weekText"] = Format::bytes(row.week);
    const auto band = published.bands.find(row.id);
    entry["band"] = band == published.bands.end() ? 0 : band->second.band;
    AppRule rule = config.rule(row.id);
    // A row with a rule of its own is labelled from that rule, allowance included; any other by
    // the action in force for it.
    entry["limit"] = row.hasRule ? Presentation::limitMenuLabel(rule) : std::string(Presentation::actionLabel(row.action));
    entry["allowanceBytes"] = rule.dailyCapBytes ? nlohmann::json(*rule.dailyCapBytes) : nlohmann::json(nullptr);
    entry["allowanceMB"] = Presentation::capFieldMegabytes(rule.dailyCapBytes);
    entry["showsAllowance"] = Presentation::showsCapEditor(row.action);
    // The binary search needs `ignoredAlertApps` to be sorted; in an unsorted list it could miss
    // an entry that is there.
    entry["alertsIgnored"] = std::binary_search(ignored.begin(), ignored.end(), row.id);
    entry["allowedForSession"] = row.status.kind == AppStatus::Kind::allowed;
    rows.push_back(std::move(entry));
  }
  view["rows"] = std::move(rows);
  view["detail"] = Presentation::headerDetail(snapshot.enforcing, snapshot.reason, snapshot.planLimit);
  view["toggleTitle"] = std::string(Presentation::toggleTitle(snapshot.enforcing));
  view["filterLine"] = context.filter ? nlohmann::json(nullptr) : nlohmann::json("Slow and Block: the filter is not running.");
  view["blockAvailable"] = Presentation::blockIsAvailable(context.filter.has_value(), config.slowEnabled);
  const auto error =
      Presentation::errorLine({snapshot.storeError, context.planError, context.storeNotice}, snapshot.samplingStalled);
  view["errorLine"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  nlohmann::json actions = nlohmann::json::array();
  for (auto action : allLimitActions) {
    actions.push_back({{"value", std::string(jsonText(action))}, {"label", std::string(Presentation::actionLabel(action))}});
  }
  view["actions"] = std::move(actions);
  nlohmann::json plans = nlohmann::json::array();
  if (published.plans) {
    const Calendar calendar = Calendar::current();
    for (const auto& usage : published.plans->plans) plans.push_back(planJson(usage, published.now, calendar));
    if (published.plans->wifiName) view["wifiName"] = *published.plans->wifiName;
  }
  view["planCards"] = std::move(plans);
  view["settings"] = Presentation::settingsForm(config);
  view["networks"] = networksJson(published.network, config.networkMarks);
  // The sample's own time, so a view that has stopped being renewed shows its age.
  view["updatedAt"] = published.now.seconds;
  return view;
}

void Dashboard::onCommand(std::function<void()> wake) {
  MutexLock lock(mutex_);
  wake_ = std::move(wake);
}

std::vector<std::shared_ptr<DashboardCommand>> Dashboard::takeCommands() {
  MutexLock lock(mutex_);
  // The exchange empties the list under the same lock, so a command is handed out once. The taker
  // is to apply each one and then finish it, which is what releases the waiting request.
  return std::exchange(commands_, {});
}

// Copies the sample and the notices under the lock and builds the JSON after it, so a slow page
// does not hold up publish(). Before the first sample the answer is an empty object.
nlohmann::json Dashboard::live() const {
  std::optional<Published> published;
  std::vector<nlohmann::json> notices;
  {
    MutexLock lock(mutex_);
    published = published_;
    notices.assign(notices_.begin(), notices_.end());
  }
  if (!published) return nlohmann::json::object();
  nlohmann::json view = liveView(*published);
  view["notices"] = std::move(notices);
  return view;
}

// True lets the request go on to its route. False means the response is already complete, which
// covers a refusal as well as the page that trades a token in the address for a cookie.
bool Dashboard::admit(const httplib::Request& request, httplib::Response& response, bool bearerOnly) {
  AccessRequest access;
  access.method = request.method;
  access.host = request.get_header_value("Host");
  access.cookie = header(request, "Cookie");
  access.authorization = header(request, "Authorization");
  if (request.has_param("token")) access.queryToken = request.get_param_value("token");
  access.origin = header(request, "Origin");
  access.fetchSite = header(request, "Sec-Fetch-Site");
  access.hasRequestHeader = request.has_header(kDashboardRequestHeader);
  const AccessDecision decision = checkAccess(access, token_, port_, bearerOnly);
  if (!decision.allowed()) {
    response.status = refusalStatus(decision.refusal);
    response.set_content(refusalText(decision.refusal) + "\n", "text/plain; charset=utf-8");
    return false;
  }
  if (decision.tokenFromQuery) {
    // The token leaves the address bar and history: the cookie carries it from now on.
    // The page moves on by itself rather than by a redirect: a browser sends a SameSite
    // cookie only on a navigation this page starts, not on a redirect of one that another
    // page (the launcher file) started. Its script keeps the address's fragment (the tab,
    // "#plans"), which a refresh to "/" would drop; the refresh serves without scripts.
    response.set_header("Set-Cookie", dashboardCookieName(port_) + "=" + token_ +
                                          "; HttpOnly; SameSite=Strict; Path=/");
    // The Content-Security-Policy set on each response allows scripts from the server's own files
    // but none written inline, so the step onwards has to be a file, /moving-on.js.
    response.set_content(
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<noscript><meta http-equiv=\"refresh\" content=\"0;url=/\"></noscript>"
        "<script src=\"/moving-on.js\"></script>"
        "<title>Vantry</title></head><body><p><a href=\"/\">Open the dashboard</a></p></body></html>\n",
        "text/html; charset=utf-8");
    return false;
  }
  return true;
}

void Dashboard::answerCommand(std::shared_ptr<DashboardCommand> command, httplib::Response& response) {
  // The future is taken before the command is queued; once another thread can see the command,
  // this one works with the future alone. The shared pointer held here keeps the promise alive
  // even if the taker drops its copy first.
  auto result = command->result();
  std::function<void()> wake;
  {
    MutexLock lock(mutex_);
    if (stopping_) return sendError(response, 503, "the companion is stopping");
    commands_.push_back(command);
    // Copied under the lock and called after it is released: the function may lead straight to
    // takeCommands(), which locks mutex_ itself.
    wake = wake_;
  }
  if (wake) wake();
  // Giving up does not withdraw the command. It may still be applied later, so this 503 does not
  // mean that nothing changed.
  if (result.wait_for(kCommandWait) != std::future_status::ready) {
    return sendError(response, 503, "the companion did not answer in time");
  }
  try {
    sendJson(response, {{"enforcing", result.get()}});
  } catch (const std::runtime_error& error) {
    sendError(response, 503, error.what());
  }
}

void Dashboard::onConfigSaved(std::function<void()> wake) {
  MutexLock lock(mutex_);
  savedWake_ = std::move(wake);
}

// Whoever takes these sets each promise once the saved configuration is in force. Dropping one
// unset releases its request too, because the waiting side looks for readiness and not for a
// value.
std::vector<std::promise<void>> Dashboard::takeSavedEdits() {
  MutexLock lock(mutex_);
  return std::exchange(savedEdits_, {});
}

void Dashboard::setLoginStart(std::function<LoginStartState(bool)> loginStart) {
  // configEdit reads `loginStart_` under this mutex, so a call made during an edit waits until
  // that edit has ended.
  std::lock_guard lock(editMutex_);
  loginStart_ = std::move(loginStart);
}

// Holds editMutex_ throughout, so two edits cannot read the same file and have the later save undo
// the earlier. The lock also covers the wait for the companion: the thread that takes saved edits
// must not call setLoginStart() before releasing them, or it blocks until the wait runs out. Where
// both mutexes are held, editMutex_ is locked first.
nlohmann::json Dashboard::configEdit(const std::string& path, const nlohmann::json& body) {
  std::lock_guard lock(editMutex_);
  // A running companion applies what an edit saved before the request is answered, so
  // the page's next look at the live view shows it.
  ConfigurationService service(paths_, loginStart_, [this](const Config&) {
    std::promise<void> applied;
    // The future has to be taken before the promise moves into the list, as a moved-from promise
    // has no state left to share.
    auto done = applied.get_future();
    std::function<void()> wake;
    {
      MutexLock lock(mutex_);
      // With no wake function set, or while stopping, nobody would answer the promise, so the edit
      // is not made to wait.
      if (stopping_ || !savedWake_) return;
      savedEdits_.push_back(std::move(applied));
      wake = savedWake_;
    }
    wake();
    // The outcome is ignored on purpose: the edit is already saved, so after a timeout the answer
    // still goes out as a success, merely later.
    done.wait_for(kCommandWait);
  });
  if (path == "/api/rule") {
    RuleRequest request;
    request.appID = text(body, "app");
    request.action = text(body, "action");
    // A fraction or a text is passed over as though no allowance had been sent.
    if (body.contains("allowanceMB") && body["allowanceMB"].is_number_integer()) {
      request.allowanceMB = body["allowanceMB"].get<std::int64_t>();
    }
    return editAnswer(service.setRule(request));
  }
  if (path == "/api/unrule") {
    const std::string app = text(body, "app");
    return editAnswer(service.removeRule(app, std::nullopt));
  }
  if (path == "/api/ignore-alerts") {
    const std::string app = text(body, "app");
    // A missing `ignore` means true. A value of another type makes value() throw, which the route
    // answers with 400; the `lift` and `dish` fields below behave alike.
    const bool ignore = body.value("ignore", true);
    return editAnswer(service.ignoreAlerts(app, ignore));
  }
  if (path == "/api/plan/add") {
    PlanAddRequest request;
    request.name = text(body, "name");
    request.capText = text(body, "capGB");
    request.wifi = optionalText(body, "wifi");
    request.connection = optionalText(body, "connection");
    request.device = optionalText(body, "device");
    request.dishID = optionalText(body, "dishID");
    request.limits.limitAt = optionalText(body, "limitAt");
    request.limits.whenAhead = optionalText(body, "limitWhenAhead");
    request.limits.alerts = optionalText(body, "alerts");
    // A dish id by itself is enough to ask for a dish, so the page need not send `dish` along with
    // it.
    request.wantsDish = body.value("dish", false) || request.dishID.has_value();
    request.resetDay = body.value("resetDay", 1);
    return editAnswer(service.addPlan(request));
  }
  if (path == "/api/plan/edit") {
    PlanEditRequest request;
    request.plan = text(body, "plan");
    request.name = optionalText(body, "name");
    request.capText = optionalText(body, "capGB");
    // No default is filled in here, unlike the reset day of 1 when adding: what the page does not
    // send stays unset in the request.
    if (body.contains("resetDay") && body["resetDay"].is_number_integer()) request.resetDay = body["resetDay"].get<int>();
    request.wifi = optionalText(body, "wifi");
    request.connection = optionalText(body, "connection");
    request.device = optionalText(body, "device");
    request.limits.limitAt = optionalText(body, "limitAt");
    request.limits.whenAhead = optionalText(body, "limitWhenAhead");
    request.limits.alerts = optionalText(body, "alerts");
    return editAnswer(service.editPlan(request));
  }
  if (path == "/api/plan/allow") {
    const std::string plan = text(body, "plan");
    const bool lift = body.value("lift", true);
    return editAnswer(service.allowPlan(plan, lift));
  }
  if (path == "/api/plan/correct") {
    const std::string plan = text(body, "plan");
    const std::string used = text(body, "usedGB");
    return editAnswer(service.correctPlan(plan, used));
  }
  if (path == "/api/plan/remove") {
    const std::string plan = text(body, "plan");
    return editAnswer(service.removePlan(plan));
  }
  if (path == "/api/network/mark") {
    const std::string name = text(body, "name");
    // Three cases: a missing or null mark forgets the network, a known word marks it, and anything
    // else, an unknown word or a value that is not text, is refused.
    if (!body.contains("mark") || body["mark"].is_null()) {
      return editAnswer(service.forgetNetwork(name));
    }
    const auto mark = body["mark"].is_string() ? networkMarkFromJsonText(body["mark"].get<std::string>()) : std::nullopt;
    if (!mark) throw UsageError("mark: \"limited\", \"unlimited\" or null");
    return editAnswer(service.markNetwork(name, *mark));
  }
  if (path == "/api/settings") {
    const ConfigEditResult result = service.editSettings([&](Config& config) {
      // The refusal is thrown out through editSettings, skipping the answer below, and reaches the
      // page as a 400 with the form's own words.
      if (auto refusal = Presentation::applySettingsForm(config, body)) throw UsageError(*refusal);
    });
    nlohmann::json answer = editAnswer(result);
    std::ostringstream ignored;
    // Sends back the form as saved, or as the file now reads when the result carries no
    // configuration. Diagnostics of that second read are dropped.
    answer["settings"] = Presentation::settingsForm(result.saved ? *result.saved : loadConfig(paths_, ignored));
    return answer;
  }
  // Reached when a path is listed in route() without a branch here; a new edit needs both.
  throw UsageError("unknown change " + path);
}

// Gathers the inputs under the lock and formats them after it. The application totals are kept
// apart from the published sample, so they are reported before the first publish(), while the
// other inputs still have their defaults.
std::string Dashboard::metrics() {
  MetricsInputs inputs;
  {
    MutexLock lock(mutex_);
    inputs.apps = counters_.totals();
    if (published_) {
      const PipelineSnapshot& snapshot = published_->snapshot;
      if (published_->plans) inputs.plans = published_->plans->plans;
      inputs.enforcing = snapshot.enforcing;
      inputs.reason = snapshot.reason;
      inputs.filterRunning = published_->context.filter.has_value();
      inputs.countingDegraded = snapshot.samplingStalled || snapshot.storeError.has_value();
    }
  }
  return metricsText(inputs);
}

// Runs once, from the constructor and before the server starts. Handlers capture `this` and run on
// the server's threads, so what they share with the companion must go through mutex_ or
// editMutex_.
void Dashboard::route() {
  auto& server = *server_;
  // Catches what a handler lets escape and answers with JSON like other errors. An exception not
  // derived from std::exception keeps the general text.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    std::string what = "the dashboard failed";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& exception) {
      what = exception.what();
    } catch (...) {
    }
    sendError(response, 500, what);
  });
  // Runs ahead of the routes. The headers are set before admit() so that refusals carry them too,
  // and Handled ends the request with the response admit() wrote. The path /metrics is the one
  // checked with `bearerOnly`.
  server.setAdmission([this](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                        "frame-ancestors 'none'");
    const bool metrics = request.path == "/metrics";
    return admit(request, response, metrics) ? httplib::Server::HandlerResponse::Unhandled
                                             : httplib::Server::HandlerResponse::Handled;
  });

  // The handler keeps a view of the body, not a copy, so the bytes must outlive the server; the
  // assets and the literal below last as long as the program.
  const auto asset = [&server](const char* path, std::string_view body, const char* type) {
    server.Get(path, [body, type](const httplib::Request&, httplib::Response& response) {
      response.set_content(body.data(), body.size(), type);
    });
  };
  asset("/", kDashboardIndexHtml, "text/html; charset=utf-8");
  asset("/app.js", kDashboardAppJs, "text/javascript; charset=utf-8");
  asset("/app.css", kDashboardAppCss, "text/css; charset=utf-8");
  asset("/chart.js", kDashboardChartJs, "text/javascript; charset=utf-8");
  asset("/moving-on.js", "location.replace('/' + location.hash);\n", "text/javascript; charset=utf-8");

  server.Get("/api/live", [this](const httplib::Request&, httplib::Response& response) { sendJson(response, live()); });

  server.Get("/api/history", [this](const httplib::Request& request, httplib::Response& response) {
    std::optional<std::string> app;
    // An empty `app` is treated like a missing one: the history then covers no particular
    // application.
    if (request.has_param("app") && !request.get_param_value("app").empty()) app = request.get_param_value("app");
    const std::string range = request.has_param("range") ? request.get_param_value("range") : "30";
    const Date now = SystemClock().now();
    try {
      if (range == "day") {
        // Starts out as now, so leaving out `day` means today, whereas a `day` that cannot be read
        // clears it and gives a 400 instead of quietly showing today.
        std::optional<double> day = now.seconds;
        if (request.has_param("day")) day = historyDay(request.get_param_value("day"));
        if (!day) return sendError(response, 400, "day is seconds since 1970");
        return sendJson(response, history_.hourly(now, Date(*day), app));
      }
      // Anything other than 90 or 7, a misspelt range included, falls back to 30 days.
      const int days = range == "90" ? 90 : range == "7" ? 7 : 30;
      sendJson(response, history_.daily(now, days, app));
    } catch (const UsageStoreError& error) {
      sendError(response, 500, error.description());
    }
  });

  // One application's destinations over the history's range, busiest first, "other" last.
  server.Get("/api/destinations", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string app = request.get_param_value("app");
    if (app.empty()) return sendError(response, 400, "app is an application id");
    const std::string range = request.has_param("range") ? request.get_param_value("range") : "30";
    const Date now = SystemClock().now();
    const Calendar calendar = Calendar::current();
    const int days = range == "day" ? 1 : range == "90" ? 90 : range == "7" ? 7 : 30;
    // Today is one of the days counted: a range of 7 goes back 6 days to that day's midnight, and
    // "day" goes back 0, to midnight today. If the calendar cannot work it out, the start falls
    // back to 1970.
    const Date start = calendar.addingDays(calendar.startOfDay(now), 1 - days).value_or(Date(0));
    // One second ahead, so an entry stamped at this very moment still lies before the end.
    const Date end = now + 1;
    nlohmann::json destinations = nlohmann::json::array();
    try {
      std::error_code missing;
      // Without a database yet the answer is an empty list and not an error. The error code keeps
      // a failed check from throwing, and counts as no database.
      if (std::filesystem::exists(paths_.database, missing)) {
        UsageStore store(paths_.database, StoreAccess::readOnly);
        const HostsReport report =
            buildHostsReport(DestinationHistory(store).destinations(start, end, app), {}, start, end, ReportScope::all,
                             std::nullopt);
        for (const AppHosts& hosts : report.apps) {
          for (const HostTraffic& host : hosts.hosts) {
            // An empty host stands for the remainder. The separate `other` flag tells it from a
            // host that really has the name "other".
            destinations.push_back({{"host", host.host.empty() ? "other" : host.host},
                                    {"other", host.host.empty()},
                                    {"rx", host.traffic.in},
                                    {"tx", host.traffic.out},
                                    {"rxLimited", host.traffic.limitedIn},
                                    {"txLimited", host.traffic.limitedOut}});
          }
        }
      }
    } catch (const UsageStoreError& error) {
      return sendError(response, 500, error.description());
    }
    sendJson(response, {{"app", app}, {"range", range}, {"destinations", std::move(destinations)}});
  });

  server.Get("/api/plan-history", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string planID = request.get_param_value("plan");
    std::optional<PlanUsage> usage;
    {
      // The usage is copied out so that the history query below runs without holding mutex_.
      // Before the first publish no plan is known, and any id gets the 404.
      MutexLock lock(mutex_);
      if (published_ && published_->plans) {
        for (const auto& plan : published_->plans->plans) {
          if (plan.plan.id == planID) usage = plan;
        }
      }
    }
    if (!usage) return sendError(response, 404, "there is no plan " + planID);
    try {
      // The cycle's bounds come from the published usage, so the history spans the same cycle as
      // the figures added beside it.
      nlohmann::json answer = history_.planCycle(planID, usage->cycle.start, usage->cycle.end);
      answer["capBytes"] = usage->plan.capBytes();
      answer["usedBytes"] = usage->usedBytes;
      sendJson(response, answer);
    } catch (const UsageStoreError& error) {
      sendError(response, 500, error.description());
    }
  });

  server.Get("/api/config", [this](const httplib::Request&, httplib::Response& response) {
    std::ostringstream ignoredErr;
    Config config;
    // A configuration that cannot be loaded is answered as 409 with the loader's words; left
    // uncaught it would become a 500.
    try {
      config = loadConfig(paths_, ignoredErr);
    } catch (const CommandFailure& damaged) {
      return sendError(response, 409, damaged.what());
    }
    nlohmann::json rules = nlohmann::json::object();
    for (const auto& [id, rule] : config.rules) {
      rules[id] = {{"action", std::string(jsonText(rule.action))}, {"label", Presentation::limitMenuLabel(rule)}};
    }
    sendJson(response,
             {{"rules", rules}, {"ignoredAlertApps", config.ignoredAlertApps}, {"settings", Presentation::settingsForm(config)}});
  });

  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    try {
      response.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
    } catch (const UsageStoreError& error) {
      response.status = 500;
      response.set_content(error.description() + "\n", "text/plain");
    }
  });

  server.Post("/api/limits", [this](const httplib::Request& request, httplib::Response& response) {
    // With exceptions turned off, parse returns a discarded value for broken JSON. That is not an
    // object, so the next check answers 400 for it as well; the other POST routes rely on the
    // same.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean()) return sendError(response, 400, "on: true or false");
    answerCommand(std::make_shared<DashboardCommand>(DashboardCommand::Kind::setLimits, body["on"].get<bool>(), ""), response);
  });
  server.Post("/api/allow", [this](const httplib::Request& request, httplib::Response& response) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("app") || !body["app"].is_string()) return sendError(response, 400, "missing app");
    // The type must be checked before value() reads it: this handler has no catch, so the
    // exception for a wrong type would end as a 500 instead of a 400.
    if (body.contains("on") && !body["on"].is_boolean()) return sendError(response, 400, "on: true or false");
    const bool on = body.value("on", true);
    answerCommand(std::make_shared<DashboardCommand>(on ? DashboardCommand::Kind::allow : DashboardCommand::Kind::revokeAllow,
                                                     on, body["app"].get<std::string>()),
                  response);
  });
  // The path is both the address and the key by which configEdit picks its branch, so the two
  // spellings must match exactly.
  for (const char* path : {"/api/rule", "/api/unrule", "/api/ignore-alerts", "/api/plan/add", "/api/plan/edit",
                           "/api/plan/allow", "/api/plan/correct",
                           "/api/plan/remove", "/api/settings", "/api/network/mark"}) {
    server.Post(path, [this, path](const httplib::Request& request, httplib::Response& response) {
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (!body.is_object()) return sendError(response, 400, "the body is not a JSON object");
      // The first matching catch wins, so the specific types must stand before std::exception, or
      // wrong input and failed work would both be reported as 500. The JSON exception comes from
      // fields configEdit reads without checking their type.
      try {
        sendJson(response, configEdit(path, body));
      } catch (const UsageError& error) {
        sendError(response, 400, error.what());
      } catch (const CommandFailure& error) {
        sendError(response, 409, error.what());
      } catch (const nlohmann::json::exception&) {
        sendError(response, 400, "a field has the wrong type");
      } catch (const std::exception& error) {
        sendError(response, 500, error.what());
      }
    });
  }
}

}  // namespace vantry
