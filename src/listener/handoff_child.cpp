/*
 * Forwards its arguments unchanged to the platform layer and hands back its result as is.
 */
#include "listener/handoff_child.h"

namespace vesk {

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const platform::EnvPairs& env) {
  return platform::spawn_and_wait(program, args, env);
}

}  // namespace vesk
