#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kestrine::platform {

namespace {

constexpr std::string_view kLocked = "the keyring is locked";

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.tolvern.corvane.modmanager.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

// The error's text; the error is freed.
std::string take_message(GError* error) {
  std::string text = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// The items of the schema that hold this key, owned until the list ends.
class ItemList {
 public:
  ItemList() = default;
  ItemList(ItemList&& other) noexcept : items_(std::move(other.items_)) { other.items_.clear(); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() {
    for (SecretItem* item : items_) g_object_unref(item);
  }

  static Result<ItemList> find(const CredentialKey& key, SecretSearchFlags flags, GCancellable* cancellable) {
    GHashTable* attributes = secret_attributes_build(credential_schema(), "service", key.service.c_str(), "account",
                                                     key.account.c_str(), nullptr);
    GError* error = nullptr;
    GList* found = secret_service_search_sync(nullptr, credential_schema(), attributes, flags, cancellable, &error);
    g_hash_table_unref(attributes);
    ItemList list;
    for (GList* at = found; at != nullptr; at = at->next) list.items_.push_back(static_cast<SecretItem*>(at->data));
    g_list_free(found);
    if (error != nullptr) return fail(take_message(error));
    return list;
  }

  const std::vector<SecretItem*>& items() const { return items_; }

 private:
  std::vector<SecretItem*> items_;
};

// Runs one keyring call on a thread of its own and waits for it at most `limit`. A locked keyring
// makes the desktop ask the user to unlock it, and libsecret waits for that answer as long as it
// takes; cancelling does not always end the wait either. So past the limit the caller is answered
// and the call is cancelled and left to end on its own.
template <class T>
Result<T> within(std::chrono::milliseconds limit, std::function<Result<T>(GCancellable*)> call) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)] {
    Result<T> result = call(shared->cancellable);
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
    }
    shared->done.notify_all();
  }).detach();

  std::unique_lock lock(shared->mutex);
  if (shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) return std::move(*shared->result);
  g_cancellable_cancel(shared->cancellable);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (limit % std::chrono::seconds(1) == std::chrono::milliseconds(0) && seconds >= 1) {
    return fail(fmt::format("the keyring did not answer within {} second{}", seconds, seconds == 1 ? "" : "s"));
  }
  return fail(fmt::format("the keyring did not answer within {} ms", limit.count()));
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds wait_limit) : wait_limit_(wait_limit) {}

  Result<std::optional<std::string>> read(const CredentialKey& key) override {
    return within<std::optional<std::string>>(
        wait_limit_, [key](GCancellable* cancellable) -> Result<std::optional<std::string>> {
          auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
          KS_TRY_ASSIGN(found, ItemList::find(key, flags, cancellable));
          if (found.items().empty()) return std::optional<std::string>();
          // An entry the user did not unlock is not absent: answering "none" would make a
          // sign-out or a restart act as if no sign-in were stored.
          SecretItem* item = found.items().front();
          SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
          if (value == nullptr) return fail(std::string(kLocked));
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          std::string text(bytes, length);
          secret_value_unref(value);
          return std::optional<std::string>(std::move(text));
        });
  }

  Status write(const CredentialKey& key, std::string_view secret, std::string_view label) override {
    return within<void>(wait_limit_, [key, secret = std::string(secret), label = std::string(label)](
                                         GCancellable* cancellable) -> Status {
      GError* error = nullptr;
      // Stored with its length: a secret holding a NUL character is kept whole, not cut there.
      SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
      // Replaces the secret of an entry with the same attributes.
      secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                        cancellable, &error, "service", key.service.c_str(), "account",
                                        key.account.c_str(), nullptr);
      secret_value_unref(value);
      if (error != nullptr) return fail(take_message(error));
      return {};
    });
  }

  Status remove(const CredentialKey& key) override {
    return within<void>(wait_limit_, [key](GCancellable* cancellable) -> Status {
      auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
      KS_TRY_ASSIGN(found, ItemList::find(key, flags, cancellable));
      for (SecretItem* item : found.items()) {
        // A locked entry cannot be deleted; passing over it would keep a sign-in the user ended.
        if (secret_item_get_locked(item)) return fail(std::string(kLocked));
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, cancellable, &error)) return fail(take_message(error));
      }
      return {};
    });
  }

 private:
  std::chrono::milliseconds wait_limit_;
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds wait_limit) {
  return std::make_unique<SecretServiceStore>(wait_limit);
}

}  // namespace kestrine::platform
