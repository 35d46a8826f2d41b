#include "app/link_arguments.h"

namespace kestrine::app {

void handle_link_arguments(const shell::AppHandle&, const std::vector<std::string>&) {}

}  // namespace kestrine::app
