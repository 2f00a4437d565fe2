// The runner protocol's request lines and reply decoding, and the runner lookup and idle time-out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "summary/summary_engine/sidecar_location.hpp"
#include "summary/summary_engine/sidecar_protocol.hpp"
#include "support/test_env.hpp"

namespace vl::summary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The runner reads one request per line, so a raw line break in the text would cut a request in
// two. The comparison is literal, which also fixes the order of the keys.
TEST(SidecarProtocol, request_is_one_line_with_every_key_in_order_and_escaped_text) {
  GenerateRequest r;
  r.prompt = "line one\nsays \"hi\"\tand\\more\r\x01 ünï";
  r.max_tokens = 4096;
  r.context_size = 32768;
  r.model_path = "/models/a b.gguf";
  r.temperature = 1.0f;
  r.top_k = 64;
  // Must print as 0.95. Widened to a double first, it would come out as 0.949999988.
  r.top_p = 0.95f;
  r.stop_tokens = std::vector<std::string>{"<turn|>", "<eos>"};
  EXPECT_EQ(serialize(r),
            R"({"type":"generate","prompt":"line one\nsays \"hi\"\tand\\more\r\u0001 ünï","max_tokens":4096,)"
            R"("context_size":32768,"model_path":"/models/a b.gguf","temperature":1.0,"top_k":64,"top_p":0.95,)"
            R"("stop_tokens":["<turn|>","<eos>"]})");
  EXPECT_EQ(serialize(r).find('\n'), std::string::npos);

  // Unset options are written as null and not left out, so the line has the same keys each time.
  GenerateRequest empty;
  empty.prompt = "p";
  EXPECT_EQ(serialize(empty), R"({"type":"generate","prompt":"p","max_tokens":null,"context_size":null,)"
                              R"("model_path":null,"temperature":null,"top_k":null,"top_p":null,"stop_tokens":null})");
  // JSON has no form for NaN or infinity, so both are sent as null, just like an unset option. A
  // negative integer is passed on as it is.
  empty.temperature = std::numeric_limits<float>::quiet_NaN();
  empty.top_p = std::numeric_limits<float>::infinity();
  empty.max_tokens = -5;
  EXPECT_NE(serialize(empty).find(R"("max_tokens":-5,)"), std::string::npos);
  EXPECT_NE(serialize(empty).find(R"("temperature":null,"top_k":null,"top_p":null)"), std::string::npos);
  // The lengths are fixed, so a line break added to either constant would be noticed here.
  EXPECT_EQ(kPingLine.size(), 15u);
  EXPECT_EQ(kShutdownLine.size(), 19u);
}

// The tag may follow the other keys, unknown keys are skipped, and trailing blanks or line ends
// are accepted. An error of null means the same as no error.
TEST(SidecarProtocol, replies_decode_by_their_tag_wherever_it_stands) {
  struct Case {
    const char* line;
    Response::Kind kind;
    const char* text;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"type":"response","text":"abc"})", Response::Kind::response, "abc", std::nullopt},
      {R"({"type":"response","text":"abc","error":null})", Response::Kind::response, "abc", std::nullopt},
      {R"({"text":"abc","type":"response","tokens":3,"timings":{"x":[1]}})", Response::Kind::response, "abc",
       std::nullopt},
      {R"({"type":"response","text":"","error":"decode failed"})", Response::Kind::response, "", "decode failed"},
      {"{\"type\":\"error\",\"message\":\"no model\"}  \r\n", Response::Kind::error, "no model", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_response(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error_text();
    EXPECT_EQ(r->kind, c.kind) << c.line;
    // The text column holds the message for error replies and the generated text for the others.
    EXPECT_EQ(c.kind == Response::Kind::error ? r->message : r->text, c.text) << c.line;
    EXPECT_EQ(r->error, c.error) << c.line;
  }
}

TEST(SidecarProtocol, malformed_replies_fail_to_decode) {
  // Known keys are held to stricter rules than unknown ones: a repeat, a wrong type or a missing
  // required field fails the whole line. So do an unknown tag and anything left over after the
  // object.
  for (const char* line : {R"({"type":"response","text":"a","text":"b"})", R"({"type":"response"})",
                           R"({"type":"pong"})", R"({"type":"response","text":"a"} extra)", R"({"text":"a"})",
                           R"({"type":"response","type":"response","text":"a"})", R"({"type":"error"})",
                           R"({"type":"response","text":5})", R"({"type":"response","text":"a","error":1})",
                           R"({"type":7,"text":"a"})", R"(["response"])", "", "not json"}) {
    auto r = decode_response(line);
    EXPECT_FALSE(r.ok()) << line;
    if (!r.ok()) {
      EXPECT_FALSE(r.error_text().empty()) << line;
    }
  }
  // The brackets balance, so this is deeply nested but well-formed JSON; it must come back as a
  // failed result.
  std::string deep(200, '[');
  EXPECT_FALSE(decode_response(deep + std::string(200, ']')).ok());
}

