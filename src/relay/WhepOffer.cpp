/*
 * Checks a browser's WHEP offer text before any pipeline is built for it. The text must be small,
 * must start like SDP, and must parse with GStreamer's SDP reader. Every media section must carry
 * ICE credentials and a DTLS fingerprint, at media or session level. The first audio section must
 * list Opus, and the first video section is searched for an H.264 payload type with packetization
 * mode 1. Refusals carry status 400 and a message for the page.
 */
#include "relay/WhepOffer.h"

#include <gst/sdp/sdp.h>

#include <memory>
#include <string>

namespace tolly::relay {
namespace {

using SDP = std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)>;

// Media-level attributes are looked at first, then session-level ones, since browsers may put ICE
// credentials in either place.
bool hasAttribute(const GstSDPMessage* sdp, const GstSDPMedia* media, const char* name) {
  return gst_sdp_media_get_attribute_val(media, name) || gst_sdp_message_get_attribute_val(sdp, name);
}

// The payload type an "a=rtpmap:PT CODEC/..." of `media` gives `codec`
// (compared without case), with `fmtp` in its a=fmtp line when given.
std::optional<int> payloadTypeOf(const GstSDPMedia* media, std::string_view codec, const char* fmtp = nullptr) {
  // Example: the value "111 opus/48000/2" has its space at 3 and its '/' at 8, so name = substr(4,
  // 4) = "opus" and the payload type is 111. Without a '/', the length wraps and substr takes the
  // rest of the value.
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attribute->key, "rtpmap") != 0 || !attribute->value) continue;
    const std::string value = attribute->value;
    const std::size_t space = value.find(' ');
    if (space == std::string::npos) continue;
    const std::string name = value.substr(space + 1, value.find('/', space) - space - 1);
    if (g_ascii_strcasecmp(name.c_str(), std::string(codec).c_str()) != 0) continue;
    const int payloadType = std::atoi(value.substr(0, space).c_str());
    // Only 0..127 fits RTP's 7-bit payload type field; other rtpmap lines are skipped.
    if (payloadType < 0 || payloadType > 127) continue;
    if (!fmtp) return payloadType;
    // With `fmtp`, an a=fmtp line must start with this payload type and contain the text, as in
    // "102 packetization-mode=1"; otherwise the next rtpmap of the codec is tried.
    const std::string prefix = std::to_string(payloadType) + " ";
    for (guint j = 0; j < gst_sdp_media_attributes_len(media); ++j) {
      const GstSDPAttribute* line = gst_sdp_media_get_attribute(media, j);
      if (g_strcmp0(line->key, "fmtp") == 0 && line->value && std::string(line->value).rfind(prefix, 0) == 0 &&
          std::string(line->value).find(fmtp) != std::string::npos) {
        return payloadType;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<WhepOffer, WhepOffer::Refusal> WhepOffer::parse(std::string_view text) {
  if (text.size() > kMostBytes) return Refusal{400, "The offer is too large"};
  // The SDP reader takes almost anything: an offer is at least a version
  // line and a media section.
  if (text.rfind("v=0", 0) != 0 || text.find("\nm=") == std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return Refusal{400, "The offer is not valid SDP"};
  }
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  // Frees the message on every return below.
  SDP sdp(raw, gst_sdp_message_free);
  // The size fits a guint because kMostBytes was checked above.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   sdp.get()) != GST_SDP_OK) {
    return Refusal{400, "The offer is not valid SDP"};
  }
  WhepOffer offer;
  bool audio = false;
  bool opus = false;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp.get()); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp.get(), i);
    const char* kind = gst_sdp_media_get_media(media);
    if (!hasAttribute(sdp.get(), media, "ice-ufrag") || !hasAttribute(sdp.get(), media, "ice-pwd") ||
        !hasAttribute(sdp.get(), media, "fingerprint")) {
      return Refusal{400, "The offer is not a WebRTC offer"};
    }
    // Only the first audio section is read: if it lacks Opus, a later audio section does not
    // count.
    if (g_strcmp0(kind, "audio") == 0 && !audio) {
      audio = true;
      if (const auto payloadType = payloadTypeOf(media, "opus")) {
        opus = true;
        offer.opusPayloadType = *payloadType;
      }
    } else if (g_strcmp0(kind, "video") == 0 && !offer.hasVideo) {
      offer.hasVideo = true;
      offer.h264PayloadType = payloadTypeOf(media, "H264", "packetization-mode=1");
    }
  }
  if (!audio) return Refusal{400, "The offer asks for no sound"};
  if (!opus) return Refusal{400, "The browser offers no Opus sound"};
  return offer;
}

}  // namespace tolly::relay
