// The model query's answer parser, its result matching and copying, the server configuration
// text, and the byte utilities, on answers and records built here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engines/VyxQuery.h"
#include "engines/VyxScan2.h"
#include "winsim/oleaut.h"

namespace pellan3 {
namespace {

// Answers are written as plain text and given straight to the parser, which turns sample lines
// into results; CopyResults then carries such results into the caller's sample records by digest.
// Parsing reports through three channels, the return value, the error and the result list, and the
// tests check them separately because they can disagree. The remaining tests take the
// configuration text, the growing byte buffer and the hex helpers on their own, with no state
// shared between tests.
const std::string kMd5A(32, 'a');
const std::string kMd5B = "000102030405060708090a0b0c0d0e0f";

// The flag and the error are kept apart because a line can be accepted while an error is still
// recorded, as with the digest "zz+11" below.
struct Parsed {
  bool ok = false;
  LONG error = -1;
  std::vector<VyxQueryResult> results;
};

Parsed Parse(const std::string& answer) {
  Parsed parsed;
  VyxRequestValues values;
  VyxFeatureLib features;
  // The session points into parsed, so ParseAnswer fills the error and the results there. The
  // transport is null because parsing sends nothing.
  const VyxQuerySession session{values, features, nullptr, &parsed.error, &parsed.results};
  parsed.ok = VyxQuery::ParseAnswer(session, reinterpret_cast<const BYTE*>(answer.data()), answer.size());
  return parsed;
}

TEST(VyxAnswerParser, LinesItAcceptsAndRefuses) {
  // The token count picks the meaning of a line: two tokens must be errno with 0, and six make a
  // sample, so "sample_0", digest, "70", "5" and "a" are one short. Lines end at "\r\n" together;
  // a lone line feed separates tokens like '=', while a lone carriage return stays in the text. A
  // last line without its ending is dropped without an error.
  const struct {
    const char* name;
    std::string answer;
    bool ok;
    LONG error;  // -1: untouched
    std::size_t results;
  } cases[] = {
      {"errno 0 alone", "errno=0\r\n", true, -1, 0},
      {"errno 3", "errno=3\r\n", false, kVyxErrorAnswer, 0},
      {"two tokens not errno", "other=0\r\n", false, kVyxErrorAnswer, 0},
      {"an empty line", "errno=0\r\n\r\n", false, kVyxErrorAnswer, 0},
      {"one token", "errno\r\n", false, kVyxErrorAnswer, 0},
      {"five tokens", "sample_0=" + kMd5A + "=70=5=a\r\n", false, kVyxErrorAnswer, 0},
      {"six tokens", "errno=0\r\nsample_0=" + kMd5A + "=70.2=5=a=b\r\n", true, -1, 1},
      {"not a sample", "simple_0=" + kMd5A + "=70=5=a=b\r\n", false, kVyxErrorAnswer, 0},
      {"a bad digest", "sample_0=" + std::string(31, 'a') + "=70=5=a=b\r\n", false, kVyxErrorAnswer, 0},
      {"an unterminated last line", "errno=0\r\nsample_0=" + kMd5A + "=70=5=a=b", true, -1, 0},
      {"a lone line feed splits tokens", "sample_0\n" + kMd5A + "=70=5=a=b\r\n", true, -1, 1},
      {"a lone carriage return is kept", "sample_0=" + kMd5A + "=70=5=a\rb=c\r\n", true, -1, 1},
      {"end of input after a line", "errno=0\r\n", true, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.answer);
    EXPECT_EQ(parsed.ok, c.ok);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.results.size(), c.results);
  }
}

TEST(VyxAnswerParser, SampleFields) {
  const Parsed parsed = Parse("errno=0\r\nsample_7=" + kMd5B + "=70.2=5=a=b\r\n");
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.results.size(), 1u);
  const VyxQueryResult& r = parsed.results[0];
  // The digest counts up from 00 to 0f, so each byte equals its index and a wrong order would
  // show.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.md5[i], i);
  EXPECT_EQ(r.level, 70);
  EXPECT_EQ(r.subLevel, 2);
  EXPECT_EQ(r.value, 5);
  EXPECT_EQ(r.firstText, u"a");
  EXPECT_EQ(r.secondText, u"b");
  // The line ends after its sixth token, so the third text is absent, not an empty string.
  EXPECT_FALSE(r.thirdText.has_value());

