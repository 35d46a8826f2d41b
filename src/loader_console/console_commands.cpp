/*
 * Reads the loader's console and submits commands to it, and writes the results as JSON. Reading
 * and submitting both look up the console endpoint anew on each call, then exchange requests with
 * it and wrap the snapshot for the page. A missing console is an ordinary result with a problem
 * when reading, but a failure when submitting. The caller carries the state between calls: it
 * hands the process id of a reading back to the submission, which refuses if another process now
 * owns the console, and it passes `after` to say where the entries should start.
 */
#include "loader_console/console_commands.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"

namespace kestrine::loader_console {

namespace {

constexpr std::string_view kChooseCommand =
    "Choose a command from the list, and put anything after its name under Arguments.";
constexpr std::string_view kCommandTooLong = "Command names are at most 256 characters.";
constexpr std::string_view kArgumentsRule = "Arguments must be one line of up to 1024 characters.";
constexpr std::string_view kRestarted =
    "The game or server restarted since the console was read. Check the command and send it again.";
// Both limits count UTF-16 code units, not bytes: a character above U+FFFF takes two, so 128 of
// them fill a command name.
constexpr size_t kCommandUnits = 256;
constexpr size_t kArgumentsUnits = 1024;
constexpr uint64_t kNewestEntries = 200;

// True when any character of valid UTF-8 text passes `test`.
template <class Test>
bool any_character(std::string_view text, Test test) {
  // The loop has no step of its own because next_scalar moves `i` past the character it decodes.
  // Empty text gives false.
  for (size_t i = 0; i < text.size();) {
    if (test(next_scalar(text, i))) return true;
  }
  return false;
}

// `settings.processes` is borrowed and must outlive the returned reference; when it is null, one
// shared system inspector stands in.
const platform::ProcessInspector& inspector(const ConsoleSettings& settings) {
  static const platform::ProcProcessInspector system;
  return settings.processes != nullptr ? *settings.processes : system;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void write_field(json::Writer& writer, const PageSnapshot& page) {
  const Snapshot& s = page.snapshot;
  writer.begin_object();
  writer.key("sessionId");
  writer.string(s.session_id);
  writer.key("phase");
  writer.string(s.phase);
  writer.key("summary");
  writer.string(s.summary);
  writer.key("ready");
  writer.boolean(s.ready);
  writer.key("firstId");
  writer.unsigned_integer(s.first_id);
  writer.key("lastId");
  writer.unsigned_integer(s.last_id);
  writer.key("dropped");
  writer.unsigned_integer(s.dropped);
  writer.key("entries");
  writer.begin_array();
  for (const Entry& entry : s.entries) {
    writer.begin_object();
    writer.key("id");
    writer.unsigned_integer(entry.id);
    writer.key("timestamp");
    writer.string(entry.timestamp);
    writer.key("level");
    writer.string(entry.level);
    writer.key("source");
    writer.string(entry.source);
    writer.key("message");
    writer.string(entry.message);
    writer.end_object();
  }
  writer.end_array();
  writer.key("commands");
  writer.begin_array();
  for (const Command& command : s.commands) {
    writer.begin_object();
    writer.key("name");
    writer.string(command.name);
    writer.key("description");
    writer.string(command.description);
    writer.key("enabled");
    writer.boolean(command.enabled);
    writer.key("requiresConfirmation");
    writer.boolean(command.requires_confirmation);
    writer.key("acceptsArguments");
    writer.boolean(command.accepts_arguments);
    writer.end_object();
  }
  writer.end_array();
  writer.key("mods");
  writer.begin_array();
  for (const std::string& mod : s.mods) writer.string(mod);
  writer.end_array();
  writer.key("accepted");
  writer.boolean(s.accepted);
  writer.key("detail");
  // An absent detail is written as null rather than left out, so the object has the same keys
  // every time.
  if (s.detail) {
    writer.string(*s.detail);
  } else {
    writer.null();
  }
  writer.end_object();
}

// A result from read_loader_console has either the problem alone or the process id with a
// snapshot; the unset ones are written as null.
void write_field(json::Writer& writer, const ConsoleReadResult& result) {
  writer.begin_object();
  writer.key("processId");
  if (result.process_id) {
    writer.unsigned_integer(*result.process_id);
  } else {
    writer.null();
  }
  writer.key("problem");
  if (result.problem) {
    writer.string(*result.problem);
  } else {
    writer.null();
  }
  writer.key("snapshot");
  if (result.snapshot) {
    write_field(writer, *result.snapshot);
  } else {
    writer.null();
  }
  writer.end_object();
}

// The result is the id just before the first entry wanted. With ids 1 to 1000 held it is 800,
// leaving 801 to 1000; with only 950 to 1000 held it is 949, so the start never falls before the
// oldest entry.
uint64_t newest_entries_after(const Snapshot& first) {
  // Saturating, so that small ids give 0 and no id can wrap.
  return std::max(saturating_sub(first.last_id, kNewestEntries), saturating_sub(first.first_id, 1));
}

Result<ConsoleReadResult> read_loader_console(std::string_view executable, std::string_view installation_id,
                                              std::optional<uint64_t> after, const ConsoleSettings& settings) {
  KS_TRY_ASSIGN(lookup, locate_loader_console(executable, installation_id, inspector(settings)));
  if (auto* unavailable = std::get_if<ConsoleUnavailable>(&lookup)) {
    return ConsoleReadResult{std::nullopt, std::move(unavailable->problem), std::nullopt};
  }
  const ConsoleEndpoint& endpoint = std::get<ConsoleEndpoint>(lookup);

  // Only a missing `after` costs this extra request; an explicit 0 is used as it stands. Entries
  // that arrive between the two requests have higher ids, so they still lie after the chosen
  // start.
  if (!after) {
    // The first reading only tells which ids the loader holds now.
    auto first = read_console_snapshot(endpoint, 0, settings.timing);
    if (!first) return fail(std::move(first.error().message));
    after = newest_entries_after(*first);
  }
  auto snapshot = read_console_snapshot(endpoint, *after, settings.timing);
  if (!snapshot) return fail(std::move(snapshot.error().message));
  return ConsoleReadResult{endpoint.process_id, std::nullopt, PageSnapshot{std::move(*snapshot)}};
}

Result<PageSnapshot> submit_loader_console(std::string_view executable, std::string_view installation_id,
                                           uint32_t process_id, std::string_view command, std::string_view arguments,
                                           bool confirmed, uint64_t after, const ConsoleSettings& settings) {
  // The text checks come first, so a mistyped command is reported even with no console running.
  if (!is_valid_utf8(command)) return fail(std::string(kChooseCommand));
  const std::string_view name = trim_unicode_whitespace(command);
  // White space inside the trimmed name is refused too, so "give 5" fails here instead of being
  // split into a name and an argument.
  if (name.empty() || any_character(name, [](char32_t c) { return is_unicode_whitespace(c) || is_control_character(c); })) {
    return fail(std::string(kChooseCommand));
  }
  if (count_utf16_units(name) > kCommandUnits) return fail(std::string(kCommandTooLong));
  // Validity is tested first because the character scan needs valid UTF-8. The length is taken
  // before trimming, so surrounding spaces count towards the 1024.
  if (!is_valid_utf8(arguments) || count_utf16_units(arguments) > kArgumentsUnits ||
      any_character(arguments, is_control_character)) {
    return fail(std::string(kArgumentsRule));
  }

  KS_TRY_ASSIGN(lookup, locate_loader_console(executable, installation_id, inspector(settings)));
  if (auto* unavailable = std::get_if<ConsoleUnavailable>(&lookup)) return fail(std::move(unavailable->problem));
  const ConsoleEndpoint& endpoint = std::get<ConsoleEndpoint>(lookup);
  // This must come before the request is sent: the command was chosen from what another process
  // reported, and `after` refers to that process's entry ids.
  if (endpoint.process_id != process_id) return fail(std::string(kRestarted));

  ConsoleRequest request{"submit", after, kEntryLimit, std::string(name), confirmed, std::nullopt};
  const std::string_view trimmed_arguments = trim_unicode_whitespace(arguments);
  // Blank arguments stay nullopt, so the request distinguishes no arguments from a text and never
  // carries an empty one.
  if (!trimmed_arguments.empty()) request.arguments = std::string(trimmed_arguments);

  auto snapshot = exchange_console_request(endpoint, request, settings.timing);
  if (!snapshot) {
    // Only NotDelivered shows that the command did not reach the loader, so its message goes out
    // unchanged. Any other failure leaves that open, and sending again could run the command
    // twice, hence the added warning.
    if (snapshot.error().delivery == Delivery::NotDelivered) return fail(std::move(snapshot.error().message));
    return fail(fmt::format("{} The command may already be queued; check the output before sending it again.",
                            snapshot.error().message));
  }
  return PageSnapshot{std::move(*snapshot)};
}

}  // namespace kestrine::loader_console
