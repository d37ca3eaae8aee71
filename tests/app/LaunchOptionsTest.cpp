/*
 * Tests LaunchOptions' command-line parsing with a table of argument lists and expected option
 * sets. It also keeps three things in step: each option launchHelp() lists must change the parsed
 * result, the help's option names must equal the option rows of docs/running.md, and the defaults
 * must equal the relay's numbers. Expectations are compared with LaunchOptions' own equality, so
 * each one is the defaults with only the named fields changed.
 */
#include "app/LaunchOptions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include "support/TestPaths.h"

namespace tolly {
namespace {

// Prepends a program name, as a real argument vector has, and gives /home/ann as home so the tilde
// cases have a known expansion.
LaunchOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tollymac");
  return LaunchOptions(args, "/home/ann");
}

// Starts from the defaults and applies `change`, so each expectation names only the fields it
// differs in.
LaunchOptions with(auto change) {
  LaunchOptions o;
  change(o);
  return o;
}

TEST(LaunchOptionsTest, ParsesTheCommandLine) {
  // Unknown words, other casing and the --port=9 form are ignored. A port takes a leading plus, 0
  // and -0 but refuses -1, 65536, an empty value and a leading space. Relay ports of 0 are
  // ignored. An option missing its value ends the scan but keeps what came before, and the word
  // after a value-taking option is its value even when it looks like an option. Tilde expands
  // alone or before a slash, not as ~bob.
  const struct {
    const char* name;
    std::vector<std::string> args;
    LaunchOptions want;
  } cases[] = {
      {"no arguments", {}, LaunchOptions()},
      {"unknown only", {"--verbose", "x", "--HEADLESS", "--port=9"}, LaunchOptions()},
      {"headless", {"--headless"}, with([](auto& o) { o.headless = true; })},
      {"port zero passes", {"--headless", "--port", "0"},
       with([](auto& o) { o.headless = true; o.port = 0; })},
      {"port with plus", {"--port", "+9000"}, with([](auto& o) { o.port = 9000; })},
      {"port minus zero", {"--port", "-0"}, with([](auto& o) { o.port = 0; })},
      {"port minus one refused", {"--port", "-1"}, LaunchOptions()},
      {"port not a number", {"--port", "abc"}, LaunchOptions()},
      {"port empty", {"--port", ""}, LaunchOptions()},
      {"port out of range", {"--port", "65536"}, LaunchOptions()},
      {"port 65535", {"--port", "65535"}, with([](auto& o) { o.port = 65535; })},
      {"port with space", {"--port", " 80"}, LaunchOptions()},
      {"port last: scanning ends", {"--port"}, LaunchOptions()},
      {"value is never an option", {"--port", "--headless"}, LaunchOptions()},
      {"missing value stops the scan", {"--no-bonjour", "--data-dir"},
       with([](auto& o) { o.bonjour = false; })},
      {"no bonjour", {"--no-bonjour"}, with([](auto& o) { o.bonjour = false; })},
      {"no relay", {"--no-relay"}, with([](auto& o) { o.relay.enabled = false; })},
      {"relay port", {"--relay-port", "9100"}, with([](auto& o) { o.relay.rtspPort = 9100; })},
      {"relay port zero ignored", {"--relay-port", "0"}, LaunchOptions()},
      {"relay port abc ignored", {"--relay-port", "abc"}, LaunchOptions()},
      {"relay api port", {"--relay-api-port", "9101"}, with([](auto& o) { o.relay.apiPort = 9101; })},
      {"relay api port zero ignored", {"--relay-api-port", "0"}, LaunchOptions()},
      {"relay program with tilde", {"--mediamtx", "~/bin/relay"},
       with([](auto& o) { o.relay.binary = "/home/ann/bin/relay"; })},
      {"data dir with tilde", {"--data-dir", "~/x"}, with([](auto& o) { o.dataDir = "/home/ann/x"; })},
      {"data dir tilde alone", {"--data-dir", "~"}, with([](auto& o) { o.dataDir = "/home/ann"; })},
      {"data dir other user's tilde kept", {"--data-dir", "~bob/x"},
       with([](auto& o) { o.dataDir = "~bob/x"; })},
      {"model", {"--model", "~/yamnet.tflite"},
       with([](auto& o) { o.model = "/home/ann/yamnet.tflite"; })},
      {"bind", {"--bind", "127.0.0.1"}, with([](auto& o) { o.bindAddress = "127.0.0.1"; })},
      {"later value wins", {"--port", "1", "--port", "2"}, with([](auto& o) { o.port = 2; })},
      {"version", {"--version"}, with([](auto& o) { o.version = true; })},
      {"help among others", {"--headless", "--help"},
       with([](auto& o) { o.headless = true; o.help = true; })},
      {"help as a value is a value", {"--data-dir", "--help"},
       with([](auto& o) { o.dataDir = "--help"; })},
      {"short help is unknown", {"-h"}, LaunchOptions()},
  };
  // All cases share one expectation, so the trace names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.args), c.want);
  }
}

