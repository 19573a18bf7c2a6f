#include "media/decoder_core.h"

#include "media/ffmpeg_library.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace drelix::media::decode {

const char* const kAllowedDemuxers =
    "png_pipe,jpeg_pipe,webp_pipe,gif,bmp_pipe,tiff_pipe,mov,mp4,matroska,webm,avi";

namespace {

constexpr int kIoBufferSize = 32768;

// Nested opens (playlists, concat scripts, external references) would reach
// past the caller's bytes: refuse every one.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// The allocation bound of the decoders that probing opens. FFmpeg checks it
// against the frame buffer, whose width is padded to a multiple of 64, so it
// keeps room for the padding. A narrow picture refused here is still decoded
// by our own decoder, which checks the picture size exactly.
std::int64_t probe_pixel_limit(std::uint64_t max_pixels) {
  const std::uint64_t padded = max_pixels > INT_MAX ? INT_MAX : 2 * max_pixels + 64 * 64;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(padded, INT_MAX));
}

void set_string_field(char*& field, const char* value) {
  ffmpeg().av_freep(&field);
  field = ffmpeg().av_strdup(value);
  if (field == nullptr) throw std::bad_alloc();
}

// Frame buffers only for pictures within the context's pixel limit, checked
// on the picture size before anything is allocated.
int bounded_get_buffer(AVCodecContext* codec, AVFrame* frame, int flags) {
  auto* context = static_cast<DecoderContext*>(codec->opaque);
  if (codec->width > 0 && codec->height > 0 &&
      static_cast<std::uint64_t>(codec->width) * static_cast<std::uint64_t>(codec->height) >
          context->max_pixels) {
    context->pixel_limit_hit = true;
    return AVERROR(ERANGE);
  }
  return ffmpeg().avcodec_default_get_buffer2(codec, frame, flags);
}

// Refuses a picture size that the stream's parameters declare above the
// limit (unknown sizes pass; the frame buffers are checked again).
void check_declared_size(const AVCodecParameters& parameters, std::uint64_t max_pixels) {
  if (parameters.width > 0 && parameters.height > 0 &&
      static_cast<std::uint64_t>(parameters.width) * static_cast<std::uint64_t>(parameters.height) >
          max_pixels) {
    throw Error("decoded media pixels exceed processor limit", Error::kLimit);
  }
}

[[noreturn]] void throw_codec_failure(const DecoderContext& context, const std::string& message) {
  if (context.pixel_limit_hit) throw Error("decoded media pixels exceed processor limit", Error::kLimit);
  throw_decode_failure(message);
}

class StreamOptions {
 public:
  StreamOptions(unsigned count, std::int64_t max_pixels) : dicts_(count, nullptr) {
    for (AVDictionary*& dict : dicts_) {
      if (ffmpeg().av_dict_set_int(&dict, "max_pixels", max_pixels, 0) < 0) throw std::bad_alloc();
    }
  }
  ~StreamOptions() {
    for (AVDictionary*& dict : dicts_) ffmpeg().av_dict_free(&dict);
  }
  AVDictionary** get() { return dicts_.empty() ? nullptr : dicts_.data(); }

 private:
  std::vector<AVDictionary*> dicts_;
};

// Drains the frames the decoder has ready; false when the handler stopped.
bool drain(DecoderContext& context, const DecodeLimits& limits, const FrameHandler& handler,
           std::int32_t& received) {
  for (;;) {
    const int r = ffmpeg().avcodec_receive_frame(context.codec, context.frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) throw_codec_failure(context, "failed to decode media frame: " + av_error_text(r));
    AVFrame* frame = context.frame;
    if (frame->crop_top != 0 || frame->crop_bottom != 0 || frame->crop_left != 0 ||
        frame->crop_right != 0) {
      const int c = ffmpeg().av_frame_apply_cropping(frame, 0);
      if (c < 0) {
        ffmpeg().av_frame_unref(frame);
        throw_decode_failure("failed to apply media display crop: " + av_error_text(c));
      }
    }
    const std::int32_t index = received++;
    bool go_on = false;
    try {
      if (limits.check) limits.check();
      go_on = handler(frame, index);
    } catch (...) {
      ffmpeg().av_frame_unref(frame);
      throw;
    }
    ffmpeg().av_frame_unref(frame);
    if (!go_on) return false;
  }
}

}  // namespace

