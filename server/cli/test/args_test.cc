/*
 * Tests the command-line parser through parse_args_pure, which reports help as a value instead of
 * printing and exiting, so every case runs in-process. Table-driven tests pair accepted command
 * lines with the Args they must produce. Rejected ones are paired with their exact error text,
 * including the help text appended to usage errors. The help text is pinned in size and checked
 * against the parsed defaults, and quote_debug, which quotes arguments in error messages, is
 * checked on its own.
 */
#include "quillbax/server/args.h"

#include <gtest/gtest.h>

#include <vector>

#include "quillbax/quote.h"

namespace quillbax::server {
namespace {

using Parsed = std::variant<Args, HelpRequested>;

// The vector converts to the span that parse_args_pure takes and stays alive for the whole call.
Result<Parsed> parse(std::vector<std::string> args) { return parse_args_pure(args); }

// Non-fatal checks print the error text when parsing fails, then the Args alternative is taken
// from the result.
Args parse_ok(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  EXPECT_TRUE(r.ok() && std::holds_alternative<Args>(r.value()));
  return std::get<Args>(std::move(r).value());
}

const std::string kHelp(kHelpText);

TEST(HelpText, IsExactlyTheDocumentedBytes) {
  // Any edit to the help wording changes this size, so the constant must be updated together with
  // the text.
  EXPECT_EQ(kHelpText.size(), 936u);
  EXPECT_EQ(kHelpText.substr(0, 18), "quillbax-infer \xE2\x80\x94");
  EXPECT_EQ(kHelpText.back(), '\n');
  // The defaults shown are the defaults parsed.
  const Args d = parse_ok({});
  // Each parsed default, written as the help shows it, must appear in the help. The listen address
  // goes through to_string, so its canonical form must equal the shown text.
  for (const std::string& shown : {std::string("[default: ") + d.listen.to_string() + "]",
                                   std::string("[default: ") + d.models_dir.string() + "]",
                                   std::string("[default: ") + *d.embed_model + "]",
                                   std::string("[default: ") + *d.rerank_model + "]"}) {
    EXPECT_NE(kHelpText.find(shown), std::string_view::npos) << shown;
  }
}

TEST(ParseArgs, Defaults) {
  const Args a = parse_ok({});
  EXPECT_EQ(a.listen.to_string(), "0.0.0.0:50055");
  EXPECT_EQ(a.models_dir, "./models");
  EXPECT_EQ(a.embed_model, "thenlper/gte-small");
  EXPECT_EQ(a.rerank_model, "cross-encoder/ms-marco-MiniLM-L-6-v2");
}

TEST(ParseArgs, AcceptedCommandLines) {
  struct Row {
    std::vector<std::string> args;
    std::string listen;
    std::string models_dir;
    std::optional<std::string> embed, rerank;
  };
  const std::optional<std::string> E = "thenlper/gte-small", R = "cross-encoder/ms-marco-MiniLM-L-6-v2";
  // The expected listen is in to_string form: IPv6 rows show canonical bracketed text, and the
  // last row checks that a long form is shortened. Other rows fix last-wins order, that --no-embed
  // clears only what came before it, that a value is taken even when it looks like an option, and
  // that empty values are accepted.
  const Row rows[] = {
      {{"--listen", "[::1]:50055"}, "[::1]:50055", "./models", E, R},
      {{"--listen", "[::]:7"}, "[::]:7", "./models", E, R},
      {{"--listen", "bad", "--listen", "127.0.0.1:50055"}, "127.0.0.1:50055", "./models", E, R},
      {{"--no-embed", "--embed-model", "X"}, "0.0.0.0:50055", "./models", "X", R},
      {{"--embed-model", "X", "--no-embed"}, "0.0.0.0:50055", "./models", std::nullopt, R},
      {{"--no-rerank"}, "0.0.0.0:50055", "./models", E, std::nullopt},
      {{"--rerank-model", "--no-rerank"}, "0.0.0.0:50055", "./models", E, "--no-rerank"},
      {{"--models-dir", ""}, "0.0.0.0:50055", "", E, R},
      {{"--embed-model", ""}, "0.0.0.0:50055", "./models", "", R},
      {{"--models-dir", "/a", "--models-dir", "/b"}, "0.0.0.0:50055", "/b", E, R},
      {{"--listen", "[0:0:0:0:0:0:0:1]:80"}, "[::1]:80", "./models", E, R},
  };
  for (const auto& row : rows) {
    const Args a = parse_ok(row.args);
    EXPECT_EQ(a.listen.to_string(), row.listen);
    EXPECT_EQ(a.models_dir.string(), row.models_dir);
    EXPECT_EQ(a.embed_model, row.embed);
    EXPECT_EQ(a.rerank_model, row.rerank);
  }
}

// Help is returned once reached, even before an unknown argument or after flags that would
// otherwise leave nothing to serve.
TEST(ParseArgs, HelpActsWhenReached) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--help", "--bogus"},
                                                                {"--no-embed", "--no-rerank", "--help"}}) {
    auto r = parse(args);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(r.value()));
  }
}