// The largest unit that gives at least 1 is used, with a fraction where needed: 1500 ms reads as
// 1.5s, but 250 ms stays in milliseconds. Seconds are not turned into minutes.
TEST(SidecarProtocol, durations_read_in_their_short_form) {
  EXPECT_EQ(human_duration(900s), "900s");
  EXPECT_EQ(human_duration(1500ms), "1.5s");
  EXPECT_EQ(human_duration(5s), "5s");
  EXPECT_EQ(human_duration(250ms), "250ms");
  EXPECT_EQ(human_duration(20us), "20µs");
  EXPECT_EQ(human_duration(7ns), "7ns");
}

// An unset variable and unreadable text both mean 300 seconds, while 0 is a value of its own. One
// leading plus sign is accepted.
TEST(SidecarLocation, idle_timeout_accepts_plain_digits_only) {
  EXPECT_EQ(parse_idle_timeout(nullptr), 300u);
  EXPECT_EQ(parse_idle_timeout("+60"), 60u);
  EXPECT_EQ(parse_idle_timeout("0"), 0u);
  // This is the largest 64-bit value. The number one above it is in the bad list, so overflow must
  // fall back to 300 and not wrap around.
  EXPECT_EQ(parse_idle_timeout("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-5", " 60", "60 ", "60s", "123456789012345678901", "18446744073709551616", "++1"})
    EXPECT_EQ(parse_idle_timeout(bad), 300u) << '"' << bad << '"';
}

// Gives each lookup test an empty temporary tree. dir_ must be declared first, because the two
// paths after it are built from it.
class Lookup : public ::testing::Test {
 protected:
  // Creates the parent folders as needed and sets no execute permission, so the lookup has to
  // accept these files without it.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
  }
  test::TempDir dir_;
  fs::path exe_ = dir_ / "bin";
  fs::path res_ = dir_ / "res";
};

// A path that is set but unusable does not end the search; it goes on beside the executable, and
// an empty path is treated the same way.
TEST_F(Lookup, explicit_path_wins_and_a_missing_or_empty_one_is_passed_over) {
  touch(exe_ / "llama-helper");
  touch(dir_ / "mine");
  HelperLookup l;
  l.exe_dir = exe_;
  l.explicit_path = (dir_ / "mine").string();
  EXPECT_EQ(*find_helper_binary(l), dir_ / "mine");
  l.explicit_path = (dir_ / "missing").string();
  EXPECT_EQ(*find_helper_binary(l), exe_ / "llama-helper");
  l.explicit_path = "";
  EXPECT_EQ(*find_helper_binary(l), exe_ / "llama-helper");
}

TEST_F(Lookup, exact_name_then_the_first_candidate_in_name_order) {
  touch(exe_ / "llama-helper.d");
  touch(exe_ / "llama-helper-zz");
  touch(exe_ / "llama-helper-custom");
  touch(exe_ / "llama-help");
  HelperLookup l;
  l.exe_dir = exe_;
  l.target = "x86_64-unknown-linux-gnu";
  // No file carries the target's name yet, so the search falls back to names starting with
  // "llama-helper-". "custom" wins over "zz" by name, although it was created later.
  EXPECT_EQ(*find_helper_binary(l), exe_ / "llama-helper-custom");
  // The exact target name must now win, even though "custom" still sorts before it.
  touch(exe_ / "llama-helper-x86_64-unknown-linux-gnu");
  EXPECT_EQ(*find_helper_binary(l), exe_ / "llama-helper-x86_64-unknown-linux-gnu");
  // Without a target in the lookup, the one this program was built for is used.
  l.target = std::nullopt;
  EXPECT_EQ(*find_helper_binary(l), exe_ / ("llama-helper-" + build_target()));
}

// Locations are filled from the lowest priority to the highest, and the earlier files stay in
// place. Each new find therefore shows that its folder is searched before the ones already filled.
TEST_F(Lookup, resource_folders_then_the_development_build_and_a_plain_failure) {
  // A lone file with this suffix must not be taken for the program, so the first search fails.
  touch(exe_ / "llama-helper.d");
  HelperLookup l;
  l.exe_dir = exe_;
  auto missing = find_helper_binary(l);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_text(),
            "llama-helper binary not found. Build with 'cmake --build build --target llama-helper' or set "
            "VANTIRO_LOG_LLAMA_HELPER env var.");
  touch(dir_ / "build" / "bin" / "llama-helper");
  l.dev_build_dir = dir_ / "build";
  EXPECT_EQ(*find_helper_binary(l), dir_ / "build" / "bin" / "llama-helper");
  touch(dir_ / "share" / "llama-helper");
  l.program_resource_dir = dir_ / "share";
  EXPECT_EQ(*find_helper_binary(l), dir_ / "share" / "llama-helper");
  touch(res_ / "llama-helper");
  l.resource_dir = res_;
  EXPECT_EQ(*find_helper_binary(l), res_ / "llama-helper");
}

TEST(SidecarLocation, release_builds_never_look_in_the_build_folder) {
  // The variable is set in both build types, so the difference checked below comes from the build
  // type alone.
  test::ScopedEnv dev("VL_BINARY_DIR", "/somewhere");
  const HelperLookup l = helper_lookup_from_environment();
#ifdef NDEBUG
  EXPECT_FALSE(l.dev_build_dir.has_value());
#else
  EXPECT_EQ(l.dev_build_dir, fs::path("/somewhere"));
#endif
}

}  // namespace
}  // namespace vl::summary
