// Minisign verification against signatures made by the minisign command: both signature
// forms, the file layouts it must tolerate, and every way a signature must be refused.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/updater.hpp"
#include "internal.hpp"
#include "minisign_keys.hpp"

namespace {

using framework::updater::Error;
using framework::updater::verify_signature;
using framework::updater::detail::SignatureCheck;
using updater_test::as_bytes;
using updater_test::from_base64;
using updater_test::MinisignKey;
using updater_test::SignatureForm;
using updater_test::to_base64;

// Bytes of every value, so that a wrong byte count or order shows.
std::string artifact_bytes() {
  std::string bytes;
  // 40 rounds of 256 give 10,240 bytes; since 7 is odd, value*7 mod 256 runs through every byte
  // value once per round, and adding round shifts where each value falls, so no two rounds are
  // alike.
  for (int round = 0; round < 40; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>((value * 7 + round) & 0xFF));
  }
  return bytes;
}

// Replaces the first occurrence of `from` in the decoded file, and encodes it again.
std::string edit_file(const std::string& base64, const std::string& from, const std::string& to) {
  std::string file = from_base64(base64);
  const auto at = file.find(from);
  // Throws rather than returning the file unchanged, which would quietly turn a refusal case into
  // a valid input.
  if (at == std::string::npos) throw std::runtime_error("not in the file: " + from);
  file.replace(at, from.size(), to);
  return to_base64(file);
}

