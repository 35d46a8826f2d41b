// The dialog plug-in: message boxes and file choosers for the page. What the user picks becomes
// reachable by the file-system plug-in.
#include <fmt/format.h>

#include "base/json_record.h"
#include "shell/access_rules.h"
#include "shell/app_handle.h"
#include "shell/plugin_args.h"
#include "shell/plugins.h"

namespace kestrine::shell {

namespace {

// An absent text becomes an empty one, so this suits only arguments where the two mean the same.
// The cancel label is read without it, because there absence has its own meaning.
Result<std::string> optional_text(const PluginArgs& args, std::string_view key) {
  KS_TRY_ASSIGN(text, args.optional_text(key));
  return text.value_or(std::string());
}

// An absent or null list means no filters. One malformed entry fails the whole call, so a dialog
// never opens with part of the filters asked for.
Result<std::vector<FileFilter>> read_filters(const PluginArgs& args) {
  KS_TRY_ASSIGN(value, args.find("filters"));
  std::vector<FileFilter> filters;
  if (value == nullptr || value->is_null()) return filters;
  const json::Array* list = value->as_array();
  if (list == nullptr) return fail(args.error("filters", "expected a list of {name, extensions}"));
  for (const json::Value& entry : *list) {
    const json::Value* name = entry.find("name");
    const json::Value* extensions = entry.find("extensions");
    if (name == nullptr || !name->is_string() || extensions == nullptr) {
      return fail(args.error("filters", "expected a list of {name, extensions}"));
    }
    auto read = json::from_value<std::vector<std::string>>(*extensions);
    if (!read) return fail(args.error("filters", read.error().message));
    filters.push_back({*name->as_string(), std::move(*read)});
  }
  return filters;
}

// Only an absent kind falls back to info. An unknown word, or a known one in capitals, is an error
// and no dialog is shown.
Result<MessageKind> read_kind(const PluginArgs& args) {
  KS_TRY_ASSIGN(kind, args.optional_text("kind"));
  if (!kind || *kind == "info") return MessageKind::Info;
  if (*kind == "warning") return MessageKind::Warning;
  if (*kind == "error") return MessageKind::Error;
  return fail(args.error("kind", fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", *kind)));
}

// Each operation reads all its arguments, then hands the provider a filled dialog and a callback.
// The returned Status tells only whether the dialog was started. The page's call gets one answer:
// from invoke when starting failed, or from the callback once the user has decided.
class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(std::unique_ptr<DialogProvider> provider) : provider_(std::move(provider)) {}

  std::string_view name() const override { return "dialog"; }

  bool invoke(std::string_view operation, Invocation invocation) override {
    PluginArgs args(invocation);
    Status started;
    if (operation == "open") {
      started = open(args, invocation);
    } else if (operation == "save") {
      started = save(args, invocation);
    } else if (operation == "message") {
      started = message(args, invocation);
    } else {
      // An unknown operation is left unanswered; false tells the caller that this plug-in did not
      // take the call.
      return false;
    }
    // A failure comes from reading the arguments, before the provider was asked, so no callback
    // can answer a second time. On success the callback still owes the answer.
    if (!started) answer_call(invocation, fail(started.error()));
    return true;
  }

 private:
  Status open(const PluginArgs& args, const Invocation& invocation) {
    OpenDialog dialog;
    dialog.parent = invocation.web_view.window();
    KS_TRY_ASSIGN(title, optional_text(args, "title"));
    KS_TRY_ASSIGN(default_path, optional_text(args, "defaultPath"));
    KS_TRY_ASSIGN(directory, args.flag("directory", false));
    KS_TRY_ASSIGN(multiple, args.flag("multiple", false));
    KS_TRY_ASSIGN(recursive, args.flag("recursive", false));
    KS_TRY_ASSIGN(filters, read_filters(args));
    dialog.title = std::move(title);
    dialog.default_path = std::move(default_path);
    dialog.directory = directory;
    dialog.multiple = multiple;
    dialog.recursive = recursive;
    dialog.filters = std::move(filters);
    // The callback runs after this function has returned, so it holds its own copies of the
    // invocation and the flags.
    provider_->open(dialog, [invocation, directory, multiple, recursive](std::vector<std::string> picked) {
      // The rules are looked up when the answer arrives, since the application may have ended
      // while the dialog was open. Access is granted before the page is answered, so it can use a
      // path as soon as it learns it.
      if (AccessRules* rules = invocation.web_view.app().access_rules()) {
        // The recursive flag counts only together with directory: without directory, a pick is
        // granted as a file whatever recursive says.
        auto pick = !directory ? AccessRules::Pick::File
                    : recursive ? AccessRules::Pick::FolderRecursive
                                : AccessRules::Pick::Folder;
        for (const std::string& path : picked) rules->allow_picked(path, pick);
      }
      // Cancelling answers null. Otherwise the shape follows the request and not the number of
      // picks: one pick of "/a" is answered as ["/a"] with multiple set, and as "/a" without.
      if (picked.empty()) {
        answer_call(invocation, json::Value());
      } else if (multiple) {
        answer_call(invocation, json::Value(json::Array(picked.begin(), picked.end())));
      } else {
        answer_call(invocation, json::Value(picked.front()));
      }
    });
    return {};
  }

  Status save(const PluginArgs& args, const Invocation& invocation) {
    SaveDialog dialog;
    dialog.parent = invocation.web_view.window();
    KS_TRY_ASSIGN(title, optional_text(args, "title"));
    KS_TRY_ASSIGN(default_path, optional_text(args, "defaultPath"));
    KS_TRY_ASSIGN(filters, read_filters(args));
    dialog.title = std::move(title);
    dialog.default_path = std::move(default_path);
    dialog.filters = std::move(filters);
    // Nothing is created here. The chosen name is granted as a file, so that a later write by the
    // page can reach it, and a cancelled dialog grants nothing and answers null.
    provider_->save(dialog, [invocation](std::optional<std::string> named) {
      if (!named) {
        answer_call(invocation, json::Value());
        return;
      }
      if (AccessRules* rules = invocation.web_view.app().access_rules()) {
        rules->allow_picked(*named, AccessRules::Pick::File);
      }
      answer_call(invocation, json::Value(*named));
    });
    return {};
  }

  Status message(const PluginArgs& args, const Invocation& invocation) {
    MessageDialog dialog;
    dialog.parent = invocation.web_view.window();
    KS_TRY_ASSIGN(title, optional_text(args, "title"));
    KS_TRY_ASSIGN(text, args.text("message"));
    KS_TRY_ASSIGN(kind, read_kind(args));
    KS_TRY_ASSIGN(ok_label, optional_text(args, "okLabel"));
    // Stays optional: none leaves the dialog with just its OK button, while an empty text is
    // passed on as a label.
    KS_TRY_ASSIGN(cancel_label, args.optional_text("cancelLabel"));
    dialog.title = std::move(title);
    dialog.message = std::move(text);
    dialog.kind = kind;
    dialog.ok_label = std::move(ok_label);
    dialog.cancel_label = std::move(cancel_label);
    provider_->message(dialog, [invocation](bool confirmed) { answer_call(invocation, json::Value(confirmed)); });
    return {};
  }

  std::unique_ptr<DialogProvider> provider_;
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin(std::unique_ptr<DialogProvider> provider) {
  return std::make_unique<DialogPlugin>(std::move(provider));
}

}  // namespace kestrine::shell
