// The control channel end to end over a real Unix socket in a temporary folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/control/ControlClient.hpp"
#include "ControlService.hpp"
#include "platform/control/FilterControl.hpp"
#include "filter/FilterNames.hpp"
#include "VantryFilter/ExtensionFakes.hpp"
#include "platform/control/Framing.hpp"
#include "platform/system/Spawn.hpp"

namespace vantry {
namespace {

// Runs the control service inside the test process and talks to it over its socket, with the
// ordinary client and with raw connections that send what the client would not. A fixture test
// typically starts the service with a requirement that decides which peers are admitted, sends a
// policy, then compares the reply with the engine's own state and the captured log. Engine, clock,
// log and folder outlive the service, so one test can stop it and start another on the same path.
// The final tests set the client against a hand-made listener, and the listener against an echoing
// object.
class FixedRequirement final : public PeerRequirement {
 public:
  explicit FixedRequirement(bool admit) : admit_(admit) {}
  bool admits(const PeerCredentials&) const override { return admit_; }

 private:
  bool admit_;
};

// Admits this test process only, not its forked children.
class ThisProcessOnly final : public PeerRequirement {
 public:
  // The requirement is evaluated in the test process, so getpid() here is the connecting test's
  // pid. A forked child has another pid and is refused even though it holds the same socket.
  bool admits(const PeerCredentials& peer) const override { return peer.pid == ::getpid(); }
};

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
    // short folder name also helps the socket path fit into sun_path.
    char name[] = "/tmp/vantry-ctl-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A raw connection for sending what a well-behaved client never would.
class RawPeer {
 public:
  explicit RawPeer(const std::filesystem::path& socketPath) {
    // SOCK_CLOEXEC acts on exec and not on fork, so a child made by sendFromChild still holds this
    // connection.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the last zero of the cleared address as
    // the terminator.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A service that neither answers nor closes makes recv fail after five seconds.
    // closedByService then returns false and readFrame returns nothing, so the test fails instead
    // of hanging.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  // The service may already have closed the connection. MSG_NOSIGNAL turns that into an ignored
  // error, where SIGPIPE would end the whole test program.
  void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Sends `bytes` from a forked child of this process over the same connection.
  pid_t sendFromChild(std::string_view bytes) {
    pid_t child = ::fork();
    if (child == 0) {
      // The exit code carries the result back to the parent: 0 only if the full text was sent.
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // program.
      bool sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
      ::_exit(sent ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for, so its bytes are in the socket before the test goes on. Its
    // pid stays useful after it ended, because the log line about a refused sender is looked up by
    // it.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child : -1;
  }
  // True iff the service closed the connection before sending any byte: end of stream,
  // or a reset when it left bytes of ours unread.
  bool closedByService() {
    // Expected replies must be read with readFrame first, since a byte still waiting here counts
    // as an answer and gives false.
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // The next reply frame; absent when the connection ends or times out first.
  std::optional<std::string> readFrame() {
    for (;;) {
      // The reader is asked before the socket because one recv can bring several frames. With two
      // replies in one read, the second call finds its frame here and does not wait for bytes that
      // have already come.
      if (auto frame = reader_.next()) return frame;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

 private:
  Framing::Reader reader_;
  int fd_ = -1;
  bool connected_ = false;
};

// Each call builds an equal value, so tests use it both as the policy to push and as the expected
// one. The unusual burst of 1234 is easy to recognise in the summary line.
FilterPolicy activePolicy() {
  FilterPolicy policy;
  policy.active = true;
  policy.choices = {{"com.example.blocked", AppChoice::block}};
  policy.frontAppID = "com.example.front";
  policy.burstBytes = 1234;
  return policy;
}

class ControlChannelTest : public ::testing::Test {
 protected:
  // The order of these members matters. The queue and the engine are built from the ones above
  // them, and the service, declared last, is destroyed first, while the engine, log and folder it
  // uses still exist.
  ManualUptime clock{500};
  // Tasks on this queue run only in advance(), which no test here calls, so the clock stays at 500
  // and nothing scheduled on it runs.
  ManualQueue resumeQueue{clock};
  FilterEngine engine{clock, resumeQueue};
  CapturedLog log{"policy"};
  TempFolder temp;
  std::unique_ptr<ControlService> service;

  // Returns an empty error code on success, which reads as false; that is why tests write
  // ASSERT_FALSE around a start that must work. Both time-outs are in seconds.
  std::error_code startService(std::shared_ptr<const PeerRequirement> requirement,
                               double requestTimeout = 5, double idleTimeout = 120) {
    ControlService::Options options;
    options.socketFolder = temp.path() / "socket";
    options.version = "7";
    options.requirement = std::move(requirement);
    options.requestTimeout = requestTimeout;
    options.idleTimeout = idleTimeout;
    // When a test starts a second service, the assignment destroys the first one before start() is
    // called, so the two do not serve the same path at once.
    service = std::make_unique<ControlService>(engine, options, log.logger);
    auto started = service->start();
    if (started.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return std::make_error_code(std::errc::timed_out);
    }
    return started.get();
  }
  std::error_code startAdmittingAll() { return startService(std::make_shared<FixedRequirement>(true)); }

  ControlClient client() const { return ControlClient(service->socketPath(), 5); }

  // Makes the engine see a refused flow of the blocked application.
  void blockedFlowArrives() {
    // Whatever newFlow returns is dropped. Tests need only the trace the flow leaves, which is the
    // application's name in the blocked list of later statuses.
    engine.withState([&](FilterEngine::State& state) {
      FlowFacts facts;
      facts.appID = "com.example.blocked";
      state.flows.newFlow(testFlowID(1), facts, std::nullopt, clock.now());
    });
  }

  // Absent until a first policy has been accepted. An inactive policy is a present value, so the
  // two cases can be told apart.
  std::optional<FilterPolicy> enginePolicy() {
    return engine.withState([](FilterEngine::State& s) { return s.flows.gate().policy(); });
  }
};

TEST_F(ControlChannelTest, ServiceNameCarriesTheVersionAndSocketIsProtected) {
  ASSERT_FALSE(startAdmittingAll());
  EXPECT_EQ(service->socketPath().filename(), "XK4TQ7LMZ2.com.harrowfen.vantry.filter.7");
  struct stat folder {}, socket {};
  ASSERT_EQ(::stat(service->socketPath().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(service->socketPath().c_str(), &socket), 0);
  // The mask removes the file-type bits from st_mode. 0750 keeps users outside owner and group
  // from reaching the socket, and connecting needs write permission, which 0660 gives to owner and
  // group alone.
  EXPECT_EQ(folder.st_mode & 0777, 0750u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0660u);
}

TEST_F(ControlChannelTest, GoodPushChangesTheEngineAndAnswersTheStatus) {
  ASSERT_FALSE(startAdmittingAll());
  auto first = client().push(activePolicy());
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(first));
  EXPECT_EQ(std::get<FilterStatus>(first), FilterStatus::empty());
  EXPECT_EQ(enginePolicy(), activePolicy());

  blockedFlowArrives();
  // Pushing an equal policy again does not clear what was recorded in between, so the flow refused
  // after the first push shows up in this answer.
  auto second = client().push(activePolicy());
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(second));
  EXPECT_EQ(std::get<FilterStatus>(second).blocked, std::vector<std::string>{"com.example.blocked"});
  EXPECT_EQ(log.count("slowed  blocked com.example.blocked"), 1);
}

TEST_F(ControlChannelTest, MalformedPushAnswersTheCurrentStatusAndChangesNothing) {
  ASSERT_FALSE(startAdmittingAll());
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(client().push(activePolicy())));
  blockedFlowArrives();
  auto linesBefore = log.lines();
  // The inputs fail at different points: no text, no JSON, an object with fields missing, an
  // object whose choice is the unknown "pause", and a full frame of opening brackets that would
  // nest about a million levels deep.
  for (const std::string& bad : {std::string(), std::string("nonsense"), std::string(R"({"active":true})"),
                                 std::string(R"({"active":true,"choices":{"a":"pause"},"idsByPath":{},
                                                 "burstBytes":1,"slowBytesPerSecond":1})"),
                                 std::string(Framing::maxFrameBytes, '[')}) {
    // Cut to 80 characters so that a failure on the bracket input does not print the whole frame.
    SCOPED_TRACE(bad.substr(0, 80));
    auto reply = client().call(FilterControl::applyMethod, bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(reply));
    auto status = FilterStatus::fromJSON(std::get<std::string>(reply));
    ASSERT_TRUE(std::holds_alternative<FilterStatus>(status));
    EXPECT_EQ(std::get<FilterStatus>(status).blocked,
              std::vector<std::string>{"com.example.blocked"});
    EXPECT_EQ(enginePolicy(), activePolicy());
  }
  EXPECT_EQ(log.lines(), linesBefore) << "an unreadable policy logs nothing";
}

TEST_F(ControlChannelTest, BracketsInsideTextsAreNotNesting) {
  ASSERT_FALSE(startAdmittingAll());
  FilterPolicy policy = activePolicy();
  // Counting brackets without regard to quotes would see 40 open levels here. Comparing the whole
  // policy afterwards also shows that the escaped texts came through unchanged.
  const std::string brackets(40, '[');
  // An escaped backslash before a quote, then an escaped quote: the text goes on.
  policy.choices[R"(com.example.\")" + brackets] = AppChoice::slow;
  policy.idsByPath["/opt/" + std::string(40, '{')] = "com.example.braced";
  // JSON writes this single backslash as two, so the bracket behind it is an ordinary character
  // and not part of an escape.
  policy.frontAppID = R"(\)" + brackets;
  ASSERT_TRUE(std::holds_alternative<FilterStatus>(client().push(policy)));
  EXPECT_EQ(enginePolicy(), policy);
}

TEST_F(ControlChannelTest, InactivePolicyAnswersTwoEmptyLists) {
  ASSERT_FALSE(startAdmittingAll());
  client().push(activePolicy());
  blockedFlowArrives();
  // Sent through call() and not push(), so that the exact reply text can be compared. The blocked
  // application recorded just before must be gone from it.
  auto reply = client().call(FilterControl::applyMethod, FilterPolicy::inactive().toJSON());
  ASSERT_TRUE(std::holds_alternative<std::string>(reply));
  EXPECT_EQ(std::get<std::string>(reply), R"({"blocked":[],"slowed":[]})");
}

TEST_F(ControlChannelTest, SummaryIsLoggedOnceForPoliciesThatLookTheSame) {
  ASSERT_FALSE(startAdmittingAll());
  FilterPolicy policy = activePolicy();
  // Four pushes yield two lines. The second policy is equal, the third differs only in a choice
  // the summary leaves out, and the fourth turns the front application into "-".
  client().push(policy);
  client().push(policy);
  policy.choices["com.example.other"] = AppChoice::allow;  // not in the summary
  client().push(policy);
  policy.frontAppID.reset();
  client().push(policy);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "policy active true front com.example.front burst 1234 rate 15000 upload -",
                             "policy active true front - burst 1234 rate 15000 upload -",
                         }));
}

TEST_F(ControlChannelTest, RefusedPeerIsAnsweredWithNothingAndChangesNothing) {
  // Starting succeeds even though nobody will be admitted, because the requirement is applied to
  // peers and not to the service itself.
  ASSERT_FALSE(startService(std::make_shared<FixedRequirement>(false)));
  auto reply = client().push(activePolicy());
  ASSERT_TRUE(std::holds_alternative<ControlError>(reply));
  EXPECT_FALSE(enginePolicy());
  EXPECT_EQ(service->connectionCount(), 0u);
}

TEST_F(ControlChannelTest, CompanionRequirementChecksTheRunningExecutable) {
  // The link names the binary that is running now, which lets the test act as its own companion.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  CompanionRequirement trusted(std::nullopt, self);
  CompanionRequirement other(std::nullopt, "/bin/sh");
  CompanionRequirement companion(4242, self);
  PeerCredentials me{static_cast<std::int32_t>(::getpid()), static_cast<std::uint32_t>(::getuid()),
                     static_cast<std::uint32_t>(::getgid())};
  // Without a companion user only root is admitted, so the expected result depends on who runs the
  // test.
  if (me.uid == 0) {
    EXPECT_TRUE(trusted.admits(me));
  } else {
    EXPECT_FALSE(trusted.admits(me)) << "neither root nor the companion user";
    EXPECT_TRUE(CompanionRequirement(me.uid, self).admits(me));
  }
  EXPECT_FALSE(other.admits(me));
  // The process and its executable match here, so the refusal rests on user 1234 alone, who is
  // neither 0 nor 4242.
  EXPECT_FALSE(companion.admits({me.pid, 1234, 0})) << "a user that is neither";
  EXPECT_FALSE(trusted.admits({0, 0, 0})) << "no process";

  // End to end: this test process is the trusted companion binary.
  ASSERT_FALSE(startService(std::make_shared<CompanionRequirement>(me.uid, self)));
  EXPECT_TRUE(std::holds_alternative<FilterStatus>(client().push(activePolicy())));
}

// The trusted program vouches for its peers only while no third user could have put code
// in it: it belongs to root or the companion's user and others cannot write to it.
TEST_F(ControlChannelTest, ATrustedProgramOthersCouldRewriteAdmitsNoOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the program other owners";
  TempFolder folder;
  const std::filesystem::path program = folder.path() / "companion";
  // A private copy can change owner and mode without touching the system's program, and sleeping
  // keeps a process alive whose executable is this file.
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  SpawnOptions options;
  options.argv = {program.string(), "100"};
  SpawnedChild running = spawnProcess(options);
  constexpr std::uint32_t companionUid = 4242;
  // User 0 passes the user check, which leaves the program's owner and mode to decide each case.
  const PeerCredentials root{running.pid(), 0, 0};
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool admitted;
  } cases[] = {
      {"root's, read-only for others", 0, 0755, true},
      {"the companion user's", companionUid, 0755, true},
      {"group-writable", 0, 0775, true},
      {"anyone may write it", 0, 0757, false},
      {"a third user's", 1234, 0755, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_EQ(::chown(program.c_str(), test.owner, 0), 0);
    ASSERT_EQ(::chmod(program.c_str(), test.mode), 0);
    EXPECT_EQ(CompanionRequirement(companionUid, program).admits(root), test.admitted);
  }
  running.stop(std::chrono::seconds(5));
}

// Regression: only the process that connected was checked, so any process the connection
// was inherited by or handed to could send requests on it.
TEST_F(ControlChannelTest, RequestBytesFromAnotherSenderCloseTheConnectionAndChangeNothing) {
  // A request is two frames, method then argument. Splitting at 0 leaves all of it to the child,
  // splitting at method.size() leaves the argument frame, and splitting at 2 cuts through the
  // method's four-byte length header.
  const std::string method = Framing::frame(FilterControl::applyMethod);
  const std::string request = method + Framing::frame(activePolicy().toJSON());
  struct Case {
    const char* name;
    bool othersAdmitted;         // whether the requirement admits the forked sender
    std::size_t bytesFromOwner;  // the request's first bytes, sent by the connecting process
  } cases[] = {
      {"whole request from a refused process", false, 0},
      {"argument frame from a refused process", false, method.size()},
      {"one header from two admitted processes", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const PeerRequirement> requirement;
    if (c.othersAdmitted) {
      requirement = std::make_shared<FixedRequirement>(true);
    } else {
      requirement = std::make_shared<ThisProcessOnly>();
    }
    ASSERT_FALSE(startService(requirement));
    RawPeer peer(service->socketPath());
    ASSERT_TRUE(peer.connected());
    // The connection is admitted and carries the connecting process's own request.
    peer.send(method + Framing::frame(FilterPolicy::inactive().toJSON()));
    // Reading this reply shows that the connection was admitted, and leaves no answer behind for
    // closedByService to mistake for a new one.
    ASSERT_EQ(peer.readFrame(), FilterStatus::empty().toJSON());

    peer.send(std::string_view(request).substr(0, c.bytesFromOwner));
    const pid_t sender = peer.sendFromChild(std::string_view(request).substr(c.bytesFromOwner));
    ASSERT_GT(sender, 0);
    EXPECT_TRUE(peer.closedByService());
    // The inactive policy from the first request is still in force, so the mixed request was not
    // applied.
    EXPECT_EQ(enginePolicy(), FilterPolicy::inactive());
    // The log gathers lines from all cases, so the sender's pid picks out this one. The space at
    // the end keeps pid 12 from matching 123.
    EXPECT_EQ(log.count("refused peer pid " + std::to_string(sender) + " "), 1);
    EXPECT_EQ(log.count("policy active true"), 0);
  }
}

TEST_F(ControlChannelTest, ProtocolFaultsCloseOnlyTheirOwnConnection) {
  // The two incomplete inputs are ended by this 0.3 second request time-out, well within the five
  // seconds a RawPeer waits.
  ASSERT_FALSE(startService(std::make_shared<FixedRequirement>(true), 0.3));
  // Lengths are passed explicitly because the bytes contain zeros, at which a plain C string would
  // stop. 00 10 00 01 announces 1048577 bytes, one more than 1 MiB, and 00 00 00 10 announces 16
  // while only 5 follow.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"frame over 1 MiB", std::string("\x00\x10\x00\x01", 4)},
      {"unknown method", Framing::frame("status") + Framing::frame("{}")},
      {"truncated frame", std::string("\x00\x00\x00\x10", 4) + "short"},
      {"half a header", std::string("\x00\x00", 2)},
  };
  // All faulty peers at once, while a good client keeps being served.
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (const auto& c : cases) {
    peers.push_back(std::make_unique<RawPeer>(service->socketPath()));
    ASSERT_TRUE(peers.back()->connected());
    peers.back()->send(c.bytes);
  }
  EXPECT_TRUE(std::holds_alternative<FilterStatus>(client().push(activePolicy())));
  auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(peers[i]->closedByService());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60))
      << "slow peers are cut off after the request time-out (an outer limit only)";
  EXPECT_TRUE(std::holds_alternative<FilterStatus>(client().push(activePolicy())));
}

