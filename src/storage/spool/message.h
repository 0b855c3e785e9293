// One message, the same wherever it is: read off the wire, stored in a spool
// or written to the host. Lives with the spool, the lowest layer that hands
// messages out; the layers above use it as it is.
#pragma once

#include <string>

namespace vesk {

struct Message {
  std::string sender;  // an agent id; empty when the message has none
  std::string body;
  // The message id (base/ids.h); a fired alarm's is its key, a row stored
  // without either reads back as "row-<row id>".
  std::string id;
};

}  // namespace vesk
