// The documents a person or a host developer relies on, checked against the
// real program: the sample transcript of docs/events.md, the man page, the
// bash completion, the warnings, ARCHITECTURE.md's names and what
// `cmake --install` puts in place.
#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <sstream>

#include "base/version.h"
#include "console/warnings.h"
#include "listener_fixture.h"
#include "platform/child.h"

namespace vesk::test {
namespace {

class DocsTest : public ListenerTest {
 protected:
  // The text between "<!-- name -->\n```...\n" and "```\n<!-- /name -->".
  static std::string block(const std::string& doc, const std::string& name) {
    size_t open = doc.find("<!-- " + name + " -->\n```");
    size_t close = doc.find("```\n<!-- /" + name + " -->");
    EXPECT_NE(open, std::string::npos) << name;
    EXPECT_NE(close, std::string::npos) << name;
    if (open == std::string::npos || close == std::string::npos) return "";
    size_t start = doc.find('\n', doc.find("```", open)) + 1;
    return doc.substr(start, close - start);
  }

  // Runs a bash script with vesk on the PATH in the project directory.
  platform::ChildOptions bash_options(const std::string& script, const TempDir& io) {
    write_text(project.path() / "script.sh", "set -e\n" + script);
    platform::ChildOptions o;
    o.args = {utf8(project.path() / "script.sh")};
    std::string path = utf8(vesk_bin().parent_path()) + ":" + std::getenv("PATH");
    o.env = child_env({{"PATH", path}, {"TMPDIR", utf8(home.root())}});
    o.cwd = project.path();
    o.stdout_file = io.path() / "out";
    o.stderr_file = io.path() / "err";
    return o;
  }
};

// Times and part group ids change from run to run.
std::string normalised(const std::string& text) {
  std::string s = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"), "<TIME>");
  return std::regex_replace(s, std::regex(R"(id="[0-9a-f]{8}")"), "id=\"<GROUP>\"");
}

TEST_F(DocsTest, EventsTranscriptIsWhatTheProgramWrites) {
  if (platform::kWindows) GTEST_SKIP() << "the transcript is a bash script for Linux";
  std::string doc = read_text(fs::path(VESK_SOURCE_DIR) / "docs" / "events.md");
  TempDir io;
  auto child = platform::ChildProcess::start("/bin/bash", bash_options(block(doc, "transcript"), io));
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->wait_for(90s), 0) << read_text(io.path() / "err");
  EXPECT_EQ(normalised(read_text(project.path() / "demo.out")), normalised(block(doc, "stdout")));
  std::string err = block(doc, "stderr");
  EXPECT_NE(err.find(std::string(kVersion)), std::string::npos) << "the transcript names another version";
  EXPECT_EQ(read_text(project.path() / "demo.err"), err);
}

// Every code name ARCHITECTURE.md gives in backticks is in the code: a path
// exists, and a function, type or constant (a name with `::`, `()`, an
// underscore or a capital) is a word of the sources or the build files. A
// renamed function makes this fail until the design text follows it.
TEST(Architecture, NamesOnlyWhatExists) {
  const fs::path root = VESK_SOURCE_DIR;
  std::string code = read_text(root / "CMakeLists.txt");
  for (const fs::path& dir : {root / "src", root / "alarm_check", root / "tests" / "support", root / "cmake"}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) code += read_text(entry.path());
    }
  }
  auto is_word_of_code = [&](const std::string& word) {
    return std::regex_search(code, std::regex("(^|[^A-Za-z0-9_])" + word + "($|[^A-Za-z0-9_])"));
  };
  const std::regex path(R"(^(src|cmake|tests|docs|scripts|alarm_check)/[^ ]*$)");
  const std::regex name(R"(^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*(\(\))?$)");
  std::string doc = read_text(root / "ARCHITECTURE.md");
  const std::regex span("`([^`\n]+)`");
  int checked = 0;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), span); it != std::sregex_iterator(); ++it) {
    std::string text = (*it)[1];
    if (std::regex_match(text, path)) {
      ++checked;
      EXPECT_TRUE(fs::exists(root / text)) << "ARCHITECTURE.md names " << text << ", which does not exist";
      continue;
    }
    if (!std::regex_match(text, name)) continue;
    bool code_like = text.find("::") != std::string::npos || text.ends_with("()") ||
                     text.find('_') != std::string::npos || std::any_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isupper(c) != 0; });
    if (!code_like) continue;
    ++checked;
    if (text.ends_with("()")) text.resize(text.size() - 2);
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find("::", start);
      std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      EXPECT_TRUE(is_word_of_code(part)) << "ARCHITECTURE.md names " << part << ", which the code does not have";
      if (end == std::string::npos) break;
      start = end + 2;
    }
  }
  EXPECT_GT(checked, 50) << "the names in backticks were not found";
}

