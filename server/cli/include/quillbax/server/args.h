// The command line: `parse_args` turns the process arguments into `Args`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quillbax/result.h"

namespace quillbax::server {

// A numeric socket address: an IPv4 or IPv6 address and a port.
struct SocketAddress {
  std::string ip;  // the address without brackets, in its canonical text form
  uint16_t port = 0;
  bool v6 = false;
  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  static Result<SocketAddress> parse(std::string_view text);
};

struct Args {
  SocketAddress listen;
  std::filesystem::path models_dir;
  std::optional<std::string> embed_model;   // absent: no embedder
  std::optional<std::string> rerank_model;  // absent: no cross-encoder
};

// The help text, exactly as printed (ends with a newline).
extern const std::string_view kHelpText;

// The outcome of parsing: Args, help requested, or an error text.
struct HelpRequested {};

// Parses the arguments (without the program name). Does not print; the
// caller prints help (with one more newline) or reports the error.
Result<std::variant<Args, HelpRequested>> parse_args_pure(std::span<const std::string> args);

// The process-facing form: on help, writes the help text and a newline to
// standard output and exits with status 0; otherwise returns Args or the
// error text.
Result<Args> parse_args(std::span<const std::string> args);

}  // namespace quillbax::server
