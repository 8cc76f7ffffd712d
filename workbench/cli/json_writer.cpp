/*
 * Renders a Json document as two-space-indented text, then writes it with a line feed.
 */
#include "json_writer.h"

#include "standard_output.h"

namespace cli {

std::string JsonText(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

void WriteJson(std::FILE* file, const Json& document) {
  WriteAndFlush(file, JsonText(document) + "\n");
}

}  // namespace cli