TEST(ParseArgs, ErrorTexts) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string nothing = "nothing to serve: --no-embed and --no-rerank together leave no model";
  // The rows fix which check wins: an unknown argument beats a later --help, and nothing-to-serve
  // beats a bad --listen. A missing value errors only when the option is last. Usage errors carry
  // the help text; address and nothing-to-serve errors do not.
  const Row rows[] = {
      {{"--listen"}, "--listen requires a value\n\n" + kHelp},
      {{"--models-dir"}, "--models-dir requires a value\n\n" + kHelp},
      {{"--embed-model"}, "--embed-model requires a value\n\n" + kHelp},
      {{"--rerank-model"}, "--rerank-model requires a value\n\n" + kHelp},
      {{"--listen=0.0.0.0:50055"}, "unknown argument \"--listen=0.0.0.0:50055\"\n\n" + kHelp},
      {{"--bogus", "--help"}, "unknown argument \"--bogus\"\n\n" + kHelp},
      {{"-H"}, "unknown argument \"-H\"\n\n" + kHelp},
      {{"-help"}, "unknown argument \"-help\"\n\n" + kHelp},
      {{"--HELP"}, "unknown argument \"--HELP\"\n\n" + kHelp},
      {{"help"}, "unknown argument \"help\"\n\n" + kHelp},
      {{""}, "unknown argument \"\"\n\n" + kHelp},
      {{"a\"b\\c\td\n\r\x01"}, "unknown argument \"a\\\"b\\\\c\\td\\n\\r\\u{1}\"\n\n" + kHelp},
      {{"--no-embed", "--no-rerank"}, nothing},
      {{"--listen", "bad", "--no-embed", "--no-rerank"}, nothing},
      {{"--listen", "localhost:50055"}, "--listen \"localhost:50055\": invalid socket address syntax"},
      {{"--listen", "0.0.0.0"}, "--listen \"0.0.0.0\": invalid socket address syntax"},
      {{"--listen", "--help"}, "--listen \"--help\": invalid socket address syntax"},
      {{"--listen", "::1:50055"}, "--listen \"::1:50055\": invalid socket address syntax"},
      {{"--listen", "1.2.3.4:65536"}, "--listen \"1.2.3.4:65536\": invalid socket address syntax"},
      {{"--listen", "1.2.3.4:"}, "--listen \"1.2.3.4:\": invalid socket address syntax"},
      {{"--listen", "1.2.3:80"}, "--listen \"1.2.3:80\": invalid socket address syntax"},
      {{"--listen", "[1.2.3.4]:80"}, "--listen \"[1.2.3.4]:80\": invalid socket address syntax"},
      {{"--listen", "[::1]"}, "--listen \"[::1]\": invalid socket address syntax"},
      {{"--listen", "1.2.3.4:+80"}, "--listen \"1.2.3.4:+80\": invalid socket address syntax"},
      {{"x\xff"}, "argument \"x\xEF\xBF\xBD\" is not valid UTF-8"},
  };
  for (const auto& row : rows) {
    auto r = parse(row.args);
    // Stops at the first row that unexpectedly parses, naming its first argument.
    ASSERT_FALSE(r.ok()) << row.args[0];
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST(QuoteDebug, EscapesLikeTheMessagesShowNames) {
  EXPECT_EQ(quote_debug(""), "\"\"");
  EXPECT_EQ(quote_debug("thenlper/gte-small "), "\"thenlper/gte-small \"");
  EXPECT_EQ(quote_debug(std::string("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(quote_debug("caf\xC3\xA9 \xE4\xB8\xAD"), "\"caf\xC3\xA9 \xE4\xB8\xAD\"");
  EXPECT_EQ(quote_debug("\x7f\xC2\x85\xE2\x80\x8B"), "\"\\u{7f}\\u{85}\\u{200b}\"");
}

}  // namespace
}  // namespace quillbax::server
