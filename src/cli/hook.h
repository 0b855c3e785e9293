// `vesk hook EVENT`: one event of the agent host's hook protocol. The host
// runs it at the moments named by the plugin's hooks/hooks.json, with the
// event's JSON object on standard input; the answer is one JSON object on
// standard output (nothing else goes there) and the exit status is 0,
// whatever happened: a hook must never stop the host. What went wrong goes
// to standard error.
//
//   SessionStart      gives the session its id, records it, marks it busy and
//                     tells the agent its id, with what waits for it
//   UserPromptSubmit  marks it busy; what waits goes along as context
//   Stop              what waits is a block, so the agent goes on with it;
//                     else the session is marked idle and stops
//   SessionEnd        marks it away; its mail keeps waiting in its spool
//
// What a hook hands over is taken when the host shows it arrived: a block by
// the next Stop of the session with stop_hook_active, context by any next
// event of the session. Anything else hands it over again, under the same
// id, flagged "repeat".
#pragma once

#include <string>

namespace vesk {

int run_hook(const std::string& event);

}  // namespace vesk
