// Whether a player installation holds the supported Kestrine Client package completely: its
// manifest names the client's entry point and a sane version, and its assembly is a non-empty file.
// Managed admission may only be changed while it does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrine::staff {

struct ClientPackageCheck {
  bool available = false;
  std::optional<std::string> version;  // exactly when available
  std::optional<std::string> problem;  // the first problem found, exactly when not available

  friend bool operator==(const ClientPackageCheck&, const ClientPackageCheck&) = default;
};

// Reads only; every failure, file-system errors included, becomes the problem.
ClientPackageCheck check_client_package(std::string_view root);

}  // namespace kestrine::staff