TEST_F(ControlChannelTest, LargestFrameIsAcceptedAndConnectionCarriesManyRequests) {
  ASSERT_FALSE(startAdmittingAll());
  // One connection, two requests sent at once: both are answered, in order.
  RawPeer peer(service->socketPath());
  std::string request = Framing::frame(FilterControl::applyMethod) +
                        Framing::frame(FilterPolicy::inactive().toJSON());
  peer.send(request + request);
  EXPECT_EQ(peer.readFrame(), FilterStatus::empty().toJSON());
  EXPECT_EQ(peer.readFrame(), FilterStatus::empty().toJSON());

  std::string big(Framing::maxFrameBytes, ' ');
  // The frame has exactly the permitted size, so it is read and answered. Its spaces are no
  // policy, and the reply to that is the current status, not a closed connection.
  auto reply = client().call(FilterControl::applyMethod, big);
  ASSERT_TRUE(std::holds_alternative<std::string>(reply));
  EXPECT_TRUE(std::holds_alternative<FilterStatus>(FilterStatus::fromJSON(std::get<std::string>(reply))));
}

// A companion keeps its connection between pushes; one that then stays silent past the
// idle time still gives its place back.
TEST_F(ControlChannelTest, AnsweredConnectionLeftSilentIsClosedAfterTheIdleTime) {
  // Only the idle time is short. With the request time-out left at 5 seconds, the close that
  // follows the answer comes from the silence.
  ASSERT_FALSE(startService(std::make_shared<FixedRequirement>(true), 5, 0.3));
  RawPeer peer(service->socketPath());
  const std::string request = Framing::frame(FilterControl::applyMethod) +
                              Framing::frame(FilterPolicy::inactive().toJSON());
  peer.send(request);
  EXPECT_EQ(peer.readFrame(), FilterStatus::empty().toJSON());
  EXPECT_TRUE(peer.closedByService());
}

