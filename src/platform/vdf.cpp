/*
 * Parses KeyValues text by recursive descent into blocks that own their strings. After a UTF-8
 * check, the reader moves one shared position through the text: read_entries takes a key token and
 * then a value token, and calls itself for each nested block. The first error ends the whole
 * parse, so no partial document is returned. Lookups scan a block's entries in file order.
 */
#include "platform/vdf.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kestrine::platform {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<VdfBlock> read_document() {
    VdfBlock top;
    KS_TRY(read_entries(top, 0, false));
    return top;
  }

 private:
  enum class Token { End, Open, Close, Text };

  // Reads entries until the end of the text (top level) or the closing brace of a block.
  Status read_entries(VdfBlock& block, int depth, bool in_braces) {
    for (;;) {
      skip_whitespace();
      const size_t key_at = pos_;
      // next_token does not skip whitespace itself, so each call must follow skip_whitespace;
      // otherwise a space would be an unexpected character.
      KS_TRY_ASSIGN(token, next_token());
      if (token == Token::End) {
        if (in_braces) return fail(error_at(key_at, "end of text inside a block"));
        return {};
      }
      if (token == Token::Close) {
        if (!in_braces) return fail(error_at(key_at, "closing brace without a block"));
        return {};
      }
      if (token == Token::Open) return fail(error_at(key_at, "expected a quoted key"));
      VdfEntry entry;
      // The next text token overwrites text_token_, so the key has to be moved out before the
      // value is read.
      entry.key = std::move(text_token_);

      skip_whitespace();
      const size_t value_at = pos_;
      KS_TRY_ASSIGN(value, next_token());
      if (value == Token::Text) {
        entry.value = std::move(text_token_);
      } else if (value == Token::Open) {
        // The top level is depth 0, so with a limit of 64 there may be 63 blocks inside one
        // another and the 64th opening brace is refused. This also bounds the recursion.
        if (depth + 1 >= kVdfMaxDepth) return fail(error_at(value_at, "blocks nested too deeply"));
        VdfBlock inner;
        KS_TRY(read_entries(inner, depth + 1, true));
        entry.value = std::move(inner);
      } else {
        return fail(error_at(value_at, "expected a quoted value or a block"));
      }
      block.entries.push_back(std::move(entry));
    }
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }

  Result<Token> next_token() {
    if (pos_ >= text_.size()) return Token::End;
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      return Token::Open;
    }
    if (c == '}') {
      ++pos_;
      return Token::Close;
    }
    if (c != '"') return fail(error_at(pos_, "unexpected character"));
    ++pos_;
    text_token_.clear();
    for (;;) {
      if (pos_ >= text_.size()) return fail(error_at(pos_, "end of text inside quotes"));
      const char d = text_[pos_];
      if (d == '"') {
        ++pos_;
        return Token::Text;
      }
      // Without the cast, the bytes of non-ASCII characters would be negative where char is signed
      // and be refused as control characters.
      if (static_cast<unsigned char>(d) < 0x20 && d != '\t') return fail(error_at(pos_, "control character inside quotes"));
      if (d == '\\') {
        if (pos_ + 1 >= text_.size()) return fail(error_at(pos_, "end of text inside quotes"));
        const char e = text_[pos_ + 1];
        switch (e) {
          case '\\': text_token_.push_back('\\'); break;
          case '"': text_token_.push_back('"'); break;
          case 'n': text_token_.push_back('\n'); break;
          case 't': text_token_.push_back('\t'); break;
          case 'r': text_token_.push_back('\r'); break;
          default: return fail(error_at(pos_, "unknown escape"));
        }
        pos_ += 2;
        continue;
      }
      text_token_.push_back(d);
      ++pos_;
    }
  }

  Error error_at(size_t index, std::string_view what) const {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < index && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Error(fmt::format("{} at line {} column {}", what, line, column));
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string text_token_;
};

}  // namespace

const VdfEntry* VdfBlock::find(std::string_view key) const {
  for (const VdfEntry& entry : entries) {
    if (equals_ignoring_ascii_case(entry.key, key)) return &entry;
  }
  return nullptr;
}

// Only the first entry with the key is looked at: if that one is text, a later block of the same
// name is not found. The pointer leads into this block's entries and lasts only while they are
// unchanged.
const VdfBlock* VdfBlock::find_block(std::string_view key) const {
  const VdfEntry* entry = find(key);
  return entry != nullptr ? std::get_if<VdfBlock>(&entry->value) : nullptr;
}

const std::string* VdfBlock::find_text(std::string_view key) const {
  const VdfEntry* entry = find(key);
  return entry != nullptr ? std::get_if<std::string>(&entry->value) : nullptr;
}

Result<VdfBlock> parse_vdf(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("text that is not UTF-8");
  return Reader(text).read_document();
}

}  // namespace kestrine::platform
