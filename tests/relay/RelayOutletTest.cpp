// RelayOutlet: what hands a camera's packets to one reader's appsrcs.

#include "relay/RelayOutlet.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tolly::relay {
namespace {

// One reader's media reduced to what an outlet feeds: a live appsrc, as
// the relay's readers have, into an appsink that takes lists whole.
class Reader {
public:
  Reader() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_parse_launch(
        "appsrc name=in is-live=true format=time caps=application/x-rtp "
        "! appsink name=out sync=false buffer-list=true",
        nullptr);
    source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "in");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    // Started but not playing: what is pushed stays in the appsrc's queue,
    // as while a reader's media waits for its PLAY or drains slowly.
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);
  }
  ~Reader() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(sink_);
    gst_object_unref(source_);
    gst_object_unref(pipeline_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::unique_ptr<RelayOutlet> outlet() {
    return std::make_unique<RelayOutlet>(std::vector<GstElement*>{GST_ELEMENT(gst_object_ref(source_))});
  }
  void play() { gst_element_set_state(pipeline_, GST_STATE_PLAYING); }

  // The payloads of the next thing that reached the reader, one per packet;
  // empty when nothing came within 5 s.
  std::vector<std::string> next() {
    std::vector<std::string> packets;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 5 * GST_SECOND);
    if (!sample) return packets;
    auto take = [&](GstBuffer* buffer) {
      std::string bytes(gst_buffer_get_size(buffer), '\0');
      gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
      packets.push_back(bytes);
    };
    if (GstBufferList* list = gst_sample_get_buffer_list(sample)) {
      for (guint i = 0; i < gst_buffer_list_length(list); ++i) take(gst_buffer_list_get(list, i));
    } else if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
      take(buffer);
    }
    gst_sample_unref(sample);
    return packets;
  }

private:
  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  GstElement* sink_ = nullptr;
};

GstBuffer* packet(const std::string& payload, GstClockTime pts) {
  GstBuffer* buffer = gst_buffer_new_memdup(payload.data(), payload.size());
  GST_BUFFER_PTS(buffer) = pts;  // As rtspsrc's packets come.
  return buffer;
}

// How many hold `object`.
int holders(gpointer object) { return GST_MINI_OBJECT_REFCOUNT_VALUE(object); }

// GStreamer 1.22's appsrc reads a buffer list again after handing it on,
// which is a use after free when the list was shared and its other holder
// let go meanwhile: the relay crashed on it about once a night
// ("gst_buffer_list_get: assertion 'GST_IS_BUFFER_LIST (list)' failed",
// then SIGSEGV). So no reader's queue may hold what the upstream or another
// reader holds; each still gets every packet.
TEST(RelayOutletTest, EveryReaderQueuesPacketsOfItsOwn) {
  Reader phone;
  Reader hub;
  auto toPhone = phone.outlet();
  auto toHub = hub.outlet();

  GstBufferList* frame = gst_buffer_list_new();
  gst_buffer_list_add(frame, packet("first", 0));
  gst_buffer_list_add(frame, packet("last", 0));
  GstBuffer* sound = packet("sound", GST_MSECOND);
  for (RelayOutlet* outlet : {toPhone.get(), toHub.get()}) {
    outlet->push(0, frame);
    outlet->push(0, sound);
  }
  EXPECT_EQ(holders(frame), 1) << "a reader's queue holds the frame the upstream holds";
  EXPECT_EQ(holders(sound), 1) << "a reader's queue holds the packet the upstream holds";
  gst_buffer_list_unref(frame);  // The upstream lets go at once.
  gst_buffer_unref(sound);

  for (Reader* reader : {&phone, &hub}) {
    reader->play();
    EXPECT_EQ(reader->next(), (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(reader->next(), std::vector<std::string>{"sound"});
  }
}

}  // namespace
}  // namespace tolly::relay