  // Numbers are cut to the width of their field: 300 - 256 = 44, 257 - 256 = 1, 70000 - 65536 =
  // 4464, and -1 becomes 0xFFFF. Text without digits counts as 0. The empty value still takes its
  // place as a token, otherwise that line would have five and be refused.
  const struct {
    const char* name;
    std::string level, value;
    BYTE wantLevel, wantSub;
    WORD wantValue;
  } numbers[] = {
      {"one number", "41", "9", 41, 0, 9},
      {"low 8 bits", "300.257", "70000", 44, 1, 70000 - 65536},
      {"white space and sign", " +12", "-1", 12, 0, 0xFFFF},
      {"no digits", "x", "", 0, 0, 0},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.name);
    const Parsed one = Parse("sample_0=" + kMd5A + "=" + n.level + "=" + n.value + "=a=b\r\n");
    ASSERT_EQ(one.results.size(), 1u);
    EXPECT_EQ(one.results[0].level, n.wantLevel);
    EXPECT_EQ(one.results[0].subLevel, n.wantSub);
    EXPECT_EQ(one.results[0].value, n.wantValue);
  }
}

TEST(VyxAnswerParser, DigestAndThirdTextTokens) {
  const std::string sha1(40, 'f');
  // The seventh token holds 40 digits of SHA-1, '+' and 64 more digits; the eighth is the third
  // text. Checking sha1[19] shows that the last of the 20 bytes was reached.
  Parsed parsed = Parse("sample_0=" + kMd5A + "=70=5=a=b=" + sha1 + "+" + std::string(64, '1') + "=third\r\n");
  ASSERT_EQ(parsed.results.size(), 1u);
  EXPECT_EQ(parsed.results[0].sha1[19], 0xFF);
  EXPECT_EQ(parsed.results[0].thirdText, u"third");
  EXPECT_EQ(parsed.error, -1);

  parsed = Parse("sample_0=" + kMd5A + "=70=5=a=b=zz+11\r\n");
  ASSERT_TRUE(parsed.ok) << "a bad digest before '+' still accepts the line";
  // The return value alone does not reveal this: ParseAnswer says true and the sample is kept, yet
  // the error is set.
  EXPECT_EQ(parsed.error, kVyxErrorAnswer);
  EXPECT_EQ(parsed.results.size(), 1u);

  parsed = Parse("sample_0=" + kMd5A + "=70=5=a=b=nothex\r\n");
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.error, -1) << "a bad digest without '+' is ignored";
  EXPECT_EQ(parsed.results[0].sha1[0], 0);
}