// The options --help lists: "--name" and its value's placeholder, if any.
std::vector<std::pair<std::string, std::string>> helpOptions() {
  // Keeps lines whose first word starts with "--". The second word counts as a placeholder only if
  // it is N, PATH or ADDRESS; any other word belongs to the description, and the option takes no
  // value. A line starting "--port N" gives ("--port", "N").
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream help(launchHelp());
  for (std::string line; std::getline(help, line);) {
    std::istringstream words(line);
    std::string name, value;
    words >> name;
    if (!name.starts_with("--")) continue;
    words >> value;
    out.emplace_back(name, value == "N" || value == "PATH" || value == "ADDRESS" ? value : "");
  }
  return out;
}

// Gives each listed option a sample value of its placeholder's kind and requires a result that
// differs from the defaults; 1234 is nonzero and inside the port range the cases above accept.
TEST(LaunchOptionsTest, EveryOptionTheHelpListsIsUnderstood) {
  const auto options = helpOptions();
  // A lower bound keeps a help parse that finds nothing from passing with no options checked.
  ASSERT_GE(options.size(), 12u);
  for (const auto& [name, placeholder] : options) {
    SCOPED_TRACE(name);
    std::vector<std::string> args{name};
    if (placeholder == "N") args.push_back("1234");
    if (placeholder == "PATH") args.push_back("/x");
    if (placeholder == "ADDRESS") args.push_back("127.0.0.1");
    EXPECT_NE(parse(args), LaunchOptions());
  }
}

TEST(LaunchOptionsTest, HelpAndTheDocsListTheSameOptions) {
  // The option table of docs/running.md: rows starting with "| `--".
  std::set<std::string> readme;
  std::ifstream in(tolly::test::sourcePath("docs/running.md"));
  ASSERT_TRUE(in) << "no docs/running.md";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `--")) continue;
    // The name runs from index 3, after the bar, space and backtick, to the next space or
    // backtick: "| `--port N` |" gives "--port".
    const auto end = line.find_first_of(" `", 3);
    readme.insert(line.substr(3, end - 3));
  }
  std::set<std::string> help;
  for (const auto& option : helpOptions()) help.insert(option.first);
  // Set equality fails on an option found on only one side.
  EXPECT_EQ(help, readme);
}

TEST(LaunchOptionsTest, DefaultsMatchTheRelayDefaults) {
  const LaunchOptions o;
  EXPECT_EQ(o.port, 8095);
  EXPECT_TRUE(o.relay.enabled);
  EXPECT_EQ(o.relay.rtspPort, 8096);
  EXPECT_EQ(o.relay.apiPort, 8097);
  EXPECT_FALSE(o.relay.binary);
  EXPECT_EQ(o.relay.minBackoff, 1);
  EXPECT_EQ(o.relay.maxBackoff, 60);
  EXPECT_EQ(o.relay.healthyResetAfter, 60);
  EXPECT_EQ(o.relay.probeInterval, 3);
  EXPECT_EQ(o.relay.probeFailuresBeforeDown, 3);
  EXPECT_EQ(o.relay.stableBeforeReuse, 5);
}

}  // namespace
}  // namespace tolly
