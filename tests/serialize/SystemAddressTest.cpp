/*
 * Checks address text formatting and parsing, comparison, wire encoding of addresses and network
 * ids, and integer-to-text conversion. Tables pair an input with a literal expected result, and
 * one parameterised test body runs over the rows; plain tests cover what depends on a sequence of
 * calls or on failure. Make builds addresses from dotted octets, while Show and Bytes turn results
 * into something a failed check can print or compare. Two pieces of process-wide state matter: the
 * buffers ToText hands out in rotation, and NetworkID::peerToPeerMode, which changes both the wire
 * form and equality of ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serialize/BitBuffer.h"
#include "serialize/SystemAddress.h"

namespace qv {
namespace {

// An address from its dotted octets, stored in network order as the sockets produce it.
SystemAddress Make(unsigned a, unsigned b, unsigned c, unsigned d, std::uint16_t port) {
  const unsigned char octets[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                   static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  SystemAddress out{};
  // Copying bytes puts the first octet at the lowest address whatever the host byte order. On a
  // little-endian machine Make(1, 2, 3, 4, p) therefore holds the integer 0x04030201.
  std::memcpy(&out.address, octets, 4);
  out.port = port;
  return out;
}

// Used in failure messages. It reads the octets itself instead of calling ToText, so a message
// does not depend on a function under test and uses up none of its rotating buffers.
std::string Show(const SystemAddress& a) {
  unsigned char o[4];
  std::memcpy(o, &a.address, 4);
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]) + " port " + std::to_string(a.port);
}

// A vector makes EXPECT_EQ compare length as well as content, so a missing or extra trailing byte
// fails too.
std::vector<unsigned char> Bytes(const BitBuffer& b) {
  return std::vector<unsigned char>(b.Data(), b.Data() + b.ByteLength());
}

// ---- ToText ----

struct ToTextCase {
  SystemAddress address;
  bool withPort;
  const char* expected;
};

class ToTextTable : public ::testing::TestWithParam<ToTextCase> {};

TEST_P(ToTextTable, FormatsDottedTextAndPort) {
  const ToTextCase& c = GetParam();
  EXPECT_STREQ(c.address.ToText(c.withPort), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToTextTable,
    ::testing::Values(ToTextCase{UNASSIGNED_SYSTEM_ADDRESS, true, "UNASSIGNED_SYSTEM_ADDRESS"},
                      ToTextCase{UNASSIGNED_SYSTEM_ADDRESS, false, "UNASSIGNED_SYSTEM_ADDRESS"},
                      ToTextCase{Make(10, 0, 0, 1, 60123), true, "10.0.0.1:60123"},
                      ToTextCase{Make(10, 0, 0, 1, 60123), false, "10.0.0.1"},
                      ToTextCase{Make(0, 0, 0, 0, 0), true, "0.0.0.0:0"},
                      // all-ones address with another port is a real address, not "unassigned"
                      ToTextCase{Make(255, 255, 255, 255, 0), true, "255.255.255.255:0"},
                      // the longest text fills the 22-character buffer exactly
                      ToTextCase{Make(255, 255, 255, 254, 65535), true, "255.255.255.254:65535"}));

TEST(SystemAddressToText, NinthCallReusesTheFirstBuffer) {
  const SystemAddress a = Make(10, 0, 0, 1, 60123);
  const char* results[9];
  for (const char*& r : results) r = a.ToText(true);
  // These are pointer comparisons, not text comparisons: all nine texts are equal, so only the
  // buffer address can show that the rotation wraps after exactly eight calls.
  EXPECT_EQ(results[8], results[0]);
  for (int i = 0; i < 8; ++i) {
    for (int j = i + 1; j < 8; ++j) EXPECT_NE(results[i], results[j]) << i << " and " << j;
  }
}

// The address is a temporary that is gone after its statement, so the text must live in the shared
// buffers. Seven further calls use up the other seven; an eighth would overwrite the first text.
TEST(SystemAddressToText, ResultSurvivesSevenFurtherCalls) {
  const char* first = Make(1, 2, 3, 4, 5).ToText(true);
  for (int i = 0; i < 7; ++i) Make(9, 9, 9, 9, 9).ToText(true);
  EXPECT_STREQ(first, "1.2.3.4:5");
}

TEST(ThreadedSystemAddressToText, ConcurrentCallersTakeDistinctBuffers) {
  // Eight calls in all from four threads: with the rotation index taken atomically, no two
  // calls share a buffer, so each text is intact.
  constexpr int kThreads = 4;
  const char* results[kThreads][2] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread may still be starting.
    // results is shared by reference without a lock, as each thread writes only its own row.
    threads.emplace_back([t, &results] {
      const SystemAddress a = Make(10, 0, 0, static_cast<unsigned>(t), static_cast<std::uint16_t>(t));
      results[t][0] = a.ToText(true);
      results[t][1] = a.ToText(false);
    });
  }
  // Joining must come before the reads below: it makes the threads' writes visible here and
  // ensures that none still refers to results.
  for (std::thread& th : threads) th.join();
  std::vector<const char*> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::string(results[t][0]), "10.0.0." + std::to_string(t) + ":" + std::to_string(t));
    EXPECT_EQ(std::string(results[t][1]), "10.0.0." + std::to_string(t));
    all.push_back(results[t][0]);
    all.push_back(results[t][1]);
  }
  // Sorting brings equal pointers next to each other, which is the only place adjacent_find looks
  // for a duplicate.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// ---- SetFromText ----

struct SetFromTextCase {
  // Becomes part of the test's name, so GoogleTest needs it to be unique and made of letters,
  // digits and underscores only.
  const char* name;
  // The value before the call, so that a field the text does not supply can be seen to survive.
  SystemAddress before;
  const char* text;
  SystemAddress expected;
};

class SetFromTextTable : public ::testing::TestWithParam<SetFromTextCase> {};

TEST_P(SetFromTextTable, SetsOnlyTheFieldsTheTextSupplies) {
  const SetFromTextCase& c = GetParam();
  SystemAddress a = c.before;
  a.SetFromText(c.text);
  EXPECT_EQ(a, c.expected) << "got " << Show(a) << ", expected " << Show(c.expected);
}

// Port 4242 appears in no input text, so finding it afterwards means the port was left alone.
const SystemAddress kOld = Make(5, 6, 7, 8, 4242);

// The port wraps instead of being rejected: 99999 - 65536 = 34463. A malformed address does not
// stop the port from being read, hence all ones with port 5. "2x" supplies no port, so its result
// equals the unassigned address only because the row starts with that port.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetFromTextTable,
    ::testing::Values(
        SetFromTextCase{"AddressAndPort", UNASSIGNED_SYSTEM_ADDRESS, "127.0.0.1:60123", Make(127, 0, 0, 1, 60123)},
        SetFromTextCase{"BareColonKeepsPort", kOld, "127.0.0.1:", Make(127, 0, 0, 1, 4242)},
        SetFromTextCase{"NoPortKeepsPort", kOld, "127.0.0.1", Make(127, 0, 0, 1, 4242)},
        SetFromTextCase{"PortTruncatedTo16Bits", kOld, "192.168.0.1:99999", Make(192, 168, 0, 1, 34463)},
        SetFromTextCase{"PortZero", kOld, "0.0.0.0:0", Make(0, 0, 0, 0, 0)},
        SetFromTextCase{"PortLeadingDigitsOnly", kOld, "2.2.2.2:12ab", Make(2, 2, 2, 2, 12)},
        SetFromTextCase{"PortWithoutDigitsIsZero", kOld, "2.2.2.2:x", Make(2, 2, 2, 2, 0)},
        // only 10 port characters are read: 1234567890 mod 65536 = 722 (all 12 would give 6676)
        SetFromTextCase{"PortTenCharactersAtMost", kOld, "10.0.0.1:123456789012", Make(10, 0, 0, 1, 722)},
        // a 22-character address part leaves 9 port characters before character 32:
        // 123456789 mod 65536 = 52501
        SetFromTextCase{"ScanStopsAtCharacter32", kOld, "0000000000000000000001:1234567890", Make(0, 0, 0, 1, 52501)},
        SetFromTextCase{"MalformedDottedIsAllOnes", kOld, "1.2.3.999:5", SystemAddress{0xFFFFFFFFu, 5}},
        SetFromTextCase{"MalformedWithoutPortIsUnassigned", UNASSIGNED_SYSTEM_ADDRESS, "2x", UNASSIGNED_SYSTEM_ADDRESS},
        // Any other first character is a host name: resolved, and the port is never set.
        // These names resolve locally (hosts file or numeric form), never through DNS.
        SetFromTextCase{"HostNameResolves", kOld, "localhost", Make(127, 0, 0, 1, 4242)},
        SetFromTextCase{"DottedFrom3To9IsResolved", kOld, "9.8.7.6", Make(9, 8, 7, 6, 4242)},
        SetFromTextCase{"EmptyTextChangesNothing", kOld, "", kOld},
        SetFromTextCase{"NullTextChangesNothing", kOld, nullptr, kOld}),
    [](const ::testing::TestParamInfo<SetFromTextCase>& param) { return std::string(param.param.name); });

// ---- comparison and ordering ----

TEST(SystemAddressOrder, LastOctetIsMostSignificantThenPort) {
  struct Case {
    SystemAddress a, b;
    bool less;
  };
  // Addresses compare as the stored integer, so these results hold for a little-endian host, where
  // the last octet is the top byte. In the unsigned row, 60000 read as a signed 16-bit value would
  // be -5536 and would wrongly sort before 2.
  const Case cases[] = {
      {Make(2, 0, 0, 1, 0), Make(1, 0, 0, 2, 0), true},   // 0x01000002 < 0x02000001
      {Make(1, 0, 0, 2, 0), Make(2, 0, 0, 1, 0), false},
      {Make(9, 9, 9, 1, 9), Make(0, 0, 0, 2, 0), true},   // address decides before port
      {Make(1, 2, 3, 4, 1), Make(1, 2, 3, 4, 2), true},   // equal addresses: by port
      {Make(1, 2, 3, 4, 60000), Make(1, 2, 3, 4, 2), false},  // ports compare unsigned
      {Make(1, 2, 3, 4, 7), Make(1, 2, 3, 4, 7), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << Show(c.a) << " < " << Show(c.b);
    // The mirrored check keeps > consistent with <. For the equal row both must be false, which
    // the strict ordering of sorted containers relies on.
    EXPECT_EQ(c.b > c.a, c.less) << Show(c.b) << " > " << Show(c.a);
  }
}

TEST(SystemAddressOrder, EqualityNeedsAddressAndPort) {
  EXPECT_TRUE(Make(1, 2, 3, 4, 5) == Make(1, 2, 3, 4, 5));
  EXPECT_FALSE(Make(1, 2, 3, 4, 5) != Make(1, 2, 3, 4, 5));
  EXPECT_TRUE(Make(1, 2, 3, 4, 5) != Make(1, 2, 3, 4, 6));
  EXPECT_TRUE(Make(1, 2, 3, 4, 5) != Make(1, 2, 3, 5, 5));
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  EXPECT_TRUE((SystemAddress{0xFFFFFFFFu, 0xFFFFu} == UNASSIGNED_SYSTEM_ADDRESS));
}

// ---- wire form ----

struct WireCase {
  SystemAddress address;
  std::vector<unsigned char> bytes;
};

class AddressWireTable : public ::testing::TestWithParam<WireCase> {};

TEST_P(AddressWireTable, OctetsInDottedOrderThenPortLowByteFirst) {
  const WireCase& c = GetParam();
  BitBuffer b;
  AppendAddress(b, c.address);
  EXPECT_EQ(b.BitLength(), 48u);
  EXPECT_EQ(Bytes(b), c.bytes);
  SystemAddress back = UNASSIGNED_SYSTEM_ADDRESS;
  // ASSERT ends the test here on failure, so back is not compared after a read that did not
  // succeed.
  ASSERT_TRUE(ExtractAddress(b, back));
  EXPECT_EQ(back, c.address);
}

// Port 60123 is 0xEADB, so 0xDB is written before 0xEA; the address octets keep their dotted
// order.
INSTANTIATE_TEST_SUITE_P(Cases, AddressWireTable,
                         ::testing::Values(WireCase{Make(1, 2, 3, 4, 1), {0x01, 0x02, 0x03, 0x04, 0x01, 0x00}},
                                           WireCase{Make(192, 168, 1, 10, 60123), {0xC0, 0xA8, 0x01, 0x0A, 0xDB, 0xEA}},
                                           WireCase{UNASSIGNED_SYSTEM_ADDRESS, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));

TEST(AddressWire, WireFormFollowsBitPosition) {
  // After one odd bit, the same 48 bits follow unchanged (no masking or inversion).
  BitBuffer b;
  b.AppendOne();
  AppendAddress(b, Make(1, 2, 3, 4, 1));
  // Skips the single leading bit, so each octet read straddles two bytes of the buffer.
  b.SetReadPosition(1);
  SystemAddress back{};
  ASSERT_TRUE(ExtractAddress(b, back));
  EXPECT_EQ(back, Make(1, 2, 3, 4, 1));
}

TEST(AddressWire, ShortDataFailsAndChangesNothing) {
  const unsigned char five[5] = {1, 2, 3, 4, 5};
  // Five bytes are 40 bits, 8 short of the 48 needed. The four octets alone would fit, so this
  // catches an extract that stores the address before finding the port incomplete.
  BitBuffer b(five, sizeof(five), false);
  SystemAddress a = kOld;
  EXPECT_FALSE(ExtractAddress(b, a));
  EXPECT_EQ(a, kOld);
  EXPECT_EQ(b.ReadPosition(), 0u);
}

// ---- NetworkID ----

// Restores the process-wide flag whatever a test does with it.
class NetworkIdTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so peer-to-peer mode cannot leak into a later test that
  // expects the default.
  void TearDown() override { NetworkID::peerToPeerMode = false; }
};

TEST_F(NetworkIdTest, LocalIdAloneByDefault) {
  const NetworkID id{Make(1, 2, 3, 4, 1), 0x1234};
  BitBuffer b;
  AppendNetworkId(b, id);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{0x34, 0x12}));
  NetworkID back = UNASSIGNED_NETWORK_ID;
  ASSERT_TRUE(ExtractNetworkId(b, back));
  EXPECT_EQ(back.localId, 0x1234);
  EXPECT_EQ(back.systemAddress, UNASSIGNED_SYSTEM_ADDRESS);  // not on the wire: untouched

  // With the mode off, equality looks at localId alone: different owners with id 7 are equal, and
  // the same owner with ids 7 and 8 is not.
  EXPECT_TRUE((NetworkID{Make(9, 9, 9, 9, 9), 7} == NetworkID{Make(1, 1, 1, 1, 1), 7}));
  EXPECT_TRUE((NetworkID{Make(9, 9, 9, 9, 9), 7} != NetworkID{Make(9, 9, 9, 9, 9), 8}));
}

TEST_F(NetworkIdTest, PeerToPeerModeCarriesTheOwnerFirst) {
  // Must be set before the append, since the flag decides the layout: 6 address bytes plus 2 id
  // bytes here, against 2 bytes by default. Writer and reader need the same setting.
  NetworkID::peerToPeerMode = true;
  const NetworkID id{Make(1, 2, 3, 4, 1), 5};
  BitBuffer b;
  AppendNetworkId(b, id);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{0x01, 0x02, 0x03, 0x04, 0x01, 0x00, 0x05, 0x00}));
  NetworkID back = UNASSIGNED_NETWORK_ID;
  ASSERT_TRUE(ExtractNetworkId(b, back));
  EXPECT_TRUE(back == id);
  EXPECT_TRUE((NetworkID{Make(9, 9, 9, 9, 9), 5} != id));
}

TEST_F(NetworkIdTest, ShortDataFailsAndChangesNothing) {
  for (bool p2p : {false, true}) {
    NetworkID::peerToPeerMode = p2p;
    const unsigned char bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    // One byte less than each mode needs: 7 of 8, or 1 of 2. In peer-to-peer mode the owner's 6
    // bytes are complete, so the checks below also show that a readable owner is not kept when the
    // id is cut short.
    BitBuffer b(bytes, p2p ? 7u : 1u, false);
    NetworkID id{kOld, 99};
    EXPECT_FALSE(ExtractNetworkId(b, id)) << "p2p " << p2p;
    EXPECT_EQ(id.localId, 99);
    EXPECT_EQ(id.systemAddress, kOld);
    EXPECT_EQ(b.ReadPosition(), 0u);
  }
}

// ---- IntegerToText ----

struct IntegerCase {
  std::int32_t value;
  int base;
  const char* expected;
};

class IntegerToTextTable : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerToTextTable, DigitsOfTheMagnitudeSignOnlyInBase10) {
  const IntegerCase& c = GetParam();
  // The longest text is 32 binary digits, which with the terminator takes 33 characters.
  char buffer[34];
  // The filler makes sure that the digits, the terminator and the empty results were really
  // written by the call.
  std::memset(buffer, 'X', sizeof(buffer));
  EXPECT_EQ(IntegerToText(c.value, buffer, c.base), buffer);
  EXPECT_STREQ(buffer, c.expected);
}

// Outside base 10 the sign is dropped, not shown as two's complement: -255 gives "ff", and -35 in
// base 8 gives "43" (4 * 8 + 3). The magnitude of INT32_MIN, 2147483648, does not fit a signed
// 32-bit integer, so it has rows of its own. Bases 2 and 16 work, while 1, 17, 0 and -10 give an
// empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerToTextTable,
    ::testing::Values(IntegerCase{-255, 16, "ff"}, IntegerCase{-12, 10, "-12"}, IntegerCase{0, 10, "0"},
                      IntegerCase{60123, 10, "60123"}, IntegerCase{255, 16, "ff"}, IntegerCase{-5, 2, "101"},
                      IntegerCase{35, 16, "23"}, IntegerCase{-35, 8, "43"},
                      IntegerCase{INT32_MIN, 10, "-2147483648"}, IntegerCase{INT32_MIN, 16, "80000000"},
                      IntegerCase{INT32_MIN, 2, "10000000000000000000000000000000"},
                      IntegerCase{INT32_MAX, 2, "1111111111111111111111111111111"},
                      IntegerCase{INT32_MAX, 10, "2147483647"}, IntegerCase{5, 1, ""}, IntegerCase{5, 17, ""},
                      IntegerCase{-5, 0, ""}, IntegerCase{5, -10, ""}));

}  // namespace
}  // namespace qv
