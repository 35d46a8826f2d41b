// Base64 (RFC 4648, standard alphabet, padded): how bytes travel inside JSON text compactly.
#pragma once

#include <string>
#include <string_view>

namespace kestrine {

std::string base64_encode(std::string_view bytes);

}  // namespace kestrine
