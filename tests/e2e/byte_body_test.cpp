// Byte bodies across the real bridge, driven through WebKitWebDriver: bytes posted as the page
// sends them (one character per byte) or as the older array of numbers reach the plugin byte for
// byte, large ones included; text that is not one byte per character is refused.
#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "hub_fixture.hpp"
#include "webdriver.hpp"

using test_support::WebDriverSession;

namespace {

class ByteBody : public test_support::DriverTest {
 protected:
  std::unique_ptr<WebDriverSession> start_probe() { return start(PROBE_APP); }
};

// Posts `body` (a script expression using `size` and `charCodes`, the page's encoding of a
// Uint8Array) as the bytes of plugin:probe|bytes.
std::string reply_to_bytes(WebDriverSession& probe, const std::string& body, int size) {
  auto reply = probe.execute_async(R"(
    const size = arguments[0];
    const charCodes = (array) => {
      const parts = [];
      for (let at = 0; at < array.length; at += 0x8000)
        parts.push(String.fromCharCode(...array.subarray(at, at + 0x8000)));
      return parts.join('');
    };
    const bytes = )" + body + R"(;
    window.webkit.messageHandlers.invoke.postMessage({cmd: 'plugin:probe|bytes', bytes})
      .then(r => done(r), e => done('threw: ' + e));)",
                                   nlohmann::json::array({size}));
  return reply["value"].is_string() ? reply["value"].get<std::string>() : reply.dump();
}

TEST_F(ByteBody, ReachesThePluginByteForByte) {
  auto probe = start_probe();
  ASSERT_TRUE(probe->ok()) << probe->failure();
  struct Case {
    std::string label;
    std::string body;
    int size;
    std::string expected;
  };
  // Byte i is i % 251 (every value up to 250, then high ones): a lost or repeated block, or
  // a byte read as two, changes the length or the sum.
  const auto sum_of_pattern = [](int size) {
    std::uint64_t sum = 0;
    for (int i = 0; i < size; ++i) sum += i % 251;
    return std::to_string(sum);
  };
  const auto answer = [](int length, const std::string& sum) {
    return R"({"ok":true,"value":{"length":)" + std::to_string(length) + R"(,"sum":)" + sum + "}}";
  };
  const std::vector<Case> table = {
      {"bytes", "charCodes(Uint8Array.from({length: size}, (_, i) => i % 251))", 1000,
       answer(1000, sum_of_pattern(1000))},
      {"every byte value", "charCodes(Uint8Array.from({length: size}, (_, i) => i))", 256,
       answer(256, std::to_string(255 * 256 / 2))},
      {"4 MB of bytes", "charCodes(Uint8Array.from({length: size}, (_, i) => i % 251))", 4 << 20,
       answer(4 << 20, sum_of_pattern(4 << 20))},
      {"no bytes", "charCodes(new Uint8Array(size))", 0, answer(0, "0")},
      {"an array of numbers", "Array.from({length: size}, (_, i) => i % 251)", 1000,
       answer(1000, sum_of_pattern(1000))},
      {"a character that is not a byte", "'ab\\u0100'", 0, R"({"ok":false,"error":"invalid byte body"})"},
  };
  for (const auto& c : table) EXPECT_EQ(reply_to_bytes(*probe, c.body, c.size), c.expected) << c.label;
}

}  // namespace
