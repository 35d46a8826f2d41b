// The desktop keyring: secrets kept for the user by the session's Secret Service, behind a small
// interface so tests can put an in-memory store in its place. Nothing is ever kept in a file of
// our own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrine::platform {

// One entry: the service it belongs to and the account it holds the secret of.
struct CredentialKey {
  std::string service;
  std::string account;
};

// Failures carry the store's own description of what went wrong; callers put their sentence
// around it.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or none when no entry exists.
  virtual Result<std::optional<std::string>> read(const CredentialKey& key) = 0;
  // Creates the entry or replaces its secret. `label` is what keyring managers show for it.
  virtual Status write(const CredentialKey& key, std::string_view secret, std::string_view label) = 0;
  // Removes the entry; a missing entry counts as removed.
  virtual Status remove(const CredentialKey& key) = 0;
};

// The Secret Service of the user's session (libsecret), entries under one schema whose
// attributes are `service` and `account`. A locked keyring may make the desktop ask the user to
// unlock it: each call gives up after `wait_limit` and fails with a sentence saying so.
std::unique_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds wait_limit = std::chrono::seconds(30));

}  // namespace kestrine::platform
