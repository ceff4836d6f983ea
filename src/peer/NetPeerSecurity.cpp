// NetPeer: secured connections. Setting them up, the security exceptions, and the key
// exchange that a secured join goes through:
//
//   acceptor: join request -> offer sent (MODE_AWAITING_ANSWER) -> answer with a good
//             cookie: acceptance sent, MODE_AWAITING_ENCRYPTION -> the first datagram that
//             opens with the link key switches our side to sealed datagrams ->
//             MSG_PEER_JOINED (sealed): MODE_CONNECTED
//   requester: MODE_REQUESTED, offer -> key check -> answer sent, link key held ->
//             acceptance: our side sealed, MODE_CONNECTED
//
// Offer and answer travel as UNRELIABLE messages; a young connection sends those reliably,
// so a lost one is sent again by the reliability layer like any other.
#include <string.h>  // explicit_bzero

#include <cstring>

#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "platform/Assert.h"
#include "platform/Random.h"
#include "secure/DataBlockEncryptor.h"

namespace qv {

// ---- set-up ----

void NetPeer::SetUpSecurity(const std::uint32_t* publicKeyE, const std::uint32_t* publicKeyN,
                            const std::uint32_t* privateKeyP, const std::uint32_t* privateKeyQ) {
  // The update thread reads all of this without a lock: it may change only while there is none.
  if (IsRunning() || updateThread.joinable()) return;
  if ((privateKeyP == nullptr) != (privateKeyQ == nullptr) || (publicKeyE == nullptr) != (publicKeyN == nullptr)) {
    QV_ASSERT(0);
    return;
  }
  SeedRandom(SecureRandomWord());
  cookies.Clear();
  cookies.Renew(MonotonicMilliseconds());
  securityEnabled = true;
  keyPair = RsaKeyPair();
  serverKeyPinned = false;

  if (publicKeyE == nullptr && privateKeyP == nullptr) {
    // Fails only without a secure random source; the peer then takes no secured join at all.
    keyPair.GenerateSecretKeyPair();
    return;
  }
  if (publicKeyE != nullptr) {
    expectedServerKeyE = *publicKeyE;
    BigInt256::FromWords(publicKeyN).ToBytes(expectedServerKeyN);
    serverKeyPinned = true;
  }
  if (privateKeyP != nullptr) {
    // Factors that make no pair leave the pair empty: joins are then refused, never taken
    // unsecured.
    RsaKeyPair adopted;
    if (adopted.AdoptFactors(BigInt128::FromWords(privateKeyP), BigInt128::FromWords(privateKeyQ))) keyPair = adopted;
  }
}

void NetPeer::DropSecurity() {
  if (IsRunning() || updateThread.joinable()) return;
  securityEnabled = false;
  cookies.Clear();
}

void NetPeer::AddSecurityException(const char* addressText) { securityExceptions.Add(addressText); }
void NetPeer::RemoveSecurityException(const char* addressText) { securityExceptions.Remove(addressText); }
bool NetPeer::IsSecurityException(const char* addressText) { return securityExceptions.Matches(addressText); }

void NetPeer::RenewCookieSecret() {
  MutexLock guard(slotLock);
  cookies.Renew(MonotonicMilliseconds());
}

// ---- accepting side ----

bool NetPeer::NeedsKeyExchange(const RemoteSystem& slot) {
  if (!securityEnabled) return false;
  char text[SYSTEM_ADDRESS_TEXT_BYTES];
  slot.systemAddress.WriteText(false, text);
  return !securityExceptions.Matches(text);
}

void NetPeer::SendSecureOffer(std::uint32_t index, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  unsigned char cookie[SECURE_COOKIE_BYTES];
  if (!keyPair.FactorsKnown() || !cookies.RenewIfExpired(static_cast<TimeMs>(now / 1000u)) ||
      !cookies.Make(slot.systemAddress, cookie)) {
    // Without a private key (a peer given only a server's public key) or a cookie secret
    // there is no exchange to offer, and an unsecured link is not what security asked for.
    SetMode(slot, MODE_CLOSE_SILENTLY_AFTER_SEND);
    return;
  }
  unsigned char offer[SECURE_OFFER_BYTES];
  WriteSecureOffer(cookie, keyPair, offer);
  SetMode(slot, MODE_AWAITING_ANSWER);
  SendNow(offer, SECURE_OFFER_BYTES * 8u, PRIORITY_CONTROL, UNRELIABLE, 0, slot.systemAddress, false, false, now);
}

void NetPeer::HandleSecureAnswer(std::uint32_t index, const unsigned char* message, std::uint32_t length,
                                 TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  // Only the answer to an offer still open counts: a second one, or one to an offer never
  // made, could otherwise put another key on a link.
  if (slot.mode != MODE_AWAITING_ANSWER) return;
  unsigned char key[LINK_KEY_BYTES];
  // Any refusal (wrong length, a cookie of neither secret, a block not made with our key)
  // leaves the slot waiting; it times out like any unfinished handshake.
  if (OpenSecureAnswer(message, length, slot.systemAddress, cookies, keyPair, key) == AnswerRefusal::NONE)
    AcceptSecure(index, key, now);
  explicit_bzero(key, sizeof key);
}

void NetPeer::AcceptSecure(std::uint32_t index, const unsigned char* key, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  AcceptJoin(index, now);
  slot.hasLinkKey = true;
  std::memcpy(slot.linkKey, key, LINK_KEY_BYTES);
  SetMode(slot, MODE_AWAITING_ENCRYPTION);
}

void NetPeer::TryLinkKey(RemoteSystem& slot, const unsigned char* data, std::uint32_t length) {
  if (!slot.hasLinkKey || slot.reliability.HasLinkKey() || length == 0 || length % DATA_BLOCK_SIZE != 0 ||
      length > MAX_DATAGRAM_BYTES)
    return;
  // On a copy: a datagram that does not open goes on to the layer unsealed, as it came.
  unsigned char copy[MAX_DATAGRAM_BYTES];
  std::memcpy(copy, data, length);
  DataBlockEncryptor trial;
  trial.InstallKey(slot.linkKey);
  std::uint32_t plainLength = 0;
  if (trial.DecryptBlocks(copy, length, copy, plainLength)) slot.reliability.SetLinkKey(slot.linkKey);
  explicit_bzero(copy, length);
}

// ---- requesting side ----

void NetPeer::HandleSecureOffer(std::uint32_t index, const unsigned char* message, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  if (slot.mode != MODE_REQUESTED) return;
  if (securityEnabled && serverKeyPinned && !OfferCarriesKey(message, expectedServerKeyE, expectedServerKeyN)) {
    ReportKeyMismatch(index);
    return;
  }
  // One answer per connection: a second offer (ours may still be on its way) must not
  // change the key the acceptor is about to take.
  if (slot.hasLinkKey) return;
  unsigned char random[SECURE_RANDOM_BYTES];
  unsigned char answer[SECURE_ANSWER_BYTES];
  unsigned char key[LINK_KEY_BYTES];
  const bool answered = SecureRandomBytes(random, sizeof random) && AnswerSecureOffer(message, random, answer, key);
  explicit_bzero(random, sizeof random);
  if (!answered) return;  // no secure random source, or a key nothing can be encrypted with
  std::memcpy(slot.linkKey, key, LINK_KEY_BYTES);
  explicit_bzero(key, sizeof key);
  slot.hasLinkKey = true;
  SendNow(answer, SECURE_ANSWER_BYTES * 8u, PRIORITY_CONTROL, UNRELIABLE, 0, slot.systemAddress, false, false, now);
}

bool NetPeer::RefuseUnsecuredAcceptance(std::uint32_t index) {
  const RemoteSystem& slot = remoteSystemList[index];
  // Skipping the offer is all a system in the middle would need to do to get past a pinned
  // key, so an acceptance without the exchange counts as another key.
  if (!securityEnabled || !serverKeyPinned || slot.mode != MODE_REQUESTED || slot.hasLinkKey) return false;
  ReportKeyMismatch(index);
  return true;
}

void NetPeer::ReportKeyMismatch(std::uint32_t index) {
  RemoteSystem& slot = remoteSystemList[index];
  PublishLocal(MSG_SERVER_KEY_MISMATCH, slot.systemAddress, static_cast<std::uint16_t>(index));
  SetMode(slot, MODE_CLOSE_SILENTLY_AFTER_SEND);
}

}  // namespace qv