TEST_F(ControlChannelTest, StaleSocketIsReplacedButAnythingElseIsLeftAlone) {
  ASSERT_FALSE(startAdmittingAll());
  // The path is copied because the service is destroyed on the next line and the later steps still
  // need it.
  auto path = service->socketPath();
  service.reset();
  // The stopped service removed its socket; leave a stale one behind by hand.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file and closing the descriptor does not delete it, which leaves the
    // same kind of remnant as a service that was killed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_FALSE(startAdmittingAll());
  EXPECT_TRUE(std::holds_alternative<FilterStatus>(client().push(activePolicy())));
  service.reset();

  std::filesystem::create_directories(path);  // not a socket: refused, not removed
  // A set error code reads as true, so this expects the start to fail.
  EXPECT_TRUE(startAdmittingAll());
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(ControlClientTest, ListenerWithAFullBacklogIsWaitedForWithinTheTimeOut) {
  TempFolder temp;
  auto path = temp.path() / "control";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Connections nobody accepts yet, until the kernel turns the next one away.
  std::vector<int> fillers;
  for (int i = 0; i < 16; ++i) {
    // On a non-blocking socket a full backlog makes connect fail at once with EAGAIN; a blocking
    // one would hang this thread, since nobody accepts yet.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  // Both bounds are needed: at least one connection must be waiting, and fewer than 16 means the
  // loop ended because the kernel refused one.
  ASSERT_FALSE(fillers.empty());
  ASSERT_LT(fillers.size(), 16u) << "the backlog never filled";

  // The server catches up a little later: it takes the waiting connections, then the
  // client's, and answers its request.
  std::thread server([&] {
    // The pause gives the client time to meet the full backlog, yet stays far below its 5 second
    // time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t i = 0; i < fillers.size(); ++i) ::close(::accept(listener, nullptr, nullptr));
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 60000) != 1) return;  // the client gave up without connecting
    int fd = ::accept(listener, nullptr, nullptr);
    Framing::Reader reader;
    int frames = 0;
    char buffer[256];
    // The client's request is complete after two frames, the method and its argument.
    while (frames < 2) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      while (reader.next()) ++frames;
    }
    std::string reply = Framing::frame("answered");
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  auto reply = ControlClient(path, 5).call("echo", "x");
  // The thread uses fillers and listener, so both are closed only after it has ended.
  server.join();
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  // The message is evaluated only when the assertion fails. With a string in the reply,
  // std::get<ControlError> would throw.
  ASSERT_TRUE(std::holds_alternative<std::string>(reply)) << std::get<ControlError>(reply).message;
  EXPECT_EQ(std::get<std::string>(reply), "answered");
}

// Answers "echo" with its argument.
class Echo final : public ExportedObject {
 public:
  std::optional<std::string> call(std::string_view method, std::string_view argument,
                                  const PeerCredentials&) override {
    if (method != "echo") return std::nullopt;
    return std::string(argument);
  }
};

TEST(ControlListenerTest, PeersBeyondTheConnectionLimitAreRefusedUntilOneLeaves) {
  TempFolder temp;
  AsioSerialQueue queue("test.control");
  std::unique_ptr<ControlListener> listener;
  std::promise<void> ready;
  ControlListener::Options options;
  options.socketPath = temp.path() / "s" / "control";
  options.maxConnections = 2;
  // The listener is created and resumed on the queue that serves it, and the promise tells the
  // test thread when it is ready for connections.
  queue.schedule(0, [&] {
    listener = std::make_unique<ControlListener>(
        queue.context(), options, std::make_shared<FixedRequirement>(true),
        [](const PeerCredentials&) { return std::make_shared<Echo>(); });
    listener->resume();
    ready.set_value();
  });
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // A successful connect proves little, because the kernel completes it before the listener
  // accepts. Only an echoed text shows that the peer holds one of the places.
  auto served = [&](RawPeer& peer, const std::string& text) {
    peer.send(Framing::frame("echo") + Framing::frame(text));
    return peer.readFrame() == text;
  };
  auto first = std::make_unique<RawPeer>(options.socketPath);
  RawPeer second(options.socketPath);
  EXPECT_TRUE(served(*first, "one"));
  EXPECT_TRUE(served(second, "two"));
  RawPeer third(options.socketPath);
  EXPECT_TRUE(third.closedByService());

  first.reset();
  // Until the listener has seen the first peer go (a minute at most, an outer limit).
  for (int i = 0; i < 6000 && listener->connectionCount() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RawPeer fourth(options.socketPath);
  EXPECT_TRUE(served(fourth, "four"));
  // The queue is stopped before the listener that runs on it is destroyed from this thread.
  queue.stop();
  listener.reset();
}

}  // namespace
}  // namespace vantry