DecoderContext::~DecoderContext() { close_decoder(*this); }

std::string av_error_text(int code) {
  char buffer[64] = {};
  ffmpeg().av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

void throw_decode_failure(const std::string& message) { throw Error(message, Error::kDecode); }

int memory_read(void* opaque, std::uint8_t* destination, int capacity) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  const std::int64_t remaining = reader->size - reader->position;
  if (remaining <= 0) return AVERROR_EOF;
  const std::int64_t n = std::min<std::int64_t>(remaining, std::max(capacity, 0));
  std::memcpy(destination, reader->data + reader->position, static_cast<std::size_t>(n));
  reader->position += n;
  return static_cast<int>(n);
}

std::int64_t memory_seek(void* opaque, std::int64_t offset, int whence) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  if (whence == AVSEEK_SIZE) return reader->size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = reader->position; break;
    case SEEK_END: base = reader->size; break;
    default: return AVERROR(EINVAL);
  }
  // Overflow-safe: base and size are both in [0, size].
  if (offset < -base || offset > reader->size - base) return AVERROR(EINVAL);
  reader->position = base + offset;
  return reader->position;
}

void check_media_bytes(Bytes bytes, const DecodeLimits& limits) {
  if (limits.max_bytes == 0) throw std::invalid_argument("media byte limit must be positive");
  if (bytes.empty()) throw_decode_failure("media bytes are empty");
  if (bytes.size() > limits.max_bytes) throw Error("media bytes exceed byte limit", Error::kLimit);
  if (limits.check) limits.check();
}

void close_decoder(DecoderContext& context) noexcept {
  // Only an opened context holds anything, and opening loaded the libraries.
  if (context.scaler == nullptr && context.frame == nullptr && context.packet == nullptr &&
      context.codec == nullptr && context.format == nullptr && context.io == nullptr) {
    context.stream = nullptr;
    return;
  }
  ffmpeg().sws_freeContext(context.scaler);
  context.scaler = nullptr;
  ffmpeg().av_frame_free(&context.frame);
  ffmpeg().av_packet_free(&context.packet);
  ffmpeg().avcodec_free_context(&context.codec);
  if (context.format != nullptr) ffmpeg().avformat_close_input(&context.format);
  if (context.io != nullptr) {
    // FFmpeg may have replaced the buffer it was given; free the current one.
    ffmpeg().av_freep(&context.io->buffer);
    ffmpeg().avio_context_free(&context.io);
  }
  context.stream = nullptr;
}

