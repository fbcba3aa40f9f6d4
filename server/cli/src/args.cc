/*
 * Turns the process arguments into Args. parse_args_pure first checks that every argument is valid
 * UTF-8. It then starts from the defaults and walks the options in order, with later options
 * overriding earlier ones. Only after that does it validate the listen text through
 * SocketAddress::parse, which checks the port with parse_port and the host with inet_pton, and
 * stores the inet_ntop text so equal addresses print alike. parse_args wraps the pure parser and
 * is the only function here that prints or exits.
 */
#include "quillbax/server/args.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillbax/quote.h"
#include "quillbax/utf8.h"

namespace quillbax::server {

// Usage errors append this text. A test checks that each "[default: …]" shown here matches the
// parsed defaults, so this text and the kDefault constants below must change together.
const std::string_view kHelpText =
    "quillbax-infer \xE2\x80\x94 the quillbax inference sidecar (embed + rerank over gRPC)\n"
    "\n"
    "USAGE:\n"
    "    quillbax-infer [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    --listen <addr>         gRPC listen address        [default: 0.0.0.0:50055]\n"
    "    --models-dir <dir>      HF model cache directory   [default: ./models]\n"
    "    --embed-model <repo>    embedding model repo       [default: thenlper/gte-small]\n"
    "    --rerank-model <repo>   cross-encoder model repo   [default: cross-encoder/ms-marco-MiniLM-L-6-v2]\n"
    "    --no-embed              serve rerank only (skip loading the embedder)\n"
    "    --no-rerank             serve embeddings only (skip loading the cross-encoder)\n"
    "    -h, --help              print this help\n"
    "\n"
    "Missing weights are fetched from the Hugging Face Hub into --models-dir on\n"
    "boot (already-cached snapshots resolve offline). QUILLBAX_EMBEDDER_CPU=1\n"
    "forces the CPU device.\n"
    "\n"
    "EXAMPLE:\n"
    "    quillbax-infer --listen 0.0.0.0:50055 --models-dir /var/lib/quillbax-infer/models\n";

namespace {

// Kept as text rather than a SocketAddress so that it goes through the same SocketAddress::parse
// as a --listen value.
constexpr std::string_view kDefaultListen = "0.0.0.0:50055";
constexpr std::string_view kDefaultModelsDir = "./models";
constexpr std::string_view kDefaultEmbedModel = "thenlper/gte-small";
constexpr std::string_view kDefaultRerankModel = "cross-encoder/ms-marco-MiniLM-L-6-v2";
constexpr std::string_view kAddrSyntax = "invalid socket address syntax";

// A port: one to five decimal digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    // Only digits are accepted: a sign as in "+80", spaces or hex letters all fail.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string SocketAddress::to_string() const {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress addr;
  std::string host;
  std::string_view port_text;
  // The bracketed form "[host]:port" marks IPv6. The ']' must be followed at once by ':' and more
  // text, so "[::1]" with no port fails.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Err(std::string(kAddrSyntax));
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    addr.v6 = true;
  } else {
    // Without brackets the last colon separates the port. So "::1:50055" yields host "::1", which
    // the IPv4 parse below rejects: a bare IPv6 address must be bracketed.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Err(std::string(kAddrSyntax));
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // The port is checked before the host. Both failures give the same message.
  const auto port = parse_port(port_text);
  if (!port) return Err(std::string(kAddrSyntax));
  addr.port = *port;

  // INET6_ADDRSTRLEN is large enough for the text of either family.
  char canonical[INET6_ADDRSTRLEN] = {};
  if (addr.v6) {
    in6_addr a6{};
    // A '%' zone suffix is refused explicitly. inet_pton takes only numeric text, so "localhost"
    // and an IPv4 address inside brackets fail.
    if (host.find('%') != std::string::npos || inet_pton(AF_INET6, host.c_str(), &a6) != 1)
      return Err(std::string(kAddrSyntax));
    // Round-tripping gives the canonical text: "0:0:0:0:0:0:0:1" is stored as "::1".
    inet_ntop(AF_INET6, &a6, canonical, sizeof canonical);
  } else {
    in_addr a4{};
    // AF_INET parsing wants four dotted decimal parts, so "1.2.3:80" fails.
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return Err(std::string(kAddrSyntax));
    inet_ntop(AF_INET, &a4, canonical, sizeof canonical);
  }
  addr.ip = canonical;
  return addr;
}

Result<std::variant<Args, HelpRequested>> parse_args_pure(std::span<const std::string> args) {
  // Arguments must be text: one that is not valid UTF-8 ends parsing before
  // anything else is looked at.
  for (const auto& a : args) {
    // Runs over every argument first, so an invalid one is reported even when -h comes before it.
    if (!valid_utf8(a)) return Err("argument " + quote_debug(a) + " is not valid UTF-8");
  }

  std::string listen_text(kDefaultListen);
  Args out;
  out.models_dir = std::filesystem::path(std::string(kDefaultModelsDir));
  out.embed_model = std::string(kDefaultEmbedModel);
  out.rerank_model = std::string(kDefaultRerankModel);

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like, so "--rerank-model --no-rerank" names the
    // model "--no-rerank". It advances i by reference, so the outer loop skips the value.
    auto value = [&](std::string_view option) -> Result<std::string> {
      if (i + 1 >= args.size())
        return Err(std::string(option) + " requires a value\n\n" + std::string(kHelpText));
      return args[++i];
    };
    // Matching is exact and case-sensitive, so "--listen=addr" is an unknown argument. A repeated
    // option keeps its last value, and --embed-model after --no-embed turns the embedder back on.
    if (a == "--listen") {
      QB_ASSIGN_OR_RETURN(listen_text, value("--listen"));
    } else if (a == "--models-dir") {
      QB_ASSIGN_OR_RETURN(auto dir, value("--models-dir"));
      out.models_dir = std::filesystem::path(std::move(dir));
    } else if (a == "--embed-model") {
      QB_ASSIGN_OR_RETURN(out.embed_model, value("--embed-model"));
    } else if (a == "--rerank-model") {
      QB_ASSIGN_OR_RETURN(out.rerank_model, value("--rerank-model"));
    } else if (a == "--no-embed") {
      out.embed_model.reset();
    } else if (a == "--no-rerank") {
      out.rerank_model.reset();
    } else if (a == "-h" || a == "--help") {
      // Help ends the walk when it is reached, and later arguments are ignored, even unknown ones.
      // An unknown argument before it has already returned an error.
      return std::variant<Args, HelpRequested>(HelpRequested{});
    } else {
      return Err("unknown argument " + quote_debug(a) + "\n\n" + std::string(kHelpText));
    }
  }

  // Checked before the listen text is parsed, so this error wins over a bad --listen value.
  if (!out.embed_model && !out.rerank_model)
    return Err("nothing to serve: --no-embed and --no-rerank together leave no model");

  // Only the last --listen value is parsed, so a bad value that a later --listen overrides never
  // errors.
  auto listen = SocketAddress::parse(listen_text);
  if (!listen.ok()) return Err("--listen " + quote_debug(listen_text) + ": " + listen.error());
  out.listen = std::move(listen).value();
  return std::variant<Args, HelpRequested>(std::move(out));
}

// Errors come back unprinted for the caller to report. On help, this writes the text plus one
// newline, flushes, and exits with status 0 instead of returning.
Result<Args> parse_args(std::span<const std::string> args) {
  QB_ASSIGN_OR_RETURN(auto parsed, parse_args_pure(args));
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::string text(kHelpText);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  return std::get<Args>(std::move(parsed));
}

}  // namespace quillbax::server