std::string with_crlf(const std::string& base64) {
  std::string crlf;
  // Puts a carriage return before every line feed, so each LF line end becomes CRLF while the
  // payload lines stay as they were.
  for (char c : from_base64(base64)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return to_base64(crlf);
}

// Removes exactly one trailing line feed and throws if the decoded file does not end in one.
std::string without_final_newline(const std::string& base64) {
  std::string file = from_base64(base64);
  if (file.back() != '\n') throw std::runtime_error("the file has no final newline");
  file.pop_back();
  return to_base64(file);
}

// Line `index` (0-based) of the decoded file.
std::string line_of(const std::string& base64, std::size_t index) {
  const std::string file = from_base64(base64);
  std::size_t start = 0;
  // Each step moves start past the next line feed. For "a\nbb\ncc\n" and index 2, start goes to 2
  // then 5, and the substring runs to the line feed at 7, giving "cc"; on a last line without a
  // line feed the length is huge and substr takes the rest.
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// Keys come from running minisign, so the two pairs are made once per suite and shared by every
// test; other_key_ only supplies the wrong-key cases.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_key_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  static MinisignKey* key_;
  static MinisignKey* other_key_;
  // Built per test, the same bytes each time, since artifact_bytes depends on nothing.
  const std::string data_ = artifact_bytes();
};
MinisignKey* Signatures::key_ = nullptr;
MinisignKey* Signatures::other_key_ = nullptr;

TEST_F(Signatures, BothSignatureFormsVerify) {
  for (const auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    SCOPED_TRACE(form == SignatureForm::Prehashed ? "prehashed" : "legacy");
    // The second line of the signature file is the base64 signature line; its first two decoded
    // bytes name the algorithm.
    const std::string signature = key_->sign(data_, form);
    // What minisign wrote is the form under test.
    EXPECT_EQ(from_base64(line_of(signature, 1)).substr(0, 2), form == SignatureForm::Prehashed ? "ED" : "Ed");
    const auto verified = verify_signature(as_bytes(data_), key_->pubkey(), signature);
    // The streamed message is evaluated only when the expectation fails, so error() is read only
    // when there is no value.
    EXPECT_TRUE(verified.has_value()) << verified.error().message;
  }
}

TEST_F(Signatures, EmptyDataVerifies) {
  // An empty span as the data, with a signature minisign made over an empty file: a zero-length
  // body has to verify like any other.
  const auto verified = verify_signature({}, key_->pubkey(), key_->sign(""));
  EXPECT_TRUE(verified.has_value()) << verified.error().message;
}

TEST_F(Signatures, LineEndsAndAMissingFinalNewlineAreTolerated) {
  const std::string signature = key_->sign(data_);
  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
  };
  // Only line ends and the final newline change, never a payload line, so every case must verify;
  // the last case combines both changes on both inputs.
  const Case cases[] = {
      {"crlf signature", key_->pubkey(), with_crlf(signature)},
      {"crlf key", with_crlf(key_->pubkey()), signature},
      {"signature without final newline", key_->pubkey(), without_final_newline(signature)},
      {"key without final newline", without_final_newline(key_->pubkey()), signature},
      {"both crlf without final newline", without_final_newline(with_crlf(key_->pubkey())),
       without_final_newline(with_crlf(signature))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify_signature(as_bytes(data_), c.pubkey, c.signature);
    EXPECT_TRUE(verified.has_value()) << verified.error().message;
  }
}

TEST_F(Signatures, AnythingThatDoesNotProveTheBytesIsASignatureFailure) {
  const std::string signature = key_->sign(data_);
  const std::string legacy = key_->sign(data_, SignatureForm::Legacy);
  std::string tampered = data_;
  // Flips the lowest bit of byte 5,120 of 10,240: same length, one bit of content different.
  tampered[tampered.size() / 2] ^= 0x01;
  // The third line, the trusted comment, which a case below lengthens by one character so that
  // only the global signature can notice.
  const std::string trusted_line = line_of(signature, 2);

  struct Case {
    const char* name;
    std::string data;
    std::string pubkey;
    std::string signature;
    // Expected error text; empty for the two wrong-key cases, whose message carries a key id and
    // is checked only by its prefix.
    std::string message;
  };
  // The line-count messages show the file is split into lines before anything is decoded: two for
  // a key, four for a signature. Cutting the 56-character key line to 40 characters leaves 30
  // decoded bytes instead of 42. The trusted-comment edit includes the leading line feed so it
  // cannot match inside "untrusted comment: ". Emptying the last line keeps its newline, so the
  // count stays at four and the failure comes from the empty global signature.
  const Case cases[] = {
      {"one byte changed", tampered, key_->pubkey(), signature,
       "the signature does not verify: the bytes are not the ones signed"},
      {"one byte changed, legacy form", tampered, key_->pubkey(), legacy,
       "the signature does not verify: the bytes are not the ones signed"},
      {"a byte added", data_ + "x", key_->pubkey(), signature,
       "the signature does not verify: the bytes are not the ones signed"},
      {"trusted comment changed", data_, key_->pubkey(), edit_file(signature, trusted_line, trusted_line + "x"),
       "the signature's trusted comment does not verify"},
      {"signed with another key", data_, key_->pubkey(), other_key_->sign(data_), ""},
      {"another key's public key", data_, other_key_->pubkey(), signature, ""},
      {"key is not base64", data_, "not base64 at all!", signature, "the public key is not valid base64 text"},
      {"signature is not base64", data_, key_->pubkey(), "%%%", "the signature is not valid base64 text"},
      {"empty key", data_, "", signature, "the public key has 0 lines instead of 2"},
      {"empty signature", data_, key_->pubkey(), "", "the signature has 0 lines instead of 4"},
      {"signature given as the key", data_, signature, signature, "the public key has 4 lines instead of 2"},
      {"key given as the signature", data_, key_->pubkey(), key_->pubkey(), "the signature has 2 lines instead of 4"},
      {"key line cut short", data_, edit_file(key_->pubkey(), line_of(key_->pubkey(), 1),
                                              line_of(key_->pubkey(), 1).substr(0, 40)),
       signature, "the public key's key line is not a minisign key"},
      {"no untrusted comment", data_, edit_file(key_->pubkey(), "untrusted comment: ", "comment: "), signature,
       "the public key does not start with an untrusted comment"},
      {"no trusted comment", data_, key_->pubkey(), edit_file(signature, "\ntrusted comment: ", "\ncomment: "),
       "the signature has no trusted comment"},
      {"extra line", data_, key_->pubkey(), to_base64(from_base64(signature) + "\n"),
       "the signature has 5 lines instead of 4"},
      {"global signature missing", data_, key_->pubkey(),
       edit_file(signature, line_of(signature, 3), ""),
       "the signature's trusted-comment signature is not an Ed25519 signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify_signature(as_bytes(c.data), c.pubkey, c.signature);
    // ASSERT_FALSE returns from the test body, so a case that wrongly verifies also stops the
    // cases after it.
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().kind, Error::Kind::Signature);
    if (c.message.empty()) {
      // rfind from position 0 can only match at the start, so this returns 0 exactly when the
      // message begins with the prefix.
      EXPECT_EQ(verified.error().message.rfind("the signature was made with key ", 0), 0u) << verified.error().message;
    } else {
      EXPECT_EQ(verified.error().message, c.message);
    }
  }
}

TEST_F(Signatures, UnknownSignatureAlgorithmIsRefused) {
  const std::string signature = key_->sign(data_);
  // The signature line is decoded, one algorithm byte is changed, and the line is re-encoded; the
  // same byte count gives base64 of the same length, which edit_file swaps in for the old line.
  std::string line = from_base64(line_of(signature, 1));
  line[1] = 'X';  // "EX": neither form
  const auto edited = edit_file(signature, line_of(signature, 1), to_base64(line));
  const auto verified = verify_signature(as_bytes(data_), key_->pubkey(), edited);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().kind, Error::Kind::Signature);
  EXPECT_EQ(verified.error().message, "the signature uses an unknown algorithm");
}

