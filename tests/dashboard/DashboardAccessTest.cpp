// Who the dashboard lets in: the Host check, the token's three carriers, and the extra
// proof a changing request needs. Also the token file's mode and stability.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "dashboard/DashboardAccess.hpp"
#include "dashboard/DashboardToken.hpp"

namespace vantry {
namespace {

// As long as the tokens createToken makes, 64 characters.
const std::string kToken(64, 'a');
constexpr int kPort = 4321;

// A request that passes as it stands; the cases below each start from it or from changeRequest and
// alter what they test. The unrelated cookie in front means the token has to be found by name, and
// that name includes the port.
AccessRequest pageRequest() {
  AccessRequest request;
  request.method = "GET";
  request.host = "127.0.0.1:4321";
  request.cookie = "other=1; vantry_token_4321=" + kToken;
  return request;
}

// Adds the three things a POST is checked for besides the token: the page's own header, a matching
// origin and the browser's same-origin mark.
AccessRequest changeRequest() {
  AccessRequest request = pageRequest();
  request.method = "POST";
  request.hasRequestHeader = true;
  request.origin = "http://127.0.0.1:4321";
  request.fetchSite = "same-origin";
  return request;
}

TEST(DashboardAccessTest, DecidesEachRequestByHostTokenAndOrigin) {
  struct Case {
    const char* name;
    AccessRequest request;
    AccessRefusal refusal;
    // Set for the metrics cases, where a bearer token is the only carrier accepted.
    bool bearerOnly = false;
  };
  std::vector<Case> cases;
  cases.push_back({"page with the cookie", pageRequest(), AccessRefusal::none});
  {
    auto r = pageRequest();
    r.host = "localhost";
    cases.push_back({"localhost without a port", r, AccessRefusal::none});
  }
  {
    auto r = pageRequest();
    r.host = "attacker.example:4321";
    cases.push_back({"rebinding name", r, AccessRefusal::foreignHost});
  }
  {
    auto r = pageRequest();
    r.host = "127.0.0.1:80";
    cases.push_back({"another port", r, AccessRefusal::foreignHost});
  }
  {
    auto r = pageRequest();
    r.host = "127.0.0.1.attacker.example";
    cases.push_back({"local address as a prefix", r, AccessRefusal::foreignHost});
  }
  {
    auto r = pageRequest();
    r.cookie.reset();
    cases.push_back({"no token at all", r, AccessRefusal::noToken});
  }
  {
    auto r = pageRequest();
    // Same length as the right token, so the refusal has to come from the content.
    r.cookie = "vantry_token_4321=" + std::string(64, 'b');
    cases.push_back({"wrong cookie", r, AccessRefusal::noToken});
  }
  {
    auto r = pageRequest();
    // The value is the right token and only the name is wrong. Browsers send a host's cookies to
    // all its ports, so the port in the name keeps two dashboards apart.
    r.cookie = "vantry_token_4322=" + kToken;
    cases.push_back({"cookie of the dashboard on another port", r, AccessRefusal::noToken});
  }
  {
    auto r = pageRequest();
    r.cookie.reset();
    r.authorization = "Bearer " + kToken;
    cases.push_back({"bearer token", r, AccessRefusal::none});
  }
  {
    auto r = pageRequest();
    cases.push_back({"metrics ignore the cookie", r, AccessRefusal::noToken, true});
  }
  {
    auto r = pageRequest();
    r.cookie.reset();
    r.authorization = "Bearer " + kToken;
    cases.push_back({"metrics with the bearer token", r, AccessRefusal::none, true});
  }
  {
    auto r = changeRequest();
    cases.push_back({"change from the page", r, AccessRefusal::none});
  }
  {
    auto r = changeRequest();
    // The cookie is still valid here and in the next two cases, so the refusal is crossSite and
    // not noToken. Each case spoils one proof and leaves the others good, which shows that no
    // proof makes up for another.
    r.hasRequestHeader = false;
    cases.push_back({"change without the page's header", r, AccessRefusal::crossSite});
  }
  {
    auto r = changeRequest();
    r.origin = "http://attacker.example";
    cases.push_back({"change from a foreign origin", r, AccessRefusal::crossSite});
  }
  {
    auto r = changeRequest();
    r.fetchSite = "cross-site";
    cases.push_back({"change the browser marks cross-site", r, AccessRefusal::crossSite});
  }
  {
    auto r = changeRequest();
    r.cookie.reset();
    // The next test accepts the same token in the address for a GET; a POST has to bring it
    // another way.
    r.queryToken = kToken;
    cases.push_back({"change with the token in the address", r, AccessRefusal::noToken});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkAccess(c.request, kToken, kPort, c.bearerOnly).refusal, c.refusal);
  }
}

TEST(DashboardAccessTest, TokenInTheAddressIsMovedIntoTheCookie) {
  auto request = pageRequest();
  request.cookie.reset();
  request.queryToken = kToken;
  const auto decision = checkAccess(request, kToken, kPort);
  EXPECT_TRUE(decision.allowed());
  // Tells the caller that the token came in the address, so that it can be put in the cookie.
  EXPECT_TRUE(decision.tokenFromQuery);
  // With the cookie as well, the cookie decides and nothing needs moving.
  EXPECT_FALSE(checkAccess(pageRequest(), kToken, kPort).tokenFromQuery);
}

TEST(DashboardAccessTest, CookieValueFindsOneCookieAmongMany) {
  // The name is matched wherever it stands in the list, and the value ends at the next semicolon.
  // A name that is absent and an empty header both give nullopt.
  EXPECT_EQ(cookieValue("a=1; vantry_token=xyz; b=2", "vantry_token"), "xyz");
  EXPECT_EQ(cookieValue("vantry_token=xyz", "vantry_token"), "xyz");
  EXPECT_EQ(cookieValue("a=1;b=2", "vantry_token"), std::nullopt);
  EXPECT_EQ(cookieValue("", "vantry_token"), std::nullopt);
}

// Gives each test a folder path of its own, with the process id in it so that parallel runs do not
// collide. SetUp clears leftovers but does not create the folder, so createToken has to work when
// it is missing.
class DashboardTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("vantry-token-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    file_ = folder_ / "dashboard-token";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // The mask drops the file type bits and keeps the permissions. As info starts zeroed, a missing
  // file yields 0, which fails the comparison with 0600.
  mode_t mode() const {
    struct stat info {};
    stat(file_.c_str(), &info);
    return info.st_mode & 0777;
  }
  std::filesystem::path folder_, file_;
};

TEST_F(DashboardTokenTest, EachRunWritesANewOwnerOnlyToken) {
  const std::string first = createToken(file_);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(readToken(file_), first);

  // A token that others could read, or that was seen in an earlier run, is never reused.
  chmod(file_.c_str(), 0644);
  // Opening an existing file does not change its mode, so this second call shows that 0644 is
  // brought back to 0600 and not merely set when the file is first made.
  const std::string second = createToken(file_);
  EXPECT_NE(second, first);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(readToken(file_), second);

  // The temporary stream is closed at the end of this statement, so the text is on file before
  // readToken looks at it. Content that is not a token reads as nullopt.
  std::ofstream(file_) << "not a token\n";
  EXPECT_EQ(readToken(file_), std::nullopt);
}

}  // namespace
}  // namespace vantry
