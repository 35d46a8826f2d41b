// The dialogs the page may open: message boxes and file choosers. The dialog plug-in asks a
// provider, so a test build can answer them from a script instead of a person.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/window.h"

namespace kestrine::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialog {
  Window parent;
  std::string title;
  std::string default_path;
  bool directory = false;
  bool multiple = false;
  bool recursive = false;  // a picked folder opens everything below it to the page, not only its contents
  std::vector<FileFilter> filters;
};

struct SaveDialog {
  Window parent;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  Window parent;
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::string ok_label;                     // empty: "OK"
  std::optional<std::string> cancel_label;  // none: the dialog has only the OK button
};

// Every method is called on the main thread and answers exactly once, later, on the main thread.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // The picked paths; none when the user cancelled.
  virtual void open(const OpenDialog& dialog, std::function<void(std::vector<std::string>)> answer) = 0;
  virtual void save(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> answer) = 0;
  // True when the user chose the OK button.
  virtual void message(const MessageDialog& dialog, std::function<void(bool)> answer) = 0;
};

// Native GTK dialogs, modal to their parent window.
std::unique_ptr<DialogProvider> gtk_dialog_provider();

}  // namespace kestrine::shell
