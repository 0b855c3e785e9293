#include "platform/service.h"

namespace vesk::platform {

// Windows services speak to the service control manager, which vesk relay
// (not in the Windows build) would need; nothing listens for these.
void notify_ready() {}

bool is_journal_stream(std::FILE*) { return false; }

}  // namespace vesk::platform
