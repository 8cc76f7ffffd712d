// The analysis queue and autoWait.
//
// ua_code and the loaders queue addresses; autoWait drains the queue by
// recursive descent, but with an explicit stack instead of recursion so that
// a chain of a million instructions costs memory, not call frames. It makes
// instructions only where every byte is still unexplored and has a value, so
// each step either turns unexplored bytes into code or drops one address: a
// self-jump, a loop, a jump out of the database or undecodable bytes all end.
//
// Example: 401000 jz 401005 / 401002 inc eax / 401003 jmp 401000 / 401005 retn.
// ua_code(401000) queues 401005 and 401002; autoWait makes 401002, which queues
// 401003; 401003 queues 401000 (already code: dropped); then 401005 is made.
#include "dravhost/database.h"
#include "host/kernel.h"
#include "kernel_state.h"

namespace dravhost {

void QueueCode(ea_t ea) {
  detail::Db().queue.push_back(ea);
}

}  // namespace dravhost

bool autoWait() {
  using namespace dravhost::detail;
  // The caller's decoded instruction survives the analysis.
  insn_t saved = cmd;
  auto& queue = Db().queue;
  while (!queue.empty()) {
    ea_t ea = queue.back();
    queue.pop_back();
    const dravhost::Segment* seg = FindSegment(ea);
    if (!seg || ClassAt(*seg, ea) != FF_UNK) continue;
    CreateInsn(ea, /*over_items=*/false);
  }
  cmd = saved;
  return true;
}
