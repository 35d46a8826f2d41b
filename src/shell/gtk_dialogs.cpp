// Message boxes and file choosers over GTK. The file choosers are the "native" kind, so a desktop
// portal is used where one runs.
#include <filesystem>

#include "shell/dialogs.h"
#include "shell/gtk_state.h"

namespace kestrine::shell {

namespace {

// Gives null both for a window without state and for one already destroyed; GTK then shows the
// dialog without a parent.
GtkWindow* parent_of(const Window& window) { return window.state() ? window.state()->window : nullptr; }

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      // Extensions are expected without their dot: "png" becomes the pattern "*.png", while ".png"
      // would become "*..png" and miss ordinary names.
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// Carries the caller's callback through GTK's untyped `gpointer`. It is allocated when a dialog is
// set up and freed by the response handler, whose cast must name the same `Answer`, as the
// compiler cannot check it.
template <class Answer>
struct Pending {
  std::function<void(Answer)> answer;
};

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership, so the callback is freed when the handler returns; the handler must therefore
  // run once per dialog.
  std::unique_ptr<Pending<std::vector<std::string>>> pending(static_cast<Pending<std::vector<std::string>>*>(data));
  std::vector<std::string> picked;
  // Any other response, such as cancelling, still answers, with an empty list.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // Each name is copied before the list and its strings are freed below.
    for (GSList* item = files; item != nullptr; item = item->next) picked.emplace_back(static_cast<char*>(item->data));
    g_slist_free_full(files, g_free);
  }
  // Drops the reference held since the chooser was created. The names have to be read before this,
  // and the callback runs after it.
  g_object_unref(dialog);
  pending->answer(std::move(picked));
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<std::optional<std::string>>> pending(static_cast<Pending<std::optional<std::string>>*>(data));
  std::optional<std::string> named;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A null name leaves `named` empty, which the caller cannot tell from a cancelled dialog.
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); file != nullptr) {
      named = file;
      g_free(file);
    }
  }
  g_object_unref(dialog);
  pending->answer(std::move(named));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<bool>> pending(static_cast<Pending<bool>*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Cancel, Escape and closing the box all give false. `response` is a plain number, so it
  // outlives the widget.
  pending->answer(response == GTK_RESPONSE_OK);
}

// Each call sets up a dialog, shows it and returns at once; the answer comes later from the main
// loop, through the matching response handler.
class GtkDialogs final : public DialogProvider {
 public:
  void open(const OpenDialog& dialog, std::function<void(std::vector<std::string>)> answer) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title.empty() ? nullptr : dialog.title.c_str(), parent_of(dialog.parent),
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* file_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(file_chooser, dialog.multiple);
    if (!dialog.default_path.empty()) {
      std::error_code error;
      // With the error code, a missing path yields false instead of throwing and is handed on as a
      // file name.
      if (std::filesystem::is_directory(dialog.default_path, error)) {
        gtk_file_chooser_set_current_folder(file_chooser, dialog.default_path.c_str());
      } else {
        gtk_file_chooser_set_filename(file_chooser, dialog.default_path.c_str());
      }
    }
    add_filters(file_chooser, dialog.filters);
    show(chooser, G_CALLBACK(on_open_response), new Pending<std::vector<std::string>>{std::move(answer)});
  }

  void save(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> answer) override {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.empty() ? nullptr : dialog.title.c_str(), parent_of(dialog.parent),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* file_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
    if (!dialog.default_path.empty()) {
      std::filesystem::path path(dialog.default_path);
      // "/tmp/report.txt" opens "/tmp" with "report.txt" filled in; a bare "report.txt" sets the
      // name alone and leaves the folder to GTK.
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(file_chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(file_chooser, path.filename().c_str());
    }
    add_filters(file_chooser, dialog.filters);
    show(chooser, G_CALLBACK(on_save_response), new Pending<std::optional<std::string>>{std::move(answer)});
  }

  void message(const MessageDialog& dialog, std::function<void(bool)> answer) override {
    GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
    // The text goes through "%s" so that a percent sign in it is shown, not read as a format.
    GtkWidget* box = gtk_message_dialog_new(parent_of(dialog.parent),
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    if (!dialog.title.empty()) gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    // Without a cancel label the box has a single button.
    if (dialog.cancel_label) gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.ok_label.empty() ? "OK" : dialog.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    g_signal_connect(box, "response", G_CALLBACK(on_message_response), new Pending<bool>{std::move(answer)});
    gtk_widget_show_all(box);
  }

 private:
  // `pending` must be the type `on_response` casts to; ownership passes to that handler.
  static void show(GtkFileChooserNative* chooser, GCallback on_response, gpointer pending) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect(chooser, "response", on_response, pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

// The provider has no fields and the handlers use only their `Pending`, so an open dialog does not
// depend on this object.
std::unique_ptr<DialogProvider> gtk_dialog_provider() { return std::make_unique<GtkDialogs>(); }

}  // namespace kestrine::shell
