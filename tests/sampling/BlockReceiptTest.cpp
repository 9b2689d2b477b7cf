#include "sampling/BlockReceipt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempFolder.hpp"
#include "sampling/NettopStream.hpp"

namespace vantry {
namespace {

TEST(BlockReceipt, StreamLinesCarryARunAndABlockNumberAndNothingElse) {
  EXPECT_EQ((BlockReceipt{"9f3a", 12}).line(), ",block,9f3a,12,");
  struct Case {
    const char* line;
    std::optional<BlockReceipt> receipt;
  };
  const Case cases[] = {
      {",block,9f3a,12,", BlockReceipt{"9f3a", 12}},
      {",block,0,18446744073709551615,", BlockReceipt{"0", 18446744073709551615u}},
      {",block,9f3a,12", std::nullopt},            // not closed
      {",block,,12,", std::nullopt},               // no run
      {",block,9F3A,12,", std::nullopt},           // not lowercase hex
      {",block,9f3a,-1,", std::nullopt},
      {",block,9f3a,1x,", std::nullopt},
      {",block,9f3a,18446744073709551616,", std::nullopt},  // too large
      {",block,9f3a,12,extra,", std::nullopt},
      {"block.1,2,3,", std::nullopt},               // a row of a program named block
      {",bytes_in,bytes_out,", std::nullopt},
      {",block,", std::nullopt},                    // the prefix alone (found by the fuzzer)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(BlockReceipt::fromLine(c.line), c.receipt);
  }
  EXPECT_NE(BlockReceipt::newRun(), BlockReceipt::newRun());
  EXPECT_TRUE(BlockReceipt::fromLine((BlockReceipt{BlockReceipt::newRun(), 1}).line()).has_value());
}

// The receipt travels with the block it was printed in; a reader that does not know the
// line would have dropped it as a row that does not parse, so the rows are unchanged.
TEST(BlockReceipt, TheCutterDeliversEachBlocksReceiptWithItsRows) {
  const std::string header = ",bytes_in,bytes_out,";
  NettopStream::BlockCutter cutter;
  struct Delivered {
    SampleBlock samples;
    std::optional<BlockReceipt> receipt;
  };
  std::vector<Delivered> delivered;
  for (const std::string& line : {header, std::string("a.1,1,1,"), std::string(",block,ab,1,"), header,
                                 std::string("b.2,2,2,"), std::string(",block,ab,2,"), header, std::string("c.3,3,3,"),
                                 header, std::string(",block,ab,4,")}) {
    if (auto block = cutter.feed(line)) delivered.push_back({std::move(*block), cutter.deliveredReceipt()});
  }
  ASSERT_EQ(delivered.size(), 2u);  // the first block covers the time before the run
  EXPECT_EQ(delivered[0].samples, (SampleBlock{{2, "b", 2, 2}}));
  EXPECT_EQ(delivered[0].receipt, (BlockReceipt{"ab", 2}));
  EXPECT_EQ(delivered[1].samples, (SampleBlock{{3, "c", 3, 3}}));
  EXPECT_EQ(delivered[1].receipt, std::nullopt);  // that block had none
}

TEST(CommittedBlockFile, KeepsTheLastReceiptAndRefusesAnythingElse) {
  TempFolder folder;
  CommittedBlockFile file(folder.path() / "run" / "usage-committed");
  EXPECT_EQ(file.load(), std::nullopt);
  file.save({"ab12", 7});
  file.save({"ab12", 8});
  EXPECT_EQ(file.load(), (BlockReceipt{"ab12", 8}));
  const std::string good = CommittedBlockFile::format({"ab12", 8});
  for (const std::string& bad : {good.substr(0, good.size() - 1), good.substr(0, good.size() - 3) + "\n",
                                std::string("ab12 8\n"), good + "ab12 9\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CommittedBlockFile::parse(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace vantry
