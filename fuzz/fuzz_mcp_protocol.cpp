// Lines from an MCP host: whatever a line holds, the session answers it with
// one well-formed JSON-RPC response (or a batch of them, or nothing), or
// hands over a tool call with a valid request id, and never throws. Tool
// calls are not run here (fuzz_mcp_tools checks their arguments).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/protocol.h"

namespace {

using vesk::mcp::ojson;

void check_response(const ojson& r) {
  if (!r.is_object() || r.value("jsonrpc", "") != "2.0" || !r.contains("id")) std::abort();
  const ojson& id = r.at("id");
  if (!id.is_null() && !id.is_string() && !id.is_number_integer()) std::abort();
  if (r.contains("result") == r.contains("error")) std::abort();
  if (vesk::mcp::dump_line(r).find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  vesk::mcp::Session session("fuzz");
  // The first byte picks the session's protocol version: batches are read
  // in one of them only.
  const auto& versions = vesk::mcp::supported_versions();
  ojson init{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
             {"params", {{"protocolVersion", versions[data[0] % versions.size()]}}}};
  (void)session.handle(init, false);
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    vesk::mcp::Incoming in = session.read_line(line);
    if (in.refusal) {
      check_response(*in.refusal);
      if (!in.messages.empty()) std::abort();
      continue;
    }
    if (!in.batch && in.messages.size() > 1) std::abort();
    for (const ojson& m : in.messages) {
      vesk::mcp::Work w = session.handle(m, in.batch);
      if (w.reply) check_response(w.reply->message);
      if (w.job && (w.reply || (!w.request_id.is_string() && !w.request_id.is_number_integer()))) std::abort();
      if (w.cancel && !w.cancel->is_string() && !w.cancel->is_number_integer()) std::abort();
    }
  }
  return 0;
}
