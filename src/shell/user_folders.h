// The per-user folders of the XDG base directory rules, read from the environment each time so
// tests can point them at a temporary tree.
#pragma once

#include <filesystem>
#include <optional>

namespace kestrine::shell {

std::filesystem::path home_folder();
// XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
std::filesystem::path data_home();
// XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::filesystem::path config_home();
// XDG_RUNTIME_DIR when set to an absolute path of an existing folder.
std::optional<std::filesystem::path> runtime_folder();

}  // namespace kestrine::shell