// The warning codes of docs/events.md's tables: `⚠ CODE:...` in a row of kind
// "warning", `[CODE] ...` in one of kind "plain warning".
std::set<std::string> documented_warning_codes(const std::string& doc) {
  std::set<std::string> codes;
  std::istringstream lines(doc);
  std::regex row(R"(^\| (.*) \| (warning|plain warning) \| )");
  std::regex quoted("`([^`]*)`");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::string cell = m[1], kind = m[2];
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), quoted); it != std::sregex_iterator(); ++it) {
      std::string text = (*it)[1];
      if (kind == "warning" && text.starts_with("\xE2\x9A\xA0 "))
        codes.insert(text.substr(4, text.find(':') - 4));
      else if (kind == "plain warning" && text.starts_with("["))
        codes.insert(text.substr(1, text.find(']') - 1));
    }
  }
  return codes;
}

// Every warning a program can write is documented, and every one documented
// can be written.
TEST(DocsWarnings, TheCatalogueIsTheEventsPage) {
  std::set<std::string> documented =
      documented_warning_codes(read_text(fs::path(VESK_SOURCE_DIR) / "docs" / "events.md"));
  std::set<std::string> catalogued;
  for (const auto& e : kWarnings) catalogued.emplace(e.code);
  for (const auto& code : catalogued) EXPECT_TRUE(documented.count(code)) << code << " is not in docs/events.md";
  for (const auto& code : documented) EXPECT_TRUE(catalogued.count(code)) << code << " is documented but not catalogued";
  EXPECT_GE(documented.size(), 20u) << "the tables of docs/events.md were not read";
}

// Every command and every option of the help pages is in the man page, and
// in README's usage block on that command's lines.
TEST_F(DocsTest, ManPageCoversTheHelp) {
  std::string man = read_text(fs::path(VESK_BUILD_DIR) / "vesk.1");
  EXPECT_NE(man.find("\"vesk " + std::string(kVersion) + "\""), std::string::npos);
  std::string unescaped = std::regex_replace(man, std::regex(R"(\\-)"), "-");
  std::string readme = read_text(fs::path(VESK_SOURCE_DIR) / "README.md");
  size_t usage_at = readme.find("## Usage\n\n```\n");
  ASSERT_NE(usage_at, std::string::npos);
  usage_at += 13;
  std::string usage = readme.substr(usage_at, readme.find("```", usage_at) - usage_at);
  // The lines of one command in the usage block: its own and their continuations.
  auto usage_of = [&](const std::string& cmd) {
    std::string lines;
    bool in = false;
    std::istringstream in_usage(usage);
    for (std::string line; std::getline(in_usage, line);) {
      if (line.starts_with("vesk ")) in = line.starts_with("vesk " + cmd + " ");
      if (in) lines += line + "\n";
    }
    return lines;
  };
  for (const char* cmd : {"poll", "send", "alarm", "alarms", "agents", "spool", "stop", "idle", "busy", "relay", "mcp", "help"}) {
    EXPECT_NE(unescaped.find(std::string(".B vesk ") + cmd), std::string::npos) << cmd;
    std::string page = run_vesk({"help", cmd}).out;
    std::string readme_lines = usage_of(cmd);
    EXPECT_NE(readme_lines, "") << "README's usage block has no line for vesk " << cmd;
    std::regex option(R"(\n  (--[a-z-]+))");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), option); it != std::sregex_iterator(); ++it) {
      EXPECT_NE(unescaped.find((*it)[1].str()), std::string::npos) << cmd << " " << (*it)[1];
      EXPECT_NE(readme_lines.find((*it)[1].str()), std::string::npos) << "README, vesk " << cmd << " " << (*it)[1];
    }
  }
  for (const char* section : {".SH ENVIRONMENT", ".SH EXIT STATUS", "TROV_HOME", "NO_COLOR"})
    EXPECT_NE(man.find(section), std::string::npos) << section;
}

