/*
 * Reads the loader's endpoint file and decides whether it describes the game or server process
 * running now. `locate_loader_console` turns the installation reference into a folder,
 * `find_console_endpoint` tries the home folders in turn, and each file read goes through
 * `validate_endpoint`: JSON, schema, pipe name, start time, then the live process. A refusal is an
 * ordinary value, `ConsoleUnavailable` with a text for the page; an error Result is left for a
 * reference that does not resolve or a lookup that breaks down. No finding is kept between
 * lookups, so each judges files and processes afresh.
 */
#include "loader_console/console_endpoint.h"

#include <stdlib.h>

#include <exception>

#include <fmt/format.h>

#include "base/safe_fs.h"
#include "base/text.h"
#include "installations/installation_identity.h"

namespace kestrine::loader_console {

namespace fs = std::filesystem;

// The argument serves only to pick the overload for this type; its value is not read. The
// description is built on the first call and shared by later ones, so the returned reference stays
// valid after the call.
const json::RecordDesc<Endpoint>& json_record(const Endpoint&) {
  static const json::RecordDesc<Endpoint> desc{"Endpoint",
                                               {
                                                   json::field("Schema", &Endpoint::schema),
                                                   json::field("Pipe", &Endpoint::pipe),
                                                   json::field("ProcessId", &Endpoint::process_id),
                                                   json::field("StartedUtc", &Endpoint::started_utc),
                                               },
                                               json::UnknownKeys::Ignore};
  return desc;
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An optional sign, then one or more decimal digits; none on anything else or an overflow.
std::optional<int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as an empty text, either of which would otherwise skip the loop
  // and read as 0.
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int64_t digit = c - '0';
    // Accumulated with its sign, so that the most negative value is readable too.
    if (__builtin_mul_overflow(value, int64_t{10}, &value)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// Checked steps: each gives false on an overflow.
bool add(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
// `out` may also be one of the operands, since both are passed by value; the date arithmetic
// accumulates in place this way. After a false, `out` holds a wrapped value and must not be used.
bool sub(int64_t a, int64_t b, int64_t& out) { return !__builtin_sub_overflow(a, b, &out); }
bool mul(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Days from 1970-01-01 to the first of the month in the proleptic Gregorian calendar, then on by
// day − 1 (a day past the month's end counts on into the next month).
std::optional<int64_t> days_from_civil(int64_t year, int64_t month, int64_t day) {
  // Years start in March here, so the leap day comes last.
  int64_t y, era, era_years, yoe, days;
  // January and February belong to the year before in this count: 1970-01-01 has y = 1969.
  if (!sub(year, month <= 2 ? 1 : 0, y)) return std::nullopt;
  // Division truncates towards zero, while the era must be rounded down to keep yoe within 0 to
  // 399. For y = -1, (-1 - 399) / 400 gives era -1 and yoe 399; plain division would give era 0
  // and yoe -1.
  if (y < 0) {
    if (!sub(y, 399, era)) return std::nullopt;
    era /= 400;
  } else {
    era = y / 400;
  }
  if (!mul(era, 400, era_years) || !sub(y, era_years, yoe)) return std::nullopt;
  const int64_t month_from_march = month > 2 ? month - 3 : month + 9;
  // Days before the month in a year that starts in March; the integer division reproduces the run
  // of 31- and 30-day months. April (1) gives 155 / 5 = 31, May (2) gives 308 / 5 = 61, January
  // (10) gives 1532 / 5 = 306.
  const int64_t day_of_year = (153 * month_from_march + 2) / 5;
  const int64_t day_of_era = yoe * 365 + yoe / 4 - yoe / 100 + day_of_year;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2026-03-01: era 5, yoe 26, day_of_era 9496, so 730485 + 9496 - 719468 = 20513.
  if (!mul(era, 146097, days) || !add(days, day_of_era - 719468, days) || !add(days, day - 1, days)) {
    return std::nullopt;
  }
  return days;
}

// The text of one endpoint file checked; its endpoint, or the problem that refuses it.
EndpointLookup validate_endpoint(std::string_view bytes, std::string_view executable,
                                 const platform::ProcessInspector& processes) {
  auto endpoint = json::from_text<Endpoint>(bytes);
  if (!endpoint) {
    return ConsoleUnavailable{fmt::format("console-endpoint.json could not be read: {}", endpoint.error().message)};
  }
  // Checked before the other values, so that a file of another schema gets the advice to update
  // rather than a complaint about its pipe or time.
  if (endpoint->schema != 1) {
    return ConsoleUnavailable{
        "console-endpoint.json uses a version this Manager does not know. Update Manager to use the console."};
  }
  // The accepted form holds no slash, so the name stays a direct entry of the console folder when
  // it is joined to it for the connection.
  if (!is_console_pipe_name(endpoint->pipe, endpoint->process_id)) {
    return ConsoleUnavailable{"console-endpoint.json does not name a Kestrine console pipe."};
  }
  const auto started = parse_started_utc(endpoint->started_utc);
  if (!started) return ConsoleUnavailable{"console-endpoint.json has an unreadable start time."};
  // Comes last because it needs both the process id and the parsed time, and is the one step that
  // looks at the live process.
  if (!verify_console_process(endpoint->process_id, *started, executable, processes)) {
    return ConsoleUnavailable{std::string(kNotRunning)};
  }
  return ConsoleEndpoint{std::move(endpoint->pipe), endpoint->process_id};
}

// None when the path does not resolve, for example because the file is gone. Given a null buffer,
// realpath allocates the result itself, so the text is copied out and the buffer freed here.
std::optional<std::string> real_path(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string text(real);
  ::free(real);
  return text;
}

}  // namespace

bool is_console_pipe_name(std::string_view pipe, uint32_t process_id) {
  if (pipe.size() < kPipePrefix.size() || !pipe.starts_with(kPipePrefix)) return false;
  const std::string_view rest = pipe.substr(kPipePrefix.size());
  // The first dash ends the process id; a further one falls into the hexadecimal part and is
  // refused there.
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  // Compared as text, not as a number, so a single spelling passes: for process 42, `42` matches
  // while `042` and `+42` do not.
  if (rest.substr(0, dash) != std::to_string(process_id)) return false;
  const std::string_view hex = rest.substr(dash + 1);
  if (hex.size() != 32) return false;
  for (char c : hex) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

// Cuts the text into pieces first, then reads the numbers, checks their ranges and adds them up in
// seconds, with the offset applied last.
std::optional<int64_t> parse_started_utc(std::string_view text) {
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t);
  const std::string_view time = text.substr(t + 1);

  // At most three pieces: a further '-' stays in the day and makes it unreadable.
  const size_t first_dash = date.find('-');
  if (first_dash == std::string_view::npos) return std::nullopt;
  // A leading minus is itself the first dash and leaves this piece empty, so a negative year is
  // unreadable.
  const std::string_view year_text = date.substr(0, first_dash);
  date.remove_prefix(first_dash + 1);
  const size_t second_dash = date.find('-');
  if (second_dash == std::string_view::npos) return std::nullopt;
  const std::string_view month_text = date.substr(0, second_dash);
  const std::string_view day_text = date.substr(second_dash + 1);

  std::string_view clock;
  bool offset_is_zero = false;
  bool offset_ahead = false;  // "+": the local time is ahead of UTC
  std::string_view offset_hours_text, offset_minutes_text;
  // The time must end in a capital `Z` or in a sign with hours and minutes parted by a colon;
  // `+0200` and a time without an offset are refused.
  if (!time.empty() && time.back() == 'Z') {
    clock = time.substr(0, time.size() - 1);
    offset_is_zero = true;
  } else {
    // The date is already cut off, so its dashes cannot be taken for the sign. Taking the last
    // sign leaves none inside the offset numbers, which is why `offset_ahead` carries the
    // direction.
    const size_t sign = time.find_last_of("+-");
    if (sign == std::string_view::npos) return std::nullopt;
    const std::string_view offset = time.substr(sign + 1);
    const size_t colon = offset.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    offset_hours_text = offset.substr(0, colon);
    offset_minutes_text = offset.substr(colon + 1);
    offset_ahead = time[sign] == '+';
    clock = time.substr(0, sign);
  }

  std::string_view clock_pieces[3];
  // The first two pieces must end at a colon, so `10:15` is refused. The third needs none: substr
  // with npos takes all that is left.
  for (int i = 0; i < 3; ++i) {
    const size_t colon = clock.find(':');
    if (i < 2 && colon == std::string_view::npos) return std::nullopt;
    clock_pieces[i] = clock.substr(0, colon);
    if (colon != std::string_view::npos) clock.remove_prefix(colon + 1);
  }
  // Only the whole seconds count; the fraction is neither read nor checked.
  const std::string_view seconds_text = clock_pieces[2].substr(0, clock_pieces[2].find('.'));

  const auto year = parse_signed(year_text);
  const auto month = parse_signed(month_text);
  const auto day = parse_signed(day_text);
  const auto hour = parse_signed(clock_pieces[0]);
  const auto minute = parse_signed(clock_pieces[1]);
  const auto seconds = parse_signed(seconds_text);
  if (!year || !month || !day || !hour || !minute || !seconds) return std::nullopt;
  int64_t offset = 0;
  if (!offset_is_zero) {
    const auto offset_hours = parse_signed(offset_hours_text);
    const auto offset_minutes = parse_signed(offset_minutes_text);
    if (!offset_hours || !offset_minutes) return std::nullopt;
    int64_t hours_part, minutes_part;
    if (!mul(*offset_hours, 3600, hours_part) || !mul(*offset_minutes, 60, minutes_part) ||
        !add(hours_part, minutes_part, offset)) {
      return std::nullopt;
    }
  }

  // Hour, minute and seconds are bounded above only.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour >= 24 || *minute >= 60 || *seconds >= 61) {
    return std::nullopt;
  }

  const auto days = days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  // For 2026-03-01T12:15:30+02:00 the sum is 20513 * 86400 + 43200 + 900 + 30 = 1772367330, and
  // taking off the offset of 7200 gives 1772360130.
  int64_t total, part;
  if (!mul(*days, 86400, total)) return std::nullopt;
  if (!mul(*hour, 3600, part) || !add(total, part, total)) return std::nullopt;
  if (!mul(*minute, 60, part) || !add(total, part, total)) return std::nullopt;
  // A seconds value of 60 passes the range check, as a leap second needs, and runs on into the
  // next minute: 23:59:60 equals 00:00:00 of the following day.
  if (!add(total, *seconds, total)) return std::nullopt;
  // A local time ahead of UTC reads later than UTC, so its offset is subtracted. With `Z` the
  // offset is 0 and the addition changes nothing.
  if (offset_ahead ? !sub(total, offset, total) : !add(total, offset, total)) return std::nullopt;
  return total;
}

bool final_paths_match(std::string_view a, std::string_view b) {
  return equals_ignoring_ascii_case(lossy_utf8(a), lossy_utf8(b));
}

// A fact that cannot be obtained counts against the process: without process facts, a resolvable
// image path or a resolved executable the answer is false.
bool verify_console_process(uint32_t process_id, int64_t started_seconds, std::string_view executable,
                            const platform::ProcessInspector& processes) {
  const auto facts = processes.facts_of(process_id);
  if (!facts) return false;
  // Both sides as final paths, links followed. The executable is found the way the installation
  // finds it, its file name matched ignoring ASCII case.
  const auto image = real_path(facts->image);
  if (!image) return false;
  const auto resolved = installations::resolve_installation_executable(executable);
  if (!resolved) return false;
  if (!final_paths_match(*image, resolved->executable)) return false;
  // Wide enough that no bound of the window can overflow.
  const __int128 created = facts->created_seconds;
  const __int128 started = started_seconds;
  // A process id can be given out again, so the start time must fit too. With created = 5000 the
  // window is 4998 to 5600; a file from an earlier run with started = 1000 is refused even when id
  // and executable match.
  return created - 2 <= started && started <= created + 600;
}

EndpointLookup find_console_endpoint(const fs::path& folder, std::string_view executable,
                                     const platform::ProcessInspector& processes) {
  std::optional<std::string> first_problem;
  for (std::string_view home : kHomeFolders) {
    const fs::path relative = fs::path(std::string(home)) / "UserData" / "console-endpoint.json";
    // The loader writes it under the game's platform, which ignores letter case.
    auto bytes = resolve_game_path(folder, relative).and_then(
        [&](const fs::path& on_disk) { return read_optional_target(folder, on_disk, kEndpointLimit); });
    // A file that cannot be read safely ends the search: the other home folder is not consulted.
    if (!bytes) return ConsoleUnavailable{std::move(bytes.error().message)};
    // A missing file is no problem in itself; when neither home folder has one, the answer is
    // `kNotRunning`.
    if (!*bytes) continue;
    EndpointLookup checked = validate_endpoint(**bytes, executable, processes);
    if (std::holds_alternative<ConsoleEndpoint>(checked)) return checked;
    // Keeps the message of the folder listed first. The search still goes on, so a stale file
    // there does not hide a usable endpoint in the second folder.
    if (!first_problem) first_problem = std::move(std::get<ConsoleUnavailable>(checked).problem);
  }
  return ConsoleUnavailable{first_problem.value_or(std::string(kNotRunning))};
}

Result<EndpointLookup> locate_loader_console(std::string_view executable, std::string_view installation_id,
                                             const platform::ProcessInspector& processes) {
  return catch_work_failure("Could not find the Loader console: ", [&]() -> Result<EndpointLookup> {
    // A reference that does not resolve leaves the lambda here, before an endpoint file is looked
    // for.
    KS_TRY_ASSIGN(folder, installations::resolve_saved_installation(executable, installation_id));
    return find_console_endpoint(folder, executable, processes);
  });
}

}  // namespace kestrine::loader_console
