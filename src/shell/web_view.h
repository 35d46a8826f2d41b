// A handle on one web view: the page that made a call or loaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/app_handle.h"
#include "shell/window.h"

namespace kestrine::shell {

namespace detail {
struct WebViewState;
}

class WebView {
 public:
  WebView() = default;
  explicit WebView(std::shared_ptr<detail::WebViewState> state) : state_(std::move(state)) {}

  // The label of the window that holds it.
  const std::string& label() const;
  Window window() const;
  AppHandle app() const;

  const std::shared_ptr<detail::WebViewState>& internal() const { return state_; }

 private:
  std::shared_ptr<detail::WebViewState> state_;
};

enum class PageLoadKind { Started, Finished };

struct PageLoad {
  PageLoadKind kind = PageLoadKind::Started;
  std::string url;
};

}  // namespace kestrine::shell
