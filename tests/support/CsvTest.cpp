/*
 * Checks CSV quoting case by case: commas, quotes and line breaks put a field in quotes, inner
 * quotes are doubled, and a record joins its fields with commas and ends in CRLF.
 */
#include "support/Csv.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

TEST(Csv, QuotesOnlyFieldsThatNeedItAndDoublesTheirQuotes) {
  struct Case {
    const char* text;
    const char* field;
  };
  const Case cases[] = {
      {"plain", "plain"},     {"", ""},
      {"a,b", "\"a,b\""},     {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
      {" spaced ", " spaced "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Csv::field(c.text), c.field);
  }
  EXPECT_EQ(Csv::record({"id", "a,b", ""}), "id,\"a,b\",\r\n");
}

}  // namespace
}  // namespace vantry
