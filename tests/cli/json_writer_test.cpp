// The --json writer: whatever bytes names and texts hold, the document it
// writes is one valid JSON document that reads back with its keys in order.
#include "json_writer.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonWriter, BytesThatAreNotUtf8StillGiveValidJson) {
  cli::Json document;
  document["name"] = std::string("caf\xE9\xFF");  // Latin-1 and a stray byte
  document["count"] = 3;
  const std::string text = cli::JsonText(document);
  const cli::Json back = cli::Json::parse(text);
  EXPECT_EQ(back["name"], "caf\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(back["count"], 3);
  EXPECT_LT(text.find("name"), text.find("count"));  // set order, not sorted
}

}  // namespace
