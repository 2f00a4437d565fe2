/*
 * Checks hashing, keyed hashing, random ids and bytes, and text encodings. Fixed published vectors
 * pin the exact output where there is one right answer; random output is checked for shape and for
 * not repeating. The encoders and decoders are run against each other, and the decoders are also
 * given malformed text they must refuse.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <string>

#include "support/test_env.hpp"

namespace {

using namespace vl::crypto;

TEST(Crypto, sha256_matches_known_vectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // At 56 bytes the message leaves no room in its 64-byte block for the padding and length, so a
  // second block is needed.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The raw digest holds the same bytes in the order of the hex text, from ba to ad.
  const Sha256Digest raw = sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

TEST(Crypto, file_hash_equals_memory_hash_across_read_blocks) {
  vl::test::TempDir dir;
  std::string content;
  // An odd length cannot be a multiple of an even block size, so the last read is a partial one.
  for (int i = 0; i < 200'003; ++i) content += char('a' + i % 26);
  {
    // The inner scope closes the stream, which flushes it; hashing earlier could see a shorter
    // file.
    std::ofstream out(dir / "data.bin", std::ios::binary);
    out << content;
  }
  auto hex = sha256_file_hex(dir / "data.bin");
  ASSERT_TRUE(hex.ok()) << hex.error_text();
  EXPECT_EQ(*hex, sha256_hex(content));

  auto missing = sha256_file(dir / "absent.bin");
  ASSERT_FALSE(missing.ok());
  // The message has to name the file that could not be read.
  EXPECT_NE(missing.error_text().find("absent.bin"), std::string::npos);
}

// The first two keys are shorter than the 64-byte block and are padded; the 131-byte key takes the
// other path.
TEST(Crypto, hmac_sha256_matches_rfc4231) {
  const std::string long_key(131, '\xaa');  // longer than the block: hashed first
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.hex) << c.data;
}

TEST(Crypto, uuid_v4_has_version_variant_and_is_unique) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Dashes at these positions give the groups 8-4-4-4-12; everything else must be a lowercase
      // hex digit.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(id[k])) << id;
      }
    }
    // Position 14 holds the version. Position 19 holds the variant, whose top two bits are 10,
    // which leaves only 8, 9, a and b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Crypto, random_bytes_have_requested_length_and_differ) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  // Two equal draws of 32 bytes have a chance of 1 in 2^256, so this does not fail by accident.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(Crypto, base64_matches_rfc4648_vectors) {
  // Lengths from 0 to 6 cover each padding form, and the last pair produces both characters in
  // which the two alphabets differ.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_decode("-_8").value_or("?"), "\xfb\xff");
  // The URL form is written without padding, but complete padding is accepted when reading.
  EXPECT_EQ(base64url_decode("Zg==").value_or("?"), "f");
}

TEST(Crypto, base64_round_trips_every_byte_value) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // Dropping 0, 1 or 2 bytes leaves 256, 255 or 254, which covers all three remainders modulo 3.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = all.substr(cut);
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value_or("?"), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value_or("?"), bytes);
  }
}

TEST(Crypto, base64_decode_rejects_malformed_input) {
  // Covers missing or wrong padding, foreign characters, the other alphabet and a lone leftover
  // character. "Zh==" has the right shape, but the bits beyond its one byte are not zero; "Zg=="
  // is the only accepted spelling of "f".
  const char* standard_bad[] = {"Zg",    "Zg=",  "Z===", "Zh==", "Zm9v!",
                                "Zm 9v", "-_8=", "=",    "Zm9vY"};
  for (const char* text : standard_bad) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error_text(), "Invalid base64 input");
  }
  // Partial padding is refused here, although none and complete padding both pass.
  const char* url_bad[] = {"+/8", "Zh", "Zg=", "Z", "Zm9v\n"};
  for (const char* text : url_bad) EXPECT_FALSE(base64url_decode(text).ok()) << text;
}

TEST(Crypto, hex_and_constant_time_compare) {
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("sha256=ab", "sha256=ab"));
  EXPECT_FALSE(constant_time_equal("sha256=ab", "sha256=ac"));
  // Different lengths compare unequal even when one text is the start of the other.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
