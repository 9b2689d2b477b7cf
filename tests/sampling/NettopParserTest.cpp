#include "sampling/NettopParser.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sampling/NettopStream.hpp"

namespace vantry {
namespace {

struct RowCase {
  const char* line;
  std::optional<ProcessSample> expected;
};

const RowCase kRowCases[] = {
    {"Safari.512,120,300,", ProcessSample{512, "Safari", 120, 300}},
    {"com.apple.WebKit.Networking.812,5,6,", ProcessSample{812, "com.apple.WebKit.Networking", 5, 6}},
    {"a,b.7,1,2,", ProcessSample{7, "a,b", 1, 2}},
    {"x.1,2,3", ProcessSample{1, "x", 2, 3}},
    {".5,1,2,", ProcessSample{5, "", 1, 2}},
    {"x.+9,+2,+3,", ProcessSample{9, "x", 2, 3}},
    {"x.-4,0,0,", ProcessSample{-4, "x", 0, 0}},
    {"big.1,18446744073709551615,0,", ProcessSample{1, "big", 18446744073709551615ull, 0}},
    {"x.2147483647,1,1,", ProcessSample{2147483647, "x", 1, 1}},
    {"x.1,2,3,,", std::nullopt},      // only one trailing empty field is dropped
    {"x,2,3,", std::nullopt},         // no dot in the label
    {"x.,2,3,", std::nullopt},        // empty pid
    {"x.abc,2,3,", std::nullopt},
    {"x.1,two,3,", std::nullopt},
    {"x.1,2,", std::nullopt},         // two fields
    {"x.1,,3,", std::nullopt},        // empty counter
    {"x.1,-2,3,", std::nullopt},      // counters are unsigned
    {"x.1,2,+-3,", std::nullopt},
    {"x.+-1,2,3,", std::nullopt},
    {"x.1, 2,3,", std::nullopt},      // no whitespace inside numbers
    {"x.1,18446744073709551616,0,", std::nullopt},  // counter overflow
    {"x.2147483648,1,1,", std::nullopt},            // pid overflow
    {",bytes_in,bytes_out,", std::nullopt},
    {"", std::nullopt},
};

TEST(NettopParser, RowsParseAsTheToolWritesThem) {
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(NettopParser::parseRow(c.line), c.expected);
  }
}

TEST(NettopParser, BlockKeepsParsedRowsInLineOrderAndSkipsTheRest) {
  std::vector<std::string> lines = {"b.2,3,4,", "garbage", "a.1,1,2,", "x.1,2,", "c.3,0,0,"};
  SampleBlock expected = {{2, "b", 3, 4}, {1, "a", 1, 2}, {3, "c", 0, 0}};
  EXPECT_EQ(NettopParser::parseBlock(lines), expected);
  EXPECT_TRUE(NettopParser::parseBlock({}).empty());
}

// The cgroup line names the cgroup a process's sockets were made in. Whatever the path
// holds, it comes back whole and the line never reads as a row, so an older reader skips
// it and a crafted cgroup name cannot forge one.
TEST(NettopParser, CgroupLinesCarryAnyPathAndNeverReadAsRows) {
  const std::string paths[] = {
      "/",
      "/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Viewer-1234.scope",
      "/evil.5,1,2",
      "/100%,done\n.7,1,2,",
      std::string("/ctl\x01\x7f.scope"),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string line = NettopParser::cgroupLine(42, path);
    EXPECT_EQ(NettopParser::parseCgroupLine(line), (std::pair<std::int32_t, std::string>{42, path}));
    EXPECT_EQ(NettopParser::parseRow(line), std::nullopt);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  for (const char* bad : {",cgroup,42,", ",cgroup,42,relative", ",cgroup,0,/", ",cgroup,x,/", ",cgroup,42,/a%2", ",cgroup,42,/a%zz",
                          ",cgroup,42,/a,b", "x.1,2,3,"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(NettopParser::parseCgroupLine(bad), std::nullopt);
  }
}

TEST(NettopParser, ABlocksCgroupLineGoesWithTheRowsOfItsPid) {
  const std::string viewer = "/app.slice/app-org.example.Viewer-1.scope";
  std::vector<std::string> lines = {NettopParser::cgroupLine(2, viewer), "curl.2,3,4,", "a.1,1,2,"};
  SampleBlock expected = {{2, "curl", 3, 4, viewer}, {1, "a", 1, 2}};
  EXPECT_EQ(NettopParser::parseBlock(lines), expected);
}

// Feeds lines to a cutter and collects what it delivers.
std::vector<SampleBlock> cut(const std::vector<std::string>& lines) {
  NettopStream::BlockCutter cutter;
  std::vector<SampleBlock> delivered;
  for (const std::string& line : lines) {
    if (auto block = cutter.feed(line)) delivered.push_back(std::move(*block));
  }
  return delivered;
}

TEST(NettopBlockCutter, DiscardsTheFirstBlockAndNeverDeliversTheOpenOne) {
  const std::string header = ",bytes_in,bytes_out,";
  EXPECT_EQ(cut({header, "a.1,1,1,", header, "b.2,2,2,", header}),
            (std::vector<SampleBlock>{{{2, "b", 2, 2}}}));
  // A header right after a delivered block delivers an empty array.
  EXPECT_EQ(cut({header, "a.1,1,1,", header, "b.2,2,2,", header, header}),
            (std::vector<SampleBlock>{{{2, "b", 2, 2}}, {}}));
  // Rows before the first header belong to no block; an unfinished block is dropped.
  EXPECT_EQ(cut({"early.1,5,5,", header, "a.1,1,1,", header, "b.2,2,2,"}),
            std::vector<SampleBlock>{});
  // The header must match exactly.
  EXPECT_EQ(cut({header, "a.1,1,1,", " ,bytes_in,bytes_out,", header, "b.2,2,2,", header}),
            (std::vector<SampleBlock>{{{2, "b", 2, 2}}}));
}

TEST(NettopParser, DestinationLinesGoToTheirProcessAndAreNeverRows) {
  const DestinationBytes named{"192.0.2.7", "video.test", 1200, 34};
  const DestinationBytes bare{"2001:db8::1", "", 5, 0};
  EXPECT_EQ(NettopParser::destinationLine(812, named), ",destination,812,1200,34,192.0.2.7,video.test");
  EXPECT_EQ(NettopParser::destinationLine(812, bare), ",destination,812,5,0,2001:db8::1,");
  for (const DestinationBytes& destination : {named, bare, DestinationBytes{"10.0.0.1", "", 1, 2}}) {
    const std::string line = NettopParser::destinationLine(812, destination);
    SCOPED_TRACE(line);
    EXPECT_EQ(NettopParser::parseDestinationLine(line), std::pair(812, destination));
    // A reader that does not know the line kind must not take it for a row.
    EXPECT_EQ(NettopParser::parseRow(line), std::nullopt);
  }
  for (const char* line : {",destination,812,1,2,3,", ",destination,0,1,2,192.0.2.1,", ",destination,8,1,2,192.0.2.1,a b",
                           ",destination,8,1,2,,", ",destination,8,x,2,192.0.2.1,", ",destination,8,1,2,192.0.2.1,a,b"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(NettopParser::parseDestinationLine(line), std::nullopt);
  }
  SampleBlock block = NettopParser::parseBlock(
      {"web.812,1205,34,", NettopParser::destinationLine(812, named), NettopParser::destinationLine(900, bare)});
  ASSERT_EQ(block.size(), 1u);
  EXPECT_EQ(block[0].destinations, std::vector<DestinationBytes>{named});
  EXPECT_EQ(block[0].bytesIn, 1205u);
}

// Any user names their own executables, and the tool writes that name into its rows
// (control characters as '?'). Whatever the name mimics, the row reads back as one
// process of that name: never as a header, a receipt, a cgroup, a destination or a
// second row.
TEST(NettopBlockCutter, AnExecutableNamedLikeAnotherLineStaysOneRow) {
  const std::string header = ",bytes_in,bytes_out,";
  const std::string names[] = {
      ",bytes_in,bytes_out",
      ",block,0123abcd,7",
      ",cgroup,1,/system.slice",
      ",destination,1,99,99,192.0.2.1,evil.test",
      ",destination,1,99",
      ",process,ended,1",
      "x.1,999,999,",
      "quote\"and'comma,",
      "100%",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string row = name + ".4321,10,20,";
    const auto delivered = cut({header, "a.1,1,1,", header, row, header});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], (SampleBlock{{4321, name, 10, 20}}));
  }
}

TEST(NettopStream, BuildsTheToolCommandLine) {
  NettopStream stream(nullptr, 7);
  EXPECT_EQ(stream.command(),
            (std::vector<std::string>{"/usr/bin/nettop", "-P", "-L", "0", "-s", "7", "-d", "-x",
                                      "-J", "bytes_in,bytes_out"}));
}

}  // namespace
}  // namespace vantry