std::unique_ptr<DecoderContext> open_decoder(Bytes bytes, std::uint64_t max_pixels) {
  const FfmpegLibrary& av = ffmpeg();  // before anything is allocated
  auto context = std::make_unique<DecoderContext>();
  DecoderContext& c = *context;
  c.max_pixels = max_pixels;
  c.format = av.avformat_alloc_context();
  if (c.format == nullptr) throw std::bad_alloc();
  c.reader = MemoryReader{bytes.data(), static_cast<std::int64_t>(bytes.size()), 0};
  auto* buffer = static_cast<unsigned char*>(av.av_malloc(kIoBufferSize));
  if (buffer == nullptr) throw std::bad_alloc();
  c.io = av.avio_alloc_context(buffer, kIoBufferSize, 0, &c.reader, &memory_read, nullptr, &memory_seek);
  if (c.io == nullptr) {
    av.av_free(buffer);
    throw std::bad_alloc();
  }
  c.format->pb = c.io;
  c.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  c.format->io_open = &refuse_nested_open;
  set_string_field(c.format->protocol_whitelist, "none");
  set_string_field(c.format->format_whitelist, kAllowedDemuxers);

  int r = av.avformat_open_input(&c.format, nullptr, nullptr, nullptr);
  if (r < 0) {
    // avformat_open_input frees the format context on failure.
    c.format = nullptr;
    throw_decode_failure("failed to open media: " + av_error_text(r));
  }
  {
    // Only the stream the headers name as the best video stream is read:
    // probing would otherwise decode (and hold) a picture for every video
    // stream, so a small file with many large streams could take gigabytes.
    // The other streams decode no frame, so the choice stands after probing.
    const AVCodec* preferred_decoder = nullptr;  // only streams we can decode are preferred
    const int preferred = av.av_find_best_stream(c.format, AVMEDIA_TYPE_VIDEO, -1, -1, &preferred_decoder, 0);
    if (preferred >= 0) {
      // A probe decoder refused by the size bound leaves the size unknown,
      // so the container's own declaration is checked before probing too.
      check_declared_size(*c.format->streams[preferred]->codecpar, max_pixels);
      for (unsigned i = 0; i < c.format->nb_streams; ++i) {
        if (static_cast<int>(i) != preferred) c.format->streams[i]->discard = AVDISCARD_ALL;
      }
    }
    // Bounds the decoders that probing opens, before they allocate frames.
    StreamOptions options(c.format->nb_streams, probe_pixel_limit(max_pixels));
    r = av.avformat_find_stream_info(c.format, options.get());
  }
  if (r < 0) throw_decode_failure("failed to inspect media: " + av_error_text(r));
  r = av.av_find_best_stream(c.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (r < 0) throw_decode_failure("media has no decodable video stream");
  c.stream_index = r;
  c.stream = c.format->streams[r];
  const AVCodecParameters* parameters = c.stream->codecpar;
  // Refuse an oversized picture from its header, before any frame buffer.
  check_declared_size(*parameters, max_pixels);
  const AVCodec* codec = av.avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) throw_decode_failure("media codec is not supported");
  c.codec = av.avcodec_alloc_context3(codec);
  if (c.codec == nullptr) throw std::bad_alloc();
  r = av.avcodec_parameters_to_context(c.codec, parameters);
  if (r >= 0) {
    c.codec->opaque = &c;
    c.codec->get_buffer2 = &bounded_get_buffer;
    // Decoders that allocate their pictures themselves (libdav1d) never
    // call get_buffer2 and only honour this bound, with the probing slack;
    // the others keep FFmpeg's own bound, so bounded_get_buffer decides
    // exactly and reports a limit problem.
    if ((codec->capabilities & AV_CODEC_CAP_DR1) == 0) c.codec->max_pixels = probe_pixel_limit(max_pixels);
#if LIBAVCODEC_VERSION_MAJOR < 60
    // bounded_get_buffer only reads fixed limits and sets an atomic flag, so
    // frame threads may call it; newer libavcodec assumes this anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    c.codec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
    r = av.avcodec_open2(c.codec, codec, nullptr);
  }
  if (r < 0) throw_decode_failure("failed to open media codec: " + av_error_text(r));
  c.packet = av.av_packet_alloc();
  c.frame = av.av_frame_alloc();
  if (c.packet == nullptr || c.frame == nullptr) throw std::bad_alloc();
  return context;
}

void for_each_decoded_frame(DecoderContext& context, const DecodeLimits& limits,
                            const FrameHandler& handler) {
  std::int32_t received = 0;
  for (;;) {
    const int r = ffmpeg().av_read_frame(context.format, context.packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) throw_decode_failure("failed while reading media: " + av_error_text(r));
    if (context.packet->stream_index != context.stream_index) {
      ffmpeg().av_packet_unref(context.packet);
      continue;
    }
    const int s = ffmpeg().avcodec_send_packet(context.codec, context.packet);
    if (s < 0 && s != AVERROR(EAGAIN)) {
      ffmpeg().av_packet_unref(context.packet);
      throw_codec_failure(context, "failed to submit media packet: " + av_error_text(s));
    }
    bool go_on = false;
    try {
      go_on = drain(context, limits, handler, received);
    } catch (...) {
      ffmpeg().av_packet_unref(context.packet);
      throw;
    }
    ffmpeg().av_packet_unref(context.packet);
    if (!go_on) return;
  }
  const int f = ffmpeg().avcodec_send_packet(context.codec, nullptr);
  if (f < 0 && f != AVERROR_EOF) {
    throw_codec_failure(context, "failed to flush media decoder: " + av_error_text(f));
  }
  drain(context, limits, handler, received);
}

}  // namespace drelix::media::decode