TEST_F(DocsTest, BashCompletionOffersCommandsOptionsAndIds) {
  if (platform::kWindows) GTEST_SKIP() << "bash completion is for Linux";
  fs::create_directories(home.perch("alice"));
  fs::create_directories(home.perch("bob"));
  std::string script = "source '" + std::string(VESK_SOURCE_DIR) + "/scripts/vesk-completion.bash'\n" +
                       R"(complete_line() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _vesk; echo "${COMPREPLY[*]}"; }
complete_line vesk st
complete_line vesk stop ''
complete_line vesk poll alice msg --f
complete_line vesk poll alice msg --s
complete_line vesk poll alice msg --format ''
complete_line vesk send bob --from a
)";
  TempDir io;
  auto child = platform::ChildProcess::start("/bin/bash", bash_options(script, io));
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->wait_for(kPatience), 0) << read_text(io.path() / "err");
  EXPECT_EQ(read_text(io.path() / "out"), "stop\nalice bob\n--fresh --format\n--strict-peers --session-id\nlines jsonl\nalice\n");
}

TEST_F(DocsTest, InstallStripsAndAddsManPageAndCompletion) {
  if (platform::kWindows) GTEST_SKIP() << "the install layout checked here (man page, completion, /usr/bin/env) is Linux's";
  TempDir prefix;
  auto child = platform::ChildProcess::start(
      "/usr/bin/env", [&] {
        platform::ChildOptions o;
        o.args = {"cmake", "--install", VESK_BUILD_DIR, "--prefix", utf8(prefix.path())};
        o.env = child_env();
        o.stdout_file = prefix.path() / "log";
        o.stderr_file = prefix.path() / "log.err";
        return o;
      }());
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->wait_for(120s), 0) << read_text(prefix.path() / "log.err");
  fs::path installed = prefix.path() / "bin" / "vesk";
  fs::path doc = prefix.path() / "share" / "doc" / "vesk";
  ASSERT_TRUE(fs::exists(installed));
  if (VESK_INSTALL_FOR_DEBHELPER) {
    // debhelper strips the programs (into the debug package) and adds the
    // copyright file and the changelog itself.
    EXPECT_FALSE(fs::exists(doc / "copyright"));
  } else {
    EXPECT_LT(fs::file_size(installed), fs::file_size(vesk_bin()));
    EXPECT_EQ(read_text(installed).find(".symtab"), std::string::npos) << "not stripped";
    // The copyright file and the changelog are Debian's, as in the package.
    EXPECT_EQ(read_text(doc / "copyright"), read_text(fs::path(VESK_SOURCE_DIR) / "debian" / "copyright"));
    EXPECT_TRUE(fs::exists(doc / "changelog.gz"));
  }
  // alarm_check checks an installation: it is there, but not on the PATH.
  EXPECT_TRUE(fs::exists(prefix.path() / "libexec" / "vesk" / "alarm_check"));
  EXPECT_FALSE(fs::exists(prefix.path() / "bin" / "alarm_check"));
  EXPECT_TRUE(fs::exists(prefix.path() / "share" / "man" / "man1" / "vesk.1.gz"));
  EXPECT_TRUE(fs::exists(prefix.path() / "share" / "bash-completion" / "completions" / "vesk"));
  EXPECT_TRUE(fs::exists(doc / "events.md"));
  // The host plugin, hidden files and all.
  const fs::path plugin = prefix.path() / "share" / "vesk" / "templates" / "claude-plugin";
  EXPECT_TRUE(fs::exists(plugin / ".claude-plugin" / "marketplace.json"));
  EXPECT_TRUE(fs::exists(plugin / "plugin" / ".mcp.json"));
  EXPECT_TRUE(fs::exists(plugin / "plugin" / "hooks" / "hooks.json"));
  // The relay's user unit runs the vesk of this install, wherever it went;
  // outside /usr and /usr/local it goes under share/, where systemd's user
  // manager looks in ~/.local and $XDG_DATA_DIRS.
  std::string unit = read_text(prefix.path() / "share" / "systemd" / "user" / "vesk-relay.service");
  EXPECT_NE(unit.find("\nExecStart=" + utf8(installed) + " relay\n"), std::string::npos) << unit;
  auto r = run_vesk({"--version"});
  platform::ChildOptions o;
  o.args = {"--version"};
  o.env = child_env();
  o.stdout_file = prefix.path() / "version";
  o.stderr_file = prefix.path() / "version.err";
  auto v = platform::ChildProcess::start(installed, o);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->wait_for(kPatience), 0);
  EXPECT_EQ(read_text(prefix.path() / "version"), r.out);
}

}  // namespace
}  // namespace vesk::test