TEST_F(Signatures, LegacyMarkOnAPrehashedSignatureDoesNotVerify) {
  // Claiming the other form must not let a signature pass: the signed message differs.
  const std::string signature = key_->sign(data_);
  std::string line = from_base64(line_of(signature, 1));
  // The legacy form signs the bytes themselves and the prehashed form their BLAKE2b-512 hash, so
  // an Ed25519 signature made over one message cannot hold when checked against the other.
  line[1] = 'd';  // "Ed": legacy
  const auto edited = edit_file(signature, line_of(signature, 1), to_base64(line));
  const auto verified = verify_signature(as_bytes(data_), key_->pubkey(), edited);
  ASSERT_FALSE(verified.has_value());
  // Only the kind is checked here, not the message text.
  EXPECT_EQ(verified.error().kind, Error::Kind::Signature);
}

// The bytes cut at the given offsets, in order.
std::vector<std::string> cut_at(const std::string& bytes, const std::vector<std::size_t>& offsets) {
  // With offsets in rising order the pieces join back into bytes; a repeated offset gives an empty
  // piece, so {0, 1, 1} on "abc" gives "", "a", "" and "bc".
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (const std::size_t at : offsets) {
    pieces.push_back(bytes.substr(from, at - from));
    from = at;
  }
  pieces.push_back(bytes.substr(from));
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece;
  return all;
}

// A download feeds the check piece by piece; the verdict must be the one for the whole body,
// however it was cut, and a piece lost, repeated or out of order must not verify.
TEST_F(Signatures, PiecewiseCheckGivesTheVerdictOfTheWholeBody) {
  const std::size_t size = data_.size();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool verifies;
  };
  std::vector<std::string> every_byte;
  // 10,240 one-byte pieces.
  for (const char byte : data_) every_byte.emplace_back(1, byte);
  // Pieces [0, 4096), [4096, 8192) and the rest; swapping the first two keeps every byte and the
  // length, but not the order.
  auto swapped = cut_at(data_, {4096, 8192});
  std::swap(swapped[0], swapped[1]);
  auto repeated = cut_at(data_, {4096});
  // Bytes 4000 to 4095 of the first piece go in again right after it: 96 extra bytes.
  repeated.insert(repeated.begin() + 1, repeated[0].substr(4000));
  auto lost = cut_at(data_, {100, 200});
  // Drops the middle piece, bytes 100 to 199.
  lost.erase(lost.begin() + 1);
  // The uneven cut has offsets at 0, repeated offsets and one at size, so empty pieces come at the
  // start, in the middle and at the end.
  const Case cases[] = {
      {"one piece", {data_}, true},
      {"two halves", cut_at(data_, {size / 2}), true},
      {"uneven pieces with empty ones", cut_at(data_, {0, 1, 1, 4095, 4095, size - 1, size}), true},
      {"every byte alone", every_byte, true},
      {"two pieces swapped", swapped, false},
      {"tail of a piece repeated", repeated, false},
      {"a piece lost", lost, false},
  };
  for (const auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    const std::string signature = key_->sign(data_, form);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (form == SignatureForm::Prehashed ? ", prehashed" : ", legacy"));
      // A fresh check per case, given the key and signature before any piece.
      SignatureCheck check(key_->pubkey(), signature);
      for (const auto& piece : c.pieces) check.add(as_bytes(piece));
      const auto whole = as_bytes(joined(c.pieces));
      // finish() gets the joined pieces, so in the failing cases it too sees the altered body
      // rather than the signed one.
      const auto verified = check.finish(whole);
      EXPECT_EQ(verified.has_value(), c.verifies) << (verified ? "" : verified.error().message);
      // The function over the whole body agrees with the piecewise check.
      EXPECT_EQ(verify_signature(whole, key_->pubkey(), signature).has_value(), c.verifies);
      // The error is checked only when both verdicts are failures; a wrong verdict is already
      // reported above.
      if (!c.verifies && !verified) {
        EXPECT_EQ(verified.error().kind, Error::Kind::Signature);
        EXPECT_EQ(verified.error().message, "the signature does not verify: the bytes are not the ones signed");
      }
    }
  }
}

// A key or signature that cannot be read is reported by finish(), once the body is in, with
// the same text as the whole-body check; pieces added before it change nothing.
TEST_F(Signatures, UnreadableKeyOrSignatureIsReportedAtTheEnd) {
  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string message;
  };
  const Case cases[] = {
      {"key is not base64", "not base64 at all!", key_->sign(data_), "the public key is not valid base64 text"},
      {"signature is not base64", key_->pubkey(), "%%%", "the signature is not valid base64 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureCheck check(c.pubkey, c.signature);
    // The body is added even though the key or signature cannot be read, so add() must take pieces
    // without failing early.
    check.add(as_bytes(data_));
    const auto verified = check.finish(as_bytes(data_));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().kind, Error::Kind::Signature);
    EXPECT_EQ(verified.error().message, c.message);
  }
}

}  // namespace
