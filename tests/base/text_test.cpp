/*
 * Tests the text helpers: UTF-8 and UTF-16 conversion with replacement characters, conversion to
 * an ANSI code page chosen by an environment variable, upper-case hex and MD5 over buffers and
 * files, Base64, XXTEA checked against a reference cipher kept here, URL encoding, GUID text,
 * splitting and replacing. Most tests are tables of input and expected output fed through one
 * call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/guid.h"
#include "base/md5.h"
#include "base/string_util.h"
#include "base/text_convert.h"
#include "base/url_encode.h"
#include "base/xxtea.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {
using namespace std::string_literals;

// ---- UTF-8 / UTF-16 / ANSI ------------------------------------------------

struct Utf8Case {
  // Bytes written with the s suffix, so embedded NULs stay part of the value.
  std::string utf8;
  WString wide;
};

// Each ill-formed subpart becomes one U+FFFD: a sequence cut short gives one replacement and keeps
// the next character, while a lead byte that can never start a valid form, an encoded surrogate or
// a value above U+10FFFF gives one per byte, as in C0 AF giving two.
TEST(TextConvert, Utf8ToWideReplacesEachIllFormedSubpart) {
  const Utf8Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", u"\u00E9\u4E2D\U0001F600"},
      {"a\xC3", u"a\uFFFD"},                                  // truncated at the end
      {"\xE4\xB8" "A", u"\uFFFDA"},                           // truncated, next char kept
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                          // overlong lead byte
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},                // overlong 3-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},                // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},      // above U+10FFFF
      {"\x80x\xFF", u"\uFFFDx\uFFFD"},                        // stray bytes
      {"nul\0in"s, u"nul\0in"s},
  };
  // Failure messages show the input as hex, since the raw bytes do not print.
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << BytesToHex(c.utf8);
}

// Each lone surrogate becomes the three bytes EF BF BD; DC00 followed by D800 is not a pair, so it
// gives two replacements.
TEST(TextConvert, WideToUtf8ReplacesLoneSurrogates) {
  const Utf8Case cases[] = {
      {"", u""},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", u"\u00E9\u4E2D\U0001F600"},
      {"a\xEF\xBF\xBD" "b", u"a\xD800" "b"},
      {"\xEF\xBF\xBD", u"\xDC00"},
      {"\xEF\xBF\xBD\xEF\xBF\xBD", u"\xDC00\xD800"},  // reversed pair
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << BytesToHex(c.utf8);
}

// With the variable unset, WideToAnsi produces UTF-8. A code page may be set by name or by number,
// a character it lacks becomes '?' (one for a whole surrogate pair, as in "x?y"), and a name it
// does not know falls back to UTF-8.
TEST(TextConvert, AnsiCodePageIsASetting) {
  unsetenv("PELRIN_ANSI_CODEPAGE");
  EXPECT_EQ(WideToAnsi(u""), "");
  EXPECT_EQ(WideToAnsi(u"\u4E2D\u00E9"), "\xE4\xB8\xAD\xC3\xA9");

  struct Case {
    const char* code_page;
    WString wide;
    std::string ansi;
  };
  const Case cases[] = {
      {"GBK", u"a\u4E2D", "a\xD6\xD0"},
      {"936", u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4"},
      {"GBK", u"x\U0001F600y", "x?y"},  // missing character -> default character
      {"1252", u"caf\u00E9 \u4E2D", "caf\xE9 ?"},
      {"no-such-code-page", u"\u00E9", "\xC3\xA9"},  // unknown: UTF-8
      {"65001", u"\u00E9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The variable is read on each call, so setting it between calls changes the next result.
    setenv("PELRIN_ANSI_CODEPAGE", c.code_page, 1);
    EXPECT_EQ(WideToAnsi(c.wide), c.ansi) << c.code_page;
  }
}

// ---- hex and MD5 ----------------------------------------------------------

TEST(Md5, BytesToHexIsUpperCase) {
  // Each byte becomes two upper-case hex digits, NUL and high bytes included.
  EXPECT_EQ(BytesToHex("\x0A\xFF"s), "0AFF");
  EXPECT_EQ(BytesToHex(""s), "");
  EXPECT_EQ(BytesToHex("\x00\x7F\x80"s), "007F80");
}

// Digests of the RFC 1321 test suite, printed as upper-case hex.
TEST(Md5, Rfc1321TestSuite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [in, md5] : cases)
    EXPECT_EQ(Md5Hex(in.data(), static_cast<int32_t>(in.size())), md5) << in;
  // A negative length gives the digest of empty input.
  EXPECT_EQ(Md5Hex("abc", -1), "D41D8CD98F00B204E9800998ECF8427E");
}

class FileMd5 : public ::testing::Test {
 protected:
  // Writes `content` at C:\md5\<name> and returns that Windows path.
  WString Put(const std::string& name, const std::string& content) {
    // Put names files below C:\md5 and writes them through the mapped host path.
    const WString path = u"C:\\md5\\" + Utf8ToWide(name);
    test_support::WriteFile(*platform::ToHostPath(path), content);
    return path;
  }
};

// 3 * 65536 + 17 = 196625 bytes from a fixed seed, so the file spans three full 65536-byte
// stretches and a 17-byte tail; its digest must equal that of the same bytes in memory.
TEST_F(FileMd5, MatchesTheBufferDigestAcrossBlocks) {
  std::string big(3 * 65536 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  EXPECT_EQ(FileMd5Hex(Put("big.bin", big)), Md5Hex(big.data(), static_cast<int32_t>(big.size())));
  EXPECT_EQ(FileMd5Hex(Put("abc.txt", "abc")), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(FileMd5Hex(Put("empty", "")), "D41D8CD98F00B204E9800998ECF8427E");
}

// Every failure gives the text "null", not an empty string: a missing file, a folder and a UNC
// path.
TEST_F(FileMd5, UnreadableFileGivesNull) {
  EXPECT_EQ(FileMd5Hex(u"C:\\md5\\missing.bin"), "null");
  Put("x", "x");
  EXPECT_EQ(FileMd5Hex(u"C:\\md5"), "null");  // a folder
  EXPECT_EQ(FileMd5Hex(u"\\\\server\\share\\f"), "null");
}

// A FIFO planted under the archive's name gives no digest, and the check does
// not wait for a writer (in a child, so that such a wait shows as a child
// that does not end).
TEST_F(FileMd5, PlantedFifoGivesNullAtOnce) {
  // Put creates the folder and file; the file is then swapped for a FIFO with no writer.
  const WString path = Put("fifo", "");
  const std::filesystem::path host = *platform::ToHostPath(path);
  std::filesystem::remove(host);
  ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
  // If FileMd5Hex blocked opening the FIFO, the child would never exit and Wait would not return,
  // so the check runs in the child.
  test_support::ChildProcess child = test_support::ChildProcess::Fork([&] { return FileMd5Hex(path) == "null" ? 0 : 1; });
  EXPECT_EQ(child.Wait(), 0);
}

// ---- Base64 ---------------------------------------------------------------

TEST(Base64, Rfc4648VectorsAndZeroBytes) {
  // RFC 4648 vectors plus inputs with zero and high bytes; decoding is checked for every non-empty
  // input.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\0"s, "AA=="},   {"\0\0\0"s, "AAAA"},
      {"a\0b\0"s, "YQBiAA=="}, {"\xFF\xFE\xFD"s, "//79"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base::Base64Encode(plain), text);
    if (!plain.empty()) {
      EXPECT_EQ(base::Base64Decode(text), plain) << text;
    }
  }
}

// Input whose length is not a multiple of four gives empty output, and a NUL ends the input, so
// "Zm9v\0Zg" gives "foo" although its tail alone would be rejected.
TEST(Base64, DecodeRejectsBadLengthsAndStopsAtZero) {
  EXPECT_EQ(base::Base64Decode(""), "");
  EXPECT_EQ(base::Base64Decode("Zg="), "");
  EXPECT_EQ(base::Base64Decode("Zm9vY"), "");
  EXPECT_EQ(base::Base64Decode("Zm9v\0Zg=="s), "foo");
  EXPECT_EQ(base::Base64Decode("Zm9v\0Zg"s), "foo");
  EXPECT_EQ(base::Base64Decode("!!!!").size(), 3u);  // outside the alphabet: no crash
}

// ---- XXTEA ----------------------------------------------------------------

// The cipher as Wheeler and Needham published it (btea), kept apart from the
// production code so that both must agree.
#define MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z)))
// Encrypting direction only; with n of 1 the block is left as it is. The round count is 6 + 52 /
// n, so three words get 6 + 17 = 23 rounds.
void ReferenceBtea(uint32_t* v, int n, const uint32_t k[4]) {
  const uint32_t DELTA = 0x9e3779b9;
  uint32_t z = v[n - 1], y = v[0], sum = 0, e;
  uint32_t p, q;
  if (n > 1) {
    q = 6 + 52 / n;
    while (q-- > 0) {
      sum += DELTA;
      e = (sum >> 2) & 3;
      for (p = 0; p < static_cast<uint32_t>(n - 1); p++) y = v[p + 1], z = v[p] += MX;
      y = v[0];
      z = v[n - 1] += MX;
    }
  }
}
#undef MX

// Frames the data as whole words plus one length word: 5 bytes fill two words, the length adds a
// third, giving 12 bytes.
std::string ReferenceEncrypt(const std::string& data, const char key16[16]) {
  const size_t n = (data.size() + 3) / 4;
  std::vector<uint32_t> v(n + 1, 0);
  // Raw copy, so words take the host's byte order; the zeroed vector pads the last partial word.
  std::memcpy(v.data(), data.data(), data.size());  // little-endian host
  v[n] = static_cast<uint32_t>(data.size());
  uint32_t k[4];
  // The key must already be exactly 16 bytes here.
  std::memcpy(k, key16, 16);
  ReferenceBtea(v.data(), static_cast<int>(v.size()), k);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// Cipher size is (ceil(len / 4) + 1) * 4, so 1 and 4 bytes give 8, 5 and 8 give 12, 9 gives 16.
// Empty input gives no block, and "a" gives 8 bytes, whose Base64 is 12 characters ending in one
// '='.
TEST(Xxtea, SizesFollowTheFraming) {
  const std::pair<size_t, size_t> cases[] = {{1, 8}, {4, 8}, {5, 12}, {8, 12}, {9, 16}};
  for (const auto& [plain, cipher] : cases) {
    auto out = XxteaEncrypt(std::string(plain, 'x').data(), plain, "key");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), cipher) << plain;
  }
  EXPECT_FALSE(XxteaEncrypt("", 0, "key"));
  EXPECT_EQ(XxteaEncryptBase64("key", ""), "");
  const std::string b64 = XxteaEncryptBase64("key", "a");
  EXPECT_EQ(b64.size(), 12u);
  EXPECT_TRUE(b64.ends_with("=") && !b64.ends_with("=="));
}

// Random inputs of 1 to 40 bytes with a full 16-byte key must match the reference byte for byte.
TEST(Xxtea, MatchesTheReferenceCipher) {
  const char key16[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::mt19937 rng(11);
  for (size_t len = 1; len <= 40; ++len) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    auto out = XxteaEncrypt(data.data(), data.size(), std::string_view(key16, 16));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ReferenceEncrypt(data, key16)) << len;
  }
  // A pinned block so that a change of the framing or the key rule shows.
  auto pinned = XxteaEncrypt("Pelrin", 6, "Velmora");
  ASSERT_TRUE(pinned);
  // The initializer fills the unlisted bytes with zero, so this is the short key padded to 16
  // bytes.
  const char key_block[16] = {'V', 'e', 'l', 'm', 'o', 'r', 'a'};
  EXPECT_EQ(*pinned, ReferenceEncrypt("Pelrin", key_block));
}

// Key rule: a shorter key is padded with zeros to 16 bytes, a longer one is cut to 16, text after
// a NUL is ignored, and the 16th byte still counts.
TEST(Xxtea, KeyTextIsCutPaddedAndEndsAtZero) {
  const std::string data = "some secret";
  auto enc = [&](std::string_view key) { return *XxteaEncrypt(data.data(), data.size(), key); };
  EXPECT_EQ(enc("abcde"), enc("abcde\0\0\0\0\0\0\0\0\0\0\0"s));
  EXPECT_EQ(enc("abcdefghijklmnopqrst"), enc("abcdefghijklmnop"));
  EXPECT_EQ(enc("abc\0xyz"s), enc("abc"));
  EXPECT_NE(enc("abcdefghijklmnop"), enc("abcdefghijklmnoq"));
}

// Round trips keep zero bytes, including a hundred NULs; a wrong key, empty text and text of bad
// Base64 length all give empty output.
TEST(Xxtea, RoundTripKeepsZeroBytesAndWrongKeyFails) {
  const std::string cases[] = {"x", "\0"s, "a\0b\0c"s, std::string(100, '\0'), "{\"json\":1}"};
  for (const auto& plain : cases) {
    const std::string text = XxteaEncryptBase64("the key", plain);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(XxteaDecryptBase64("the key", text), plain);
  }
  EXPECT_EQ(XxteaDecryptBase64("other key", XxteaEncryptBase64("the key", "hello world")), "");
  EXPECT_EQ(XxteaDecryptBase64("k", ""), "");
  EXPECT_EQ(XxteaDecryptBase64("k", "abcde"), "");
  // A single word is never deciphered; only a zero length word passes.
  EXPECT_FALSE(XxteaDecrypt("\x01\x00\x00\x00", 4, "k"));
  // Four zero bytes are accepted and give an empty value.
  auto empty = XxteaDecrypt("\0\0\0\0", 4, "k");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// Eight bytes frame into three words, 12 bytes; the whole block round trips, while its first 8
// bytes are refused.
TEST(Xxtea, DecryptChecksTheLengthWindow) {
  auto block = *XxteaEncrypt("abcdefgh", 8, "k");  // 3 words
  EXPECT_EQ(*XxteaDecrypt(block.data(), block.size(), "k"), "abcdefgh");
  // Dropping a word moves the length word out of its window.
  EXPECT_FALSE(XxteaDecrypt(block.data(), block.size() - 4, "k"));
}

// ---- URL encoding, GUIDs, split and replace --------------------------------

TEST(UrlEncode, KeepsOnlyUnreservedBytes) {
  // Letters, digits and "-._~" pass through; every other byte, NUL and high bytes included,
  // becomes '%' and two upper-case hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a b~", "a%20b~"},
      {"\xE4", "%E4"},
      {"%", "%25"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b=c&d/e?", "a%2Bb%3Dc%26d%2Fe%3F"},
      {"\0"s, "%00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlEncode(in), out) << in;
}

// Each text is 36 characters with '-' at 8, 13, 18 and 23 and upper-case hex elsewhere, and 50
// calls must give 50 different texts.
TEST(Guid, TextHasTheGroupedUpperCaseShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string g = NewGuidText();
    ASSERT_EQ(g.size(), 36u);
    for (size_t k = 0; k < g.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(g[k], '-') << g;
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(g[k])) || (g[k] >= 'A' && g[k] <= 'F')) << g;
      }
    }
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Pieces between separators are kept even when empty, so "." gives two empty pieces while empty
// text gives none; a separator may be several characters, and an empty separator leaves the text
// whole.
TEST(StringUtil, SplitKeepsEmptyPieces) {
  const std::pair<WString, std::vector<WString>> cases[] = {
      {u"", {}},
      {u"1.2.", {u"1", u"2", u""}},
      {u"1..2", {u"1", u"", u"2"}},
      {u"abc", {u"abc"}},
      {u".", {u"", u""}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(SplitString(text, u"."), pieces);
  EXPECT_EQ(SplitString(u"a::b", u"::"), (std::vector<WString>{u"a", u"b"}));
  EXPECT_EQ(SplitString(u"ab", u""), (std::vector<WString>{u"ab"}));
}

// Scanning resumes after each inserted replacement, so "aaa" with "a" to "aa" gives six a's
// instead of growing without end; an empty pattern leaves the text unchanged, and narrow and wide
// strings behave alike.
TEST(StringUtil, ReplaceAllNeverRescansTheReplacement) {
  EXPECT_EQ(ReplaceAll("a\\b", "\\", "\\\\"), "a\\\\b");
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("xyx", "x", ""), "y");
  EXPECT_EQ(ReplaceAll("abc", "", "z"), "abc");
  EXPECT_EQ(ReplaceAll(u"C:\\a\\b", u"\\", u"\\\\"), u"C:\\\\a\\\\b");
  EXPECT_EQ(ReplaceAll(u"\"q\"", u"\"", u"\\\""), u"\\\"q\\\"");
}

}  // namespace
