/*
 * Opens the four FFmpeg shared libraries once per process and fills one table of function pointers
 * from them. ffmpeg() keeps the result in a function-local static, so the first call does the
 * loading and later callers share the same read-only table. A single error string is passed
 * through the opens and the binds instead of throwing halfway. ffmpeg() turns that string into an
 * exception before it hands out the table, so a caller that gets a reference can call through it
 * without null checks.
 */
#include "media/ffmpeg_library.h"

#include "platform/shared_library.h"

#include <stdexcept>
#include <string>

namespace drelix::media::decode {
namespace {

struct Loaded {
  FfmpegLibrary calls;
  std::string error;  // empty when every entry point was found
};

// The shared library of the major version whose headers the decoding was
// compiled against.
void* open_library(const char* name, int major, std::string& error) {
  // The first failure sticks: once error is set no further library is opened, and the message
  // keeps naming the one that failed first.
  if (!error.empty()) return nullptr;
  std::string reason;
  void* handle = platform::open_shared_library(name, major, reason);
  if (handle == nullptr) error = "media decoding: " + reason;
  return handle;
}

void bind(void* handle, const char* symbol, auto& function, std::string& error) {
  platform::bind_shared_library_symbol(handle, symbol, function, error, "media decoding library");
}

Loaded load() {
  Loaded loaded;
  std::string& error = loaded.error;
  FfmpegLibrary& c = loaded.calls;
  void* avutil = open_library("avutil", LIBAVUTIL_VERSION_MAJOR, error);
  void* avcodec = open_library("avcodec", LIBAVCODEC_VERSION_MAJOR, error);
  void* avformat = open_library("avformat", LIBAVFORMAT_VERSION_MAJOR, error);
  void* swscale = open_library("swscale", LIBSWSCALE_VERSION_MAJOR, error);
// One name serves as both the symbol string and the table field, so the looked-up function and the
// type declared for it cannot drift apart. The binds run even after a failed open, with a null
// handle and error already set.
#define DRELIX_FFMPEG_BIND(handle, name) bind(handle, #name, c.name, error)
  DRELIX_FFMPEG_BIND(avutil, av_malloc);
  DRELIX_FFMPEG_BIND(avutil, av_free);
  DRELIX_FFMPEG_BIND(avutil, av_freep);
  DRELIX_FFMPEG_BIND(avutil, av_strdup);
  DRELIX_FFMPEG_BIND(avutil, av_strerror);
  DRELIX_FFMPEG_BIND(avutil, av_dict_set_int);
  DRELIX_FFMPEG_BIND(avutil, av_dict_get);
  DRELIX_FFMPEG_BIND(avutil, av_dict_free);
  DRELIX_FFMPEG_BIND(avutil, av_frame_alloc);
  DRELIX_FFMPEG_BIND(avutil, av_frame_free);
  DRELIX_FFMPEG_BIND(avutil, av_frame_unref);
  DRELIX_FFMPEG_BIND(avutil, av_frame_apply_cropping);
  DRELIX_FFMPEG_BIND(avutil, av_image_alloc);
  DRELIX_FFMPEG_BIND(avutil, av_display_rotation_get);
  DRELIX_FFMPEG_BIND(avutil, av_pix_fmt_desc_get);
  DRELIX_FFMPEG_BIND(avcodec, avcodec_find_decoder);
  DRELIX_FFMPEG_BIND(avcodec, avcodec_alloc_context3);
  DRELIX_FFMPEG_BIND(avcodec, avcodec_free_context);
  DRELIX_FFMPEG_BIND(avcodec, avcodec_parameters_to_context);
  DRELIX_FFMPEG_BIND(avcodec, avcodec_open2);
  DRELIX_FFMPEG_BIND(avcodec, avcodec_default_get_buffer2);
  DRELIX_FFMPEG_BIND(avcodec, avcodec_send_packet);
  DRELIX_FFMPEG_BIND(avcodec, avcodec_receive_frame);
  DRELIX_FFMPEG_BIND(avcodec, av_packet_alloc);
  DRELIX_FFMPEG_BIND(avcodec, av_packet_free);
  DRELIX_FFMPEG_BIND(avcodec, av_packet_unref);
  DRELIX_FFMPEG_BIND(avformat, avformat_alloc_context);
  DRELIX_FFMPEG_BIND(avformat, avformat_open_input);
  DRELIX_FFMPEG_BIND(avformat, avformat_find_stream_info);
  DRELIX_FFMPEG_BIND(avformat, avformat_close_input);
  DRELIX_FFMPEG_BIND(avformat, av_find_best_stream);
  DRELIX_FFMPEG_BIND(avformat, av_read_frame);
  DRELIX_FFMPEG_BIND(avformat, av_stream_get_side_data);
  DRELIX_FFMPEG_BIND(avformat, avio_alloc_context);
  DRELIX_FFMPEG_BIND(avformat, avio_context_free);
  DRELIX_FFMPEG_BIND(swscale, sws_getCachedContext);
  DRELIX_FFMPEG_BIND(swscale, sws_scale);
  DRELIX_FFMPEG_BIND(swscale, sws_freeContext);
#undef DRELIX_FFMPEG_BIND
  return loaded;
}

}  // namespace

const FfmpegLibrary& ffmpeg() {
  // A missing library comes back as a value, not as an exception, so the static still counts as
  // initialised and the failure is remembered. Throwing from load() would instead make the next
  // call try again.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
  return loaded.calls;
}

}  // namespace drelix::media::decode
