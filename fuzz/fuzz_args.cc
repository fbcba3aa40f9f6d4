// The command line: the input split at NUL bytes into arguments, through
// parse_args_pure, and each argument alone as a listen address.
//
// Checked on every input: a returned Args serves at least one model and its
// listen address reads back to itself from its own text form; an error text
// is valid UTF-8 (arguments that are not are quoted, never copied raw); any
// address that parses has a text form that parses to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "quillbax/server/args.h"
#include "quillbax/utf8.h"

namespace server = quillbax::server;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_args: %s: %s\n", what, detail.c_str());
  std::abort();
}

void check_round_trip(const server::SocketAddress& a) {
  const std::string text = a.to_string();
  auto again = server::SocketAddress::parse(text);
  if (!again.ok()) fail("an address's own text form does not parse", text);
  if (again->ip != a.ip || again->port != a.port || again->v6 != a.v6)
    fail("an address's text form reads back to another address", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(cur));

  auto parsed = server::parse_args_pure(args);
  if (parsed.ok()) {
    if (auto* a = std::get_if<server::Args>(&*parsed)) {
      if (!a->embed_model && !a->rerank_model) fail("Args with nothing to serve", "");
      check_round_trip(a->listen);
    }
  } else if (!quillbax::valid_utf8(parsed.error())) {
    fail("error text is not valid UTF-8", parsed.error());
  }

  for (const auto& arg : args) {
    if (auto addr = server::SocketAddress::parse(arg); addr.ok()) check_round_trip(*addr);
  }
  return 0;
}
