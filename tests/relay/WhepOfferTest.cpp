/*
 * Checks WhepOffer::parse, which turns a browser's SDP offer into either a WhepOffer or a Refusal
 * holding an HTTP status and a message. The first test builds offers from the fixed audio and
 * video sections and compares the payload types picked. The second feeds offers that are malformed
 * or cannot be answered and expects each exact refusal. Every offer goes through offer(), which
 * puts the session head in front, so a change to kAudio or kVideo changes every case built from
 * them.
 */
#include "relay/WhepOffer.h"

#include <gtest/gtest.h>

#include <string>

namespace tolly::relay {
namespace {

// A browser's offer, cut down to what the relay reads: `media` sections
// after a session head with the ICE and DTLS lines.
std::string offer(const std::string& media) {
  // Each line ends in CRLF, and the BUNDLE group names mids 0 and 1 to match the a=mid lines of
  // kAudio and kVideo.
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef012345\r\n"
         "a=fingerprint:sha-256 AA:BB:CC\r\n" +
         media;
}

// Offers Opus as 111 ahead of PCMU as 0, and the parser is expected to pick 111.
const std::string kAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n";
// Lists H.264 twice: 102 in packetization mode 0 and 127 in mode 1. The expected video type is
// 127, so the mode-0 entry must be passed over.
const std::string kVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 127\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:127 H264/90000\r\na=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

TEST(WhepOfferTest, ReadsThePayloadTypesTheBrowserChose) {
  const auto both = WhepOffer::parse(offer(kAudio + kVideo));
  ASSERT_TRUE(std::holds_alternative<WhepOffer>(both));
  // Expects Opus 111, H.264 127 and true in the third field.
  EXPECT_EQ(std::get<WhepOffer>(both), (WhepOffer{111, 127, true}));

  // Another browser numbers Opus differently; a video section without H.264
  // in packetization mode 1 gets no picture, but the sound is served.
  std::string firefox = kAudio;
  // Renumbers every 111 to 109 in the m-line, the rtpmap and the fmtp. The loop ends because 109
  // never contains 111.
  for (std::size_t at; (at = firefox.find("111")) != std::string::npos;) firefox.replace(at, 3, "109");
  // Cuts the video section just before the first H.264 rtpmap. Only VP8 is left described, while
  // the m-line still lists 102 and 127.
  std::string vp8Only = kVideo.substr(0, kVideo.find("a=rtpmap:102"));
  const auto soundOnly = WhepOffer::parse(offer(firefox + vp8Only));
  ASSERT_TRUE(std::holds_alternative<WhepOffer>(soundOnly));
  EXPECT_EQ(std::get<WhepOffer>(soundOnly), (WhepOffer{109, std::nullopt, true}));
}

TEST(WhepOfferTest, RefusesOffersItCannotAnswer) {
  std::string noOpus = kAudio;
  noOpus.replace(noOpus.find("opus"), 4, "G722");
  std::string noIce = offer(kAudio);
  // Erases from the ice-pwd line up to the fingerprint line, so ice-ufrag stays and only the
  // password is gone.
  noIce.erase(noIce.find("a=ice-pwd"), noIce.find("a=fingerprint") - noIce.find("a=ice-pwd"));
  const struct {
    const char* name;
    std::string sdp;
    WhepOffer::Refusal want;
  } cases[] = {
      {"empty", "", {400, "The offer is not valid SDP"}},
      {"not SDP", "{\"sdp\": \"v=0\"}", {400, "The offer is not valid SDP"}},
      {"no media", offer(""), {400, "The offer is not valid SDP"}},
      {"a NUL inside", offer(kAudio) + std::string(1, '\0'), {400, "The offer is not valid SDP"}},
      {"video only", offer(kVideo), {400, "The offer asks for no sound"}},
      {"no Opus", offer(noOpus), {400, "The browser offers no Opus sound"}},
      {"no ICE password", noIce, {400, "The offer is not a WebRTC offer"}},
      {"huge", offer(kAudio + "a=x:" + std::string(WhepOffer::kMostBytes, 'x') + "\r\n"),
       {400, "The offer is too large"}},
  };
  // Each case must come back as a Refusal whose status and text both match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = WhepOffer::parse(c.sdp);
    ASSERT_TRUE(std::holds_alternative<WhepOffer::Refusal>(parsed));
    EXPECT_EQ(std::get<WhepOffer::Refusal>(parsed), c.want);
  }
}

}  // namespace
}  // namespace tolly::relay
