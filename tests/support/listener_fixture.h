// A temporary home and project directory with helpers to run `vesk poll`
// as a real process and look at what it leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shortcuts.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"
#include "test_support.h"

namespace vesk::test {

class ListenerTest : public ::testing::Test {
 protected:
  TempHome home;
  TempDir project;

  std::unique_ptr<VeskProcess> start(const std::string& id, std::vector<std::string> extra_args = {}, const Env& env = {}) {
    std::vector<std::string> args{"poll", id, "msg", "--interval-ms", "100"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return std::make_unique<VeskProcess>(args, env, project.path());
  }
  // Started and waiting in its loop: registered with the idle marker set.
  std::unique_ptr<VeskProcess> start_ready(const std::string& id, std::vector<std::string> extra_args = {},
                                           const Env& env = {}) {
    auto p = start(id, std::move(extra_args), env);
    EXPECT_TRUE(eventually([&] { return registered(id) && fs::exists(idle(id)); })) << p->err();
    return p;
  }
  bool registered(const std::string& id) { return lookup_address(id, home.veskery()).has_value(); }
  fs::path perch(const std::string& id) { return home.perch(id); }
  fs::path idle(const std::string& id) { return perch(id) / ".idle-ready"; }
  nlohmann::json info(const std::string& id) {
    return nlohmann::json::parse(read_text(perch(id) / "info.json"), nullptr, false);
  }
  size_t waiting(const std::string& id) {
    auto rows = peek_undelivered(id, home.veskery());
    return rows ? rows->size() : 0;
  }
  static std::string status_line(const std::string& mark, const std::string& text) {
    return "\x1b[36m" + mark + " " + text + "\x1b[0m\n";
  }
};

inline const std::string kOk = "\xE2\x9C\x93";
inline const std::string kStop = "\xE2\x9C\x96";

}  // namespace vesk::test
