// Installing a reviewed native pack into a game or dedicated-server folder: a new pack plan with its
// recovery point (the profile's pack checkpoint), or the unfinished plan of the same pack resumed,
// then each package in plan order as its own update transaction. Every state change of a step is
// written to kestrine-profile.lock.json before the next begins, so an interrupted install is
// resumed by installing the same pack again, or rolled back whole from Pack recovery.
//
// The selected ZIPs are copied first into private files in the game folder; everything after reads
// only those copies, which are deleted when the command ends. The command holds the folder's
// native update lock throughout and refuses while the game or its dedicated server runs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/temp_name.h"
#include "game_facts/process_record.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_records.h"
#include "native_formats/native_records.h"
#include "platform/process_list.h"

namespace kestrine::native_packages {

inline constexpr std::string_view kPendingPackChanged = "The pending pack changed. Review its installation again.";
inline constexpr std::string_view kSelectEveryPackZip = "Select every ZIP from the reviewed native pack.";
inline constexpr std::string_view kPackArchivesBeyondLimits =
    "Selected native archives exceed the permitted file or size limits.";
inline constexpr std::string_view kPackArchiveGrew = "A selected archive grew beyond its permitted size.";
inline constexpr std::string_view kPackStagedFilesDiffer = "Staged native package files differ from the reviewed pack.";

// `install_native_pack`: installs the pack described by the descriptor text `document` from the ZIPs
// at `sources`; the review's profile revision and plan ID come back as the expected ones. The
// answer is the profile as last written.
Result<mod_profile::ModProfileRead> install_native_pack(std::string_view game_root, const std::vector<std::string>& sources,
                                                        std::string_view document,
                                                        const std::optional<std::string>& expected_revision,
                                                        const std::optional<std::string>& expected_plan_id,
                                                        const platform::ProcessList& processes,
                                                        SharedServerProcessRecord& server_record);

// A flushed private copy of each source in `folder`, in source order; none is left behind on
// failure. There must be exactly `package_count` sources, each at most 256 MiB, 2 GiB in all.
// `meanwhile`, when given, is handed the copies once they are all written, and may read them while
// their flushes run; a failed flush is the answer whatever it did.
using SnapshotReader = std::function<void(const std::vector<StagingFile>& copies)>;
Result<std::vector<StagingFile>> snapshot_pack_archives(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& sources, size_t package_count,
                                                        const SnapshotReader& meanwhile = {});

}  // namespace kestrine::native_packages
