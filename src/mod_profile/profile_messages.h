// The mod profile's file name and the sentences that name it, shared by its reader, writer and
// rules. Messages name the file, never its path.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrine::mod_profile {

inline constexpr std::string_view kProfileLockFileName = "kestrine-profile.lock.json";

// Every unreadable, oversized or malformed profile, and every broken content rule without a
// sentence of its own.
inline constexpr std::string_view kIncompleteProfile =
    "kestrine-profile.lock.json has incomplete or unsupported data. It was preserved; restore a complete supported "
    "profile or move it aside after reviewing its pending operation.";

// A stored file whose top level or schemaVersion the reader does not know.
inline constexpr std::string_view kUnsupportedProfileSchema =
    "kestrine-profile.lock.json has an unsupported schema. Update Manager to read it; the file was preserved.";

inline std::string incomplete_profile() { return std::string(kIncompleteProfile); }

// The failure every incomplete profile gives.
inline tl::unexpected<Error> incomplete_profile_failure() { return fail(incomplete_profile()); }

}  // namespace kestrine::mod_profile