TEST(VyxAnswerMatching, ByPositionThenByDigest) {
  // The answer lists the samples in the reverse order of the records, so the same position does
  // not match and the digest has to decide: record 0, filled with 0xAA, takes sample_1 and its
  // level 80.
  const Parsed parsed = Parse("sample_0=" + kMd5B + "=50=1=second=x\r\nsample_1=" + kMd5A + "=80=2=first=y\r\n");
  ASSERT_EQ(parsed.results.size(), 2u);
  VyxSampleRecord records[3] = {};
  std::memset(records[0].md5, 0xAA, 16);
  for (int i = 0; i < 16; ++i) records[1].md5[i] = static_cast<BYTE>(i);
  records[2].status = kVyxStatusNotSent;  // skipped by the matching
  ASSERT_TRUE(VyxQuery::CopyResults(parsed.results, records, 3));
  EXPECT_EQ(records[0].level, 80);
  EXPECT_EQ(std::u16string(records[0].firstText), u"first");
  EXPECT_EQ(records[1].level, 50);
  EXPECT_EQ(std::u16string(records[1].secondText), u"x");
  // SysStringLen gives 0 for a null string as well as for an empty one, so either passes here.
  EXPECT_EQ(SysStringLen(records[1].thirdText), 0u);
  EXPECT_EQ(records[2].firstText, nullptr);

  VyxSampleRecord unknown[2] = {};
  std::memset(unknown[0].md5, 0xAA, 16);
  std::memset(unknown[1].md5, 0x77, 16);
  // No sample has a digest of 0x77 bytes, so the second record makes the whole copy fail.
  EXPECT_FALSE(VyxQuery::CopyResults(parsed.results, unknown, 2));
  EXPECT_EQ(unknown[0].level, 80) << "records before the unmatched one keep what was copied";
  // The copied strings belong to the records and are freed here. SysFreeString accepts null, which
  // covers the record that found no match; records[2] received no strings and is left out.
  for (VyxSampleRecord* set : {records, unknown})
    for (int i = 0; i < 2; ++i) {
      SysFreeString(set[i].firstText);
      SysFreeString(set[i].secondText);
      SysFreeString(set[i].thirdText);
    }
}

TEST(VyxServerConfig, TakesTheFirstKindOneText) {
  CServerCfg config;
  const std::u16string ignored = u"x=1\n";
  config.OnConfig(2, static_cast<DWORD>(ignored.size()), ignored.c_str());
  // Lines are cut at '\n' alone and pairs at the first '=', so "k=v=w\r" gives k the value
  // "v=w\r". "plain" has no '=', and "z=last" has no line feed after it; neither is stored.
  const std::u16string text = u"a=1\nplain\nk=v=w\r\n\nz=last";
  config.OnConfig(1, static_cast<DWORD>(text.size()), text.c_str());
  const std::u16string later = u"a=2\n";
  config.OnConfig(1, static_cast<DWORD>(later.size()), later.c_str());
  const std::map<std::u16string, std::u16string> expected{{u"a", u"1"}, {u"k", u"v=w\r"}};
  EXPECT_EQ(config.Snapshot(), expected);
}

TEST(VyxByteBuffer, GrowsByDoublingAndKeepsItsGuard) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.Reserve(4));
  EXPECT_FALSE(buffer.Append(nullptr, 1));
  EXPECT_FALSE(buffer.Append(""));
  // Four bytes fill the reserved four exactly, and that already triggers the growth to 8.
  ASSERT_TRUE(buffer.Append("abcd"));
  EXPECT_EQ(buffer.Capacity(), 8u) << "a full buffer doubles";
  ASSERT_TRUE(buffer.Append("efghijkl"));
  EXPECT_EQ(buffer.View(), "abcdefghijkl");
  EXPECT_TRUE(buffer.GuardIntact());
  // The guard begins right after the capacity, so changing its first byte is enough to make the
  // next Append refuse.
  buffer.Data()[buffer.Capacity()] = 0;  // a writer ran past the end
  EXPECT_FALSE(buffer.Append("m"));
}

TEST(VyxBytes, HexAndByteOrder) {
  const BYTE bytes[] = {0x00, 0x9F, 0xAB};
  EXPECT_EQ(BytesToHexA(bytes, 3), "009fab");
  BYTE out[3] = {};
  // Parsing takes upper-case digits although the writer produces lower case. The text must have
  // exactly two digits per byte, so 5 or 8 digits for 3 bytes are refused.
  EXPECT_TRUE(ParseHexExact("009FAB", out, 3));
  EXPECT_EQ(out[1], 0x9F);
  EXPECT_FALSE(ParseHexExact("009fa", out, 3));
  EXPECT_FALSE(ParseHexExact("009fab00", out, 3));
  EXPECT_FALSE(ParseHexExact("0g9fab", out, 3));
  EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
}

}  // namespace
}  // namespace pellan3
