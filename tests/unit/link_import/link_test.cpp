// Link checks, the downloader's command lines and output, the title choice and the tool's files.
#include "link_import/link.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.hpp"
#include "support/log_capture.hpp"

namespace vl::link_import {
namespace {

TEST(LinkValidation, refuses_each_kind_of_bad_link_with_its_text) {
  const std::string long_link = "https://example.com/" + std::string(2049 - 20, 'a');
  ASSERT_EQ(long_link.size(), 2049u);
  // One character is replaced by a space, so the length stays 2,049. The link now breaks two
  // rules, and the expected text shows that length is checked before spaces.
  const std::string long_with_space = long_link.substr(0, 30) + " " + long_link.substr(31);
  // The cases also fix which message wins. A space inside the host is reported as a space and not
  // as an invalid link, and an address without a scheme is an invalid link and not an unsupported
  // scheme. The no-break space U+00A0 and the wide space U+3000 count as spaces.
  struct Case {
    std::string typed;
    std::string error;
  } cases[] = {
      {"", "Please enter a link."},
      {"   \t ", "Please enter a link."},
      {long_link, "The link is too long."},
      {long_with_space, "The link is too long."},
      {"https://exa mple.com/", "The link must not contain spaces."},
      {"https://example.com/\tx", "The link must not contain spaces."},
      {"https://example.com/\u00a0x", "The link must not contain spaces."},
      {"https://example.com/\u3000x", "The link must not contain spaces."},
      {"ftp://example.com/a.mp3", "Only http and https links are supported."},
      {"example.com/watch", "This is not a valid link."},
      {"https://", "This is not a valid link."},
  };
  for (const auto& c : cases) {
    auto result = validate_link(c.typed);
    ASSERT_FALSE(result) << c.typed;
    EXPECT_EQ(result.error_text(), c.error) << c.typed;
  }
}

TEST(LinkValidation, trims_and_normalises_what_it_accepts) {
  auto trimmed = validate_link("  https://example.com/v?x=1  ");
  ASSERT_TRUE(trimmed) << trimmed.error_text();
  EXPECT_EQ(trimmed->text, "https://example.com/v?x=1");
  // Scheme and host are lowercased and a missing path becomes "/". The path and query of an
  // accepted link keep their case.
  auto capitals = validate_link("HTTP://EXAMPLE.COM");
  ASSERT_TRUE(capitals) << capitals.error_text();
  EXPECT_EQ(capitals->text, "http://example.com/");
  // 20 + 2,028 is exactly 2,048, so the limit itself is still accepted.
  const std::string at_limit = "https://example.com/" + std::string(2048 - 20, 'a');
  EXPECT_TRUE(validate_link(at_limit));
}

TEST(LinkValidation, hands_on_the_address_as_a_browser_writes_it) {
  // A port is dropped when it is empty or the scheme's default (80 for http, 443 for https), and
  // 8443 stays. Backslashes become slashes before the "?" but not after it. Non-ASCII host names
  // turn into their "xn--" form, while elsewhere such characters are percent-encoded as UTF-8.
  // `host` leaves out the port and any user name or password.
  struct Case {
    std::string typed;
    std::string text;
    std::string host;
  } cases[] = {
      {"http:example.com", "http://example.com/", "example.com"},
      {"https:\\\\Example.com\\watch\\v?a\\b", "https://example.com/watch/v?a\\b", "example.com"},
      {"https://example.com:443/x", "https://example.com/x", "example.com"},
      {"http://example.com:80", "http://example.com/", "example.com"},
      {"http://example.com:/", "http://example.com/", "example.com"},
      {"https://example.com:8443/", "https://example.com:8443/", "example.com"},
      {"http://B\u00dcCHER.de:8080/x", "http://xn--bcher-kva.de:8080/x", "xn--bcher-kva.de"},
      {"https://example.com/caf\u00e9?q=\u00e9'\"#\u00e9`", "https://example.com/caf%C3%A9?q=%C3%A9%27%22#%C3%A9%60",
       "example.com"},
      {"https://example.com/a\"b<c>`{}", "https://example.com/a%22b%3Cc%3E%60%7B%7D", "example.com"},
      {"https://user:pw@Example.COM:443/", "https://user:pw@example.com/", "example.com"},
  };
  for (const auto& c : cases) {
    auto link = validate_link(c.typed);
    ASSERT_TRUE(link) << c.typed << ": " << link.error_text();
    EXPECT_EQ(link->text, c.text) << c.typed;
    EXPECT_EQ(link->host, c.host) << c.typed;
  }
  // U+200D is an invisible joiner. A host containing it is refused, not quietly turned into
  // "ab.com", which would be a different site.
  auto joiner = validate_link("https://a\u200db.com/");
  ASSERT_FALSE(joiner);
  EXPECT_EQ(joiner.error_text(), "This is not a valid link.");
}

TEST(DownloaderCommandLine, download_has_the_listed_arguments_with_the_link_last) {
  auto link = validate_link("https://example.com/a");
  ASSERT_TRUE(link);
  const auto without = build_download_args(*link, "/tmp/dl", std::nullopt);
  // The positions are fixed on purpose of order: an option's value must directly follow it, as the
  // template follows "-o". "--" ends the options, so the link after it is read as an address
  // whatever it starts with.
  ASSERT_EQ(without.size(), 26u);
  EXPECT_EQ(without[0], "--ignore-config");
  // The VTLOG_ words in these templates are the ones parse_downloader_line looks for, so a change
  // to one side needs the same change on the other.
  EXPECT_EQ(without[17], "download:VTLOG_PROGRESS %(progress._percent_str)s");
  EXPECT_EQ(without[19], "before_dl:VTLOG_TITLE %(title)s");
  EXPECT_EQ(without[21], "after_move:VTLOG_FILE %(filepath)s");
  EXPECT_EQ(without[22], "-o");
  EXPECT_EQ(without[23], "/tmp/dl/audio.%(ext)s");
  EXPECT_EQ(without[24], "--");
  EXPECT_EQ(without[25], "https://example.com/a");
  const auto with = build_download_args(*link, "/tmp/dl", std::filesystem::path("/usr/bin/ffmpeg"));
  // The ffmpeg option adds two arguments, 26 + 2 = 28. They go in before "--", since after it they
  // would be taken for links.
  ASSERT_EQ(with.size(), 28u);
  EXPECT_EQ(with[24], "--ffmpeg-location");
  EXPECT_EQ(with[25], "/usr/bin/ffmpeg");
  EXPECT_EQ(with[26], "--");
  EXPECT_EQ(with[27], "https://example.com/a");
  const auto lookup = build_title_lookup_args(*link);
  ASSERT_EQ(lookup.size(), 10u);
  EXPECT_EQ(lookup[7], "VTLOG_TITLE %(title)s");
  EXPECT_EQ(lookup[8], "--");
  EXPECT_EQ(lookup[9], "https://example.com/a");
}

TEST(DownloaderOutput, reads_the_three_markers_and_nothing_else) {
  // Gives no value both for an unreadable percentage and for a line that is not progress at all,
  // so the checks below cannot tell the two apart.
  auto progress = [](std::string_view line) -> std::optional<float> {
    const auto parsed = parse_downloader_line(line);
    if (const auto* p = std::get_if<Progress>(&parsed)) return p->percent;
    return std::nullopt;
  };
  EXPECT_EQ(progress("VTLOG_PROGRESS  42.5%"), 42.5f);
  EXPECT_EQ(progress("VTLOG_PROGRESS 100.0%%"), 100.0f);
  // Values are clamped to 0 to 100, so 130 gives 100 and -3 gives 0. A single leading "+" is
  // accepted, but "+-5" is not a number and gives no progress.
  EXPECT_EQ(progress("VTLOG_PROGRESS 130%"), 100.0f);
  EXPECT_EQ(progress("VTLOG_PROGRESS N/A"), std::nullopt);
  EXPECT_EQ(progress("VTLOG_PROGRESS +5%"), 5.0f);
  EXPECT_EQ(progress("VTLOG_PROGRESS +-5%"), std::nullopt);
  EXPECT_EQ(progress("VTLOG_PROGRESS -3%"), 0.0f);

  // "NA" is what yt-dlp prints for a field it has no value for, so it must not become a title. The
  // marker itself is matched with its case.
  auto title = [](std::string_view line) -> std::optional<std::string> {
    const auto parsed = parse_downloader_line(line);
    if (const auto* t = std::get_if<Title>(&parsed)) return t->text;
    return std::nullopt;
  };
  EXPECT_EQ(title("VTLOG_TITLE NA"), std::nullopt);
  EXPECT_EQ(title("VTLOG_TITLE "), std::nullopt);
  EXPECT_EQ(title("VTLOG_TITLE   two words  "), "two words");
  EXPECT_EQ(title("vtlog_title lower"), std::nullopt);

  // The carriage return has to be removed, as it would otherwise become part of the file name.
  const auto file = parse_downloader_line("VTLOG_FILE /tmp/x/audio.m4a\r");
  ASSERT_TRUE(std::holds_alternative<File>(file));
  EXPECT_EQ(std::get<File>(file).path, "/tmp/x/audio.m4a");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_downloader_line("[download]  12.0% of 3.00MiB")));
}

