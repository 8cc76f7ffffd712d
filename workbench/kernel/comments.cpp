// Regular and repeatable comments, one of each per address.
#include "dravhost/database.h"
#include "host/kernel.h"
#include "kernel_state.h"

namespace dravhost {
namespace {

std::map<ea_t, std::string>& CommentMap(bool repeatable) {
  return repeatable ? detail::Db().repeatable_comments : detail::Db().comments;
}

}  // namespace

std::string GetComment(ea_t ea, bool repeatable) {
  const auto& map = CommentMap(repeatable);
  auto it = map.find(ea);
  return it == map.end() ? std::string() : it->second;
}

const std::map<ea_t, std::string>& Comments(bool repeatable) {
  return CommentMap(repeatable);
}

}  // namespace dravhost

// An empty (or null) text deletes the comment. Addresses outside every
// segment hold no comment.
bool set_cmt(ea_t ea, const char* comment, bool repeatable) {
  if (!dravhost::detail::FindSegment(ea)) return false;
  auto& map = dravhost::CommentMap(repeatable);
  if (!comment || !*comment) {
    map.erase(ea);
  } else {
    map[ea] = comment;
  }
  return true;
}
