// Project identity (working-tree and origin repository names, branch) and the
// project_history list of info.json, merged without disturbing other keys.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

namespace fs = std::filesystem;

// Names for the current directory: the working-tree root's name, then the
// origin repository's name when it differs; outside a tree, the directory's own name.
std::vector<std::string> project_names();
std::vector<std::string> project_names_for(const fs::path& cwd);
// The checked-out branch of the repository at dir, empty when there is none.
std::string git_branch(const fs::path& dir);
// Records the project names and branch in the info file `info`; true when it
// was rewritten.
bool update_project_history_at(const fs::path& info, const std::vector<std::string>& names, const std::string& branch);
// Replaces legacy string entries by objects (first occurrence) or drops them (duplicates).
void migrate_legacy_history(nlohmann::ordered_json& history, const std::string& now);
void upsert_project(nlohmann::ordered_json& history, const std::string& name, const std::string& branch,
                    const std::string& now);

}  // namespace vesk