TEST(ImportTitle, prefers_the_typed_title_then_the_reported_one_then_the_host) {
  auto link = validate_link("https://Media.Example.org/v");
  ASSERT_TRUE(link);
  EXPECT_EQ(choose_import_title(std::string("  Mine "), std::string("Theirs"), *link), "Mine");
  // A typed title of blanks counts as none. The reported title comes next, and without that the
  // host in its lowercase form.
  EXPECT_EQ(choose_import_title(std::string("   "), std::string(" Theirs "), *link), "Theirs");
  EXPECT_EQ(choose_import_title(std::string("   "), std::nullopt, *link), "media.example.org");
  std::string long_title;
  for (int i = 0; i < 250; ++i) long_title += "\u00e9";
  const std::string cut = choose_import_title(long_title, std::nullopt, *link);
  EXPECT_EQ(cut.size(), 400u);  // 200 two-byte characters
}

TEST(ChecksumList, finds_a_well_formed_entry_for_the_exact_name) {
  const std::string upper(64, 'A');
  // Four rows, of which the third is the answer. The first has 63 digits instead of 64, the second
  // belongs to yt-dlp.sig, and the fourth is well formed but comes too late. The chosen checksum
  // is returned in lowercase, and both line endings are accepted.
  const std::string list = std::string(63, 'b') + "  yt-dlp\n" + std::string(64, 'c') + "  yt-dlp.sig\r\n" + upper +
                           " *yt-dlp\r\n" + std::string(64, 'd') + " yt-dlp\n";
  EXPECT_EQ(find_checksum_in_list(list, "yt-dlp"), std::string(64, 'a'));
  EXPECT_EQ(find_checksum_in_list(list, "yt-dlp.exe"), std::nullopt);
  // The length is right, but "g" is not a hex digit.
  EXPECT_EQ(find_checksum_in_list(std::string(64, 'g') + " yt-dlp\n", "yt-dlp"), std::nullopt);
}

TEST(ToolStateFile, round_trips_and_reads_a_damaged_file_as_the_default) {
  test::TempDir dir;
  EXPECT_EQ(read_tool_state(dir.path()), ToolState{});
  write_tool_state(dir.path(), ToolState{"abc", 42});
  std::ifstream in(dir / "state.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"sha256":"abc","checked_at":42})");
  EXPECT_EQ(read_tool_state(dir.path()), (ToolState{"abc", 42}));
  // With `checked_at` missing the whole state falls back to the default. Keeping "abc" alone would
  // give a half-filled state.
  std::ofstream(dir / "state.json") << R"({"sha256":"abc"})";
  EXPECT_EQ(read_tool_state(dir.path()), ToolState{});
  // A time before 1970 gives 0 and not a negative number of seconds.
  EXPECT_EQ(unix_time_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);

  // A write that cannot happen leaves the file as it was and says so in the log.
  test::LogCapture logs;
  // The parent folder does not exist. The write reports this in the log alone, and it must not
  // create the folder to get its way.
  write_tool_state(dir / "missing", ToolState{"def", 7});
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("app_lib::audio::url_import|Failed to update the downloader's state file: Failed to write "))
      << lines[0];
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace vl::link_import
